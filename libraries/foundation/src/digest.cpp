#include "vexo/foundation/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "vexo/foundation/encoding.hpp"

namespace vexo {

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

namespace {
// A failing SHA-256 context means the process cannot do cryptography at all; there is no
// meaningful way to continue.
void require(int ok) {
  if (ok != 1) std::abort();
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx) std::abort();
  require(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr));
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) {
  require(EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()));
}

Sha256Value Sha256::finish() {
  Sha256Value out{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(state_->ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                             &length));
  return out;
}

Sha256Value sha256(ByteView bytes) {
  Sha256Value out{};
  require(EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()),
                     nullptr, EVP_sha256(), nullptr));
  return out;
}

std::string sha256_hex(ByteView bytes) { return hex_encode(sha256(bytes)); }

std::string sha256_digest_of(const Sha256Value& value) {
  std::string out;
  out.reserve(kSha256DigestLength);
  out += kSha256Prefix;
  out += hex_encode(value);
  return out;
}

std::string sha256_digest(ByteView bytes) { return sha256_digest_of(sha256(bytes)); }

bool is_sha256_hex(std::string_view text) {
  return text.size() == kSha256HexLength && is_lower_hex(text);
}

bool is_sha256_digest(std::string_view text) {
  return text.size() == kSha256DigestLength && text.starts_with(kSha256Prefix) &&
         is_lower_hex(text.substr(kSha256Prefix.size()));
}

}  // namespace vexo
