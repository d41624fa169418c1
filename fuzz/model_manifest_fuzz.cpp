// Feeds arbitrary bytes to the model manifest reader and its rules. An accepted manifest's
// canonical bytes read back to the same record and serialize to the same bytes, and the
// rules judge the re-read record as they judged the first.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "vexo/model_core/manifest.hpp"

using vexo::fuzz::check;
using vexo::model::ModelManifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = ModelManifest::deserialize(vexo::fuzz::text_of(data, size));
  if (!manifest) {
    check(!manifest.error().message.empty());
    return 0;
  }
  const auto verdict = manifest->validate();
  const std::string bytes = manifest->serialize();
  auto again = ModelManifest::deserialize(bytes);
  check(again && *again == *manifest);
  check(again->serialize() == bytes);
  const auto second = again->validate();
  check(second.has_value() == verdict.has_value());
  if (!verdict) check(second.error().text() == verdict.error().text());
  if (verdict) {
    (void)manifest->all_files();
    (void)manifest->embedded_files();
  }
  return 0;
}
