/*
 * Erases secrets with a call the compiler may not drop as a dead store, and compares them in
 * content-independent time.
 */
#include "vexo/foundation/secrets.hpp"

#include <openssl/crypto.h>

namespace vexo {

void wipe_secret(std::span<std::byte> bytes) noexcept {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe_secret(std::string& text) noexcept {
  OPENSSL_cleanse(text.data(), text.size());
}

bool same_secret(std::string_view given, std::string_view secret) noexcept {
  // CRYPTO_memcmp reads the same count from both, so sizes must match first.
  return given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

}  // namespace vexo
