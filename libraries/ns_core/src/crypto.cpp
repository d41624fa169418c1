/*
 * Decodes Ed25519 keys and signatures from their Base64 wire text, derives key fingerprints and
 * checks signatures against a set of anchored keys. Key text goes through decode_key, which fixes
 * the length, before it becomes an Anchor or a fingerprint. AnchorSet then picks the key by its id
 * and verifies the domain bytes followed by the payload.
 */
#include "vexo/ns_core/crypto.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::ns {
namespace {

bool is_ed25519_name(std::string_view alg) {
  constexpr std::string_view kName = "ed25519";
  return alg.size() == kName.size() &&
         std::equal(alg.begin(), alg.end(), kName.begin(), [](char a, char b) {
           // Only ASCII letters are folded, so the result does not depend on the locale; length
           // must match exactly, so a trailing space is refused.
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
         });
}

std::expected<Bytes, NsError> decode_key(std::string_view public_key) {
  auto bytes = decode_wire_base64(public_key);
  // Bad Base64 keeps its encoding error, while a wrong length becomes a key-material error.
  if (!bytes) return bytes;
  if (bytes->size() != ed25519::kPublicKeyBytes) {
    return std::unexpected(
        NsError::key_material(fmt::format("expected 32-byte key, got {}", bytes->size())));
  }
  return bytes;
}

}  // namespace

std::expected<Bytes, NsError> decode_wire_base64(std::string_view text) {
  // Whitespace is trimmed at the ends only; inside the text it makes decoding fail.
  auto bytes = base64_decode(trim_unicode_whitespace(text));
  if (!bytes) {
    return std::unexpected(NsError::encoding("base64: not canonical padded standard Base64"));
  }
  return std::move(*bytes);
}

std::expected<Anchor, NsError> Anchor::from_wire(std::string_view key_id, std::string_view alg,
                                                 std::string_view public_key) {
  if (!is_ed25519_name(alg)) {
    return std::unexpected(NsError::key_material("unsupported alg " + quote_text(alg)));
  }
  auto bytes = decode_key(public_key);
  if (!bytes) return std::unexpected(bytes.error());
  auto key = ed25519::PublicKey::from_bytes(*bytes);
  if (!key) return std::unexpected(NsError::key_material(key.error().message));
  return Anchor(std::string(key_id), std::move(*key));
}

void AnchorSet::insert(Anchor anchor) {
  // Erasing before appending keeps key ids unique. A repeated id takes the new key and moves to
  // the end.
  std::erase_if(anchors_, [&](const Anchor& a) { return a.key_id() == anchor.key_id(); });
  anchors_.push_back(std::move(anchor));
}

std::expected<void, NsError> AnchorSet::verify(std::string_view key_id, ByteView domain,
                                               ByteView payload, std::string_view signature) const {
  auto anchor = std::find_if(anchors_.begin(), anchors_.end(),
                             [&](const Anchor& a) { return a.key_id() == key_id; });
  // The key id is settled before the signature is decoded, so an unknown id is reported even when
  // the signature text is malformed too.
  if (anchor == anchors_.end())
    return std::unexpected(NsError::unanchored_key(std::string(key_id)));
  auto bytes = decode_wire_base64(signature);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != ed25519::kSignatureBytes) {
    return std::unexpected(
        NsError::signature(fmt::format("expected 64-byte signature, got {}", bytes->size())));
  }
  // Nothing is put between domain and payload, so signers must join exactly the same bytes.
  Bytes message(domain.begin(), domain.end());
  message.insert(message.end(), payload.begin(), payload.end());
  if (auto verified = anchor->key().verify(message, *bytes); !verified) {
    return std::unexpected(NsError::signature(verified.error().message));
  }
  return {};
}

std::string key_fingerprint(const std::array<std::byte, 32>& key) {
  // The hash covers the 32 raw key bytes, not their Base64 text, so whitespace around the wire
  // form cannot change the fingerprint.
  auto digest = sha256(ByteView(key));
  return std::string(kFingerprintPrefix) + base64url_encode(ByteView(digest));
}

std::expected<std::string, NsError> wire_key_fingerprint(std::string_view public_key) {
  auto bytes = decode_key(public_key);
  if (!bytes) return std::unexpected(bytes.error());
  std::array<std::byte, 32> key{};
  // decode_key has already enforced 32 bytes, so the copy exactly fills the array.
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key_fingerprint(key);
}

}  // namespace vexo::ns
