#include "vexo/foundation/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"

namespace vexo::ed25519 {
namespace {

Bytes unhex(std::string_view text) {
  return *hex_decode(text);
}

struct Vector {
  std::string_view name, seed, public_key, message, signature;
};

// RFC 8032 section 7.1. The last message is SHA-512("abc").
constexpr Vector kRfc8032Vectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e397"
     "01cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f361"
     "3d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76"
     "0984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c2"
     "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c"
     "66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
  for (const auto& vector : kRfc8032Vectors) {
    SCOPED_TRACE(vector.name);
    auto key = PrivateKey::from_seed(unhex(vector.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(hex_encode(key->public_key().bytes()), vector.public_key);
    const auto message = unhex(vector.message);
    EXPECT_EQ(hex_encode(key->sign(message)), vector.signature);

    auto public_key = PublicKey::from_bytes(unhex(vector.public_key));
    ASSERT_TRUE(public_key);
    EXPECT_TRUE(public_key->verify(message, unhex(vector.signature)));
  }
}

TEST(Ed25519, VerifyRefusesAnyChange) {
  const auto& vector = kRfc8032Vectors[2];
  auto key = *PublicKey::from_bytes(unhex(vector.public_key));
  const auto message = unhex(vector.message);
  const auto signature = unhex(vector.signature);

  auto other_message = message;
  other_message[0] ^= std::byte{1};
  EXPECT_EQ(key.verify(other_message, signature).error().kind, ErrorKind::BadSignature);
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    auto changed = signature;
    changed[i] ^= std::byte{0x01};
    EXPECT_EQ(key.verify(message, changed).error().kind, ErrorKind::BadSignature) << i;
  }
  auto other_key = *PublicKey::from_bytes(unhex(kRfc8032Vectors[0].public_key));
  EXPECT_EQ(other_key.verify(message, signature).error().kind, ErrorKind::BadSignature);
  EXPECT_EQ(key.verify(message, Bytes(signature.begin(), signature.end() - 1)).error().kind,
            ErrorKind::SignatureLength);
}

TEST(Ed25519, VerifyRefusesANonCanonicalScalar) {
  // S + L verifies under a cofactorless check that skips the range check on S.
  const auto& vector = kRfc8032Vectors[0];
  auto key = *PublicKey::from_bytes(unhex(vector.public_key));
  auto signature = unhex(vector.signature);
  const auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum =
        std::to_integer<unsigned>(signature[32 + i]) + std::to_integer<unsigned>(order[i]) + carry;
    signature[32 + i] = std::byte(sum & 0xff);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(key.verify(unhex(vector.message), signature).error().kind, ErrorKind::BadSignature);
}

TEST(Ed25519, SmallOrderKeysAreNotRefused) {
  // With A the identity, R the identity and S = 0, [S]B - [k]A is the identity for every
  // message: the cofactorless check accepts it, and keys of small order are kept on purpose.
  const auto identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  auto key = PublicKey::from_bytes(identity);
  ASSERT_TRUE(key);
  Bytes signature = identity;
  signature.resize(kSignatureBytes);
  EXPECT_TRUE(key->verify(as_bytes("any message"), signature));
}

TEST(Ed25519, PointDecoding) {
  const std::pair<std::string_view, bool> cases[] = {
      // The base point, the identity and points of order 2, 4 and 8 decode.
      {"5866666666666666666666666666666666666666666666666666666666666666", true},
      {"0100000000000000000000000000000000000000000000000000000000000000", true},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
      {"0000000000000000000000000000000000000000000000000000000000000080", true},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true},
      // y = 2 has no x on the curve.
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      // x = 0 with the sign bit set.
      {"0100000000000000000000000000000000000000000000000000000000000080", false},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      // y = p and y = p + 1: not reduced, although they would name valid points.
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
  };
  for (auto [encoded, valid] : cases) {
    EXPECT_EQ(is_valid_point(unhex(encoded)), valid) << encoded;
    auto key = PublicKey::from_bytes(unhex(encoded));
    EXPECT_EQ(key.has_value(), valid) << encoded;
    if (!valid) {
      EXPECT_EQ(key.error().kind, ErrorKind::InvalidPoint);
    }
  }
  EXPECT_EQ(PublicKey::from_bytes(Bytes(31)).error().kind, ErrorKind::KeyLength);

  auto base = decode_point(unhex(cases[0].first));
  ASSERT_TRUE(base);
  EXPECT_EQ(hex_encode(base->x),
            "1ad5258f602d56c9b2a7259560c72c695cdcd6fd31e2a4c0fe536ecdd3366921");
  // Flipping the sign bit gives the negated x.
  auto negated = unhex(cases[0].first);
  negated[31] |= std::byte{0x80};
  EXPECT_EQ(hex_encode(decode_point(negated)->x),
            "d32ada709fd2a9364d58da6a9f38d396a3232902ce1d5b3f01ac91322cc9965e");
}

TEST(Ed25519, PemRoundTrips) {
  auto key = PrivateKey::from_seed(unhex(kRfc8032Vectors[0].seed));
  ASSERT_TRUE(key);
  const auto private_pem = key->to_pem();
  EXPECT_TRUE(private_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << private_pem;
  auto reread = PrivateKey::from_pem(private_pem);
  ASSERT_TRUE(reread) << reread.error().message;
  EXPECT_EQ(reread->seed(), key->seed());

  const auto public_pem = key->public_key().to_pem();
  EXPECT_EQ(public_pem,
            "-----BEGIN PUBLIC KEY-----\n"
            "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
            "-----END PUBLIC KEY-----\n");
  auto public_key = PublicKey::from_pem("\n" + public_pem + "\n\n");
  ASSERT_TRUE(public_key) << public_key.error().message;
  EXPECT_EQ(public_key->bytes(), key->public_key().bytes());
}

TEST(Ed25519, PemImportIsStrict) {
  auto key = *PrivateKey::from_seed(unhex(kRfc8032Vectors[1].seed));
  const auto private_pem = key.to_pem();
  const auto public_pem = key.public_key().to_pem();
  const std::string other_public = PrivateKey::generate()->public_key().to_pem();

  for (const std::string& bad : {
           public_pem,                                         // wrong type
           private_pem + private_pem,                          // two blocks
           private_pem + "trailing",                           // extra text
           private_pem + std::string(300, '\n') + "trailing",  // extra text after a blank run
           private_pem.substr(0, private_pem.size() / 2),      // cut
           std::string(kPemMaxBytes + 1, ' '),
       }) {
    EXPECT_EQ(PrivateKey::from_pem(bad).error().kind, ErrorKind::Pem) << bad;
  }
  for (const std::string& bad : {private_pem, public_pem + other_public, std::string()}) {
    EXPECT_EQ(PublicKey::from_pem(bad).error().kind, ErrorKind::Pem) << bad;
  }
  // An encrypted key is refused without asking for a password.
  const std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAc\n"
      "-----END ENCRYPTED PRIVATE KEY-----\n";
  EXPECT_EQ(PrivateKey::from_pem(encrypted).error().kind, ErrorKind::Pem);
}

TEST(Ed25519, PemOfAnotherAlgorithmIsRefused) {
  // An X25519 public key has the same size but is not a signing key.
  const std::string x25519 =
      "-----BEGIN PUBLIC KEY-----\n"
      "MCowBQYDK2VuAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
      "-----END PUBLIC KEY-----\n";
  EXPECT_EQ(PublicKey::from_pem(x25519).error().kind, ErrorKind::Pem);
}

TEST(Ed25519, GeneratedKeysDifferAndSign) {
  auto first = PrivateKey::generate();
  auto second = PrivateKey::generate();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->public_key().bytes(), second->public_key().bytes());
  const auto signature = first->sign(as_bytes("payload"));
  EXPECT_TRUE(first->public_key().verify(as_bytes("payload"), signature));
  EXPECT_FALSE(second->public_key().verify(as_bytes("payload"), signature));

  PrivateKey moved = std::move(*first);
  EXPECT_TRUE(moved.public_key().verify(as_bytes("payload"), moved.sign(as_bytes("payload"))));

  // Assigned over another key, it signs as itself: the seed, the public half and the secret go
  // together.
  const PublicKey former = moved.public_key();
  const Seed seed = moved.seed();
  *second = std::move(moved);
  EXPECT_EQ(second->public_key().bytes(), former.bytes());
  EXPECT_EQ(second->seed(), seed);
  EXPECT_TRUE(former.verify(as_bytes("payload"), second->sign(as_bytes("payload"))));
}

}  // namespace
}  // namespace vexo::ed25519
