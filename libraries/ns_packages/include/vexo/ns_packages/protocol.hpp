#pragma once

// The records of the registry submission exchanges: create, upload instructions, complete and
// status, with the submission state and the validation of each record.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/foundation/json.hpp"
#include "vexo/ns_packages/error.hpp"
#include "vexo/ns_packages/publication.hpp"

namespace vexo::ns_packages {

inline constexpr std::size_t kMaxUploadInstructions = 4096;
inline constexpr std::uint64_t kUploadObjectMaxBytes = 536'870'912;
inline constexpr std::size_t kUploadUrlMaxBytes = 4096;
inline constexpr std::size_t kMaxRequiredHeaders = 4;
inline constexpr std::size_t kRequiredHeaderValueMaxBytes = 1024;
inline constexpr std::size_t kProtocolTokenMaxBytes = 128;

// Declaration order is the protocol's progression; the client compares positions.
enum class SubmissionState {
  AwaitingUpload,
  AwaitingFinalize,
  Verifying,
  AwaitingReview,
  Publishing,
  Published,
  Rejected,
  Failed,
};

struct CreateSubmissionRequest {
  PublicationDescriptor descriptor;
};

struct UploadInstruction {
  std::string digest;
  std::uint64_t size = 0;
  std::string method;
  std::string url;
  std::optional<std::string> expires_at;
  std::map<std::string, std::string> required_headers;

  Status validate() const;
  friend bool operator==(const UploadInstruction&, const UploadInstruction&) = default;
};

struct CreateSubmissionResponse {
  std::string protocol;
  std::string submission_id;
  std::string request_digest;
  SubmissionState state = SubmissionState::AwaitingUpload;
  std::vector<UploadInstruction> uploads;

  Status validate() const;
  friend bool operator==(const CreateSubmissionResponse&,
                         const CreateSubmissionResponse&) = default;
};

struct FinalizeSubmissionRequest {
  std::string protocol;
  std::string submission_id;
  std::string request_digest;
  std::string release_digest;

  Status validate() const;
};

struct SubmissionStatusResponse {
  std::string protocol;
  std::string submission_id;
  std::string request_digest;
  SubmissionState state = SubmissionState::AwaitingUpload;
  std::optional<std::string> failure_code;
  std::optional<std::string> receipt_digest;

  Status validate() const;
  friend bool operator==(const SubmissionStatusResponse&,
                         const SubmissionStatusResponse&) = default;
};

// The identity every record that names a submission carries: protocol, id and request digest.
Status validate_response_identity(std::string_view protocol, std::string_view submission_id,
                                  std::string_view request_digest);

}  // namespace vexo::ns_packages

namespace vexo::json {

template <>
struct Enum<ns_packages::SubmissionState> {
  using E = ns_packages::SubmissionState;
  static constexpr std::array values = {
      std::pair{E::AwaitingUpload, std::string_view{"awaiting_upload"}},
      std::pair{E::AwaitingFinalize, std::string_view{"awaiting_finalize"}},
      std::pair{E::Verifying, std::string_view{"verifying"}},
      std::pair{E::AwaitingReview, std::string_view{"awaiting_review"}},
      std::pair{E::Publishing, std::string_view{"publishing"}},
      std::pair{E::Published, std::string_view{"published"}},
      std::pair{E::Rejected, std::string_view{"rejected"}},
      std::pair{E::Failed, std::string_view{"failed"}}};
};

template <>
struct Record<ns_packages::CreateSubmissionRequest> {
  using R = ns_packages::CreateSubmissionRequest;
  static constexpr std::string_view expectation = "struct CreateSubmissionRequest";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(required("descriptor", &R::descriptor));
};

template <>
struct Record<ns_packages::UploadInstruction> {
  using R = ns_packages::UploadInstruction;
  static constexpr std::string_view expectation = "struct UploadInstruction";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("digest", &R::digest), required("size", &R::size), required("method", &R::method),
      required("url", &R::url), optional("expiresAt", &R::expires_at),
      defaulted("requiredHeaders", &R::required_headers).omit_if_empty());
};

template <>
struct Record<ns_packages::CreateSubmissionResponse> {
  using R = ns_packages::CreateSubmissionResponse;
  static constexpr std::string_view expectation = "struct CreateSubmissionResponse";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("protocol", &R::protocol), required("submissionId", &R::submission_id),
                   required("requestDigest", &R::request_digest), required("state", &R::state),
                   defaulted("uploads", &R::uploads).omit_if_empty());
};

template <>
struct Record<ns_packages::FinalizeSubmissionRequest> {
  using R = ns_packages::FinalizeSubmissionRequest;
  static constexpr std::string_view expectation = "struct FinalizeSubmissionRequest";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("protocol", &R::protocol), required("submissionId", &R::submission_id),
      required("requestDigest", &R::request_digest), required("releaseDigest", &R::release_digest));
};

template <>
struct Record<ns_packages::SubmissionStatusResponse> {
  using R = ns_packages::SubmissionStatusResponse;
  static constexpr std::string_view expectation = "struct SubmissionStatusResponse";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("protocol", &R::protocol), required("submissionId", &R::submission_id),
      required("requestDigest", &R::request_digest), required("state", &R::state),
      optional("failureCode", &R::failure_code), optional("receiptDigest", &R::receipt_digest));
};

}  // namespace vexo::json
