// Feeds arbitrary bytes to the reader of the desktop's activation file. An accepted record is
// schema 1, names its workspace and catalog when active, and writes back to bytes that read to
// the same record.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "package_center/activation_file.hpp"

namespace pc = vexo::desktop::package_center;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = pc::decode_desktop_activation_file(vexo::fuzz::text_of(data, size));
  if (!record) {
    check(!record.error().empty());
    return 0;
  }
  check(record->schema_version == 1);
  if (record->active) check(record->workspace && !record->workspace->empty());
  auto again = pc::decode_desktop_activation_file(vexo::json::to_pretty(*record));
  check(again && *again == *record);
  return 0;
}
