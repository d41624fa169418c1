// Feeds arbitrary bytes to the Domain Pack manifest reader. from_json accepts exactly what
// deserialize reads and validate passes, with the reader's text behind its fixed prefix; an
// accepted record's canonical text reads back to the same record and the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "vexo/domain_pack_core/manifest.hpp"

using vexo::domain_pack::DomainPackManifest;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vexo::fuzz::text_of(data, size);
  auto manifest = DomainPackManifest::deserialize(text);
  auto checked = DomainPackManifest::from_json(text);
  if (!manifest) {
    check(!checked);
    check(checked.error().message() ==
          "invalid Domain Pack manifest JSON: " + manifest.error().text());
    return 0;
  }
  const auto verdict = manifest->validate();
  check(checked.has_value() == verdict.has_value());
  if (checked) {
    check(*checked == *manifest);
    (void)manifest->artifacts();
  } else {
    check(checked.error().message() == verdict.error().message());
  }

  const std::string canonical = manifest->canonical_text();
  auto again = DomainPackManifest::deserialize(canonical);
  check(again && *again == *manifest);
  check(again->canonical_text() == canonical);
  check(again->digest() == manifest->digest());
  return 0;
}
