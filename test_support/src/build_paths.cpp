/*
 * Turns two macros into paths, so both roots are fixed at compile time.
 */
#include "vexo/test_support/build_paths.hpp"

namespace vexo::test_support {

std::filesystem::path source_root() { return VEXO_SOURCE_ROOT; }
std::filesystem::path build_root() { return VEXO_BUILD_ROOT; }

}  // namespace vexo::test_support
