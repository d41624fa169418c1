// Feeds arbitrary bytes to the reader of the document recovery journal. Accepted records pass
// the journal's rules and write back to a journal that reads to the same records.

#include <cstddef>
#include <cstdint>

#include "documents/recovery_journal.hpp"
#include "fuzz_check.hpp"

namespace desktop = vexo::desktop;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto records = desktop::decode_recovery_journal(vexo::fuzz::text_of(data, size));
  if (!records) {
    check(!records.error().empty());
    return 0;
  }
  check(desktop::validate(*records).has_value());
  auto again = desktop::decode_recovery_journal(desktop::write_recovery_journal(*records));
  check(again && *again == *records);
  return 0;
}
