/*
 * Defines the attempt record, the Binding it is checked against and its JSON form. The phase
 * decides which optional fields must be present, and validate enforces this along with the match
 * to the enrollment. A caller fills a Record, passes it to write with the enrollment's binding,
 * and gets it back from read under the same rules.
 */
#pragma once

// The attempt record of one saved publisher enrollment ("attempt.json"): the latest registry
// exchange of the enrollment, what the registry last answered and the failure of a failed
// exchange. Written before and after every exchange, atomically; never repaired or removed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "package_center/publication/publication.hpp"
#include "package_center/publication/submission.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/registry_client/enrollment.hpp"
#include "vexo/registry_client/transport.hpp"

namespace vexo::desktop::package_center::publication::enrollment::attempt {

inline constexpr std::string_view kFileName = "attempt.json";
// Applies to reading and writing alike, so both sides must change together.
inline constexpr std::size_t kMaxBytes = 32'768;
inline constexpr std::size_t kErrorMaxBytes = 1024;

inline constexpr std::string_view kInspectText =
    "Could not inspect saved publisher enrollment status.";
inline constexpr std::string_view kUnreadableText =
    "Saved publisher enrollment status is unreadable. Its files have been preserved.";
inline constexpr std::string_view kInconsistentText =
    "Saved enrollment attempt is inconsistent. Preserve its files before resolving the problem.";
inline constexpr std::string_view kReceiptMismatchText =
    "Saved enrollment receipt does not match its signed request.";
inline constexpr std::string_view kEncodeText = "Could not encode publisher enrollment status.";
inline constexpr std::string_view kLimitText =
    "Publisher enrollment status exceeds its byte limit.";
inline constexpr std::string_view kStageText = "Could not stage publisher enrollment status.";
inline constexpr std::string_view kSaveText = "Could not save publisher enrollment status.";
inline constexpr std::string_view kCommitText = "Could not commit publisher enrollment status.";

// Result of a check at the registry. Found must come with a receipt; Missing may stand beside one
// kept from earlier.
enum class Observation : std::uint8_t { Found, Missing };

// What a saved enrollment supplies to its attempt record.
struct Binding {
  std::filesystem::path directory;
  registry_client::RegistryEndpoint endpoint;
  // Not owned, and must point to a living request whenever the binding is used; the null default
  // only marks an unfilled binding.
  const registry_client::PublisherEnrollment* request = nullptr;
};

// A default-built record is not valid yet: the ids are empty and updated_at_ms is 0, so write
// refuses it until they are filled.
struct Record {
  std::uint32_t schema_version = 1;
  std::string enrollment_id;
  std::string registry_origin;
  std::string request_digest;
  // Stored as given; validate sets no rule for it.
  submission::Operation operation = submission::Operation::Submit;
  submission::Phase phase = submission::Phase::InFlight;
  // Counts from 1; 0 is refused.
  std::uint64_t attempt_number = 1;
  std::uint64_t updated_at_ms = 0;
  // Present exactly when last_receipt_at_ms is, and only together with last_check.
  std::optional<registry_client::PublisherEnrollmentReceipt> last_receipt;
  std::optional<std::uint64_t> last_receipt_at_ms;
  std::optional<Observation> last_check;
  // In the Observed phase this must equal updated_at_ms.
  std::optional<std::uint64_t> last_checked_at_ms;
  // Required in the two failure phases and forbidden in the others.
  std::optional<std::string> error;
  // From 100 to 599 when present, and absent while in flight.
  std::optional<std::uint16_t> http_status;

  // Changes nothing and reports the first problem: fields that disagree with each other or with
  // the enrollment, then a receipt that does not fit the signed request.
  TextResult<void> validate(const Binding& saved) const;
  bool operator==(const Record&) const = default;
};

// None when the enrollment has no attempt file.
TextResult<std::optional<Record>> read(const Binding& saved);
// Takes the complete record; nothing is merged with the one already saved.
TextResult<void> write(const Binding& saved, const Record& record);
std::uint64_t now_ms();

}  // namespace vexo::desktop::package_center::publication::enrollment::attempt

namespace vexo::json {

// These spellings are stored in attempt.json, so changing one affects records already saved.
template <>
struct Enum<desktop::package_center::publication::enrollment::attempt::Observation> {
  using K = desktop::package_center::publication::enrollment::attempt::Observation;
  static constexpr std::array values = {
      std::pair{K::Found, std::string_view{"found"}},
      std::pair{K::Missing, std::string_view{"missing"}},
  };
};

// Specializes json::Record for the attempt's own Record, two different templates and types that
// share a name. Empty optional fields are written as null, so a saved file shows each key in every
// phase.
template <>
struct Record<desktop::package_center::publication::enrollment::attempt::Record> {
  using R = desktop::package_center::publication::enrollment::attempt::Record;
  static constexpr std::string_view expectation = "struct Record";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("schemaVersion", &R::schema_version), required("enrollmentId", &R::enrollment_id),
      required("registryOrigin", &R::registry_origin),
      required("requestDigest", &R::request_digest), required("operation", &R::operation),
      required("phase", &R::phase), required("attemptNumber", &R::attempt_number),
      required("updatedAtMs", &R::updated_at_ms),
      optional("lastReceipt", &R::last_receipt).write_null_when_absent(),
      optional("lastReceiptAtMs", &R::last_receipt_at_ms).write_null_when_absent(),
      optional("lastCheck", &R::last_check).write_null_when_absent(),
      optional("lastCheckedAtMs", &R::last_checked_at_ms).write_null_when_absent(),
      optional("error", &R::error).write_null_when_absent(),
      optional("httpStatus", &R::http_status).write_null_when_absent());
};

}  // namespace vexo::json
