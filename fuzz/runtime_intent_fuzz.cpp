// Feeds arbitrary bytes to the reader of a workspace's extension runtime intent. An accepted
// intent passes its rules, writes back to bytes that read to the same intent, and reconciles
// with a workspace's capabilities into an intent that passes them too.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_check.hpp"
#include "package_center/runtime_intent.hpp"

namespace pc = vexo::desktop::package_center;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto intent = pc::decode_runtime_intent(vexo::fuzz::text_of(data, size));
  if (!intent) {
    check(!intent.error().empty());
    return 0;
  }
  check(pc::validate_runtime_intent(*intent).has_value());
  auto again = pc::decode_runtime_intent(vexo::json::to_pretty(*intent));
  check(again.has_value() && vexo::json::to_compact(*again) == vexo::json::to_compact(*intent));
  const std::set<std::string> capabilities = {"net.example", "net.other"};
  auto reconciled =
      pc::reconcile_runtime_intent(*intent, "sha256:" + std::string(64, 'a'), capabilities);
  if (reconciled) check(pc::validate_runtime_intent(reconciled->intent).has_value());
  return 0;
}
