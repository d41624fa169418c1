/*
 * Builds a deterministic resolution claim for a given publisher key and wraps such a claim, or
 * arbitrary fact text, in a signed envelope. resolution_claim fills in the claim; signed_envelope
 * serialises it to compact JSON, signs the domain bytes followed by that JSON, and returns the
 * envelope as compact JSON too. The publisher key and the name service key are separate arguments,
 * so a test can vary either one alone.
 */
#pragma once

// A signed public model resolution as a name service serves it: a valid claim for
// model:acme/tiny-llm@1.2.0 issued at kIssuedAtSeconds, and the envelope that carries its
// canonical bytes under one signature of the resolution domain.

#include <cstdint>
#include <string>
#include <string_view>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/model_core/public_bootstrap.hpp"

namespace vexo::model::testing {

inline constexpr std::int64_t kIssuedAtSeconds = 1'700'000'000;  // 2023-11-14T22:13:20Z
// The explicit length 36 keeps the trailing NUL: the visible text is 35 bytes, and a view built
// from the pointer alone would stop there and change the signed message.
inline constexpr std::string_view kResolutionDomainBytes{"vexo:ns:public-models-resolution:v1\0",
                                                         36};
inline constexpr std::string_view kObjectsUrl = "https://objects.example/Models/";

inline PublicModelResolutionClaim resolution_claim(const ed25519::PrivateKey& publisher) {
  const auto key_id = vexo::sha256_digest(ByteView(publisher.public_key().bytes()));
  const auto release_digest = vexo::sha256_digest(std::string_view("release bytes"));
  PublicModelResolutionClaim claim;
  claim.protocol = std::string(kPublicModelsProtocol);
  claim.profile = std::string(kPublicModelsProfile);
  claim.ns_id = "ns.test";
  claim.catalog_serial_epoch = 1;
  claim.catalog_serial = 1;
  // Same instant as kIssuedAtSeconds, so the two must change together; expires_at lies 300 seconds
  // later.
  claim.issued_at = "2023-11-14T22:13:20Z";
  claim.expires_at = "2023-11-14T22:18:20Z";
  claim.request.coordinate = "model:acme/tiny-llm@1.2.0";
  claim.resolved.coordinate = claim.request.coordinate;
  // A digest reads `sha256:<hex>`, while the URL path needs `sha256/<hex>`, so the prefix is cut
  // off before joining.
  claim.resolved.release_url =
      std::string(kObjectsUrl) + "sha256/" + release_digest.substr(kSha256Prefix.size());
  claim.resolved.digest = release_digest;
  claim.resolved.publisher_key_id = key_id;
  claim.resolved.license = "Apache-2.0";
  claim.resolved.review_labels = {"reviewed", "safe-for-work"};
  claim.resolved.acquisition = {std::string(kObjectsUrl),
                                vexo::sha256_digest(std::string_view("descriptor")), 1000};
  claim.publisher_anchor = {vexo::sha256_digest(std::string_view("policy")), "acme", key_id,
                            "ed25519", publisher.public_key().to_pem()};
  return claim;
}

inline std::string signed_envelope(std::string_view fact, const ed25519::PrivateKey& ns_key,
                                   std::string key_id = "facts") {
  std::string message(kResolutionDomainBytes);
  message += fact;
  // The signature covers domain plus fact, but the payload holds the fact alone, so a verifier
  // must prepend the same domain bytes. The payload is base64url and the signature plain base64.
  ModelFactEnvelope envelope{
      base64url_encode(fact),
      {{std::move(key_id), "ed25519", base64_encode(ByteView(ns_key.sign(as_bytes(message))))}}};
  return json::to_compact(envelope);
}

inline std::string signed_envelope(const PublicModelResolutionClaim& claim,
                                   const ed25519::PrivateKey& ns_key,
                                   std::string key_id = "facts") {
  return signed_envelope(json::to_compact(claim), ns_key, std::move(key_id));
}

}  // namespace vexo::model::testing
