// Feeds arbitrary bytes to the strict hexadecimal and base64 decoders. Whatever a decoder
// accepts encodes back to exactly the input, so that no two texts decode to the same bytes.
// And to the UTF-16 length of UTF-8 text, which counts many bytes at a time: it must be the sum
// of the bytes' own counts, and for well-formed text one unit per code point, two above U+FFFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/utf8.hpp"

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

  std::size_t bytewise = 0;
  for (std::size_t i = 0; i < text.size(); ++i) bytewise += vexo::utf16_length(text.substr(i, 1));
  check(vexo::utf16_length(text) == bytewise);
  if (vexo::is_valid_utf8(text)) {
    std::size_t units = 0;
    for (const char32_t c : vexo::Utf8CodePoints(text)) units += c > 0xFFFF ? 2 : 1;
    check(units == bytewise);
  }
  return 0;
}
