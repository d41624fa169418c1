/*
 * Checks enrollment requests from both ends: the exact text the builder produces for a fixed key,
 * time and credential, and the verifier's message for each kind of damage to that text. The
 * helpers turn results into plain strings so that successes and failures can be compared alike.
 * Most damaged requests are made by one text replacement in a good request, which also spoils its
 * signature when the claim is touched. Their expected messages therefore show that the specific
 * check comes before the signature check. The last test covers the package coordinate rule that
 * the namespace check rests on.
 */
#include "vexo/registry_verifier/enrollment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/ns_core/clock.hpp"

namespace vexo::registry_verifier {
namespace {

constexpr std::string_view kAt = "2026-03-01T12:00:00Z";
// Well-formed digest text of 64 lower-case hex digits. The verifier checks its form alone, so it
// need not be the digest of a real credential.
const std::string kCredential = "sha256:" + std::string(64, 'c');

// The secret key of the first test vector of RFC 8032, section 7.1.
ed25519::PrivateKey rfc8032_key() {
  return std::move(*ed25519::PrivateKey::from_seed(
      *hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")));
}

std::int64_t at_seconds() {
  return *ns::parse_rfc3339(kAt);
}

// A failure comes back with the prefix "error: ", so it cannot be mistaken for a request.
std::string build(std::string_view ns = "acme", std::string_view at = kAt) {
  auto request = build_publisher_enrollment_request(ns, kCredential, at, rfc8032_key());
  return request ? *request : "error: " + request.error().message;
}

// Uses the request's own time as the clock unless told otherwise, so freshness matters only in the
// tests that pass a time.
std::string failure(std::string_view bytes, std::int64_t now = at_seconds()) {
  auto verified = verify_publisher_enrollment_request(bytes, now);
  return verified ? std::string("ok") : verified.error().message;
}

TEST(PublisherEnrollment, BuildsGoldenBytesAndVerifies) {
  const auto request = build();
  // Ed25519 signatures are deterministic, so two builds from the same inputs must be identical; a
  // fixed digest can be expected below for the same reason.
  EXPECT_EQ(request, build());
  auto verified = verify_publisher_enrollment_request(request, at_seconds());
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->protocol, "vexo-registry-verified-publisher-enrollment-request/1");
  // Derived from the namespace "acme" alone, so another key or time would leave it unchanged.
  EXPECT_EQ(verified->publisher_id, "pub_822b33ad87c148a0a20a5ba7cd5ebcaa");
  EXPECT_EQ(verified->request_digest, sha256_digest(request));
  // The hex text is the public key that belongs to the seed above. Hashing it here checks that the
  // key id is taken over the raw 32 bytes.
  EXPECT_EQ(verified->publisher_key_id,
            sha256_digest(ByteView(
                *hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"))));
  EXPECT_EQ(verified->credential_digest, kCredential);
  EXPECT_TRUE(verified->public_key_pem.ends_with("-----END PUBLIC KEY-----\n"));
  // Pins the order of the keys, which is part of the signed and canonical form.
  EXPECT_TRUE(request.starts_with(
      R"({"protocol":"vexo-registry-publisher-enrollment-request/1","claim":{"protocol":)"
      R"("vexo-registry-publisher-enrollment-request-claim/1","publisherNamespace":"acme",)"
      R"("publisherKeyId":"sha256:)"));
  EXPECT_TRUE(request.find(R"("publicKey":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")") !=
              std::string::npos);
  // The whole request is fixed by its inputs; its digest is the golden value.
  EXPECT_EQ(verified->request_digest,
            "sha256:7bdbcb25d98ac0cb8873dd9f4945038377bbadd171cfbcf71fe46ac44ba80466");

  // A dot is allowed within a namespace, and the different name must show in the request digest.
  auto other = verify_publisher_enrollment_request(build("acme.labs"), at_seconds());
  ASSERT_TRUE(other);
  EXPECT_NE(other->request_digest, verified->request_digest);
}

TEST(PublisherEnrollment, FreshnessWindowIsInclusive) {
  const auto request = build();
  const auto t = at_seconds();
  // The request is 900 seconds old here and 60 seconds ahead of the clock in the next line. These
  // are the last accepted values on each side, and one second more is refused below.
  EXPECT_EQ(failure(request, t + 900), "ok");
  EXPECT_EQ(failure(request, t - 60), "ok");
  EXPECT_EQ(failure(request, t + 901),
            "publisher enrollment request is outside its freshness window");
  EXPECT_EQ(failure(request, t - 61),
            "publisher enrollment request is outside its freshness window");
  // The lowest clock value puts the request far in the future.
  EXPECT_EQ(failure(request, std::numeric_limits<std::int64_t>::min()),
            "publisher enrollment request is outside its freshness window");
  // At the highest clock value, adding the 60 seconds of allowed skew would overflow; the sum has
  // to stay at the maximum so that the age check can refuse the request.
  EXPECT_EQ(failure(request, std::numeric_limits<std::int64_t>::max()),
            "publisher enrollment request is outside its freshness window");
}

// Replaces the first occurrence of `from` in the request.
std::function<std::string(std::string)> replace(std::string from, std::string to) {
  return [from, to](std::string s) {
    const auto at = s.find(from);
    // A target that is not found would leave the case testing nothing, so it is reported by name;
    // the replace call below would then throw std::out_of_range.
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
}

TEST(PublisherEnrollment, EachFaultHasItsText) {
  const auto good = build();
  auto key = rfc8032_key();
  const auto public_key = base64_encode(ByteView(key.public_key().bytes()));
  // Thirty-one bytes also encode to valid, canonical Base64, so this key gets past the decoder and
  // fails on its length.
  const auto short_key = base64_encode(ByteView(key.public_key().bytes()).first(31));
  const auto key_id = sha256_digest(ByteView(key.public_key().bytes()));
  // Each entry names a fault, the change that makes it and the text expected. "request/1" is found
  // in the outer protocol, as the claim's name ends in "request-claim/1". A trailing line feed or
  // an escaped letter is still valid JSON and fails as not canonical, but a trailing "x" is
  // invalid JSON. The oversize case pads to 32769 bytes, one past the bound. The last case moves
  // the time by one second, which is still fresh, so only the signature can give it away.
  const struct {
    std::string name;
    std::function<std::string(std::string)> change;
    std::string message;
  } cases[] = {
      {"empty", [](std::string) { return std::string(); },
       "publisher enrollment request violates its byte bound"},
      {"oversize", [](std::string s) { return s + std::string(32'769 - s.size(), ' '); },
       "publisher enrollment request violates its byte bound"},
      {"space after colon", replace("\"protocol\":", "\"protocol\": "),
       "publisher enrollment request is not canonical JSON"},
      {"escaped letter", replace("acme", "\\u0061cme"),
       "publisher enrollment request is not canonical JSON"},
      {"line feed", [](std::string s) { return s + "\n"; },
       "publisher enrollment request is not canonical JSON"},
      {"key order",
       replace(
           R"("protocol":"vexo-registry-publisher-enrollment-request-claim/1","publisherNamespace":"acme")",
           R"("publisherNamespace":"acme","protocol":"vexo-registry-publisher-enrollment-request-claim/1")"),
       "publisher enrollment request is not canonical JSON"},
      {"missing key",
       replace(R"("signatureAlgorithm":"ed25519","signatureBase64")", R"("signatureBase64")"),
       "publisher enrollment request is invalid JSON"},
      {"extra key", replace(R"("signatureAlgorithm")", R"("x":1,"signatureAlgorithm")"),
       "publisher enrollment request is invalid JSON"},
      {"trailing text", [](std::string s) { return s + "x"; },
       "publisher enrollment request is invalid JSON"},
      {"protocol", replace("request/1", "request/2"),
       "unsupported publisher enrollment request protocol"},
      {"algorithm", replace(R"("ed25519")", R"("ed448")"),
       "unsupported publisher enrollment request protocol"},
      {"namespace", replace(R"("acme")", R"("Acme")"),
       "invalid package data: coordinate publisher must be 1..=128 canonical lowercase ASCII "
       "characters"},
      {"namespace slash", replace(R"("acme")", R"("a/b")"),
       "invalid package data: coordinate must be pkg:publisher/name@version"},
      {"fraction", replace(std::string(kAt), "2026-03-01T12:00:00.5Z"),
       "publisher enrollment requestedAt must be canonical UTC seconds"},
      {"offset", replace(std::string(kAt), "2026-03-01T12:00:00+00:00"),
       "publisher enrollment requestedAt must be canonical UTC seconds"},
      {"not a time", replace(std::string(kAt), "2026-13-01T12:00:00Z"),
       "publisher enrollment requestedAt is invalid"},
      {"key without padding", replace(public_key, public_key.substr(0, 43)),
       "publisher enrollment public key is invalid"},
      {"31-byte key", replace(public_key, short_key),
       "publisher enrollment public key is not Ed25519"},
      {"upper-case key id",
       replace(
           key_id, "sha256:" +
                       [&] {
                         // Skips the seven characters of "sha256:", so the prefix stays in lower
                         // case and only the digits change.
                         std::string hex = key_id.substr(7);
                         // The cast is needed because std::toupper is undefined for negative
                         // values, which a plain char can hold.
                         for (auto& c : hex)
                           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                         return hex;
                       }()),
       "publisher enrollment keyId does not match its public key"},
      {"credential", replace(kCredential, "sha256:" + std::string(64, 'C')),
       "publisher enrollment credentialDigest is invalid"},
      {"signature", replace(R"("signatureBase64":")", R"("signatureBase64":"!)"),
       "publisher enrollment signature is invalid"},
      {"other claim", replace(std::string(kAt), "2026-03-01T12:00:01Z"),
       "publisher enrollment key proof failed"},
  };
  // Each change is applied to the same good text, so faults do not add up from one case to the
  // next.
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.change(good)), c.message) << c.name;
  }
  // The table compares messages only; this checks that a failed signature also has a category of
  // its own.
  auto proof = verify_publisher_enrollment_request(
      replace(std::string(kAt), "2026-03-01T12:00:01Z")(good), at_seconds());
  EXPECT_EQ(proof.error().category, EnrollmentRequestError::Category::KeyProofFailed);
}

TEST(PublisherEnrollment, BuildReportsThroughItsOwnVerification) {
  // Upper-case hex digits make the digest invalid, as they do in the verifier.
  EXPECT_EQ(build_publisher_enrollment_request("acme", "sha256:" + std::string(64, 'C'), kAt,
                                               rfc8032_key())
                .error()
                .message,
            "publisher enrollment credentialDigest is invalid");
  // Refused before a request is made of it: past the request's byte bound, its verification
  // would give another reason.
  EXPECT_EQ(
      build_publisher_enrollment_request(
          "acme", "sha256:" + std::string(kEnrollmentRequestMaxBytes, 'c'), kAt, rfc8032_key())
          .error()
          .message,
      "publisher enrollment credentialDigest is invalid");
  // This time parses, so the builder goes on and its verification refuses the offset. "yesterday"
  // below does not parse and is refused by the builder itself, hence the different text.
  EXPECT_EQ(build("acme", "2026-03-01T12:00:00+01:00"),
            "error: publisher enrollment requestedAt must be canonical UTC seconds");
  EXPECT_EQ(build("acme", "yesterday"), "error: publisher enrollment requestedAt is invalid");
  // The coordinate rule's message passes through the verifier and the builder unchanged.
  EXPECT_EQ(build("Acme"),
            "error: invalid package data: coordinate publisher must be 1..=128 canonical "
            "lowercase ASCII characters");
}

TEST(PackageCoordinate, CanonicalRule) {
  // One digit is enough for a publisher or package name, and zeros are valid version parts.
  EXPECT_TRUE(validate_canonical_package_coordinate("pkg:0/0@0.0.0"));
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"package:a/b@1.0.0", "coordinate must begin with pkg:"},
      {"pkg:a/b", "coordinate must contain @version"},
      {"pkg:ab@1.0.0", "coordinate must be pkg:publisher/name@version"},
      {"pkg:a/b/c@1.0.0", "coordinate must be pkg:publisher/name@version"},
      {"pkg:a@x/b@1.0.0",
       "coordinate publisher must be 1..=128 canonical lowercase ASCII characters"},
      {"pkg:a/B@1.0.0", "coordinate package must be 1..=128 canonical lowercase ASCII characters"},
      {"pkg:a/b@1.0", "coordinate patch version must be canonical unsigned decimal"},
      {"pkg:a/b@01.0.0", "coordinate major version must be canonical unsigned decimal"},
      {"pkg:a/b@18446744073709551616.0.0", "coordinate major version is too large"},
      {"pkg:a/b@1.0.0.0", "coordinate version must have exactly three components"},
  };
  for (const auto& c : cases) {
    auto status = validate_canonical_package_coordinate(c.text);
    ASSERT_FALSE(status) << c.text;
    // The table leaves out the prefix that all these errors have in common, and it is added back
    // here.
    EXPECT_EQ(status.error(), "invalid package data: " + std::string(c.message)) << c.text;
  }
}

}  // namespace
}  // namespace vexo::registry_verifier
