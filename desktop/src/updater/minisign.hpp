#pragma once

// Release signatures in the minisign text format: a public key line of "Ed", an 8-byte key id
// and the 32-byte Ed25519 key; a signature of "ED" (the prehashed form: Ed25519 over the
// BLAKE2b-512 digest of the file), the key id and the 64-byte signature, followed by a trusted
// comment and a global signature over the signature and that comment. Only the prehashed form
// is accepted: the artifact is streamed to disk, and its digest is all that is ever signed.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"

namespace vexo::desktop::updater {

inline constexpr std::size_t kKeyIdBytes = 8;
// Far above the ~120 bytes of a key text and the ~300 bytes of a signature text.
inline constexpr std::size_t kMaxKeyTextBytes = 1024;
inline constexpr std::size_t kMaxSignatureTextBytes = 4096;

using KeyId = std::array<std::byte, kKeyIdBytes>;

struct MinisignPublicKey {
  KeyId key_id{};
  ed25519::PublicKey key;
};

struct MinisignSignature {
  KeyId key_id{};
  ed25519::Signature signature{};
  std::string trusted_comment;
  ed25519::Signature global_signature{};
};

// The key file's text: an untrusted comment line, then the base64 key line.
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text);
// The key as settings and release records carry it: base64 of the key file's text.
std::expected<MinisignPublicKey, std::string> decode_public_key(std::string_view base64_text);

// The signature file's text: untrusted comment, signature line, trusted comment, global
// signature line.
std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);
std::expected<MinisignSignature, std::string> decode_signature(std::string_view base64_text);

// Checks that `signature` was made by `key` over a file whose BLAKE2b-512 digest is `digest`,
// and that its trusted comment is the one the key signed.
std::expected<void, std::string> verify(const MinisignPublicKey& key,
                                        const MinisignSignature& signature,
                                        const Blake2b512Value& digest);

}  // namespace vexo::desktop::updater
