/*
 * Turns transport failures, HTTP statuses and local check failures into ClientError values that
 * carry advice on retrying. The advice for a status depends on the operation too, because the same
 * code calls for different steps in a create and in an upload.
 */
#include "vexo/registry_client/error.hpp"

#include <fmt/format.h>

namespace vexo::registry_client {
namespace {

RetryAdvice status_advice(std::uint16_t status, RegistryOperation operation) {
  switch (status) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return RetryAdvice::SameHttpRequest;
    // A conflict on create needs a changed request, while one on upload sends the caller back to
    // the same submission. For other operations it is final.
    case 409:
      if (operation == RegistryOperation::CreateSubmission) return RetryAdvice::ChangeRequest;
      if (operation == RegistryOperation::ObjectUpload) return RetryAdvice::SameSubmission;
      return RetryAdvice::DoNotRetry;
    case 401:
    case 403:
      // An upload URL may have expired; a fresh create hands out new ones.
      if (operation == RegistryOperation::ObjectUpload) return RetryAdvice::SameSubmission;
      return RetryAdvice::DoNotRetry;
    default:
      return RetryAdvice::DoNotRetry;
  }
}

// For failures that repeating would not cure: no status, and advice against a retry.
ClientError fixed(ClientErrorKind kind, std::string message) {
  return {kind, std::move(message), std::nullopt, RetryAdvice::DoNotRetry};
}

}  // namespace

ClientError ClientError::from_transport(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::NoResponse:
      return {ClientErrorKind::NoResponse, "registry request received no HTTP response",
              std::nullopt, RetryAdvice::SameHttpRequest};
    case TransportFailure::TransportLimit:
      return fixed(ClientErrorKind::TransportLimit,
                   "registry response exceeded the configured transport limits");
    case TransportFailure::InvalidResponse:
      // Leaves the switch for the return below, which also covers a value outside the enum.
      break;
  }
  return fixed(ClientErrorKind::InvalidResponse, "HTTP transport returned an invalid response");
}

// The status is kept as a number besides the text, so callers need not parse the message.
ClientError ClientError::http(std::uint16_t status, RegistryOperation operation) {
  return {ClientErrorKind::HttpStatus,
          fmt::format("registry request returned HTTP status {}", status), status,
          status_advice(status, operation)};
}

ClientError invalid_input(std::string message) {
  return fixed(ClientErrorKind::InvalidInput, std::move(message));
}
ClientError invalid_response(std::string message) {
  return fixed(ClientErrorKind::InvalidResponse, std::move(message));
}
ClientError object_mismatch(std::string message) {
  return fixed(ClientErrorKind::ObjectMismatch, std::move(message));
}

}  // namespace vexo::registry_client
