#pragma once

// The registry client's one error value: a kind, a fixed phrase, the HTTP status where one was
// refused, and the advice of what a caller may safely repeat.

#include <cstdint>
#include <optional>
#include <string>

namespace vexo::registry_client {

enum class ClientErrorKind : std::uint8_t {
  InvalidInput,
  NoResponse,
  TransportLimit,
  HttpStatus,
  InvalidResponse,
  ObjectMismatch,
};

enum class RetryAdvice : std::uint8_t {
  SameHttpRequest,
  SameSubmission,
  ChangeRequest,
  DoNotRetry
};

enum class RegistryOperation : std::uint8_t {
  CreateSubmission,
  CompleteSubmission,
  SubmissionStatus,
  EnrollmentSubmission,
  EnrollmentStatus,
  ObjectUpload,
};

// Why a transport's send gave no usable response.
enum class TransportFailure : std::uint8_t { NoResponse, TransportLimit, InvalidResponse };

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::InvalidInput;
  // The display text: one fixed phrase, never a lower layer's text.
  std::string message;
  std::optional<std::uint16_t> http_status;
  RetryAdvice retry = RetryAdvice::DoNotRetry;

  static ClientError from_transport(TransportFailure failure);
  static ClientError http(std::uint16_t status, RegistryOperation operation);
  const std::string& text() const { return message; }
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

ClientError invalid_input(std::string message);
ClientError invalid_response(std::string message);
ClientError object_mismatch(std::string message);

}  // namespace vexo::registry_client
