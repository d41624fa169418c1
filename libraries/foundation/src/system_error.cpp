#include "vexo/foundation/system_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace vexo {

std::string os_error_description(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", os_error_description(error_number), error_number);
}

}  // namespace vexo
