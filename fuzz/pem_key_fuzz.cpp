// Feeds arbitrary bytes to the Ed25519 PEM importers, as a public and as a private key. A key
// that is accepted exports to PEM that imports to the same key and exports to the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "vexo/foundation/ed25519.hpp"

namespace ed25519 = vexo::ed25519;
using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vexo::fuzz::text_of(data, size);

  if (auto key = ed25519::PublicKey::from_pem(text)) {
    const std::string pem = key->to_pem();
    auto again = ed25519::PublicKey::from_pem(pem);
    check(again && again->bytes() == key->bytes());
    check(again->to_pem() == pem);
  } else {
    check(!key.error().message.empty());
  }

  if (auto key = ed25519::PrivateKey::from_pem(text)) {
    const std::string pem = key->to_pem();
    auto again = ed25519::PrivateKey::from_pem(pem);
    check(again && again->seed() == key->seed());
    check(again->public_key().bytes() == key->public_key().bytes());
    check(again->to_pem() == pem);
  } else {
    check(!key.error().message.empty());
  }
  return 0;
}
