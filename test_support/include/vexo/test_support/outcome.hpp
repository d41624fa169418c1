#pragma once

// What a test compares of an outcome. For tests.

#include <expected>
#include <string>

namespace vexo::test_support {

// The failure's text, or empty for a success.
template <class T>
std::string error_of(const std::expected<T, std::string>& outcome) {
  return outcome ? std::string() : outcome.error();
}

}  // namespace vexo::test_support
