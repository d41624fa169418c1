// Feeds arbitrary bytes to the URL parser. An accepted URL's serialization parses again to
// the same serialization and the same origin: serializing is idempotent.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "vexo/foundation/url.hpp"

using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = vexo::parse_url(vexo::fuzz::text_of(data, size));
  if (!url) {
    check(!url.error().empty());
    return 0;
  }
  const std::string href = url->href();
  auto again = vexo::parse_url(href);
  check(again.has_value());
  check(again->href() == href);
  check(again->origin() == url->origin());
  check(again->is_loopback_literal() == url->is_loopback_literal());
  return 0;
}
