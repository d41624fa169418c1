#include "vexo/registry_client/enrollment.hpp"

#include <gtest/gtest.h>

#include "registry.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/ns_core/clock.hpp"
#include "vexo/registry_client/client.hpp"

namespace vexo::registry_client {
namespace {

using stand_in::RegistryStep;
using stand_in::Spoil;
using State = PublisherEnrollmentState;

// The moment the saved request is made for. The tests pass times relative to it and also search
// for this exact text in the request in order to damage it.
constexpr std::string_view kAt = "2026-03-01T12:00:00Z";

std::string saved_request() {
  // A fixed seed gives the same key on each call, so the tests need no key files or random input.
  auto key = ed25519::PrivateKey::from_seed(Bytes(32, std::byte{3}));
  return *registry_verifier::build_publisher_enrollment_request(
      "acme", "sha256:" + std::string(64, 'c'), kAt, *key);
}

std::int64_t at() {
  return *ns::parse_rfc3339(kAt);
}

// Members are initialised in the order they are declared, so server has to stay before client,
// which asks it for its endpoint.
struct Registry {
  stand_in::StandInRegistry server{"unused"};
  RegistryClient<RegistryHttpTransport> client{*RegistryEndpoint::parse(server.endpoint()),
                                               RegistryHttpTransport()};
  PublisherEnrollment enrollment = *PublisherEnrollment::from_saved_request(saved_request());
};

TEST(PublisherEnrollment, SubmittedThenDecided) {
  Registry r;
  auto unknown = r.client.publisher_enrollment_status(r.enrollment);
  ASSERT_TRUE(unknown) << unknown.error().message;
  // There are two layers: the call succeeded, but the optional inside is empty because the
  // registry does not know this enrollment yet. That is not an error.
  EXPECT_FALSE(*unknown);

  // 900 is the last offset that is still fresh; the next test shows 901 being refused.
  auto receipt = r.client.submit_publisher_enrollment(r.enrollment, at() + 900);
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_EQ(receipt->state, State::PendingReview);
  EXPECT_EQ(receipt->status_url, *r.enrollment.status_url(r.client.endpoint()));

  r.server.decide_enrollments("approved", "2026-03-01T12:00:00.000Z");
  auto decided = r.client.publisher_enrollment_status(r.enrollment);
  ASSERT_TRUE(decided) << decided.error().message;
  // Checks the inner optional before it is dereferenced below.
  ASSERT_TRUE(*decided);
  EXPECT_EQ((*decided)->state, State::Approved);

  // The same receipt read back against another registry does not match.
  auto other = *RegistryEndpoint::parse("https://registry.example");
  // The receipt carries a status address built from the first registry's endpoint, so it cannot
  // match one computed for another.
  EXPECT_EQ(r.enrollment.validate_receipt(other, **decided).error().message,
            "publisher enrollment receipt does not match the reviewed request and Registry");
}

TEST(PublisherEnrollment, FreshnessAndLoading) {
  Registry r;
  const std::string stale =
      "publisher enrollment proof is outside its submission freshness window; check the saved "
      "request's status before preparing another request";
  EXPECT_EQ(r.client.submit_publisher_enrollment(r.enrollment, at() + 901).error().message, stale);
  EXPECT_EQ(r.client.submit_publisher_enrollment(r.enrollment, at() - 61).error().message, stale);
  // Both refusals happened before the server recorded any enrollment.
  EXPECT_EQ(r.server.counts().enrollments, 0u);

  EXPECT_EQ(PublisherEnrollment::from_saved_request("").error().message,
            "publisher enrollment request exceeds its byte bound");
  // One byte over 32 KiB. An empty request gets the same message, so the bound has a lower end as
  // well.
  EXPECT_EQ(PublisherEnrollment::from_saved_request(std::string(32'769, ' ')).error().message,
            "publisher enrollment request exceeds its byte bound");
  EXPECT_EQ(PublisherEnrollment::from_saved_request("{}").error().message,
            "publisher enrollment request is invalid JSON");
  // A damaged file: the request's time is no timestamp, so there is no time to check its proof
  // at.
  auto no_time = saved_request();
  // The seconds and the zone are cut off, so the text is still sound JSON but the time cannot be
  // parsed.
  no_time.replace(no_time.find(kAt), kAt.size(), "2026-03-01T12:00");
  EXPECT_EQ(PublisherEnrollment::from_saved_request(no_time).error().message,
            "publisher enrollment request timestamp is invalid");
  auto other_time = saved_request();
  // This is a well-formed time one second later. It parses, but the proof was made over the
  // original value and no longer holds.
  other_time.replace(other_time.find(kAt), kAt.size(), "2026-03-01T12:00:01Z");
  EXPECT_EQ(PublisherEnrollment::from_saved_request(other_time).error().message,
            "publisher enrollment request proof is invalid");
}

TEST(PublisherEnrollment, SpoiledAnswers) {
  struct Case {
    std::string what;
    RegistryStep step;
    Spoil spoil;
    std::string message;
  };
  // A header value that stands for the receipt's status address, which each registry names with
  // its own port.
  constexpr std::string_view kStatusAddress = "{status}";
  const std::string location = "publisher enrollment response location does not match its request";
  // The "text 503" case expects the content type message and not the status, which shows that the
  // media type is checked first. The rewrites below keep the answer readable as JSON, so it is the
  // later receipt checks that fail.
  const std::vector<Case> cases = {
      {"gone", RegistryStep::Enroll, {.status = 202}, "registry request returned HTTP status 202"},
      {"text 503",
       RegistryStep::Enroll,
       {.status = 503, .content_type = "text/plain"},
       "registry success response must have one application/json content type"},
      {"extra key",
       RegistryStep::Enroll,
       {.rewrite = [](std::string b) { return "{\"x\":1," + b.substr(1); }},
       "publisher enrollment response is not a valid receipt"},
      {"upper digest",
       RegistryStep::Enroll,
       {.rewrite =
            [](std::string b) {
              // Skips the 7 characters of "sha256:" and raises the 64 hex digits after it to upper
              // case. The digest has the same numeric value, yet it must match letter for letter.
              const auto at = b.find("sha256:") + 7;
              for (auto i = at; i < at + 64; ++i) b[i] = static_cast<char>(std::toupper(b[i]));
              return b;
            }},
       "publisher enrollment receipt does not match the reviewed request and Registry"},
      {"decided early",
       RegistryStep::Enroll,
       {.rewrite =
            [](std::string b) {
              // 14 is the length of "pending_review". The next replace has length 0 and so inserts
              // decidedAt in front of statusUrl, one millisecond before kAt: a decision earlier
              // than the request.
              b.replace(b.find("pending_review"), 14, "rejected");
              b.replace(b.find(R"(,"statusUrl")"), 0, R"(,"decidedAt":"2026-03-01T11:59:59.999Z")");
              return b;
            }},
       "publisher enrollment receipt has inconsistent decision timestamps"},
      {"bad time",
       RegistryStep::Enroll,
       {.rewrite =
            [](std::string b) {
              // Replaces the 9 characters of the time with second 60, which is refused even though
              // the shape is right.
              b.replace(b.find("12:00:00Z"), 9, "12:00:60Z");
              return b;
            }},
       "publisher enrollment receipt timestamp is invalid"},
      // The status answer comes without a location of its own, so each of these has exactly
      // the location headers it names.
      {"location elsewhere",
       RegistryStep::EnrollmentStatus,
       {.headers = {{"Location", "http://127.0.0.1:1/registry/v1/publisher-enrollments"}}},
       location},
      {"location twice",
       RegistryStep::EnrollmentStatus,
       {.headers = {{"Location", std::string(kStatusAddress)},
                    {"location", std::string(kStatusAddress)}}},
       location},
  };
  for (const auto& c : cases) {
    Registry r;
    // A copy, because the table is const and the placeholder needs a different port in each round.
    Spoil spoil = c.spoil;
    for (auto& [name, value] : spoil.headers) {
      if (value == kStatusAddress) value = *r.enrollment.status_url(r.client.endpoint());
    }
    // The spoil waits for its own step. If that step is EnrollmentStatus, the submission before it
    // goes through untouched and must succeed.
    r.server.spoil_next(c.step, std::move(spoil));
    auto receipt = r.client.submit_publisher_enrollment(r.enrollment, at());
    if (c.step == RegistryStep::EnrollmentStatus) {
      ASSERT_TRUE(receipt) << c.what << ": " << receipt.error().message;
      auto status = r.client.publisher_enrollment_status(r.enrollment);
      ASSERT_FALSE(status) << c.what;
      EXPECT_EQ(status.error().message, c.message) << c.what;
      // The checks after the branch expect the submission itself to fail, which is not so for
      // status cases.
      continue;
    }
    ASSERT_FALSE(receipt) << c.what;
    EXPECT_EQ(receipt.error().message, c.message) << c.what;
  }
}

TEST(PublisherEnrollment, EnvelopeRules) {
  const Headers json = {{"content-type", "application/json"}};
  // Returns an empty string for an accepted envelope, so success and failure can be compared in
  // the same way. The default body is 2 bytes long, which the content-length cases rely on.
  auto check = [&](Headers extra, std::string body = "{}", std::uint16_t status = 200) {
    Headers headers = json;
    headers.insert(headers.end(), extra.begin(), extra.end());
    auto ok = validate_envelope({status, headers, std::move(body)});
    return ok ? std::string() : ok.error().message;
  };
  // A leading zero is fine, since "02" still means 2 bytes. The loop below shows that a plus sign
  // is not, although parse_decimal_length would accept one.
  EXPECT_EQ(check({{"content-length", "02"}}), "");
  // Stricter than the package download, where an identity encoding passes: here the header may not
  // appear at all.
  EXPECT_EQ(check({{"Content-Encoding", "identity"}}),
            "publisher enrollment response contains forbidden headers");
  EXPECT_EQ(check({{"SET-COOKIE", "a=b"}}),
            "publisher enrollment response contains forbidden headers");
  // A repeated length is refused even when both copies agree with the body.
  for (Headers lengths : {Headers{{"content-length", "+2"}}, Headers{{"content-length", ""}},
                          Headers{{"content-length", "2"}, {"content-length", "2"}}}) {
    EXPECT_EQ(check(lengths), "publisher enrollment response length is inconsistent");
  }
  // 65,536 bytes is the largest body accepted. Passing one made of spaces also shows that the
  // envelope check does not parse the JSON.
  EXPECT_EQ(check({}, std::string(65'536, ' ')), "");
  EXPECT_EQ(check({}, std::string(65'537, ' ')),
            "registry response exceeded the configured transport limits");
}

TEST(PublisherEnrollment, ReceiptTimestamps) {
  // 2000 is a leap year because 400 divides it, and 1900 is not. The separator must be a capital T
  // and the zone a plain Z. A fraction of one or two digits is refused; the check after the loop
  // shows three digits being accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2024-02-29T00:00:00Z", true},    {"2000-02-29T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false},   {"1900-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},   {"2024-01-01T00:00:60Z", false},
      {"2024-01-01t00:00:00Z", false},   {"2024-01-01T00:00:00+00:00", false},
      {"2024-01-01T00:00:00.1Z", false}, {"2024-01-01T00:00:00.12Z", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(receipt_timestamp(text).has_value(), ok) << text;
  }
  // The result is in milliseconds since 1970: 1 second and 123 thousandths give 1123.
  EXPECT_EQ(receipt_timestamp("1970-01-01T00:00:01.123Z"), 1123);
}

}  // namespace
}  // namespace vexo::registry_client
