/*
 * Turns extension failures into text and supplies the digest and identifier checks that the
 * manifest rules share. An error's code indexes a table of strings, and the display form puts that
 * string before the message, as in `VEXO_EXTENSION_TRAP: message`. The validators return an empty
 * status on success and a coded error otherwise, so a caller can pass the status straight on.
 * Hashing and the full digest test are delegated to the foundation library.
 */
#include "vexo/extension/error.hpp"

#include <fmt/format.h>

#include <array>

#include "rules.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::extension {
namespace {

// Entries are found by the enumerator's numeric value, so their order must follow
// ExtensionErrorCode. An entry too many fails to compile, but one too few leaves an empty string
// at the end.
constexpr std::array<std::string_view, kExtensionErrorCodeCount> kCodeStrings = {
    "VEXO_EXTENSION_DISABLED",
    "VEXO_EXTENSION_MANIFEST_INVALID",
    "VEXO_EXTENSION_MANIFEST_VERSION_UNSUPPORTED",
    "VEXO_EXTENSION_ABI_UNSUPPORTED",
    "VEXO_EXTENSION_ARTIFACT_MISSING",
    "VEXO_EXTENSION_EXPORT_MISSING",
    "VEXO_EXTENSION_ARTIFACT_INVALID",
    "VEXO_EXTENSION_PACKAGE_CONFLICT",
    "VEXO_EXTENSION_PACKAGE_REFERENCE_INVALID",
    "VEXO_EXTENSION_LOCKFILE_INVALID",
    "VEXO_EXTENSION_DIGEST_INVALID",
    "VEXO_EXTENSION_DIGEST_MISMATCH",
    "VEXO_EXTENSION_ENGINE_UNAVAILABLE",
    "VEXO_EXTENSION_CAPABILITY_DENIED",
    "VEXO_EXTENSION_BUDGET_DENIED",
    "VEXO_EXTENSION_EFFECTFUL_WORKER_REQUIRED",
    "VEXO_EXTENSION_EFFECTFUL_RESULT_UNAVAILABLE",
    "VEXO_EXTENSION_INSTANCE_LIFECYCLE_UNSUPPORTED",
    "VEXO_EXTENSION_INSTANCE_UNAVAILABLE",
    "VEXO_EXTENSION_INSTANCE_EXPIRED",
    "VEXO_EXTENSION_INSTANCE_DISPOSED",
    "VEXO_EXTENSION_INSTANCE_LIMIT_EXCEEDED",
    "VEXO_EXTENSION_VALUE_INVALID",
    "VEXO_EXTENSION_SIGNATURE_MISMATCH",
    "VEXO_EXTENSION_FUEL_EXHAUSTED",
    "VEXO_EXTENSION_DEADLINE_EXCEEDED",
    "VEXO_EXTENSION_CANCELLED",
    "VEXO_EXTENSION_MEMORY_EXCEEDED",
    "VEXO_EXTENSION_OUTPUT_INVALID",
    "VEXO_EXTENSION_FRAME_PERSISTENCE_FAILED",
    "VEXO_EXTENSION_TRAP",
    "VEXO_EXTENSION_GUEST_ERROR",
    "VEXO_EXTENSION_INTERNAL",
};

using detail::is_ascii_digit;
using detail::is_ascii_letter;

}  // namespace

std::string_view code_string(ExtensionErrorCode code) {
  auto index = static_cast<std::size_t>(code);
  // A value outside the table yields the last entry, `VEXO_EXTENSION_INTERNAL`, instead of reading
  // past the array.
  return index < kCodeStrings.size() ? kCodeStrings[index] : kCodeStrings.back();
}

std::string ExtensionError::display() const {
  return fmt::format("{}: {}", code_string(code), message);
}

std::string sha256_digest(ByteView bytes) {
  // The qualifier matters: an unqualified name would find this function first.
  return vexo::sha256_digest(bytes);
}

ExtensionStatus validate_sha256_digest(std::string_view text) {
  // A missing prefix gets its own message; wrong length, upper case or non-hexadecimal digits are
  // left to the second test.
  if (!text.starts_with(kSha256Prefix)) {
    return extension_error(ExtensionErrorCode::DigestInvalid,
                           "artifact digest must begin with `sha256:`");
  }
  if (!is_sha256_digest(text)) {
    return extension_error(ExtensionErrorCode::DigestInvalid,
                           "artifact digest must contain 64 lowercase hexadecimal digits");
  }
  return {};
}

bool is_extension_identifier(std::string_view text) {
  // The empty test guards text[0]. `_x1` and `a-b` are accepted, `1a` and `-a` are not.
  if (text.empty() || !(is_ascii_letter(text[0]) || text[0] == '_')) return false;
  for (char c : text.substr(1)) {
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

ExtensionStatus validate_extension_identifier(std::string_view label, std::string_view text) {
  if (is_extension_identifier(text)) return {};
  return extension_error(ExtensionErrorCode::ManifestInvalid,
                         fmt::format("{} `{}` is not a valid extension identifier", label, text));
}

bool string_has_non_whitespace_impl(std::string_view text) {
  return !is_blank(text);
}

}  // namespace vexo::extension
