#pragma once

// The result of a package operation whose failure is a text the front end shows as it stands,
// and the two ways such a failure is made.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "vexo/foundation/files.hpp"

namespace vexo::desktop::package_center {

template <class T>
using TextResult = std::expected<T, std::string>;

// A refusal with its own text.
inline std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}
// The same for a text made for it, which is moved, and for a literal.
inline std::unexpected<std::string> failure(std::string&& text) {
  return std::unexpected(std::move(text));
}
inline std::unexpected<std::string> failure(const char* text) {
  return std::unexpected(std::string(text));
}

// The system's text of a failed file access ("... (os error N)"), or the refusal's own text.
std::string files_error_text(const files::Error& error);

// A failed file access, as its system's text.
inline std::unexpected<std::string> access_failure(const files::Error& error) {
  return std::unexpected(files_error_text(error));
}

}  // namespace vexo::desktop::package_center
