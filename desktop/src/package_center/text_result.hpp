#pragma once

// The result of a package operation whose failure is a text the front end shows as it stands,
// and the two ways such a failure is made.

#include <expected>
#include <string>

#include "support/text_failure.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::desktop::package_center {

template <class T>
using TextResult = std::expected<T, std::string>;

// A refusal with its own text: the desktop's one helper.
using desktop::failure;

// The system's text of a failed file access ("... (os error N)"), or the refusal's own text.
std::string files_error_text(const files::Error& error);

// A failed file access, as its system's text.
inline std::unexpected<std::string> access_failure(const files::Error& error) {
  return std::unexpected(files_error_text(error));
}

}  // namespace vexo::desktop::package_center
