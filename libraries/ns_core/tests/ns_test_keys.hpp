/*
 * Makes repeatable Ed25519 keys, their wire forms and signatures, and complete signed descriptors,
 * following the same byte layout that the verifying code expects.
 */
#pragma once

// Signing keys and signed descriptors for tests.

#include <array>
#include <string>

#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/ns_core/crypto.hpp"
#include "vexo/ns_core/wire.hpp"

namespace vexo::ns::testing {

// The seed is the fill byte repeated 32 times, so equal fills give equal keys. The result is
// dereferenced without a check.
inline ed25519::PrivateKey test_key(unsigned char fill) {
  std::array<std::byte, 32> seed{};
  seed.fill(std::byte{fill});
  return std::move(*ed25519::PrivateKey::from_seed(seed));
}

inline std::string public_key_text(const ed25519::PrivateKey& key) {
  return base64_encode(ByteView(key.public_key().bytes()));
}

inline std::string fingerprint_of(const ed25519::PrivateKey& key) {
  return key_fingerprint(key.public_key().bytes());
}

inline SigningKeyEntry key_entry(std::string key_id, const ed25519::PrivateKey& key) {
  return {std::move(key_id), "ed25519", public_key_text(key), std::nullopt};
}

inline std::string sign_text(const ed25519::PrivateKey& key, std::string_view domain,
                             std::string_view payload) {
  // The order must match AnchorSet::verify, which joins domain and payload with nothing between
  // them.
  std::string message(domain);
  message += payload;
  return base64_encode(ByteView(key.sign(as_bytes(message))));
}

// Signs the descriptor as `key_id` with `key`.
inline Descriptor signed_descriptor(Descriptor descriptor, std::string key_id,
                                    const ed25519::PrivateKey& key) {
  descriptor.signature.key_id = std::move(key_id);
  descriptor.signature.alg = "ed25519";
  // signing_bytes leaves out the signature member, so the id and algorithm set above do not affect
  // the bytes signed. Any later change to another field requires signing again.
  descriptor.signature.value = sign_text(key, kDescriptorDomain, *descriptor.signing_bytes());
  return descriptor;
}

}  // namespace vexo::ns::testing
