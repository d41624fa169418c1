// Feeds arbitrary bytes to the extension manifest reader and to `PackageManifest::from_json`. A
// refusal to read is ManifestInvalid with its fixed prefix; an accepted manifest's canonical form
// reads back to the same record and the same bytes, and so to the same digest. from_json refuses
// exactly what the reader or the rules refuse, with the same error, and its verdict does not
// depend on the spelling of the document.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "vexo/extension/manifest.hpp"

namespace extension = vexo::extension;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vexo::fuzz::text_of(data, size);
  auto manifest = extension::read_manifest_document(text);
  auto validated = extension::PackageManifest::from_json(text);
  if (!manifest) {
    check(manifest.error().code == extension::ExtensionErrorCode::ManifestInvalid);
    check(manifest.error().message.starts_with("invalid extension manifest JSON: "));
    check(!validated && validated.error() == manifest.error());
    return 0;
  }
  const std::string compact = manifest->to_compact_json();
  auto again = extension::read_manifest_document(compact);
  check(again && *again == *manifest);
  check(again->to_compact_json() == compact);
  check(again->digest() == manifest->digest());

  auto rules = manifest->validate();
  if (rules) {
    check(validated && *validated == *manifest);
  } else {
    check(!validated && validated.error() == rules.error());
    check(rules.error().details.empty());
  }
  auto compact_validated = extension::PackageManifest::from_json(compact);
  check(compact_validated.has_value() == validated.has_value());
  return 0;
}
