#include "vexo/foundation/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>

#include "vexo/foundation/random.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::ed25519 {

namespace {

// Failures of OpenSSL on well-formed input mean it cannot allocate or is broken; there is
// no meaningful way to continue, as with the digests.
void require(bool ok) {
  if (!ok) std::abort();
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnContext = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) {
  return {key, EVP_PKEY_free};
}

Error error(ErrorKind kind, std::string_view message) {
  ERR_clear_error();
  return {kind, std::string(message)};
}

const unsigned char* data_of(ByteView bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// --- Point decoding with OpenSSL's big numbers -----------------------------------------------
// Public keys are public data, so variable-time arithmetic is fine here.

struct Field {
  BnContext ctx{BN_CTX_new()};
  BigNum p = hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
  BigNum d = hex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  BigNum sqrt_m1 = hex("2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0");
  BigNum exponent = hex("0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd");

  static BigNum hex(const char* digits) {
    BIGNUM* out = nullptr;
    require(BN_hex2bn(&out, digits) != 0);
    return BigNum(out);
  }
  BigNum fresh() const {
    BigNum out(BN_new());
    require(out != nullptr);
    return out;
  }
  BigNum mul(const BIGNUM* a, const BIGNUM* b) const {
    auto out = fresh();
    require(BN_mod_mul(out.get(), a, b, p.get(), ctx.get()) == 1);
    return out;
  }
  BigNum add(const BIGNUM* a, const BIGNUM* b) const {
    auto out = fresh();
    require(BN_mod_add(out.get(), a, b, p.get(), ctx.get()) == 1);
    return out;
  }
  BigNum sub(const BIGNUM* a, const BIGNUM* b) const {
    auto out = fresh();
    require(BN_mod_sub(out.get(), a, b, p.get(), ctx.get()) == 1);
    return out;
  }
  BigNum pow(const BIGNUM* a, const BIGNUM* e) const {
    auto out = fresh();
    require(BN_mod_exp(out.get(), a, e, p.get(), ctx.get()) == 1);
    return out;
  }
};

std::array<std::byte, 32> little_endian(const BIGNUM* value) {
  std::array<std::byte, 32> out{};
  require(BN_bn2lebinpad(value, reinterpret_cast<unsigned char*>(out.data()), 32) == 32);
  return out;
}

// Returns the x with v * x^2 = u, choosing the root whose parity is `sign`, as in the
// recovery steps of the decoding.
std::optional<BigNum> recover_x(const Field& f, const BIGNUM* u, const BIGNUM* v, bool sign) {
  auto v3 = f.mul(f.mul(v, v).get(), v);
  auto v7 = f.mul(f.mul(v3.get(), v3.get()).get(), v);
  auto x = f.mul(f.mul(u, v3.get()).get(), f.pow(f.mul(u, v7.get()).get(), f.exponent.get()).get());
  auto vx2 = f.mul(v, f.mul(x.get(), x.get()).get());
  if (BN_cmp(vx2.get(), u) != 0) {
    if (!BN_is_zero(f.add(vx2.get(), u).get())) return std::nullopt;
    x = f.mul(x.get(), f.sqrt_m1.get());
  }
  if (BN_is_zero(x.get()) && sign) return std::nullopt;
  if (BN_is_odd(x.get()) != static_cast<int>(sign)) x = f.sub(f.p.get(), x.get());
  return x;
}

// --- PEM -------------------------------------------------------------------------------------

// Never prompt on a terminal for the password of an encrypted key.
int refuse_password(char*, int, int, void*) {
  return -1;
}

Result<Bio> pem_source(std::string_view pem, std::string_view begin_line) {
  if (pem.size() > kPemMaxBytes)
    return std::unexpected(error(ErrorKind::Pem, "PEM text too large"));
  if (!trim_unicode_whitespace(pem).starts_with(begin_line)) {
    return std::unexpected(error(ErrorKind::Pem, "PEM text is not of the expected type"));
  }
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  require(bio != nullptr);
  return bio;
}

// The memory source holds at most kPemMaxBytes, all of which are looked at.
bool only_whitespace_left(BIO* bio) {
  char* rest = nullptr;
  const long length = BIO_get_mem_data(bio, &rest);
  return length <= 0 || is_blank(std::string_view(rest, static_cast<std::size_t>(length)));
}

std::string pem_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Result<std::shared_ptr<EVP_PKEY>> parsed_pem_key(EVP_PKEY* key, BIO* bio) {
  auto shared = share(key);
  if (!key || !only_whitespace_left(bio)) {
    return std::unexpected(error(ErrorKind::Pem, "PEM text is not a single Ed25519 key"));
  }
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    return std::unexpected(error(ErrorKind::Pem, "PEM key is not an Ed25519 key"));
  }
  return shared;
}

}  // namespace

std::optional<EdwardsPoint> decode_point(ByteView encoded) {
  if (encoded.size() != kPublicKeyBytes) return std::nullopt;
  std::array<unsigned char, 32> bytes{};
  std::copy_n(data_of(encoded), bytes.size(), bytes.begin());
  const bool sign = (bytes[31] & 0x80) != 0;
  bytes[31] &= 0x7f;

  const Field f;
  BigNum y(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  require(y != nullptr);
  if (BN_cmp(y.get(), f.p.get()) >= 0) return std::nullopt;

  auto y2 = f.mul(y.get(), y.get());
  auto u = f.sub(y2.get(), BN_value_one());
  auto v = f.add(f.mul(f.d.get(), y2.get()).get(), BN_value_one());
  auto x = recover_x(f, u.get(), v.get(), sign);
  if (!x) return std::nullopt;
  return EdwardsPoint{little_endian(x->get()), little_endian(y.get())};
}

PublicKey::PublicKey(const RawPublicKey& raw, std::shared_ptr<EVP_PKEY> key)
    : raw_(raw), key_(std::move(key)) {}

Result<PublicKey> PublicKey::from_bytes(ByteView raw) {
  if (raw.size() != kPublicKeyBytes) {
    return std::unexpected(error(ErrorKind::KeyLength, "Ed25519 public key must be 32 bytes"));
  }
  if (!is_valid_point(raw)) {
    return std::unexpected(
        error(ErrorKind::InvalidPoint, "Ed25519 public key is not a valid curve point"));
  }
  auto key =
      share(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data_of(raw), raw.size()));
  require(key != nullptr);
  RawPublicKey bytes{};
  std::copy(raw.begin(), raw.end(), bytes.begin());
  return PublicKey(bytes, std::move(key));
}

Result<PublicKey> PublicKey::from_pem(std::string_view pem) {
  auto bio = pem_source(pem, "-----BEGIN PUBLIC KEY-----");
  if (!bio) return std::unexpected(bio.error());
  auto key = parsed_pem_key(PEM_read_bio_PUBKEY(bio->get(), nullptr, refuse_password, nullptr),
                            bio->get());
  if (!key) return std::unexpected(key.error());
  RawPublicKey raw{};
  std::size_t length = raw.size();
  require(EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(raw.data()),
                                      &length) == 1 &&
          length == raw.size());
  return from_bytes(raw);
}

std::string PublicKey::to_pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr && PEM_write_bio_PUBKEY(bio.get(), key_.get()) == 1);
  return pem_text(bio.get());
}

Result<void> PublicKey::verify(ByteView message, ByteView signature) const {
  if (signature.size() != kSignatureBytes) {
    return std::unexpected(error(ErrorKind::SignatureLength, "Ed25519 signature must be 64 bytes"));
  }
  MdContext ctx(EVP_MD_CTX_new());
  require(ctx != nullptr &&
          EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1);
  if (EVP_DigestVerify(ctx.get(), data_of(signature), signature.size(), data_of(message),
                       message.size()) != 1) {
    return std::unexpected(error(ErrorKind::BadSignature, "Ed25519 signature verification failed"));
  }
  return {};
}

PrivateKey::PrivateKey(const Seed& seed, std::shared_ptr<EVP_PKEY> key, PublicKey public_key)
    : seed_(seed), key_(std::move(key)), public_key_(std::move(public_key)) {}

PrivateKey::PrivateKey(PrivateKey&& other) noexcept
    : seed_(other.seed_), key_(std::move(other.key_)), public_key_(other.public_key_) {
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
    key_ = std::move(other.key_);
    public_key_ = other.public_key_;
  }
  return *this;
}

PrivateKey::~PrivateKey() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

Result<PrivateKey> PrivateKey::generate() {
  Seed seed{};
  if (!fill_random(seed)) {
    return std::unexpected(error(ErrorKind::Entropy, "entropy source unavailable"));
  }
  auto key = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<PrivateKey> PrivateKey::from_seed(ByteView seed) {
  if (seed.size() != kSeedBytes) {
    return std::unexpected(error(ErrorKind::KeyLength, "Ed25519 seed must be 32 bytes"));
  }
  auto key =
      share(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, data_of(seed), seed.size()));
  require(key != nullptr);
  RawPublicKey raw{};
  std::size_t length = raw.size();
  require(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                      &length) == 1 &&
          length == raw.size());
  auto public_key = PublicKey::from_bytes(raw);
  require(public_key.has_value());
  Seed copy{};
  std::copy(seed.begin(), seed.end(), copy.begin());
  PrivateKey out(copy, std::move(key), std::move(*public_key));
  OPENSSL_cleanse(copy.data(), copy.size());
  return out;
}

Result<PrivateKey> PrivateKey::from_pem(std::string_view pem) {
  auto bio = pem_source(pem, "-----BEGIN PRIVATE KEY-----");
  if (!bio) return std::unexpected(bio.error());
  auto key = parsed_pem_key(PEM_read_bio_PrivateKey(bio->get(), nullptr, refuse_password, nullptr),
                            bio->get());
  if (!key) return std::unexpected(key.error());
  Seed seed{};
  std::size_t length = seed.size();
  require(EVP_PKEY_get_raw_private_key(key->get(), reinterpret_cast<unsigned char*>(seed.data()),
                                       &length) == 1 &&
          length == seed.size());
  auto out = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

std::string PrivateKey::to_pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr && PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr,
                                                          0, nullptr, nullptr) == 1);
  return pem_text(bio.get());
}

Signature PrivateKey::sign(ByteView message) const {
  MdContext ctx(EVP_MD_CTX_new());
  require(ctx != nullptr &&
          EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1);
  Signature out{};
  std::size_t length = out.size();
  require(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                         data_of(message), message.size()) == 1 &&
          length == out.size());
  return out;
}

}  // namespace vexo::ed25519
