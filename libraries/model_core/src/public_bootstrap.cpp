/*
 * Checks the records through which a client finds and fetches a public model, and builds the query
 * that asks for one. verify_public_model_resolution takes raw envelope bytes through size bound,
 * canonical form, signature and parsing, and hands the claim to validate_freshness. That call runs
 * the claim's own validate, which descends into the resolved entry, its acquisition address and
 * the publisher anchor. The current time is passed in as an argument, so the checks read no clock.
 * A claim filled in by other means has had no signature check here.
 */
#include "vexo/model_core/public_bootstrap.hpp"

#include <algorithm>
#include <limits>

#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/url.hpp"
#include "vexo/model_core/validate.hpp"
#include "vexo/ns_core/clock.hpp"

namespace vexo::model {
namespace {

// The tag and its zero byte.
constexpr std::string_view kResolutionDomain{"vexo:ns:public-models-resolution:v1\0", 36};
constexpr std::size_t kNsIdMaxBytes = 256;
constexpr std::size_t kLicenseMaxBytes = 256;
constexpr std::size_t kReviewLabelsMaxCount = 128;
constexpr std::size_t kReviewLabelMaxBytes = 128;
constexpr std::size_t kObjectsUrlMaxBytes = 2'048;
// 2,097,152 bytes is 2 MiB.
constexpr std::uint64_t kDescriptorSizeMaxBytes = 2'097'152;
constexpr std::string_view kObjectPathPrefix = "sha256/";

std::unexpected<ModelError> encoding(std::string_view text) {
  return std::unexpected(ModelError(ModelError::Encoding, std::string(text)));
}
// Marks a refusal that depends on the time of checking, and so stays apart from errors about
// malformed content: the same claim may pass at another moment.
std::unexpected<ModelError> policy(std::string_view text) {
  return std::unexpected(ModelError(ModelError::PolicyBlocked, std::string(text)));
}

// Clamps at the ends of the range, since signed overflow is undefined in C++. A sum can overflow
// only when both operands have the same sign, so the sign of b tells which end was crossed: the
// maximum plus 5 stays the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}
// A difference overflows only when the signs differ, so a negative b means the true result was too
// large and a positive b means it was too small.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

// Both ends are in seconds, on the same scale as the now_seconds that callers pass.
struct Window {
  std::int64_t issued_at;
  std::int64_t expires_at;
};
ModelResult<Window> parse_window(const PublicModelResolutionClaim& claim) {
  auto issued = ns::parse_rfc3339(claim.issued_at);
  if (!issued) return std::unexpected(ModelError::from(issued.error()));
  auto expires = ns::parse_rfc3339(claim.expires_at);
  if (!expires) return std::unexpected(ModelError::from(expires.error()));
  return Window{*issued, *expires};
}

// The raw text is what gets fetched, so it must not lean on the parser's tidying: no control
// character, space or backslash that the parser would drop, encode or turn into a slash.
bool is_fetchable_as_written(std::string_view raw) {
  return std::none_of(raw.begin(), raw.end(), [](char c) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and fall under the
    // 0x20 test. The cast limits that test to real control characters and the space.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '\\';
  });
}

}  // namespace

// The values are matched to fields by position, so this list must follow the declaration order of
// the struct. Since validate compares against the whole result, a change here changes the one
// advertisement that is accepted.
PublicModelBootstrapAdvertisement PublicModelBootstrapAdvertisement::canonical() {
  return {std::string(kPublicModelsProtocol),
          std::string(kPublicResolveEndpoint),
          "none",
          "required",
          true,
          false};
}

Status PublicModelBootstrapAdvertisement::validate() const {
  if (*this != canonical()) return invalid("public model bootstrap advertisement is not canonical");
  return {};
}

json::Result<PublicModelBootstrapAdvertisement> PublicModelBootstrapAdvertisement::from_value(
    const json::Value& value) {
  return json::from_value<PublicModelBootstrapAdvertisement>(value);
}

Status ModelAcquisition::validate() const {
  if (auto status = validate_digest(descriptor_digest); !status) return status;
  if (descriptor_size == 0 || descriptor_size > kDescriptorSizeMaxBytes) {
    return invalid("model descriptorSize exceeds its bound");
  }
  // The URL is parsed to examine its parts, but objects_url itself is what object_url later
  // extends, hence the extra checks on the raw text.
  auto url = parse_url(objects_url);
  if (!url) return invalid("model objectsUrl is invalid");
  // Plain http is accepted only when the host is a literal loopback address.
  const bool scheme_ok =
      url->scheme == "https" || (url->scheme == "http" && url->is_loopback_literal());
  // The object path is appended as text, which works only if the base ends in a slash and has no
  // query or fragment. With a query present, the appended path would land inside the query.
  if (!scheme_ok || !url->has_host() || !url->username.empty() || !url->password.empty() ||
      url->query || url->fragment || objects_url.empty() || !objects_url.ends_with('/') ||
      objects_url.size() > kObjectsUrlMaxBytes || !is_fetchable_as_written(objects_url)) {
    return invalid("model objectsUrl must be a bounded HTTPS base ending in /");
  }
  return {};
}

// Turns a digest "sha256:ab..." into the base followed by "sha256/ab...". The digest is checked
// before substr, which throws if the text is shorter than the seven characters it skips.
ModelResult<std::string> ModelAcquisition::object_url(std::string_view digest) const {
  if (auto status = validate(); !status) return std::unexpected(status.error());
  if (auto status = validate_digest(digest); !status) return std::unexpected(status.error());
  return objects_url + std::string(kObjectPathPrefix) +
         std::string(digest.substr(std::string_view("sha256:").size()));
}

Status ModelEntry::validate() const {
  if (auto parsed = ModelCoordinate::parse(coordinate); !parsed) {
    return std::unexpected(parsed.error());
  }
  if (auto status = validate_digest(digest); !status) return status;
  if (auto status = validate_digest(publisher_key_id); !status) return status;
  if (auto status = validate_text("model license", license, kLicenseMaxBytes); !status) {
    return status;
  }
  // object_url validates the acquisition first, so this call also covers that member. The stored
  // releaseUrl must then equal the derived address byte for byte, which leaves no room for a
  // second spelling or another host.
  auto release_object = acquisition.object_url(digest);
  if (!release_object) return std::unexpected(release_object.error());
  if (*release_object != release_url) {
    return invalid("model releaseUrl does not match its acquisition object");
  }
  if (review_labels.size() > kReviewLabelsMaxCount) {
    return invalid("model entry has too many review labels");
  }
  for (std::size_t i = 0; i < review_labels.size(); ++i) {
    if (auto status = validate_text("model review label", review_labels[i], kReviewLabelMaxBytes);
        !status) {
      return status;
    }
    // Strict ordering proves sorting and uniqueness in one pass: "a", "a" fails just as "b", "a"
    // does.
    if (i > 0 && !(review_labels[i - 1] < review_labels[i])) {
      return invalid("model review labels are not unique and sorted");
    }
  }
  return {};
}

// Drops policy_digest, which is not part of the key record; the claim's validate checks it
// separately.
ModelPublisherKey PublicModelPublisherAnchor::publisher_key() const {
  return {publisher, key_id, alg, public_key_pem};
}

Status PublicModelResolutionClaim::validate() const {
  if (protocol != kPublicModelsProtocol || profile != kPublicModelsProfile || ns_id.empty() ||
      ns_id.size() > kNsIdMaxBytes || catalog_serial_epoch == 0 || catalog_serial == 0) {
    return invalid("public model resolution identity is invalid");
  }
  auto requested = ModelCoordinate::parse(request.coordinate);
  if (!requested) return std::unexpected(requested.error());
  // The parsed request is written out again and compared with the resolved text, so the answer
  // must name exactly the coordinate that was asked for.
  if (requested->text() != resolved.coordinate) {
    return invalid("public model resolution does not satisfy its exact request");
  }
  if (auto status = resolved.validate(); !status) return status;
  if (auto status = publisher_anchor.publisher_key().validate(); !status) return status;
  auto coordinate = ModelCoordinate::parse(resolved.coordinate);
  if (!coordinate) return std::unexpected(coordinate.error());
  // The key's own validation has already tied key_id to the PEM, so matching the ids here also
  // ties that PEM to the release entry.
  if (publisher_anchor.publisher != coordinate->publisher() ||
      publisher_anchor.key_id != resolved.publisher_key_id) {
    return invalid("public model publisher anchor does not match the release");
  }
  if (auto status = validate_digest(publisher_anchor.policy_digest); !status) return status;
  auto window = parse_window(*this);
  if (!window) return std::unexpected(window.error());
  // Timestamps far apart clamp instead of wrapping, so an extreme window cannot turn into a small
  // lifetime. An expiry equal to the issue time gives 0 and is refused; one second is the shortest
  // allowed.
  const auto lifetime = saturating_sub(window->expires_at, window->issued_at);
  if (lifetime < 1 || lifetime > kFactLifetimeMaxSeconds) {
    return invalid("public model resolution lifetime is invalid");
  }
  return {};
}

// Runs the full validation first, so callers need no separate validate. The skew widens the window
// at both ends: an issue time of exactly now plus the skew passes, and one second more is refused.
Status PublicModelResolutionClaim::validate_freshness(std::int64_t now_seconds) const {
  if (auto status = validate(); !status) return status;
  auto window = parse_window(*this);
  if (!window) return std::unexpected(window.error());
  if (window->issued_at > saturating_add(now_seconds, kClockSkewSeconds)) {
    return policy("public model resolution was issued in the future");
  }
  if (saturating_add(window->expires_at, kClockSkewSeconds) < now_seconds) {
    return policy("public model resolution has expired");
  }
  return {};
}

ResolvedModel PublicModelResolutionClaim::resolved_model() const {
  return {resolved, publisher_anchor.publisher_key()};
}

ModelResult<std::string> canonical_public_model_query(const ModelResolveRequest& request) {
  auto coordinate = ModelCoordinate::parse(request.coordinate);
  if (!coordinate) return std::unexpected(coordinate.error());
  // Encodes the parsed coordinate's text, not the request's raw text. The bound is applied after
  // encoding because escaping lengthens the text, for example one slash becomes the three
  // characters %2F.
  auto query = "coordinate=" + form_urlencode(coordinate->text());
  if (query.size() > kPublicModelQueryMaxBytes) {
    return invalid("public model query exceeds its bound");
  }
  return query;
}

ModelResult<PublicModelResolutionClaim> verify_public_model_resolution(
    std::string_view envelope_bytes, const ns::AnchorSet& anchors, std::int64_t now_seconds) {
  // The size is bounded before any parsing, so oversized input costs no more than this comparison.
  if (envelope_bytes.empty() || envelope_bytes.size() > kSignedModelEnvelopeMaxBytes) {
    return invalid("signed model envelope exceeds its bound");
  }
  auto envelope = json::read_document<ModelFactEnvelope>(envelope_bytes);
  if (!envelope) return encoding("signed model envelope is invalid JSON");
  // Writing the parsed envelope back and comparing bytes rejects extra whitespace or another
  // member order, so one envelope has one accepted form. The count is tested before front(), which
  // needs a non-empty list.
  if (json::to_compact(*envelope) != envelope_bytes || envelope->signatures.size() != 1 ||
      envelope->signatures.front().alg != "ed25519") {
    return invalid("signed model envelope is not canonical");
  }
  auto fact = base64url_decode(envelope->fact);
  if (!fact) return invalid("signed model fact is invalid base64url");
  // Encoding the bytes again catches text that decodes to the same bytes but is spelled
  // differently, such as through unused trailing bits.
  if (fact->empty() || fact->size() > kSignedModelFactMaxBytes ||
      base64url_encode(ByteView(*fact)) != envelope->fact) {
    return invalid("signed model fact is not canonical or exceeds its bound");
  }
  const auto& signature = envelope->signatures.front();
  // The signature covers the decoded fact bytes together with the domain tag, so a signature made
  // under another tag does not verify. It is checked before the fact is parsed as JSON.
  if (auto verified =
          anchors.verify(signature.key_id, as_bytes(kResolutionDomain), *fact, signature.value);
      !verified) {
    return std::unexpected(ModelError::from(verified.error()));
  }
  const auto fact_text = as_text(*fact);
  auto claim = json::read_document<PublicModelResolutionClaim>(fact_text);
  if (!claim) return encoding("signed model fact is invalid JSON");
  if (json::to_compact(*claim) != fact_text)
    return invalid("signed model fact is not canonical JSON");
  if (auto status = claim->validate_freshness(now_seconds); !status) {
    return std::unexpected(status.error());
  }
  return std::move(*claim);
}

}  // namespace vexo::model
