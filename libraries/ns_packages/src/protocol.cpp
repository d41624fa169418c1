#include "vexo/ns_packages/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vexo/ns_core/clock.hpp"
#include "vexo/ns_templates/rules.hpp"

namespace vexo::ns_packages {
namespace {

constexpr std::array<std::string_view, 4> kAllowedUploadHeaders = {
    "content-type", "content-length", "x-amz-content-sha256", "x-amz-checksum-sha256"};

bool is_protocol_token(std::string_view text, bool colon_allowed) {
  if (text.empty() || text.size() > kProtocolTokenMaxBytes) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || (colon_allowed && c == ':');
    if (!ok) return false;
  }
  return true;
}

// 1..=`max` bytes, none below `lowest` and none 127.
bool is_safe_bytes(std::string_view text, std::size_t max, unsigned char lowest) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < lowest || byte == 127) return false;
  }
  return true;
}

std::unexpected<PackageError> unsafe(std::string_view label) {
  return invalid(fmt::format("{} is empty, oversized, or contains unsafe bytes", label));
}

}  // namespace

Status validate_response_identity(std::string_view protocol, std::string_view submission_id,
                                  std::string_view request_digest) {
  if (protocol != kSubmissionProtocol) {
    return invalid(
        fmt::format("unsupported registry submission protocol {}", ns_templates::quoted(protocol)));
  }
  if (!is_protocol_token(submission_id, false)) {
    return invalid("submissionId is not a bounded opaque token");
  }
  return validate_sha256(request_digest);
}

Status UploadInstruction::validate() const {
  if (auto status = validate_sha256(digest); !status) return status;
  if (size < 1 || size > kUploadObjectMaxBytes) {
    return invalid(fmt::format("upload instruction size must be between 1 and {} bytes",
                               kUploadObjectMaxBytes));
  }
  if (method != "PUT") return invalid("upload instruction method must be PUT");
  if (!is_safe_bytes(url, kUploadUrlMaxBytes, 33)) return unsafe("upload url");
  if (expires_at) {
    if (auto parsed = ns::parse_rfc3339(*expires_at); !parsed) {
      return std::unexpected(PackageError::from(parsed.error()));
    }
  }
  if (required_headers.size() > kMaxRequiredHeaders) {
    return invalid("upload instruction has too many required headers");
  }
  for (const auto& [name, value] : required_headers) {
    if (std::ranges::find(kAllowedUploadHeaders, name) == kAllowedUploadHeaders.end()) {
      return invalid(
          fmt::format("upload instruction header {} is not allowed", ns_templates::quoted(name)));
    }
    if (!is_safe_bytes(value, kRequiredHeaderValueMaxBytes, 33)) {
      return unsafe("upload header value");
    }
  }
  return {};
}

Status CreateSubmissionResponse::validate() const {
  if (auto status = validate_response_identity(protocol, submission_id, request_digest); !status) {
    return status;
  }
  if (uploads.size() > kMaxUploadInstructions) {
    return invalid("create response has too many upload instructions");
  }
  if (state == SubmissionState::AwaitingUpload && uploads.empty()) {
    return invalid("awaiting_upload response requires at least one upload instruction");
  }
  if (state != SubmissionState::AwaitingUpload && !uploads.empty()) {
    return invalid("upload instructions are only valid in awaiting_upload state");
  }
  const UploadInstruction* previous = nullptr;
  for (const auto& upload : uploads) {
    if (auto status = upload.validate(); !status) return status;
    if (previous && !(previous->digest < upload.digest)) {
      return invalid("upload instructions are not sorted by digest");
    }
    previous = &upload;
  }
  return {};
}

Status FinalizeSubmissionRequest::validate() const {
  if (auto status = validate_response_identity(protocol, submission_id, request_digest); !status) {
    return status;
  }
  return validate_sha256(release_digest);
}

Status SubmissionStatusResponse::validate() const {
  if (auto status = validate_response_identity(protocol, submission_id, request_digest); !status) {
    return status;
  }
  if (failure_code) {
    if (!is_protocol_token(*failure_code, true)) {
      return invalid("failureCode is not a bounded opaque token");
    }
    if (state != SubmissionState::Rejected && state != SubmissionState::Failed) {
      return invalid("failureCode is only valid for rejected or failed submissions");
    }
  }
  if (receipt_digest) {
    if (auto status = validate_sha256(*receipt_digest); !status) return status;
    if (state != SubmissionState::Published) {
      return invalid("receiptDigest is only valid for a published submission");
    }
  }
  return {};
}

}  // namespace vexo::ns_packages
