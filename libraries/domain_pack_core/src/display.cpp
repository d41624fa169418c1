/*
 * Turns bytes into displayable text by handing them to lossy_utf8.
 */
#include "display.hpp"

#include "vexo/foundation/utf8.hpp"

namespace vexo::domain_pack {

std::string display_text(std::string_view bytes) {
  return lossy_utf8(bytes);
}

}  // namespace vexo::domain_pack
