/*
 * PublisherEnrollment keeps a request's text together with its verified form, and the calls that
 * submit it or ask for its status borrow it unchanged. Decoding a receipt takes that enrollment
 * and the endpoint along with the response, so the answer can be held to what was sent and where.
 * The specializations at the end map the receipt and its state to JSON, and they must follow the
 * types they describe.
 */
#pragma once

// A saved, signed publisher enrollment request carried to a registry, and every answer of the
// registry checked against the request: the envelope, the receipt and its timestamps.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vexo/foundation/json.hpp"
#include "vexo/registry_client/transport.hpp"
#include "vexo/registry_verifier/enrollment.hpp"

namespace vexo::registry_client {

inline constexpr std::string_view kEnrollmentReceiptProtocol =
    "vexo-registry-publisher-enrollment-receipt/1";
inline constexpr std::string_view kEnrollmentsPath = "/registry/v1/publisher-enrollments";

// A new state also needs an entry in the Enum table below, which holds its JSON spelling.
enum class PublisherEnrollmentState : std::uint8_t { PendingReview, Approved, Rejected };

struct PublisherEnrollmentReceipt {
  std::string protocol;
  std::string request_digest;
  std::string publisher_id;
  std::string publisher_namespace;
  std::string publisher_key_id;
  // The default matters only for receipts built in code; the JSON record requires this field.
  PublisherEnrollmentState state = PublisherEnrollmentState::PendingReview;
  std::string submitted_at;
  // The one field that may be absent from the JSON.
  std::optional<std::string> decided_at;
  std::string status_url;
  // Timestamps compare as text, so "2024-01-01T00:00:00Z" and "2024-01-01T00:00:00.000Z" make two
  // receipts unequal although both name the same instant. Use receipt_timestamp to compare times.
  friend bool operator==(const PublisherEnrollmentReceipt&,
                         const PublisherEnrollmentReceipt&) = default;
};

class PublisherEnrollment {
 public:
  // The constructor is private, so outside code cannot pair bytes with a verified form of its own
  // choosing.
  static ClientResult<PublisherEnrollment> from_saved_request(std::string_view bytes);

  ClientResult<std::string> status_url(const RegistryEndpoint& endpoint) const;
  ClientResult<void> validate_receipt(const RegistryEndpoint& endpoint,
                                      const PublisherEnrollmentReceipt& receipt) const;

  // This and verified() return references into the object, valid only while the enrollment lives.
  const std::string& bytes() const { return bytes_; }
  const registry_verifier::VerifiedPublisherEnrollmentRequest& verified() const {
    return verified_;
  }

 private:
  // Stores both without comparing them, so the caller must pass bytes and a verified form of the
  // same request.
  PublisherEnrollment(std::string bytes, registry_verifier::VerifiedPublisherEnrollmentRequest v)
      : bytes_(std::move(bytes)), verified_(std::move(v)) {}
  std::string bytes_;
  registry_verifier::VerifiedPublisherEnrollmentRequest verified_;
};

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DDTHH:MM:SS.mmmZ".
ClientResult<std::int64_t> receipt_timestamp(std::string_view text);
// Sees only the response, so anything that depends on the request has to be checked in
// decode_receipt or validate_receipt.
ClientResult<void> validate_envelope(const TransportResponse& response);
ClientResult<PublisherEnrollmentReceipt> decode_receipt(const PublisherEnrollment& enrollment,
                                                        const RegistryEndpoint& endpoint,
                                                        const TransportResponse& response);

namespace detail {
using Send = std::function<SendResult(const TransportRequest&)>;
// The client passes `now` in whole seconds, while receipt_timestamp gives milliseconds; 5 seconds
// correspond to 5000, so convert before comparing.
ClientResult<PublisherEnrollmentReceipt> submit_publisher_enrollment(
    const RegistryEndpoint& endpoint, const Send& send, const PublisherEnrollment& enrollment,
    std::int64_t now);
// Two layers to test: an error means the call failed, while an empty optional is a success without
// a receipt.
ClientResult<std::optional<PublisherEnrollmentReceipt>> publisher_enrollment_status(
    const RegistryEndpoint& endpoint, const Send& send, const PublisherEnrollment& enrollment);
}  // namespace detail

}  // namespace vexo::registry_client

namespace vexo::json {

template <>
struct Enum<registry_client::PublisherEnrollmentState> {
  using E = registry_client::PublisherEnrollmentState;
  // These spellings are part of the exchange with the registry; an enumerator can be renamed
  // freely, its text cannot.
  static constexpr std::array values = {
      std::pair{E::PendingReview, std::string_view{"pending_review"}},
      std::pair{E::Approved, std::string_view{"approved"}},
      std::pair{E::Rejected, std::string_view{"rejected"}}};
};

template <>
struct Record<registry_client::PublisherEnrollmentReceipt> {
  using R = registry_client::PublisherEnrollmentReceipt;
  static constexpr std::string_view expectation = "struct PublisherEnrollmentReceipt";
  // Ties camel-case JSON keys to members by pointer, so renaming a member leaves the JSON
  // unchanged. A new member is not read from JSON until it is listed here.
  static constexpr auto fields = json::fields(
      required("protocol", &R::protocol), required("requestDigest", &R::request_digest),
      required("publisherId", &R::publisher_id),
      required("publisherNamespace", &R::publisher_namespace),
      required("publisherKeyId", &R::publisher_key_id), required("state", &R::state),
      required("submittedAt", &R::submitted_at), optional("decidedAt", &R::decided_at),
      required("statusUrl", &R::status_url));
};

}  // namespace vexo::json
