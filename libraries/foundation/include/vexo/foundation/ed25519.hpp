#pragma once

// Ed25519 (pure, RFC 8032) over OpenSSL: raw 32-byte keys and seeds, PKCS#8 and SPKI PEM,
// signing and cofactorless verification, and the curve-point decoding OpenSSL does not expose.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/bytes.hpp"

struct evp_pkey_st;

namespace vexo::ed25519 {

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
// Far above the ~120 bytes of an Ed25519 key in PEM; refuses runaway input before parsing.
inline constexpr std::size_t kPemMaxBytes = 16 * 1024;

using RawPublicKey = std::array<std::byte, kPublicKeyBytes>;
using Seed = std::array<std::byte, kSeedBytes>;
using Signature = std::array<std::byte, kSignatureBytes>;

enum class ErrorKind {
  KeyLength,
  InvalidPoint,
  SignatureLength,
  BadSignature,
  Pem,
  Entropy,
};

// `message` is a short description for display; it never contains key material.
struct Error {
  ErrorKind kind;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Affine coordinates of a decoded point, each 32 bytes little-endian and below 2^255 - 19.
struct EdwardsPoint {
  std::array<std::byte, 32> x{};
  std::array<std::byte, 32> y{};
};

// Decodes a compressed Edwards point as RFC 8032 section 5.1.3 does: refuses a y coordinate
// that is not below the field prime, a y for which no x exists, and x = 0 with the sign bit set.
// Small-order points decode.
std::optional<EdwardsPoint> decode_point(ByteView encoded);
inline bool is_valid_point(ByteView encoded) {
  return decode_point(encoded).has_value();
}

// A public key that is known to be a valid curve point.
class PublicKey {
 public:
  // 32 raw bytes; refuses other lengths and encodings that are not curve points.
  static Result<PublicKey> from_bytes(ByteView raw);
  // SubjectPublicKeyInfo PEM ("-----BEGIN PUBLIC KEY-----"), one block and nothing else but
  // white space.
  static Result<PublicKey> from_pem(std::string_view pem);

  const RawPublicKey& bytes() const { return raw_; }
  std::string to_pem() const;

  // Cofactorless verification of a pure Ed25519 signature: S must be below the group order
  // and the encoding of [S]B - [k]A must equal R. Small-order keys are not refused.
  Result<void> verify(ByteView message, ByteView signature) const;

 private:
  PublicKey(const RawPublicKey& raw, std::shared_ptr<evp_pkey_st> key);

  RawPublicKey raw_{};
  std::shared_ptr<evp_pkey_st> key_;
};

// A signing key. Move-only; the seed is wiped when the object goes away.
class PrivateKey {
 public:
  // A fresh key from the kernel's entropy source.
  static Result<PrivateKey> generate();
  static Result<PrivateKey> from_seed(ByteView seed);
  // Unencrypted PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----"), one block and nothing else but
  // white space.
  static Result<PrivateKey> from_pem(std::string_view pem);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  // The secret itself: callers must not log or display it.
  const Seed& seed() const { return seed_; }
  std::string to_pem() const;
  const PublicKey& public_key() const { return public_key_; }
  Signature sign(ByteView message) const;

 private:
  PrivateKey(const Seed& seed, std::shared_ptr<evp_pkey_st> key, PublicKey public_key);

  Seed seed_{};
  std::shared_ptr<evp_pkey_st> key_;
  PublicKey public_key_;
};

}  // namespace vexo::ed25519
