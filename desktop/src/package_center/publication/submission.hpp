#pragma once

// Registry submission attempts for one saved publication and one Registry origin. Each attempt
// makes its intent durable ("inFlight") before any request can leave the process and its
// outcome after the last response, under an exclusive lock on the attempt directory, so that a
// crash, a kill or a failed write leaves a record from which the same submission is resumed
// rather than a second one created.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "package_center/jobs.hpp"
#include "package_center/publication/publication.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/ns_packages/protocol.hpp"
#include "vexo/registry_client/client.hpp"
#include "vexo/registry_client/error.hpp"
#include "vexo/registry_client/transport.hpp"

namespace vexo::desktop::package_center::publication::submission {

inline constexpr std::string_view kAttemptsDirName = "code-publication-submissions";
inline constexpr std::string_view kAttemptDomain = "vexo:desktop:publication-attempt:v1";
inline constexpr std::string_view kLockFileName = "operation.lock";
inline constexpr std::string_view kRecordFileName = "record.json";
inline constexpr std::size_t kRecordMaxBytes = 32'768;
inline constexpr std::size_t kFailureMessageMaxBytes = 1024;
inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::string_view kStatusProtocol = "vexo-registry-submission/1";

inline constexpr std::string_view kSubmissionLabel = "publication submission";
inline constexpr std::string_view kLockDirectoryLabel = "publication lock directory";
inline constexpr std::string_view kCreateStorageText =
    "Could not create publication submission storage.";
inline constexpr std::string_view kSyncStorageText =
    "Could not synchronize publication submission storage.";
inline constexpr std::string_view kInspectLockText =
    "Could not inspect publication operation lock.";
inline constexpr std::string_view kLockNotRegularText =
    "Publication operation lock must be a regular file without symlinks.";
inline constexpr std::string_view kOpenLockText = "Could not open publication operation lock.";
inline constexpr std::string_view kInspectOpenLockText = "Could not inspect publication lock.";
inline constexpr std::string_view kOpenLockNotRegularText =
    "Publication operation lock is not a regular file.";
inline constexpr std::string_view kLockBusyText =
    "This publication already has an active operation, or its lock is unavailable.";
inline constexpr std::string_view kInspectRecordText =
    "Could not inspect the saved submission record.";
inline constexpr std::string_view kUnreadableRecordText =
    "Saved submission record is unreadable. It has been preserved.";
inline constexpr std::string_view kInvalidStateText =
    "Saved submission identity or state is invalid. Its record has been preserved.";
inline constexpr std::string_view kInvalidStatusText = "Saved Registry status is invalid.";
inline constexpr std::string_view kOtherRequestStatusText =
    "Saved Registry status belongs to a different request.";
inline constexpr std::string_view kInvalidFailureText = "Saved submission failure is invalid.";
inline constexpr std::string_view kEncodeText = "Could not encode publication submission state.";
inline constexpr std::string_view kRecordLimitText =
    "Publication submission record exceeds its limit.";
inline constexpr std::string_view kStageText = "Could not stage publication submission state.";
inline constexpr std::string_view kSaveText = "Could not save publication submission state.";
inline constexpr std::string_view kCommitText = "Could not commit publication submission state.";
inline constexpr std::string_view kNoIdentityText =
    "No confirmed submission identity is saved. Explicitly resume the same submission to recover "
    "it.";
inline constexpr std::string_view kAttemptsExhaustedText =
    "Publication attempt count is exhausted.";
inline constexpr std::string_view kStoppedSafelyText =
    "Local work stopped at a safe boundary. Confirm the saved remote state before resuming this "
    "same submission.";
inline constexpr std::string_view kOtherIdentityText =
    "Registry returned a different submission identity for this exact request. The last "
    "confirmed identity has been preserved.";
inline constexpr std::string_view kSavingObservationText = "Saving the Registry observation\u2026";
inline constexpr std::string_view kFinalWriteText =
    "The operation ended, but its final state could not be saved. Preserve the existing record "
    "and explicitly recover this same Registry request.";
inline constexpr std::uint8_t kSavingProgressPercent = 95;

enum class Operation : std::uint8_t { Submit, Status };
enum class Phase : std::uint8_t { InFlight, Observed, FailedBeforeRequest, NeedsRecovery };
enum class Retry : std::uint8_t { SameHttpRequest, SameSubmission, ChangeRequest, DoNotRetry };

struct Failure {
  std::string message;
  Retry retry = Retry::DoNotRetry;
  std::optional<std::uint16_t> http_status;

  // The client's message cut at a character boundary to the record's 1,024 bytes: a longer one
  // (a parser message quoting a Registry value) would otherwise fail the final write.
  static Failure from(const registry_client::ClientError& error);
  bool operator==(const Failure&) const = default;
};

struct Record {
  std::uint32_t schema_version = kSchemaVersion;
  std::string registry_origin;
  PublicationPreparation preparation;
  Operation operation = Operation::Submit;
  Phase phase = Phase::InFlight;
  std::uint64_t attempt_number = 1;
  std::uint64_t updated_at_ms = 0;
  std::optional<ns_packages::SubmissionStatusResponse> last_status;
  std::optional<std::uint64_t> last_observed_at_ms;
  std::optional<Failure> error;

  // Stops at the first broken invariant with its text.
  TextResult<void> validate(std::string_view origin, const PublicationPreparation& saved) const;
  bool operator==(const Record&) const = default;
};

// 64 hex digits of SHA-256 over the domain, the origin and the request digest, each separated
// by one zero byte: the name of a per-request directory.
std::string domain_name(std::string_view domain, std::string_view origin,
                        std::string_view request_digest);
// <data>/code-publication-submissions/<64 hex digits of the origin and request digest>.
std::string attempt_name(std::string_view origin, std::string_view request_digest);
TextResult<std::filesystem::path> directory(const std::filesystem::path& app_data_dir,
                                            std::string_view origin,
                                            std::string_view request_digest, bool create);
TextResult<void> sync_directory(const std::filesystem::path& path);
std::uint64_t now_ms();

// An exclusive, non-blocking flock on the directory's "operation.lock", held until destroyed;
// each acquisition opens its own descriptor, so two attempts in one process exclude each other.
class AttemptLock {
 public:
  static TextResult<AttemptLock> acquire(const std::filesystem::path& attempt_dir);

 private:
  explicit AttemptLock(files::FileLock lock) : lock_(std::move(lock)) {}
  files::FileLock lock_;
};

// The texts of one durable record file's write steps.
struct WriteTexts {
  std::string_view limit;
  std::string_view stage;
  std::string_view save;
  std::string_view commit;
  std::string_view sync;
};

// `bytes` (at most `max_bytes`) put in place as `name` in `dir`: an owner-only temporary file,
// written and flushed, renamed over the name, then the directory flushed.
TextResult<void> write_durable(const std::filesystem::path& dir, std::string_view name,
                               std::string_view bytes, std::size_t max_bytes,
                               const WriteTexts& texts);

TextResult<std::optional<Record>> read(const std::filesystem::path& attempt_dir,
                                       std::string_view origin,
                                       const PublicationPreparation& saved);
TextResult<void> write(const std::filesystem::path& attempt_dir, const Record& record);

// The saved record of a publication at an origin; no lock, no write.
TextResult<std::optional<Record>> inspect(const std::filesystem::path& app_data_dir,
                                          std::string_view request_digest, std::string_view origin);

// The transport of an attempt: refuses every request once the job's cancellation is requested,
// and otherwise records that a request was handed to the network layer before forwarding it; a
// cancellation requested while the request is in flight ends it as one without a response.
class ObservedTransport {
 public:
  ObservedTransport(registry_client::RegistryHttpTransport& inner, const JobEntry* job, bool& sent)
      : inner_(&inner), job_(job), sent_(&sent) {}
  registry_client::SendResult send(const registry_client::TransportRequest& request);

 private:
  registry_client::RegistryHttpTransport* inner_;
  const JobEntry* job_;
  bool* sent_;
};

// The end of a Registry job whose exchange returned: completed when the registry was observed,
// else cancelled when a stop was asked for, else failed; the reason stays in the saved record.
struct JobEndTexts {
  std::string_view observed;
  std::string_view stopped;
  std::string_view needs_attention;
};
void end_registry_job(PackageCenterJobSnapshot& snapshot, bool observed, bool stopped,
                      const JobEndTexts& texts);

// One attempt of `operation`, blocking (for the blocking pool). Client failures are stored in the
// returned record; an error here means nothing was sent, or the final record was not saved.
TextResult<Record> execute_controlled(const std::filesystem::path& app_data_dir,
                                      std::string_view request_digest,
                                      const registry_client::RegistryEndpoint& endpoint,
                                      registry_client::RegistryHttpTransport& http,
                                      const registry_client::PublisherToken& token,
                                      Operation operation, const JobEntry* job);

}  // namespace vexo::desktop::package_center::publication::submission

namespace vexo::json {

template <>
struct Enum<desktop::package_center::publication::submission::Operation> {
  using K = desktop::package_center::publication::submission::Operation;
  static constexpr std::array values = {
      std::pair{K::Submit, std::string_view{"submit"}},
      std::pair{K::Status, std::string_view{"status"}},
  };
};

template <>
struct Enum<desktop::package_center::publication::submission::Phase> {
  using K = desktop::package_center::publication::submission::Phase;
  static constexpr std::array values = {
      std::pair{K::InFlight, std::string_view{"inFlight"}},
      std::pair{K::Observed, std::string_view{"observed"}},
      std::pair{K::FailedBeforeRequest, std::string_view{"failedBeforeRequest"}},
      std::pair{K::NeedsRecovery, std::string_view{"needsRecovery"}},
  };
};

template <>
struct Enum<desktop::package_center::publication::submission::Retry> {
  using K = desktop::package_center::publication::submission::Retry;
  static constexpr std::array values = {
      std::pair{K::SameHttpRequest, std::string_view{"sameHttpRequest"}},
      std::pair{K::SameSubmission, std::string_view{"sameSubmission"}},
      std::pair{K::ChangeRequest, std::string_view{"changeRequest"}},
      std::pair{K::DoNotRetry, std::string_view{"doNotRetry"}},
  };
};

template <>
struct Record<desktop::package_center::publication::submission::Failure> {
  using F = desktop::package_center::publication::submission::Failure;
  static constexpr std::string_view expectation = "struct Failure";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("message", &F::message), required("retry", &F::retry),
                   optional("httpStatus", &F::http_status).write_null_when_absent());
};

template <>
struct Record<desktop::package_center::publication::submission::Record> {
  using R = desktop::package_center::publication::submission::Record;
  static constexpr std::string_view expectation = "struct Record";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("schemaVersion", &R::schema_version),
      required("registryOrigin", &R::registry_origin), required("preparation", &R::preparation),
      required("operation", &R::operation), required("phase", &R::phase),
      required("attemptNumber", &R::attempt_number), required("updatedAtMs", &R::updated_at_ms),
      optional("lastStatus", &R::last_status).write_null_when_absent(),
      optional("lastObservedAtMs", &R::last_observed_at_ms).write_null_when_absent(),
      optional("error", &R::error).write_null_when_absent());
};

}  // namespace vexo::json
