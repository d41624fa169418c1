/*
 * Submits a saved publisher enrollment request and asks how it was decided. A PublisherEnrollment
 * can be built from saved bytes once their proof verifies, and it keeps those bytes along with the
 * verified identity. Both network calls send a request, check the envelope, look at the status and
 * then decode a receipt. A receipt is accepted only if it names the same identity, points to the
 * status URL built from the local endpoint and has timestamps that fit its state.
 */
#include "vexo/registry_client/enrollment.hpp"

#include "vexo/ns_core/clock.hpp"
#include "vexo/registry_client/client.hpp"

namespace vexo::registry_client {
namespace {

// Shared by all identity and URL mismatches, so the message does not tell which field differed.
constexpr std::string_view kReceiptMismatch =
    "publisher enrollment receipt does not match the reviewed request and Registry";

std::unexpected<ClientError> refused(std::string_view message) {
  return std::unexpected(invalid_response(std::string(message)));
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not.
bool leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Does no checking of its own: the caller must have made sure that the range lies inside the text
// and holds only ASCII digits. "2024" builds up as 2, 20, 202, 2024.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// The checks every answer shares, then its status.
ClientResult<TransportResponse> sent_and_enveloped(const detail::Send& send,
                                                   const TransportRequest& request) {
  auto sent = send(request);
  if (!sent) return std::unexpected(ClientError::from_transport(sent.error()));
  // Runs before callers look at the status, so error answers, a 404 included, must also have a
  // valid envelope with a JSON content type. Otherwise they are reported as invalid responses.
  if (auto ok = validate_envelope(*sent); !ok) return std::unexpected(ok.error());
  return std::move(*sent);
}

}  // namespace

// Accepts a narrower form than RFC 3339 allows: UTC with a capital Z, and either no fraction or
// exactly three digits. The result is in milliseconds, so that both forms can be compared.
ClientResult<std::int64_t> receipt_timestamp(std::string_view text) {
  const auto invalid = [] { return refused("publisher enrollment receipt timestamp is invalid"); };
  if ((text.size() != 20 && text.size() != 24) || !text.ends_with('Z')) return invalid();
  const std::string_view shape =
      text.size() == 20 ? "dddd-dd-ddTdd:dd:ddZ" : "dddd-dd-ddTdd:dd:dd.dddZ";
  // The length test above makes text and shape equally long, so one index serves both. A "d"
  // stands for a digit, and every other character must match exactly.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return invalid();
  }
  auto seconds = ns::parse_rfc3339(text);
  if (!seconds) return invalid();
  const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table is indexed by month - 1, so the month must be 1 to 12. The shape check alone would
  // let 00 or 13 through; this line relies on parse_rfc3339 having refused them.
  const int month_days = month == 2 && leap_year(year) ? 29 : kDays[month - 1];
  // 29 February passes in 2024 but not in 2023, where the month has 28 days. A leap second written
  // as 60 is refused too.
  if (day > month_days || digits(text, 17, 2) == 60) return invalid();
  const int millis = text.size() == 24 ? digits(text, 20, 3) : 0;
  // With 1700000000 seconds and the fraction .250 the result is 1700000000250.
  return *seconds * 1000 + millis;
}

ClientResult<PublisherEnrollment> PublisherEnrollment::from_saved_request(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > registry_verifier::kEnrollmentRequestMaxBytes) {
    return std::unexpected(invalid_input("publisher enrollment request exceeds its byte bound"));
  }
  auto request = json::read_document<registry_verifier::PublisherEnrollmentRequest>(bytes);
  if (!request) {
    return std::unexpected(invalid_input("publisher enrollment request is invalid JSON"));
  }
  auto requested = ns::parse_rfc3339(request->claim.requested_at);
  if (!requested) {
    return std::unexpected(invalid_input("publisher enrollment request timestamp is invalid"));
  }
  // Verified against the request's own timestamp, not the current time, so an old saved request
  // can still be loaded to ask for its status. Freshness is judged later, on submission.
  auto verified = registry_verifier::verify_publisher_enrollment_request(bytes, *requested);
  if (!verified) {
    return std::unexpected(invalid_input("publisher enrollment request proof is invalid"));
  }
  // The original bytes are kept because submission sends them unchanged; encoding the parsed
  // request again could give different text.
  return PublisherEnrollment(std::string(bytes), std::move(*verified));
}

// The path uses the digest without its first seven characters. A digest shorter than that would
// make substr throw.
ClientResult<std::string> PublisherEnrollment::status_url(const RegistryEndpoint& endpoint) const {
  return endpoint.path_url(std::string(kEnrollmentsPath) + "/" +
                           verified_.request_digest.substr(7));
}

ClientResult<void> PublisherEnrollment::validate_receipt(
    const RegistryEndpoint& endpoint, const PublisherEnrollmentReceipt& receipt) const {
  if (receipt.protocol != kEnrollmentReceiptProtocol ||
      receipt.request_digest != verified_.request_digest ||
      receipt.publisher_id != verified_.publisher_id ||
      receipt.publisher_namespace != verified_.publisher_namespace ||
      receipt.publisher_key_id != verified_.publisher_key_id) {
    return refused(kReceiptMismatch);
  }
  auto url = status_url(endpoint);
  if (!url) return std::unexpected(url.error());
  // The expected URL is built from the local endpoint, so a receipt that points to another
  // Registry fails even when its identity fields match.
  if (*url != receipt.status_url) return refused(kReceiptMismatch);
  auto submitted = receipt_timestamp(receipt.submitted_at);
  if (!submitted) return std::unexpected(submitted.error());
  const auto inconsistent = [] {
    return refused("publisher enrollment receipt has inconsistent decision timestamps");
  };
  // A pending receipt must have no decision time, and any other state must have one.
  if (receipt.state == PublisherEnrollmentState::PendingReview) {
    if (receipt.decided_at) return inconsistent();
    return {};
  }
  if (!receipt.decided_at) return inconsistent();
  auto decided = receipt_timestamp(*receipt.decided_at);
  if (!decided) return std::unexpected(decided.error());
  // Equal times pass. Milliseconds matter: submitted at 10.500 s and decided at 10 s gives 10000 <
  // 10500, which is refused.
  if (*decided < *submitted) return inconsistent();
  return {};
}

ClientResult<void> validate_envelope(const TransportResponse& response) {
  if (response.status < 100 || response.status > 599) {
    return std::unexpected(ClientError::from_transport(TransportFailure::InvalidResponse));
  }
  if (response.body.size() > kEnrollmentResponseMaxBytes) {
    return std::unexpected(ClientError::from_transport(TransportFailure::TransportLimit));
  }
  if (auto ok = validate_raw_headers(response.headers, kResponseMaxHeaders); !ok) {
    return std::unexpected(ClientError::from_transport(ok.error()));
  }
  // Lengths are collected first and judged after the loop, so that a repeated header is noticed.
  std::vector<std::string_view> lengths;
  for (const auto& [name, value] : response.headers) {
    if (ascii_iequal(name, "content-encoding") || ascii_iequal(name, "set-cookie")) {
      return refused("publisher enrollment response contains forbidden headers");
    }
    if (ascii_iequal(name, "content-length")) lengths.push_back(value);
  }
  if (!lengths.empty()) {
    // For a body of 42 bytes "42" passes, while "+42" becomes an empty optional and is refused.
    // Two headers are refused even if they agree, and having none is fine.
    const auto length =
        lengths.front().starts_with('+') ? std::nullopt : parse_decimal_length(lengths.front());
    if (lengths.size() > 1 || length != response.body.size()) {
      return refused("publisher enrollment response length is inconsistent");
    }
  }
  return require_json_content_type(response);
}

// The receipt is validated first, because the Location check below compares against its status URL
// and needs that URL to be proven already.
ClientResult<PublisherEnrollmentReceipt> decode_receipt(const PublisherEnrollment& enrollment,
                                                        const RegistryEndpoint& endpoint,
                                                        const TransportResponse& response) {
  auto receipt = json::read_document<PublisherEnrollmentReceipt>(response.body);
  if (!receipt) return refused("publisher enrollment response is not a valid receipt");
  if (auto ok = enrollment.validate_receipt(endpoint, *receipt); !ok) {
    return std::unexpected(ok.error());
  }
  std::size_t locations = 0;
  // Starts as true, so an answer without a Location header passes.
  bool matches = true;
  for (const auto& [name, value] : response.headers) {
    if (!ascii_iequal(name, "location")) continue;
    ++locations;
    matches = matches && value == receipt->status_url;
  }
  if (locations > 1 || !matches) {
    return refused("publisher enrollment response location does not match its request");
  }
  return std::move(*receipt);
}

namespace detail {

ClientResult<PublisherEnrollmentReceipt> submit_publisher_enrollment(
    const RegistryEndpoint& endpoint, const Send& send, const PublisherEnrollment& enrollment,
    std::int64_t now) {
  // The proof is verified again, this time against the current time and before anything is sent.
  // Loading the request did not settle its freshness.
  if (!registry_verifier::verify_publisher_enrollment_request(enrollment.bytes(), now)) {
    return std::unexpected(invalid_input(
        "publisher enrollment proof is outside its submission freshness window; check the saved "
        "request's status before preparing another request"));
  }
  auto url = endpoint.path_url(kEnrollmentsPath);
  if (!url) return std::unexpected(url.error());
  auto request = enrollment_json_request(HttpMethod::Post, std::move(*url), enrollment.bytes(), {});
  if (!request) return std::unexpected(request.error());
  auto response = sent_and_enveloped(send, *request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200 && response->status != 201) {
    return std::unexpected(
        ClientError::http(response->status, RegistryOperation::EnrollmentSubmission));
  }
  return decode_receipt(enrollment, endpoint, *response);
}

ClientResult<std::optional<PublisherEnrollmentReceipt>> publisher_enrollment_status(
    const RegistryEndpoint& endpoint, const Send& send, const PublisherEnrollment& enrollment) {
  auto url = enrollment.status_url(endpoint);
  if (!url) return std::unexpected(url.error());
  auto request = enrollment_json_request(HttpMethod::Get, std::move(*url), {}, {});
  if (!request) return std::unexpected(request.error());
  auto response = sent_and_enveloped(send, *request);
  if (!response) return std::unexpected(response.error());
  // A 404 is a normal result meaning that the Registry has no such enrollment, so it comes back as
  // an empty optional instead of an error.
  if (response->status == 404) return std::nullopt;
  if (response->status != 200) {
    return std::unexpected(
        ClientError::http(response->status, RegistryOperation::EnrollmentStatus));
  }
  auto receipt = decode_receipt(enrollment, endpoint, *response);
  if (!receipt) return std::unexpected(receipt.error());
  return std::optional(std::move(*receipt));
}

}  // namespace detail
}  // namespace vexo::registry_client
