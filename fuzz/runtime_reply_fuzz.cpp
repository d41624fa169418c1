// Feeds arbitrary replies of the runtime host (a status line and a body, fuzz_answers.hpp) to
// the reader of the frame road: the reply's result, then the frame lease that
// "startDisplayFrameLease" answers with. A failure always has a text; a result that reads as a
// lease writes back to a value that reads to the same lease.

#include <cstddef>
#include <cstdint>

#include "presentation/frame_leases.hpp"
#include "fuzz_answers.hpp"
#include "fuzz_check.hpp"

namespace desktop = vexo::desktop;
namespace json = vexo::json;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = vexo::fuzz::answer_of(vexo::fuzz::text_of(data, size));
  auto result =
      desktop::runtime_rpc_result(desktop::kStartDisplayFrameLease, answer.status, answer.body);
  if (!result) {
    check(!result.error().empty());
    return 0;
  }
  check(answer.status >= 200 && answer.status <= 299);
  auto lease = json::from_value<desktop::RuntimeDisplayFrameLease>(*result);
  if (!lease) {
    check(!lease.error().message.empty());
    return 0;
  }
  auto again = json::from_value<desktop::RuntimeDisplayFrameLease>(json::to_value(*lease));
  check(again && json::to_compact(*again) == json::to_compact(*lease));
  return 0;
}
