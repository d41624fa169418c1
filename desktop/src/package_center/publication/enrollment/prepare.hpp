#pragma once

// Preparing a publisher enrollment, entirely offline: the registry origin and the granted
// signing key are checked, a fresh credential token is drawn, the request is built, signed and
// read back through the registry client's loader, and token, request and metadata are saved as
// a new enrollment directory in one rename before anything is sent anywhere. The token is
// written to its file only; it never reaches a message, a record or an answer.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "package_center/publication/enrollment.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {
class PackageCenterState;
}

namespace vexo::desktop::package_center::publication::enrollment {

inline constexpr std::int64_t kLastSupportedSecond = 253'402'300'799;  // 9999-12-31T23:59:59Z
inline constexpr std::string_view kKeyDirectoryLabel = "signing key directory";

inline constexpr std::string_view kPrepareEndedText =
    "Publisher enrollment preparation ended unexpectedly. Check saved enrollments before "
    "preparing another request.";
inline constexpr std::string_view kKeyLocationText = "Invalid signing key location.";
inline constexpr std::string_view kKeyUnavailableText = "The selected signing key is unavailable.";
inline constexpr std::string_view kKeyNotPickedText =
    "Choose the signing key with Vexo's native key picker first.";
inline constexpr std::string_view kNotSigningKeyText =
    "The selected file is not a valid Ed25519 signing key.";
inline constexpr std::string_view kRandomText =
    "Could not generate a publisher credential securely.";
inline constexpr std::string_view kDateRangeText =
    "System clock is outside the supported date range.";
inline constexpr std::string_view kNamespaceText = "Use a valid publisher namespace, such as acme.";
inline constexpr std::string_view kCredentialDigestText =
    "Enrollment credential does not match the signed request.";
inline constexpr std::string_view kFullText =
    "Publisher enrollment storage is full. Preserve existing credentials before managing this "
    "storage.";
inline constexpr std::string_view kStageFilesText = "Could not stage publisher enrollment files.";
inline constexpr std::string_view kCreateFileText = "Could not create publisher enrollment file.";
inline constexpr std::string_view kSaveFileText = "Could not save publisher enrollment file.";
inline constexpr std::string_view kEncodeMetadataText =
    "Could not encode publisher enrollment metadata.";
inline constexpr std::string_view kPreserveText =
    "Could not preserve publisher enrollment. No request was sent.";

struct PrepareRequest {
  std::string publisher_namespace;
  std::string registry_origin;
  std::string private_key;
};

// "YYYY-MM-DDTHH:MM:SSZ" of whole seconds since the epoch (0 to kLastSupportedSecond).
std::string rfc3339_utc(std::int64_t seconds);

// A new file, created exclusively without following links (0600), written whole and flushed.
TextResult<void> write_new(const std::filesystem::path& path, std::string_view bytes);

// The blocking body; `now` is the whole seconds since the epoch.
TextResult<Prepared> prepare(PackageCenterState& state, const PrepareRequest& request,
                             std::int64_t now);

// The command: the operation gate's shared guard held around `prepare` on the blocking pool.
asio::awaitable<TextResult<Prepared>> prepare_code_publisher_enrollment(PackageCenterState& state,
                                                                        asio::any_io_executor pool,
                                                                        PrepareRequest request);

}  // namespace vexo::desktop::package_center::publication::enrollment

namespace vexo::json {

template <>
struct Record<desktop::package_center::publication::enrollment::PrepareRequest> {
  using R = desktop::package_center::publication::enrollment::PrepareRequest;
  static constexpr std::string_view expectation = "struct PrepareRequest";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(required("namespace", &R::publisher_namespace),
                                              required("registryOrigin", &R::registry_origin),
                                              required("privateKey", &R::private_key));
};

}  // namespace vexo::json
