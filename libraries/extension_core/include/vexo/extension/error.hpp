#pragma once

// The one error record of the extension libraries, the "sha256:" digest form and the
// identifier and text rules that several extension records share.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "vexo/foundation/bytes.hpp"

namespace vexo::extension {

// Numbered in declared order; the code string is the only external form.
enum class ExtensionErrorCode : std::uint8_t {
  Disabled,
  ManifestInvalid,
  ManifestVersionUnsupported,
  AbiUnsupported,
  ArtifactMissing,
  ExportMissing,
  ArtifactInvalid,
  PackageConflict,
  PackageReferenceInvalid,
  LockfileInvalid,
  DigestInvalid,
  DigestMismatch,
  EngineUnavailable,
  CapabilityDenied,
  BudgetDenied,
  EffectfulWorkerRequired,
  EffectfulResultUnavailable,
  InstanceLifecycleUnsupported,
  InstanceUnavailable,
  InstanceExpired,
  InstanceDisposed,
  InstanceLimitExceeded,
  ValueInvalid,
  SignatureMismatch,
  FuelExhausted,
  DeadlineExceeded,
  Cancelled,
  MemoryExceeded,
  OutputInvalid,
  FramePersistenceFailed,
  Trap,
  GuestError,
  Internal,
};

inline constexpr std::size_t kExtensionErrorCodeCount = 33;

// "VEXO_EXTENSION_" and the enumerator name in upper snake case.
std::string_view code_string(ExtensionErrorCode code);

struct ExtensionError {
  ExtensionErrorCode code = ExtensionErrorCode::Internal;
  std::string message;
  std::map<std::string, std::string> details;

  // The code string, ": " and the message; the details are never shown.
  std::string display() const;

  bool operator==(const ExtensionError&) const = default;
};

template <class T>
using ExtensionResult = std::expected<T, ExtensionError>;
using ExtensionStatus = std::expected<void, ExtensionError>;

inline std::unexpected<ExtensionError> extension_error(ExtensionErrorCode code,
                                                       std::string message) {
  return std::unexpected(ExtensionError{code, std::move(message), {}});
}

// "sha256:" and the 64 lower-case hexadecimal digits of the SHA-256 of bytes.
std::string sha256_digest(ByteView bytes);
inline std::string sha256_digest(std::string_view bytes) {
  return sha256_digest(as_bytes(bytes));
}

// Accepts exactly the digest form; both refusals speak of an artifact digest whoever asks.
ExtensionStatus validate_sha256_digest(std::string_view text);

// A first byte that is an ASCII letter or "_", then ASCII letters, digits, "_" or "-".
bool is_extension_identifier(std::string_view text);

// Refuses a text that is not an extension identifier with
// "{label} `{text}` is not a valid extension identifier".
ExtensionStatus validate_extension_identifier(std::string_view label, std::string_view text);

// True when the text holds a character outside the Unicode White_Space set.
bool string_has_non_whitespace_impl(std::string_view text);

}  // namespace vexo::extension
