#pragma once

// Release signing as a release pipeline does it, for tests and the stand-in release server:
// an Ed25519 key with an 8-byte key id, written in the minisign text forms (the public key
// file, and prehashed signatures over the BLAKE2b-512 digest of a file with a trusted comment
// and its global signature). Links the foundation.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/random.hpp"

namespace vexo::test_support {

class MinisignKey {
 public:
  using KeyId = std::array<std::byte, 8>;

  // A fresh key with a fresh id.
  static MinisignKey generate() {
    KeyId id{};
    (void)fill_random(id);
    return MinisignKey(ed25519::PrivateKey::generate().value(), id);
  }
  // A key from its PKCS#8 PEM and the id as 16 lower-case hexadecimal digits.
  static MinisignKey from_pem(std::string_view pem, std::string_view id_hex) {
    KeyId id{};
    auto bytes = hex_decode(id_hex).value();
    std::copy_n(bytes.begin(), id.size(), id.begin());
    return MinisignKey(ed25519::PrivateKey::from_pem(pem).value(), id);
  }
  // Another key that claims the same id.
  MinisignKey impostor() const { return MinisignKey(ed25519::PrivateKey::generate().value(), id_); }

  std::string pem() const { return key_.to_pem(); }
  std::string id_hex() const { return hex_encode(id_); }

  // The public key file's text; its base64 form is 152 characters.
  std::string public_key_text() const {
    Bytes line = {std::byte{'E'}, std::byte{'d'}};
    line.insert(line.end(), id_.begin(), id_.end());
    const auto& raw = key_.public_key().bytes();
    line.insert(line.end(), raw.begin(), raw.end());
    return "untrusted comment: minisign public key: " + upper(hex_encode(id_)) + "\n" +
           base64_encode(line) + "\n";
  }
  std::string public_key_base64() const { return base64_encode(public_key_text()); }

  // The signature file's text for `file`.
  std::string sign_text(std::string_view file,
                        std::string_view trusted_comment = "timestamp:0") const {
    auto signature = key_.sign(blake2b512(file));
    Bytes line = {std::byte{'E'}, std::byte{'D'}};
    line.insert(line.end(), id_.begin(), id_.end());
    line.insert(line.end(), signature.begin(), signature.end());
    Bytes global(signature.begin(), signature.end());
    auto comment = as_bytes(trusted_comment);
    global.insert(global.end(), comment.begin(), comment.end());
    return "untrusted comment: signature from minisign secret key\n" + base64_encode(line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
           base64_encode(key_.sign(global)) + "\n";
  }
  std::string sign_base64(std::string_view file) const { return base64_encode(sign_text(file)); }

 private:
  MinisignKey(ed25519::PrivateKey key, KeyId id) : key_(std::move(key)), id_(id) {}

  static std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    return text;
  }

  ed25519::PrivateKey key_;
  KeyId id_;
};

}  // namespace vexo::test_support
