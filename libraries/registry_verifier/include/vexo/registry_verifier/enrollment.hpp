/*
 * Defines the JSON shape of an enrollment request and the functions that produce and check it. The
 * claim is the signed part; the request wraps it with the algorithm name and the signature. The
 * verifier serializes the parsed request again and compares it with its input, so the field order
 * in the Record specializations is part of the format. Building yields the request text, and
 * verifying turns that text into a record of what was established.
 */
#pragma once

// Signed publisher enrollment requests: built from a namespace, a credential digest, a time and
// the publisher's key, and verified the way a registry verifies them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::registry_verifier {

inline constexpr std::string_view kEnrollmentRequestProtocol =
    "vexo-registry-publisher-enrollment-request/1";
inline constexpr std::string_view kEnrollmentClaimProtocol =
    "vexo-registry-publisher-enrollment-request-claim/1";
inline constexpr std::string_view kVerifiedEnrollmentProtocol =
    "vexo-registry-verified-publisher-enrollment-request/1";
// Inclusive: a request of exactly 32768 bytes passes the size check.
inline constexpr std::size_t kEnrollmentRequestMaxBytes = 32'768;
// How far a request time may lie ahead of and behind the verifier's clock.
inline constexpr std::int64_t kEnrollmentFutureSkewSeconds = 60;
inline constexpr std::int64_t kEnrollmentMaxAgeSeconds = 900;

struct EnrollmentRequestError {
  enum class Category { InvalidRequest, KeyProofFailed, EncodingFailed };
  Category category = Category::InvalidRequest;
  std::string message;
  friend bool operator==(const EnrollmentRequestError&, const EnrollmentRequestError&) = default;
};

template <class T>
using EnrollmentResult = std::expected<T, EnrollmentRequestError>;

// The signature covers this object in its compact JSON form, so renaming, adding or reordering its
// JSON fields invalidates existing signatures. public_key is the Base64 of the raw key, and
// publisher_key_id is the digest of those same raw bytes, not of the Base64 text.
struct PublisherEnrollmentRequestClaim {
  std::string protocol;
  std::string publisher_namespace;
  std::string publisher_key_id;
  std::string public_key;
  std::string credential_digest;
  std::string requested_at;
  friend bool operator==(const PublisherEnrollmentRequestClaim&,
                         const PublisherEnrollmentRequestClaim&) = default;
};

struct PublisherEnrollmentRequest {
  std::string protocol;
  PublisherEnrollmentRequestClaim claim;
  std::string signature_algorithm;
  std::string signature_base64;
  friend bool operator==(const PublisherEnrollmentRequest&,
                         const PublisherEnrollmentRequest&) = default;
};

// Produced once a request has passed all checks. request_digest covers the entire request text,
// signature included, while publisher_id depends on the namespace alone.
struct VerifiedPublisherEnrollmentRequest {
  std::string protocol;
  std::string request_digest;
  std::string publisher_id;
  std::string publisher_namespace;
  std::string publisher_key_id;
  std::string credential_digest;
  std::string requested_at;
  std::string public_key_pem;
};

bool valid_digest(std::string_view text);

// The package coordinate rule ("pkg:publisher/name@version"); the failure is the displayed
// text of an invalid-package-data error.
std::expected<void, std::string> validate_canonical_package_coordinate(std::string_view text);

// The tag "vexo:registry-publisher-enrollment-request:v1", a zero byte and the claim's compact
// JSON; no length field.
Bytes enrollment_signature_input(const PublisherEnrollmentRequestClaim& claim);

// Verifies its own result with requested_at as the clock, so success says nothing about whether
// the request will still be fresh when it reaches a registry.
EnrollmentResult<std::string> build_publisher_enrollment_request(
    std::string_view publisher_namespace, std::string_view credential_digest,
    std::string_view requested_at, const ed25519::PrivateKey& key);

// Needs the exact bytes as received, since reformatted JSON is refused. The time is the verifier's
// clock in Unix seconds.
EnrollmentResult<VerifiedPublisherEnrollmentRequest> verify_publisher_enrollment_request(
    std::string_view request, std::int64_t now_unix_seconds);

}  // namespace vexo::registry_verifier

namespace vexo::json {

template <>
struct Record<registry_verifier::PublisherEnrollmentRequestClaim> {
  using R = registry_verifier::PublisherEnrollmentRequestClaim;
  static constexpr std::string_view expectation = "struct PublisherEnrollmentRequestClaim";
  static constexpr bool positional = false;
  // This order is the key order of the signed bytes and must not change on its own.
  static constexpr auto fields = json::fields(
      required("protocol", &R::protocol), required("publisherNamespace", &R::publisher_namespace),
      required("publisherKeyId", &R::publisher_key_id), required("publicKey", &R::public_key),
      required("credentialDigest", &R::credential_digest),
      required("requestedAt", &R::requested_at));
};

template <>
struct Record<registry_verifier::PublisherEnrollmentRequest> {
  using R = registry_verifier::PublisherEnrollmentRequest;
  static constexpr std::string_view expectation = "struct PublisherEnrollmentRequest";
  static constexpr bool positional = false;
  // Each field is required: a request lacking one is refused as invalid JSON.
  static constexpr auto fields =
      json::fields(required("protocol", &R::protocol), required("claim", &R::claim),
                   required("signatureAlgorithm", &R::signature_algorithm),
                   required("signatureBase64", &R::signature_base64));
};

}  // namespace vexo::json
