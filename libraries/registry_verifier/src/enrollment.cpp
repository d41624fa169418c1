/*
 * Builds signed enrollment requests and verifies them. The builder fills in the claim, signs it,
 * serializes the request and passes the result through the verifier before returning it, so both
 * directions share one set of rules. The verifier checks size, JSON form, protocol names,
 * namespace, time, key and digests, and tries the signature last. The first failed check ends the
 * work, so their order decides which message a caller sees.
 */
#include "vexo/registry_verifier/enrollment.hpp"

#include <fmt/format.h>

#include <limits>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/framing.hpp"
#include "vexo/ns_core/clock.hpp"
#include "vexo/ns_packages/publication.hpp"

namespace vexo::registry_verifier {
namespace {

// The tag ties a signature to this one purpose; changing it makes existing signatures fail.
constexpr framing::DomainTag kEnrollmentDomain = "vexo:registry-publisher-enrollment-request:v1";
// The length of a time such as "2026-03-01T12:00:00Z": ten characters of date, a T, eight of time
// and a Z.
constexpr std::size_t kCanonicalUtcSecondsLength = 20;
// Half of the 64 hex digits of a SHA-256, which is 128 bits.
constexpr std::size_t kPublisherIdHexDigits = 32;

std::unexpected<EnrollmentRequestError> refuse(std::string message) {
  return std::unexpected(
      EnrollmentRequestError{EnrollmentRequestError::Category::InvalidRequest, std::move(message)});
}

// Clamps at the limits instead of overflowing. A sum can only overflow in the direction of b's
// sign, so b picks the limit: with a at the maximum and b = 60 the result stays at the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// Both ends are included: for requested = 1000 the accepted clocks run from 940 to 1900.
bool is_fresh(std::int64_t requested, std::int64_t now) {
  // now - requested <= max age, written so that neither side wraps.
  return requested <= saturating_add(now, kEnrollmentFutureSkewSeconds) &&
         saturating_add(requested, kEnrollmentMaxAgeSeconds) >= now;
}

// Standard Base64 that decodes and re-encodes to the same text.
EnrollmentResult<Bytes> decode_base64(std::string_view text, std::string_view invalid,
                                      std::string_view not_canonical) {
  auto bytes = base64_decode(text);
  if (!bytes) return refuse(std::string(invalid));
  // Comparing with the encoder's own output leaves one accepted spelling for each value, whatever
  // else the decoder lets through.
  if (base64_encode(ByteView(*bytes)) != text) return refuse(std::string(not_canonical));
  return std::move(*bytes);
}

}  // namespace

bool valid_digest(std::string_view text) {
  return is_sha256_digest(text);
}

std::expected<void, std::string> validate_canonical_package_coordinate(std::string_view text) {
  // The ns_packages qualifier is needed: without it the name would find this very function and
  // recurse.
  if (auto status = ns_packages::validate_canonical_package_coordinate(text); !status) {
    return std::unexpected(status.error().text());
  }
  return {};
}

Bytes enrollment_signature_input(const PublisherEnrollmentRequestClaim& claim) {
  // Building and verifying both go through here, so they cannot disagree about the signed bytes.
  return framing::frame(kEnrollmentDomain, json::to_compact(claim), framing::LengthField::Omitted);
}

EnrollmentResult<std::string> build_publisher_enrollment_request(
    std::string_view publisher_namespace, std::string_view credential_digest,
    std::string_view requested_at, const ed25519::PrivateKey& key) {
  // Tested here as well as in the verifier, because a very long digest would push the request past
  // its byte bound and be reported as a size error.
  if (!valid_digest(credential_digest)) {
    return refuse("publisher enrollment credentialDigest is invalid");
  }
  const ByteView public_key(key.public_key().bytes());
  PublisherEnrollmentRequest request;
  request.protocol = std::string(kEnrollmentRequestProtocol);
  // Filled by position: the values must follow the member order of the claim, and as all six are
  // strings a swap would still compile.
  request.claim = {std::string(kEnrollmentClaimProtocol),
                   std::string(publisher_namespace),
                   sha256_digest(public_key),
                   base64_encode(public_key),
                   std::string(credential_digest),
                   std::string(requested_at)};
  request.signature_algorithm = "ed25519";
  // The claim must be complete by now, since the signature is made over its serialized form.
  request.signature_base64 =
      base64_encode(ByteView(key.sign(enrollment_signature_input(request.claim))));
  auto bytes = json::to_compact(request);
  auto now = ns::parse_rfc3339(requested_at);
  if (!now) return refuse("publisher enrollment requestedAt is invalid");
  // The clock passed in is the request's own time, so freshness holds by construction and the
  // other rules are what can fail.
  if (auto verified = verify_publisher_enrollment_request(bytes, *now); !verified) {
    return std::unexpected(verified.error());
  }
  return bytes;
}

EnrollmentResult<VerifiedPublisherEnrollmentRequest> verify_publisher_enrollment_request(
    std::string_view bytes, std::int64_t now_unix_seconds) {
  // Comes before parsing, so the work spent on any input is bounded.
  if (bytes.empty() || bytes.size() > kEnrollmentRequestMaxBytes) {
    return refuse("publisher enrollment request violates its byte bound");
  }
  auto request = json::read_document<PublisherEnrollmentRequest>(bytes);
  if (!request) return refuse("publisher enrollment request is invalid JSON");
  // Spaces, escapes, key order or a final line feed can differ while the parsed value stays the
  // same. Allowing just the compact form gives equal content equal bytes, and so one
  // request_digest.
  if (json::to_compact(*request) != bytes) {
    return refuse("publisher enrollment request is not canonical JSON");
  }
  const auto& claim = request->claim;
  if (request->protocol != kEnrollmentRequestProtocol ||
      claim.protocol != kEnrollmentClaimProtocol || request->signature_algorithm != "ed25519") {
    return refuse("unsupported publisher enrollment request protocol");
  }
  if (auto status = validate_canonical_package_coordinate(
          fmt::format("pkg:{}/probe@0.0.0", claim.publisher_namespace));
      !status) {
    return refuse(status.error());
  }
  // Rules out other spellings of a time before parsing: "2026-03-01T12:00:00.5Z" has 22
  // characters, and an offset such as "+00:00" does not end in Z.
  if (claim.requested_at.size() != kCanonicalUtcSecondsLength ||
      !claim.requested_at.ends_with('Z')) {
    return refuse("publisher enrollment requestedAt must be canonical UTC seconds");
  }
  auto requested = ns::parse_rfc3339(claim.requested_at);
  if (!requested) return refuse("publisher enrollment requestedAt is invalid");
  if (!is_fresh(*requested, now_unix_seconds)) {
    return refuse("publisher enrollment request is outside its freshness window");
  }
  auto key_bytes = decode_base64(claim.public_key, "publisher enrollment public key is invalid",
                                 "publisher enrollment public key is not canonical base64");
  if (!key_bytes) return std::unexpected(key_bytes.error());
  // A wrong length is turned into an error of the key type's own kind, so it shares the refusal
  // below with keys that from_bytes rejects.
  auto key = key_bytes->size() == ed25519::kPublicKeyBytes
                 ? ed25519::PublicKey::from_bytes(*key_bytes)
                 : std::unexpected(ed25519::Error{ed25519::ErrorKind::KeyLength, ""});
  if (!key) return refuse("publisher enrollment public key is not Ed25519");
  // Compares text, so a key id with upper-case hex digits is refused even though it names the same
  // digest.
  if (claim.publisher_key_id != sha256_digest(ByteView(*key_bytes))) {
    return refuse("publisher enrollment keyId does not match its public key");
  }
  if (!valid_digest(claim.credential_digest)) {
    return refuse("publisher enrollment credentialDigest is invalid");
  }
  auto signature =
      decode_base64(request->signature_base64, "publisher enrollment signature is invalid",
                    "publisher enrollment signature is not canonical base64");
  if (!signature) return std::unexpected(signature.error());
  // Base64 that decodes to the wrong length gets the same message as Base64 that does not decode.
  if (signature->size() != ed25519::kSignatureBytes) {
    return refuse("publisher enrollment signature is invalid");
  }
  // Tried last, so KeyProofFailed means that the request was well formed and timely but its
  // signature does not fit its own claim and key.
  if (!key->verify(enrollment_signature_input(claim), *signature)) {
    return std::unexpected(EnrollmentRequestError{EnrollmentRequestError::Category::KeyProofFailed,
                                                  "publisher enrollment key proof failed"});
  }
  // Filled by position, like the claim. The publisher id is "pub_" plus the first 32 hex digits of
  // the namespace's SHA-256, so it stays the same when the publisher changes keys.
  return VerifiedPublisherEnrollmentRequest{
      std::string(kVerifiedEnrollmentProtocol),
      sha256_digest(bytes),
      "pub_" + sha256_hex(claim.publisher_namespace).substr(0, kPublisherIdHexDigits),
      claim.publisher_namespace,
      claim.publisher_key_id,
      claim.credential_digest,
      claim.requested_at,
      key->to_pem()};
}

}  // namespace vexo::registry_verifier
