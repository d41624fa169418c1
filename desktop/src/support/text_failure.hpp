#pragma once

// The failure of a result whose error is a text the caller shows as it stands.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vexo::desktop {

// A refusal with its own text, for any std::expected<T, std::string>.
inline std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}
// The same for a text made for it, which is moved, and for a literal (which would otherwise
// fit both of the others).
inline std::unexpected<std::string> failure(std::string&& text) {
  return std::unexpected(std::move(text));
}
inline std::unexpected<std::string> failure(const char* text) {
  return std::unexpected(std::string(text));
}

}  // namespace vexo::desktop
