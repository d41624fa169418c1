// Feeds arbitrary bytes, as the hardware profiler's standard output, to the reader of its JSON:
// whatever it holds, the devices are cameras, microphones and MIDI devices with trimmed,
// non-empty names, each kind numbered from 0 in name order.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.hpp"
#include "presentation/local_sources.hpp"

namespace desktop = vexo::desktop;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto root = vexo::json::parse(vexo::fuzz::text_of(data, size));
  if (!root) return 0;
  std::map<std::string, std::size_t> counts;
  std::map<std::string, std::string> last_label;
  for (const auto& device : desktop::profiler_devices(*root)) {
    check(device.kind == "camera" || device.kind == "microphone" || device.kind == "midi");
    check(!device.label.empty());
    check(device.id == "macos-" + device.kind + "-" + std::to_string(counts[device.kind]++));
    auto& previous = last_label[device.kind];
    check(previous < device.label || previous.empty());
    previous = device.label;
  }
  return 0;
}
