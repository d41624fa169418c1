#pragma once

#include <string>
#include <string_view>

namespace vexo::domain_pack {

// The text shown for a path: valid UTF-8 unchanged, each ill-formed subsequence replaced by
// U+FFFD.
std::string display_text(std::string_view bytes);

}  // namespace vexo::domain_pack
