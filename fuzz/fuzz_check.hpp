#pragma once

// What every fuzz target shares: the input as text, and a check that stops the run the way a
// crash does, so that libFuzzer keeps the input that broke a property.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace vexo::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace vexo::fuzz
