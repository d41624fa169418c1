// Feeds arbitrary bytes to the strict hexadecimal and base64 decoders. Whatever a decoder
// accepts encodes back to exactly the input, so that no two texts decode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "vexo/foundation/encoding.hpp"

using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vexo::fuzz::text_of(data, size);

  auto hex = vexo::hex_decode(text);
  check(hex.has_value() == (text.size() % 2 == 0 && vexo::is_lower_hex(text)));
  if (hex) check(vexo::hex_encode(vexo::ByteView(*hex)) == text);

  if (auto bytes = vexo::base64_decode(text)) {
    check(vexo::base64_encode(vexo::ByteView(*bytes)) == text);
  }
  if (auto bytes = vexo::base64url_decode(text)) {
    check(vexo::base64url_encode(vexo::ByteView(*bytes)) == text);
  }
  return 0;
}
