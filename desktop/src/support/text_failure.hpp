#pragma once

// The failure of a result whose error is a text the caller shows as it stands.

#include <expected>
#include <string>
#include <string_view>

namespace vexo::desktop {

// A refusal with its own text, for any std::expected<T, std::string>.
inline std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace vexo::desktop
