// Feeds arbitrary bytes to the reader of the conversation journal. Accepted records pass the
// journal's rules, carry no image bytes, and write back to a journal that reads to the same
// records.

#include <cstddef>
#include <cstdint>

#include "stores/conversations.hpp"
#include "fuzz_check.hpp"

namespace desktop = vexo::desktop;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto records = desktop::decode_conversation_journal(vexo::fuzz::text_of(data, size));
  if (!records) {
    check(!records.error().empty());
    return 0;
  }
  check(desktop::validate(*records).has_value());
  for (const auto& record : *records) check(record.attachments.empty());
  auto again = desktop::decode_conversation_journal(desktop::write_conversation_journal(*records));
  check(again && *again == *records);
  return 0;
}
