/*
 * Checks when a signed public model resolution is accepted, along with the acquisition, query and
 * advertisement types around it. A claim is written as compact JSON, signed with the NS key and
 * wrapped in an envelope; verification takes the envelope, the anchor set and the current time,
 * and returns the claim or an error. Claims are changed before signing, so their signature holds
 * and a claim rule has to refuse them. The envelope cases alter the signed text or its wrapping
 * instead.
 */
#include "vexo/model_core/public_bootstrap.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "resolution_fixtures.hpp"
#include "trust_fixtures.hpp"

namespace vexo::model {
namespace {

using namespace testing;

// The two keys have separate roles: `ns_key_` signs envelopes and is the one anchored, while
// `publisher_` is the key named inside the claim. The helpers return "ok" or the full error text,
// so cases reduce to string comparison.
class PublicResolution : public ::testing::Test {
 protected:
  ed25519::PrivateKey ns_key_ = seeded_key(21);
  ed25519::PrivateKey publisher_ = seeded_key(22);
  ns::AnchorSet anchors_;

  void SetUp() override {
    // Anchors the public half under the id `facts`, as base64 of the raw key bytes. An envelope
    // signed by another key or naming another id must fail against this set.
    anchors_.insert(*ns::Anchor::from_wire("facts", "ed25519",
                                           base64_encode(ByteView(ns_key_.public_key().bytes()))));
  }
  std::string verify(std::string_view envelope, std::int64_t now = kIssuedAtSeconds) const {
    auto claim = verify_public_model_resolution(envelope, anchors_, now);
    return claim ? "ok" : claim.error().text();
  }
  std::string verify_claim(const PublicModelResolutionClaim& claim,
                           std::int64_t now = kIssuedAtSeconds) const {
    return verify(signed_envelope(claim, ns_key_), now);
  }
};

TEST_F(PublicResolution, VerifiesAndResolves) {
  const auto claim = resolution_claim(publisher_);
  auto verified =
      verify_public_model_resolution(signed_envelope(claim, ns_key_), anchors_, kIssuedAtSeconds);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(*verified, claim);
  const auto resolved = verified->resolved_model();
  EXPECT_EQ(resolved.entry, claim.resolved);
  EXPECT_EQ(resolved.publisher_key, (ModelPublisherKey{"acme", key_id_of(publisher_), "ed25519",
                                                       publisher_.public_key().to_pem()}));
  // `substr(7)` drops the `sha256:` prefix: an object's address has the algorithm as a path
  // segment, followed by the bare hex digest.
  EXPECT_EQ(claim.resolved.acquisition.object_url(claim.resolved.acquisition.descriptor_digest),
            std::string(kObjectsUrl) + "sha256/" +
                claim.resolved.acquisition.descriptor_digest.substr(7));
}

TEST_F(PublicResolution, EnvelopeAndFactRefusals) {
  const auto fact = json::to_compact(resolution_claim(publisher_));
  const auto good = signed_envelope(fact, ns_key_);
  const auto parsed = *json::read_document<ModelFactEnvelope>(good);
  const auto& entry = parsed.signatures[0];
  // Swaps the fact but keeps the old signature; these cases are refused at decoding or size,
  // before the signature matters.
  auto with_fact = [&](std::string encoded) {
    auto envelope = parsed;
    envelope.fact = std::move(encoded);
    return json::to_compact(envelope);
  };
  auto entry_text = [&](std::string_view alg) {
    return R"({"keyId":")" + entry.key_id + R"(","alg":")" + std::string(alg) + R"(","value":")" +
           entry.value + R"("})";
  };
  const auto encoded_fact = base64url_encode(fact);
  const std::string not_canonical = "invalid model release: signed model envelope is not canonical";
  const std::string bad_base64 = "invalid model release: signed model fact is invalid base64url";
  // Writes the `a` of `acme` as a Unicode escape. The parsed claim is the same and only its bytes
  // differ, which the canonical check must notice even under a valid signature. The escaped slash
  // and the added space work the same way.
  const std::string escaped_a = [&] {
    auto text = fact;
    text.replace(text.find("acme"), 1, "\\u0061");
    return text;
  }();
  const std::string escaped_solidus = [&] {
    auto text = fact;
    text.replace(text.find('/'), 1, "\\/");
    return text;
  }();
  const std::string spaced = [&] {
    auto text = fact;
    text.insert(text.find(':') + 1, " ");
    return text;
  }();

  // The cases run from the outer layer inwards. 262'144 spaces are within the bound and fail as
  // JSON; one more fails on length. An unknown member beside `signatures` is reported as invalid
  // JSON, whereas one inside a signature entry is reported as not canonical, as are a repeated
  // signature, an empty list and the spelling `ED25519`. Padding and the characters `+` and `/` do
  // not belong to the base64url form used here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid model release: signed model envelope exceeds its bound"},
      {std::string(262'145, ' '), "invalid model release: signed model envelope exceeds its bound"},
      {std::string(262'144, ' '), "model encoding failed: signed model envelope is invalid JSON"},
      {"{", "model encoding failed: signed model envelope is invalid JSON"},
      {R"({"fact":"x","signatures":[],"more":1})",
       "model encoding failed: signed model envelope is invalid JSON"},
      {good + " ", not_canonical},
      {R"({"fact": ")" + encoded_fact + R"(","signatures":[)" + entry_text("ed25519") + "]}",
       not_canonical},
      {R"({"signatures":[)" + entry_text("ed25519") + R"(],"fact":")" + encoded_fact + R"("})",
       not_canonical},
      {R"({"fact":")" + encoded_fact + R"(","signatures":[)" +
           entry_text("ed25519").insert(1, R"("note":1,)") + "]}",
       not_canonical},
      {R"({"fact":")" + encoded_fact + R"(","signatures":[)" + entry_text("ed25519") + "," +
           entry_text("ed25519") + "]}",
       not_canonical},
      {R"({"fact":")" + encoded_fact + R"(","signatures":[)" + entry_text("ED25519") + "]}",
       not_canonical},
      {R"({"fact":")" + encoded_fact + R"(","signatures":[]})", not_canonical},
      {with_fact(encoded_fact + "="), bad_base64},
      {with_fact("+" + encoded_fact.substr(1)), bad_base64},
      {with_fact("/" + encoded_fact.substr(1)), bad_base64},
      {with_fact("QR"), bad_base64},  // the last character carries a stray bit
      {with_fact(""),
       "invalid model release: signed model fact is not canonical or exceeds its bound"},
      {signed_envelope(fact, ns_key_, "unknown"),
       "model verification failed: signature key id `unknown` is not anchored"},
      {signed_envelope(fact, seeded_key(23)),
       "model verification failed: NS signature verification failed: "},
      {signed_envelope("not json", ns_key_),
       "model encoding failed: signed model fact is invalid JSON"},
      {signed_envelope(escaped_a, ns_key_),
       "invalid model release: signed model fact is not canonical JSON"},
      {signed_envelope(escaped_solidus, ns_key_),
       "invalid model release: signed model fact is not canonical JSON"},
      {signed_envelope(spaced, ns_key_),
       "invalid model release: signed model fact is not canonical JSON"},
  };
  // The unaltered envelope has to pass, otherwise the refusals below would prove nothing.
  EXPECT_EQ(verify(good), "ok");
  for (const auto& [envelope, expected] : cases) {
    const auto result = verify(envelope);
    // Only the start is compared, because some messages go on with details of the failure.
    EXPECT_TRUE(result.starts_with(expected)) << result << "\n  for " << envelope.substr(0, 200);
  }
  // Not JSON, and wrongly signed: the signature is checked before the fact is read.
  EXPECT_TRUE(verify(signed_envelope("not json", seeded_key(23)))
                  .starts_with("model verification failed: NS signature verification failed"));
}

TEST_F(PublicResolution, ClaimRules) {
  const std::string identity = "invalid model release: public model resolution identity is invalid";
  const std::string lifetime = "invalid model release: public model resolution lifetime is invalid";
  const std::string anchor =
      "invalid model release: public model publisher anchor does not match the release";
  // Several cases sit on either side of a limit: an `nsId` of 256 characters passes and 257 fails,
  // and a lifetime of 301 seconds is one too long. The claim must also agree with itself: request
  // and entry name the same coordinate, including its case, and the anchor matches the entry's
  // publisher and key id. For 129 blank labels the count is reported, so it is checked before the
  // content.
  const std::vector<Mutation<PublicModelResolutionClaim>> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"protocol", [](auto& c) { c.protocol = "vexo-ns-public-models/2"; }, identity},
      {"profile", [](auto& c) { c.profile = "ns-private"; }, identity},
      {"nsId 256", [](auto& c) { c.ns_id = std::string(256, 'n'); }, "ok"},
      {"nsId 257", [](auto& c) { c.ns_id = std::string(257, 'n'); }, identity},
      {"nsId empty", [](auto& c) { c.ns_id.clear(); }, identity},
      {"serial 0", [](auto& c) { c.catalog_serial = 0; }, identity},
      {"epoch 0", [](auto& c) { c.catalog_serial_epoch = 0; }, identity},
      {"request unparsable", [](auto& c) { c.request.coordinate = "tiny"; },
       "invalid model release: coordinate must begin with model:"},
      {"other version", [](auto& c) { c.request.coordinate = "model:acme/tiny-llm@1.2.1"; },
       "invalid model release: public model resolution does not satisfy its exact request"},
      {"other case", [](auto& c) { c.resolved.coordinate = "model:acme/Tiny-llm@1.2.0"; },
       "invalid model release: public model resolution does not satisfy its exact request"},
      {"anchor publisher", [](auto& c) { c.publisher_anchor.publisher = "other"; }, anchor},
      {"entry key id", [](auto& c) { c.resolved.publisher_key_id = sha256_digest("another key"); },
       anchor},
      {"anchor key not canonical", [](auto& c) { c.publisher_anchor.public_key_pem.pop_back(); },
       "invalid model release: model publisher key is not canonical or its keyId is wrong"},
      {"policy digest", [](auto& c) { c.publisher_anchor.policy_digest = "sha256:0"; },
       "invalid model release: digest is not canonical SHA-256"},
      {"lifetime 301", [](auto& c) { c.expires_at = "2023-11-14T22:18:21Z"; }, lifetime},
      {"lifetime 0", [](auto& c) { c.expires_at = c.issued_at; }, lifetime},
      {"expires first", [](auto& c) { c.expires_at = "2023-11-14T22:13:19Z"; }, lifetime},
      {"offset and fraction",
       [](auto& c) {
         // With its offset this is 22:13:20.75 UTC, so the lifetime is 299.25 seconds, within the
         // limit. The lower-case `t` and `z` of the expiry must be readable too.
         c.issued_at = "2023-11-14T23:13:20.75+01:00";
         c.expires_at = "2023-11-14t22:18:20z";
       },
       "ok"},
      {"time unparsable", [](auto& c) { c.issued_at = "yesterday"; },
       "model verification failed: NS time parse error: "},
      {"review labels empty", [](auto& c) { c.resolved.review_labels.clear(); }, "ok"},
      {"review labels equal",
       [](auto& c) {
         // Labels must ascend strictly, so equal neighbours are refused just like descending ones.
         c.resolved.review_labels = {"a", "a"};
       },
       "invalid model release: model review labels are not unique and sorted"},
      {"review labels descending",
       [](auto& c) {
         c.resolved.review_labels = {"b", "a"};
       },
       "invalid model release: model review labels are not unique and sorted"},
      {"129 review labels, the first blank",
       [](auto& c) { c.resolved.review_labels.assign(129, " "); },
       "invalid model release: model entry has too many review labels"},
      {"review label blank", [](auto& c) { c.resolved.review_labels = {" "}; },
       "invalid model release: model review label is empty, oversized, or contains controls"},
      {"license control", [](auto& c) { c.resolved.license = "MIT\x7f"; },
       "invalid model release: model license is empty, oversized, or contains controls"},
      {"release url elsewhere",
       [](auto& c) { c.resolved.release_url = "https://objects.example/models/x"; },
       "invalid model release: model releaseUrl does not match its acquisition object"},
      {"release digest upper", [](auto& c) { c.resolved.digest[8] = 'A'; },
       "invalid model release: digest is not canonical SHA-256"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no mutation carries over into the next.
    auto claim = resolution_claim(publisher_);
    c.change(claim);
    EXPECT_TRUE(verify_claim(claim).starts_with(c.expected))
        << c.name << ": " << verify_claim(claim);
  }
}

TEST_F(PublicResolution, FreshnessAllowsFiveMinutesEitherWay) {
  const auto claim = resolution_claim(publisher_);
  // The claim lives 300 seconds and the clock may be off by 300 more on either side, limits
  // included. It is therefore accepted from 300 seconds before issue until 600 seconds after it.
  const auto expires = kIssuedAtSeconds + 300;
  EXPECT_EQ(verify_claim(claim, kIssuedAtSeconds - 300), "ok");
  EXPECT_EQ(verify_claim(claim, kIssuedAtSeconds - 301),
            "model blocked by NS policy: public model resolution was issued in the future");
  EXPECT_EQ(verify_claim(claim, expires + 300), "ok");
  EXPECT_EQ(verify_claim(claim, expires + 301),
            "model blocked by NS policy: public model resolution has expired");
  // At the ends of the 64-bit range, moving `now` by the allowance could overflow, so the
  // comparison must still give the right refusal there.
  EXPECT_EQ(verify_claim(claim, INT64_MAX),
            "model blocked by NS policy: public model resolution has expired");
  EXPECT_EQ(verify_claim(claim, INT64_MIN),
            "model blocked by NS policy: public model resolution was issued in the future");
}

TEST(ModelAcquisitionRule, ObjectStoreBase) {
  const std::string base_rule = "model objectsUrl must be a bounded HTTPS base ending in /";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://objects.example/models/", "ok"},
      {"http://127.0.0.1/objects/", "ok"},
      {"http://127.1.2.3:8080/", "ok"},
      {"http://[::1]:9000/o/", "ok"},
      {"http://localhost/objects/", base_rule},
      {"http://93.184.216.34/objects/", base_rule},
      {"https://objects.example", base_rule},
      {"https://objects.example/models", base_rule},
      {"https://objects.example/models/?", base_rule},
      {"https://objects.example/models/#", base_rule},
      {"https://user@objects.example/models/", base_rule},
      {"https://objects.example/" + std::string(2'024, 'a') + "/", base_rule},
      {"https://objects.example/" + std::string(2'023, 'a') + "/", "ok"},
      {"https://objects.example/my models/", base_rule},
      {"https://objects.example\\models/", base_rule},
      {"https://objects.example/models/\t/", base_rule},
      {"https://objects.example/\x01models/", base_rule},
      {" https://objects.example/models/", base_rule},
      {"models/", "model objectsUrl is invalid"},
      {"not a url", "model objectsUrl is invalid"},
  };
  ModelAcquisition acquisition{"", sha256_digest("descriptor"), 1};
  for (const auto& [url, expected] : cases) {
    acquisition.objects_url = url;
    EXPECT_EQ(outcome(acquisition.validate()), expected) << url;
  }
  // The loop leaves an unusable URL behind, so a good one is set before sizes are tested. Its
  // capital M must reappear in the object URL below: the path keeps its case.
  acquisition.objects_url = "https://objects.example/Models/";
  // Zero is refused, and 2'097'152 bytes, or 2 MiB, is the largest size accepted.
  for (const auto& [size, expected] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "model descriptorSize exceeds its bound"},
           {2'097'152, "ok"},
           {2'097'153, "model descriptorSize exceeds its bound"}}) {
    acquisition.descriptor_size = size;
    EXPECT_EQ(outcome(acquisition.validate()), expected) << size;
  }
  acquisition.descriptor_size = 1;
  const auto digest = sha256_digest("object");
  EXPECT_EQ(acquisition.object_url(digest),
            "https://objects.example/Models/sha256/" + digest.substr(7));
  // The digest is checked before it goes into a URL; `AB` is too short and in upper case.
  EXPECT_EQ(acquisition.object_url("sha256:AB").error().detail(),
            "digest is not canonical SHA-256");
}

TEST(PublicModelQuery, FormEncodesTheCanonicalCoordinate) {
  // Form encoding turns `:` into `%3A`, `/` into `%2F` and `@` into `%40`, while hyphens and dots
  // stay. A coordinate without `model:` is refused; the prefix is not added for it.
  EXPECT_EQ(canonical_public_model_query({"model:acme/tiny-llm@1.0.0"}),
            "coordinate=model%3Aacme%2Ftiny-llm%401.0.0");
  EXPECT_EQ(canonical_public_model_query({"acme/tiny-llm@1.0.0"}).error().text(),
            "invalid model release: coordinate must begin with model:");
}

TEST(PublicModelAdvertisement, OnlyTheCanonicalOneIsAccepted) {
  auto canonical = json::to_value(PublicModelBootstrapAdvertisement::canonical());
  auto read = PublicModelBootstrapAdvertisement::from_value(canonical);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->validate());
  // The six values may also come as an array in declaration order, and the result must still
  // validate.
  auto positional = PublicModelBootstrapAdvertisement::from_value(*json::parse(
      R"(["vexo-ns-public-models/1","/ns/v1/public/models/resolve","none","required",true,false])"));
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->validate());
  // One flag is switched on in a copy, showing that `validate` covers the flags as well.
  auto loader = *read;
  loader.executable_loaders = true;
  EXPECT_EQ(loader.validate().error().text(),
            "invalid model release: public model bootstrap advertisement is not canonical");
  // Changed last, since the reads above need the untouched value. A wrong path already fails in
  // `from_value`, before `validate` is called.
  canonical.set("resolvePath", json::Value("/x"));
  EXPECT_FALSE(PublicModelBootstrapAdvertisement::from_value(canonical));
}

}  // namespace
}  // namespace vexo::model
