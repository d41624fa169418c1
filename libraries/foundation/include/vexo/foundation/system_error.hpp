#pragma once

// The operating system's description of an errno value, in the two forms modules show.

#include <string>

namespace vexo {

// "No such file or directory". Thread-safe (strerror_r), unlike std::strerror.
std::string os_error_description(int error_number);

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace vexo
