// Feeds arbitrary bytes to the extension manifest reader. A refusal is ManifestInvalid with its
// fixed prefix; an accepted manifest's canonical form reads back to the same record and the same
// bytes, and so to the same digest.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "vexo/extension/manifest.hpp"

namespace extension = vexo::extension;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = extension::read_manifest_document(vexo::fuzz::text_of(data, size));
  if (!manifest) {
    check(manifest.error().code == extension::ExtensionErrorCode::ManifestInvalid);
    check(manifest.error().message.starts_with("invalid extension manifest JSON: "));
    return 0;
  }
  const std::string compact = manifest->to_compact_json();
  auto again = extension::read_manifest_document(compact);
  check(again && *again == *manifest);
  check(again->to_compact_json() == compact);
  check(again->digest() == manifest->digest());
  return 0;
}
