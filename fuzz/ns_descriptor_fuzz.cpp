// Feeds arbitrary bytes to the name-service descriptor reader. An accepted descriptor writes
// back to bytes that read to the same record, and its signed bytes are the same for both.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "vexo/ns_core/wire.hpp"

namespace json = vexo::json;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto descriptor = vexo::ns::read_descriptor(vexo::fuzz::text_of(data, size));
  if (!descriptor) {
    check(!descriptor.error().message.empty());
    return 0;
  }
  const std::string compact = json::to_compact(*descriptor);
  auto again = vexo::ns::read_descriptor(compact);
  check(again && *again == *descriptor);
  check(json::to_compact(*again) == compact);
  auto signed_bytes = descriptor->signing_bytes();
  auto signed_again = again->signing_bytes();
  check(signed_bytes.has_value() == signed_again.has_value());
  if (signed_bytes) check(*signed_bytes == *signed_again);
  return 0;
}
