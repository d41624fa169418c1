/*
 * Tests key decoding, fingerprints, signature checks and the enrolment of a descriptor through a
 * pinned fingerprint. Keys come from fixed seeds, so keys and pins are the same on each run. The
 * TrustViaPin fixture builds a properly signed descriptor, and its tests change one thing at a
 * time to see which check answers.
 */
#include "vexo/ns_core/crypto.hpp"

#include <gtest/gtest.h>

#include "ns_test_keys.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/ns_core/enroll.hpp"

namespace vexo::ns {
namespace {

using testing::fingerprint_of;
using testing::key_entry;
using testing::public_key_text;
using testing::sign_text;
using testing::signed_descriptor;
using testing::test_key;

// Expects 64 hex digits: the result is dereferenced unchecked, and a longer input would overrun
// the array.
std::array<std::byte, 32> key_bytes(std::string_view hex) {
  auto bytes = *hex_decode(hex);
  std::array<std::byte, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Each row gives one key as hex, as wire text and as its fingerprint, so the raw and the wire
// route must agree.
TEST(KeyFingerprint, KnownKeys) {
  const std::array<std::array<std::string_view, 3>, 3> cases = {{
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "ed25519:Zmh6rfhivXdsj8GLjp-OIAiXFIVu4jOzkCpZHQ1fKSU"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "//////////////////////////////////////////8=",
       "ed25519:r5YTdg9yY1-9tEpaCmPDnxKvMPlQpu5clxvhiOicQFE"},
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
       "ed25519:If4x36FUomFia_hUBG_SJxt77UtqvkWqWId-9H-XIbk"},
  }};
  for (const auto& [hex, wire, fingerprint] : cases) {
    EXPECT_EQ(key_fingerprint(key_bytes(hex)), fingerprint);
    EXPECT_EQ(wire_key_fingerprint(wire), fingerprint);
    // A trailing newline, as left by a text file, is trimmed before decoding and leaves the
    // fingerprint unchanged.
    EXPECT_EQ(wire_key_fingerprint(std::string(wire) + "\n"), fingerprint);
    EXPECT_EQ(fingerprint.size(), kFingerprintLength);
    // The fingerprint uses the URL-safe alphabet without padding, unlike the keys and signatures
    // on the wire.
    EXPECT_EQ(std::string_view(fingerprint).find_first_of("+/="), std::string_view::npos);
  }
}

// Thirty-two bytes take 43 characters and one padding sign. The last character carries four data
// bits and two unused bits that must be zero; o has them clear, while p sets the lowest. The third
// accepted case is wrapped in a no-break space and an em space.
TEST(WireBase64, OnlyCanonicalPaddedStandardBase64) {
  const std::pair<std::string_view, bool> cases[] = {
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", true},
      {" \t11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n", true},
      {"\u00a011qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\u2003", true},
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", false},    // padding missing
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=", false},   // unused bits set
      {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=", false},   // URL-safe alphabet
      {"11qYAYKxCrfVS/7TyWQH Og7hcvPapiMlrwIaaPcHURo=", false},  // inner space
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo==", false},  // extra padding
  };
  for (auto [text, valid] : cases) {
    auto decoded = decode_wire_base64(text);
    EXPECT_EQ(decoded.has_value(), valid) << text;
    if (!decoded) {
      EXPECT_EQ(decoded.error().kind(), NsError::Kind::Encoding);
      // The decoded text is left out of the message; only the fixed reason follows the prefix.
      EXPECT_TRUE(decoded.error().text().starts_with("NS encoding error: base64: "));
    }
  }
}

// Covers the three gates in order: algorithm name, decoded length, then whether the bytes are a
// valid curve point. Case is ignored in the name, but surrounding space is not.
TEST(Anchor, FromWire) {
  const auto key = public_key_text(test_key(1));
  EXPECT_TRUE(Anchor::from_wire("k", "Ed25519", key));
  EXPECT_TRUE(Anchor::from_wire("k", "ED25519", key));
  EXPECT_EQ(Anchor::from_wire("k", "ed25519 ", key).error().text(),
            "malformed Ed25519 key material: unsupported alg \"ed25519 \"");
  EXPECT_EQ(Anchor::from_wire("k", "rsa", key).error().text(),
            "malformed Ed25519 key material: unsupported alg \"rsa\"");
  EXPECT_EQ(Anchor::from_wire("k", "ed25519", base64_encode(std::string(31, 'a'))).error().text(),
            "malformed Ed25519 key material: expected 32-byte key, got 31");
  // This is valid Base64 for three bytes, so it fails on length and not as an encoding error.
  EXPECT_EQ(Anchor::from_wire("k", "ed25519", "AAAA").error().kind(), NsError::Kind::KeyMaterial);
  // y = 2 has no x on the curve.
  auto not_a_point = Anchor::from_wire(
      "k", "ed25519",
      base64_encode(
          ByteView(key_bytes("0200000000000000000000000000000000000000000000000000000000000000"))));
  ASSERT_FALSE(not_a_point);
  EXPECT_EQ(not_a_point.error().kind(), NsError::Kind::KeyMaterial);
  // The identity point has small order and is still accepted.
  EXPECT_TRUE(Anchor::from_wire(
      "k", "ed25519",
      base64_encode(ByteView(
          key_bytes("0100000000000000000000000000000000000000000000000000000000000000")))));
}

TEST(AnchorSet, Verify) {
  auto key = test_key(7);
  AnchorSet set;
  set.insert(*Anchor::from_wire("k1", "ed25519", public_key_text(key)));
  // The explicit length of 36 keeps the final NUL, which construction from a plain C string would
  // drop.
  const std::string domain("vexo:ns:public-models-resolution:v1\0", 36);
  const auto signature = sign_text(key, domain, "fact");

  EXPECT_TRUE(set.verify("k1", domain, "fact", signature));
  // Signature text is trimmed like key text.
  EXPECT_TRUE(set.verify("k1", domain, "fact", " " + signature + "\n"));
  EXPECT_EQ(set.verify("k1", domain, "fact!", signature).error().kind(), NsError::Kind::Signature);
  // Dropping only the NUL from the domain changes the signed message, so the signature no longer
  // holds.
  EXPECT_EQ(set.verify("k1", domain.substr(0, 35), "fact", signature).error().kind(),
            NsError::Kind::Signature);
  // The signature is malformed as well, yet the unknown id is reported, which pins the lookup
  // before the decoding.
  EXPECT_EQ(set.verify("k2", domain, "fact", "not base64").error().text(),
            "signature key id `k2` is not anchored");
  EXPECT_EQ(set.verify("k1", domain, "fact", "not base64").error().kind(), NsError::Kind::Encoding);
  // The length is checked before verification, so the message names 63 bytes and not a failed
  // signature.
  EXPECT_EQ(set.verify("k1", domain, "fact", base64_encode(std::string(63, 'a'))).error().text(),
            "NS signature verification failed: expected 64-byte signature, got 63");
}

TEST(AnchorSet, InsertReplacesByKeyIdAndMovesToTheEnd) {
  AnchorSet set;
  set.insert(*Anchor::from_wire("a", "ed25519", public_key_text(test_key(1))));
  set.insert(*Anchor::from_wire("b", "ed25519", public_key_text(test_key(2))));
  set.insert(*Anchor::from_wire("a", "ed25519", public_key_text(test_key(3))));
  ASSERT_EQ(set.anchors().size(), 2u);
  // The second insert of a removes its first entry, so b moves to the front and a returns at the
  // end with the third key.
  EXPECT_EQ(set.anchors()[0].key_id(), "b");
  EXPECT_EQ(set.anchors()[1].key_id(), "a");
  EXPECT_EQ(set.anchors()[1].key().bytes(), test_key(3).public_key().bytes());
}

// Holds two keys and the pin of the second. The signer is deliberately not the first entry, so
// code that simply took the first key would fail these tests.
class TrustViaPin : public ::testing::Test {
 protected:
  Descriptor unsigned_descriptor() const {
    Descriptor descriptor;
    descriptor.protocol = "vexo-ns/1";
    descriptor.ns_id = "ns.example";
    descriptor.signing_keys = {key_entry("old", old_key), key_entry("root", root_key)};
    // Gives the entry a status that a later test can change to show that the signature covers it.
    descriptor.signing_keys[0].status = "retired";
    descriptor.endpoints = {{"api", "https://ns.example/api"}};
    descriptor.services = {{"models", json::Value(json::Object{{"x", json::Value(1)}})}};
    return descriptor;
  }
  Descriptor signed_by_root() const {
    return signed_descriptor(unsigned_descriptor(), "root", root_key);
  }

  ed25519::PrivateKey old_key = test_key(1);
  ed25519::PrivateKey root_key = test_key(2);
  // Must stay below root_key: members are initialised in declaration order, and the pin is
  // computed from that key.
  std::string pin = fingerprint_of(root_key);
};

TEST_F(TrustViaPin, SecondKeySignerIsTrustedAndEveryKeyAnchored) {
  auto anchors = trust_descriptor_via_pin(signed_by_root(), pin);
  ASSERT_TRUE(anchors) << anchors.error().text();
  // The retired key is anchored along with the signer, in list order.
  ASSERT_EQ(anchors->anchors().size(), 2u);
  EXPECT_EQ(anchors->anchors()[0].key_id(), "old");

  // Read back from its JSON form, as a fetched descriptor is.
  auto read = read_descriptor(json::to_compact(signed_by_root()));
  ASSERT_TRUE(read);
  EXPECT_TRUE(trust_descriptor_via_pin(*read, pin));
}

TEST_F(TrustViaPin, Refusals) {
  // The descriptor is sound but the pin belongs to the other key. The reason fills the key id slot
  // of the error, hence the odd sentence.
  EXPECT_EQ(trust_descriptor_via_pin(signed_by_root(), fingerprint_of(old_key)).error().text(),
            "signature key id `descriptor signer fingerprint " + pin + " does not match pinned " +
                fingerprint_of(old_key) + "` is not anchored");

  auto other_protocol = signed_by_root();
  // Changed after signing, so the signature is stale too; the protocol error shows which check
  // runs first.
  other_protocol.protocol = "vexo-ns/2";
  EXPECT_EQ(trust_descriptor_via_pin(other_protocol, pin).error().text(),
            "unsupported NS protocol: vexo-ns/2");

  auto unknown_signer = signed_by_root();
  // The signature member is not part of the signed bytes, but an id with no matching key already
  // stops the lookup.
  unknown_signer.signature.key_id = "nobody";
  EXPECT_EQ(trust_descriptor_via_pin(unknown_signer, pin).error().text(),
            "signature key id `nobody` is not anchored");

  // Everything the signing bytes cover is protected.
  auto status_changed = signed_by_root();
  // The pin still matches in this and the next two cases, since the signing key is untouched; only
  // the signature check can refuse them.
  status_changed.signing_keys[0].status = "active";
  EXPECT_EQ(trust_descriptor_via_pin(status_changed, pin).error().kind(), NsError::Kind::Signature);
  auto endpoint_changed = signed_by_root();
  endpoint_changed.endpoints["api"] = "https://evil.example/api";
  EXPECT_EQ(trust_descriptor_via_pin(endpoint_changed, pin).error().kind(),
            NsError::Kind::Signature);
  auto service_changed = signed_by_root();
  service_changed.services["models"] = json::Value(2);
  EXPECT_EQ(trust_descriptor_via_pin(service_changed, pin).error().kind(),
            NsError::Kind::Signature);

  // A broken second key spoils the whole descriptor even though its signer is sound.
  auto broken = unsigned_descriptor();
  // Added before signing, so pin and signature both pass and the error comes from collecting the
  // anchors.
  broken.signing_keys.push_back({"bad", "ed25519", "not base64", std::nullopt});
  EXPECT_EQ(
      trust_descriptor_via_pin(signed_descriptor(broken, "root", root_key), pin).error().kind(),
      NsError::Kind::Encoding);
}

// The signing bytes are rebuilt from the fields of Descriptor, so a member it has no field for is
// lost on reading and cannot upset the signature.
TEST_F(TrustViaPin, UnknownMembersAreNotSigned) {
  auto document = json::to_value(signed_by_root());
  document.set("futureMember", json::Value("anything"));
  auto read = read_descriptor(json::write_compact(document));
  ASSERT_TRUE(read);
  EXPECT_TRUE(trust_descriptor_via_pin(*read, pin));
}

// The list is old, root, root. The pin and the signature use the first root entry, while
// collecting replaces it with the last one, which holds old_key.
TEST_F(TrustViaPin, RepeatedKeyIdsPinTheFirstAndAnchorTheLast) {
  auto descriptor = unsigned_descriptor();
  descriptor.signing_keys.push_back(key_entry("root", old_key));
  // The repeated entry must be in place before signing, or the signature would not cover it.
  descriptor = signed_descriptor(descriptor, "root", root_key);
  auto anchors = trust_descriptor_via_pin(descriptor, pin);
  ASSERT_TRUE(anchors) << anchors.error().text();
  ASSERT_EQ(anchors->anchors().size(), 2u);
  EXPECT_EQ(anchors->anchors()[1].key().bytes(), old_key.public_key().bytes());
}

// The reason appears in the key id slot because an empty list is reported as an unanchored key.
TEST(CollectAnchors, EmptyListIsRefused) {
  EXPECT_EQ(collect_anchors({}).error().text(),
            "signature key id `descriptor listed no signing keys` is not anchored");
}

}  // namespace
}  // namespace vexo::ns
