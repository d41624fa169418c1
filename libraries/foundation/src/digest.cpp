#include "vexo/foundation/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "vexo/foundation/encoding.hpp"

namespace vexo {

namespace {
// A failing digest context means the process cannot do cryptography at all; there is no
// meaningful way to continue.
void require(int ok) {
  if (ok != 1) std::abort();
}

struct DigestContext {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  explicit DigestContext(const EVP_MD* md) {
    if (!ctx) std::abort();
    require(EVP_DigestInit_ex(ctx.get(), md, nullptr));
  }
  void update(ByteView bytes) { require(EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size())); }
  void restart() { require(EVP_DigestInit_ex(ctx.get(), nullptr, nullptr)); }
  template <std::size_t N>
  std::array<std::byte, N> finish() {
    std::array<std::byte, N> out{};
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length));
    if (length != N) std::abort();
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};
}  // namespace

struct Sha256::State : DigestContext {
  State() : DigestContext(EVP_sha256()) {}
};
struct Blake2b512::State : DigestContext {
  State() : DigestContext(EVP_blake2b512()) {}
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
void Sha256::update(ByteView bytes) {
  state_->update(bytes);
}
Sha256Value Sha256::finish() {
  return state_->finish<32>();
}
void Sha256::restart() {
  state_->restart();
}

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {}
Blake2b512::~Blake2b512() = default;
Blake2b512::Blake2b512(Blake2b512&&) noexcept = default;
Blake2b512& Blake2b512::operator=(Blake2b512&&) noexcept = default;
void Blake2b512::update(ByteView bytes) {
  state_->update(bytes);
}
Blake2b512Value Blake2b512::finish() {
  return state_->finish<64>();
}

Blake2b512Value blake2b512(ByteView bytes) {
  Blake2b512 digest;
  digest.update(bytes);
  return digest.finish();
}

Sha256Value sha256(ByteView bytes) {
  Sha256Value out{};
  require(EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()),
                     nullptr, EVP_sha256(), nullptr));
  return out;
}

std::string sha256_hex(ByteView bytes) {
  return hex_encode(sha256(bytes));
}

std::string sha256_digest_of(const Sha256Value& value) {
  std::string out;
  out.reserve(kSha256DigestLength);
  out += kSha256Prefix;
  out += hex_encode(value);
  return out;
}

std::string sha256_digest(ByteView bytes) {
  return sha256_digest_of(sha256(bytes));
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == kSha256HexLength && is_lower_hex(text);
}

bool is_sha256_digest(std::string_view text) {
  return text.size() == kSha256DigestLength && text.starts_with(kSha256Prefix) &&
         is_lower_hex(text.substr(kSha256Prefix.size()));
}

}  // namespace vexo
