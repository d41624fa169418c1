#pragma once

// Trust anchors: Ed25519 keys under their key ids, verifying domain-separated signatures of a
// name service's facts; and the key fingerprints that pins are made of.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/ns_core/error.hpp"

namespace vexo::ns {

// "vexo:ns:descriptor:v1" and its terminating zero byte.
inline constexpr std::string_view kDescriptorDomain{"vexo:ns:descriptor:v1\0", 22};
inline constexpr std::string_view kFingerprintPrefix = "ed25519:";
// The prefix and 43 characters of unpadded URL-safe Base64.
inline constexpr std::size_t kFingerprintLength = 51;

class Anchor {
 public:
  // The algorithm must be "ed25519" in any ASCII case; the key padded standard Base64 of 32
  // bytes that decode to a curve point (surrounding white space is ignored).
  static std::expected<Anchor, NsError> from_wire(std::string_view key_id, std::string_view alg,
                                                  std::string_view public_key);

  const std::string& key_id() const { return key_id_; }
  const ed25519::PublicKey& key() const { return key_; }

 private:
  Anchor(std::string key_id, ed25519::PublicKey key)
      : key_id_(std::move(key_id)), key_(std::move(key)) {}

  std::string key_id_;
  ed25519::PublicKey key_;
};

class AnchorSet {
 public:
  // Replaces any anchor with the same key id; the new one goes to the end.
  void insert(Anchor anchor);

  // Verifies a signature over the domain bytes (the tag and its zero byte, supplied by the
  // caller) immediately followed by the payload, with the first anchor of that key id.
  std::expected<void, NsError> verify(std::string_view key_id, ByteView domain, ByteView payload,
                                      std::string_view signature) const;
  std::expected<void, NsError> verify(std::string_view key_id, std::string_view domain,
                                      std::string_view payload, std::string_view signature) const {
    return verify(key_id, as_bytes(domain), as_bytes(payload), signature);
  }

  const std::vector<Anchor>& anchors() const { return anchors_; }
  bool empty() const { return anchors_.empty(); }

 private:
  std::vector<Anchor> anchors_;
};

// "ed25519:" and the unpadded URL-safe Base64 of the SHA-256 of the 32 key bytes.
std::string key_fingerprint(const std::array<std::byte, 32>& key);
// The fingerprint of a key given as padded standard Base64 (not checked to be a curve point).
std::expected<std::string, NsError> wire_key_fingerprint(std::string_view public_key);

// Padded, canonical standard Base64 after surrounding Unicode white space is removed; the
// failure is NsError::Kind::Encoding.
std::expected<Bytes, NsError> decode_wire_base64(std::string_view text);

}  // namespace vexo::ns
