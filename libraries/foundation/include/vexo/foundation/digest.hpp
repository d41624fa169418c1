#pragma once

// SHA-256 and the "sha256:" digest text used by every manifest, descriptor and receipt;
// BLAKE2b-512, the digest that prehashed release signatures sign.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "vexo/foundation/bytes.hpp"

namespace vexo {

using Sha256Value = std::array<std::byte, 32>;

inline constexpr std::string_view kSha256Prefix = "sha256:";
inline constexpr std::size_t kSha256HexLength = 64;
inline constexpr std::size_t kSha256DigestLength = kSha256Prefix.size() + kSha256HexLength;

// Incremental SHA-256 for streamed input.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(ByteView bytes);
  void update(std::string_view bytes) { update(as_bytes(bytes)); }
  // Finishes the hash; the object must not be updated afterwards, until restart.
  Sha256Value finish();
  // Starts a new hash, as a fresh object would, in the same context: for many small inputs one
  // after another, where setting up a context costs as much as hashing one of them.
  void restart();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Value sha256(ByteView bytes);

using Blake2b512Value = std::array<std::byte, 64>;

// Incremental BLAKE2b with its full 64-byte output (RFC 7693, no key).
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;

  void update(ByteView bytes);
  void update(std::string_view bytes) { update(as_bytes(bytes)); }
  // Finishes the hash; the object must not be updated afterwards.
  Blake2b512Value finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Blake2b512Value blake2b512(ByteView bytes);
inline Blake2b512Value blake2b512(std::string_view bytes) {
  return blake2b512(as_bytes(bytes));
}
inline Sha256Value sha256(std::string_view bytes) {
  return sha256(as_bytes(bytes));
}

// The 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteView bytes);
inline std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(as_bytes(bytes));
}

// "sha256:" followed by the 64 lower-case hexadecimal digits.
std::string sha256_digest(ByteView bytes);
inline std::string sha256_digest(std::string_view bytes) {
  return sha256_digest(as_bytes(bytes));
}
std::string sha256_digest_of(const Sha256Value& value);

// Exactly 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);
// Exactly "sha256:" followed by 64 lower-case hexadecimal digits.
bool is_sha256_digest(std::string_view text);

}  // namespace vexo
