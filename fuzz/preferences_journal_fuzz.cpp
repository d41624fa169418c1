// Feeds arbitrary bytes to the reader of the desktop preferences journal. An accepted record
// passes the layer rules and writes back to a journal that reads to the same record.

#include <cstddef>
#include <cstdint>

#include "stores/preferences.hpp"
#include "fuzz_check.hpp"

namespace desktop = vexo::desktop;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = desktop::decode_preferences(vexo::fuzz::text_of(data, size));
  if (!record) {
    check(!record.error().empty());
    return 0;
  }
  check(desktop::validate(record->default_layers).has_value());
  auto again = desktop::decode_preferences(desktop::encode_preferences(*record));
  check(again && *again == *record);
  return 0;
}
