// Feeds arbitrary bytes to the reader of a saved publication's record, under the digest that
// the record's own receipt names (so that the identity check does not end every run). The
// reader accepts exactly what reads and passes the record's own checks, and an accepted record
// writes back to bytes that read to the same record.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "package_center/publication/store.hpp"

namespace json = vexo::json;
namespace store = vexo::desktop::package_center::publication::store;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vexo::fuzz::text_of(data, size);
  auto read = json::read_document<store::Record>(text);
  const std::string digest = read ? read->receipt.request_digest : "sha256:" + std::string(64, '0');
  auto record = store::decode_record(text, digest);
  check(record.has_value() == (read && read->validate().has_value()));
  if (!record) {
    check(!record.error().empty());
    return 0;
  }
  auto again = store::decode_record(json::to_compact(*record), digest);
  check(again && *again == *record);
  return 0;
}
