/*
 * Pins the registry client's transport rules: which failures may be retried and how, which URLs
 * and headers a request may carry, and which responses are accepted. Much of it compares exact
 * message texts, so rewording a message in the library breaks these tests. Size limits are probed
 * with a value just past the bound, often beside one that just fits. Where one input breaks two
 * rules, the expected text also fixes which of them is reported. The tests share no state.
 */
#include "vexo/registry_client/transport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <utility>

#include "vexo/foundation/digest.hpp"
#include "vexo/registry_client/client.hpp"

namespace vexo::registry_client {
namespace {

using Op = RegistryOperation;
using Advice = RetryAdvice;

// For most rows the status alone decides the advice; 409, 401 and 403 are the ones where the
// operation matters. A 409 tells the creation of a submission to change its request, while an
// object upload that gets 409, 401 or 403 goes back to the same submission.
TEST(ClientError, RetryAdviceByStatusAndOperation) {
  // The position in this array is the column in the table, so reordering it without the rows would
  // check advice against the wrong operation.
  constexpr std::array kOps = {Op::CreateSubmission, Op::CompleteSubmission,
                               Op::SubmissionStatus, Op::EnrollmentSubmission,
                               Op::EnrollmentStatus, Op::ObjectUpload};
  constexpr auto S = Advice::SameHttpRequest, U = Advice::SameSubmission, C = Advice::ChangeRequest,
                 D = Advice::DoNotRetry;
  // One row per status: the advice for each operation in the order of kOps.
  const std::vector<std::pair<std::uint16_t, std::array<Advice, 6>>> table = {
      {408, {S, S, S, S, S, S}}, {425, {S, S, S, S, S, S}}, {429, {S, S, S, S, S, S}},
      {500, {S, S, S, S, S, S}}, {502, {S, S, S, S, S, S}}, {503, {S, S, S, S, S, S}},
      {504, {S, S, S, S, S, S}}, {409, {C, D, D, D, D, U}}, {401, {D, D, D, D, D, U}},
      {403, {D, D, D, D, D, U}}, {501, {D, D, D, D, D, D}}, {202, {D, D, D, D, D, D}},
      {302, {D, D, D, D, D, D}}, {404, {D, D, D, D, D, D}}, {400, {D, D, D, D, D, D}},
  };
  for (const auto& [status, advice] : table) {
    for (std::size_t i = 0; i < kOps.size(); ++i) {
      const auto error = ClientError::http(status, kOps[i]);
      EXPECT_EQ(error.retry, advice[i]) << status << " op " << i;
      EXPECT_EQ(error.kind, ClientErrorKind::HttpStatus);
      EXPECT_EQ(error.http_status, status);
      EXPECT_EQ(error.text(), "registry request returned HTTP status " + std::to_string(status));
    }
  }
  // A request that got no response has no status to report, yet it may be sent again unchanged.
  // Running into a transport limit may not be retried.
  const auto none = ClientError::from_transport(TransportFailure::NoResponse);
  EXPECT_EQ(none.retry, Advice::SameHttpRequest);
  EXPECT_FALSE(none.http_status);
  EXPECT_EQ(ClientError::from_transport(TransportFailure::TransportLimit).retry, D);
}

TEST(RegistryEndpoint, ParsingAndOrigins) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://registry.example", "https://registry.example"},
      {"https://registry.example/", "https://registry.example"},
      {"HTTPS://Registry.EXAMPLE:443/", "https://registry.example"},
      {"https://registry.example:8443", "https://registry.example:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.9.8.7", "http://127.9.8.7"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://LocalHost", "http://localhost"},
      {"http://registry.example",
       "!network URL must use HTTPS (HTTP is allowed only for loopback tests)"},
      {"https://user:pw@registry.example", "!network URL must not contain credentials"},
      {"https://registry.example/v1",
       "!registry endpoint must be an origin without a path, query, or fragment"},
      {"https://registry.example/#",
       "!registry endpoint must be an origin without a path, query, or fragment"},
      {"https://registry.example/?", "!network URL must not contain a query"},
      {"registry.example", "!registry endpoint must be an absolute URL"},
      {"", "!registry endpoint has an invalid length"},
      {"mailto:registry@example", "!network URL must include a host"},
      {"https://" + std::string(2041, 'a') + ".x", "!registry endpoint has an invalid length"},
  };
  for (const auto& [text, expected] : cases) {
    auto endpoint = RegistryEndpoint::parse(text);
    if (expected.starts_with('!')) {
      ASSERT_FALSE(endpoint) << text;
      // The leading '!' is the table's own marker and not part of the message.
      EXPECT_EQ(endpoint.error().message, expected.substr(1)) << text;
    } else {
      ASSERT_TRUE(endpoint) << text << ": " << endpoint.error().message;
      EXPECT_EQ(endpoint->origin(), expected);
    }
  }
  // The table above has already accepted this text, so the result is dereferenced without a check.
  auto endpoint = *RegistryEndpoint::parse("https://registry.example");
  EXPECT_EQ(endpoint.path_url("/registry/v1/submissions"),
            "https://registry.example/registry/v1/submissions");
  // Refused in turn: a missing leading slash, a double slash that a URL resolver would take as the
  // start of a host, a space, and an empty path.
  for (std::string bad : {"registry", "//x", "/a b", ""}) {
    EXPECT_EQ(endpoint.path_url(bad).error().message, "registry path is invalid") << bad;
  }
  // The origin has 24 characters and the path 1 + 2024 = 2025, so the joined URL comes to 2049,
  // one more than 2048.
  EXPECT_EQ(endpoint.path_url("/" + std::string(2048 - 24, 'p')).error().message,
            "registry URL exceeds the configured limit");
}

TEST(RegistryTransport, PlainHttpUploadsOnlyBesideALoopbackRegistry) {
  Headers headers;
  const std::string https_message =
      "network URL must use HTTPS (HTTP is allowed only for loopback tests)";
  EXPECT_EQ(validate_upload_url("http://127.0.0.1/u", PlainHttp::Refused).error().message,
            https_message);
  EXPECT_TRUE(validate_upload_url("http://127.0.0.1/u", PlainHttp::LoopbackAllowed));
  // The permission covers loopback hosts alone; any other host still needs HTTPS.
  EXPECT_EQ(
      validate_upload_url("http://uploads.example/u", PlainHttp::LoopbackAllowed).error().message,
      https_message);
  // Unlike a registry endpoint, an upload URL may carry a path and a query. A fragment is still
  // refused.
  EXPECT_TRUE(validate_upload_url("https://other.example/u?sig=1", PlainHttp::Refused));
  EXPECT_EQ(validate_upload_url("https://other.example/u#f", PlainHttp::Refused).error().message,
            "upload URL must not contain a fragment");

  // The one upload instruction has the digest and size of the one planned object, so the plain
  // HTTP URL is what decides the two outcomes below.
  ns_packages::CreateSubmissionResponse created{
      std::string(ns_packages::kSubmissionProtocol),
      "s",
      sha256_digest("d"),
      ns_packages::SubmissionState::AwaitingUpload,
      {{sha256_digest("o"), 1, "PUT", "http://127.0.0.1:9/o", std::nullopt, {}}}};
  const PlannedObjects planned = {{sha256_digest("o"), 1}};
  EXPECT_TRUE(validate_planned_upload_instructions(created, planned, PlainHttp::LoopbackAllowed));
  // Checked as part of a plan, a bad URL is reported with the plan's own text and not with the
  // message of the URL rule.
  EXPECT_EQ(
      validate_planned_upload_instructions(created, planned, PlainHttp::Refused).error().message,
      "upload instruction URL violates transport policy");
  EXPECT_FALSE(RegistryEndpoint::parse("https://registry.example")->loopback());
  EXPECT_TRUE(RegistryEndpoint::parse("http://localhost:1")->loopback());
}

// A token has no text form, so no log line or formatted message can carry it.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
  // This only has to be a valid expression for the concept to hold; it is never run.
  out << value;
};
// Both conditions are checked while compiling, so giving the token a stream operator or a
// formatter stops the build instead of failing a test.
static_assert(!Streamable<PublisherToken>);
static_assert(!fmt::is_formattable<PublisherToken>::value);

// Short tokens sit in the string's inline buffer, long ones on the heap: both shapes.
TEST(RegistryTransport, ATokenMovedOrReplacedLeavesNothingBehind) {
  for (const std::string& text : {std::string("t0ken"), std::string(100, 't')}) {
    auto token = *PublisherToken::make(text);
    // The standard leaves a moved-from string in an unspecified state, so the empty source
    // expected below is a promise of the token type itself.
    PublisherToken moved(std::move(token));
    EXPECT_EQ(moved.secret(), text);
    EXPECT_EQ(token.secret(), "");  // NOLINT(bugprone-use-after-move): the wipe is the point

    // Starts with a different secret, so the move assignment has a value to replace.
    auto assigned = *PublisherToken::make("other");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.secret(), text);
    EXPECT_EQ(moved.secret(), "");  // NOLINT(bugprone-use-after-move)

    // Copying, unlike moving, must leave the source as it was.
    const PublisherToken copy = assigned;
    EXPECT_EQ(copy.secret(), text);
    EXPECT_EQ(assigned.secret(), text);
  }
}

TEST(RegistryTransport, RequestHeaders) {
  const auto token = *PublisherToken::make("t0ken");
  // With no key and no body, the request carries just the accept and authorization headers.
  auto status = registry_json_request(HttpMethod::Get, Op::SubmissionStatus, "https://r/x", token,
                                      std::nullopt, "", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->headers,
            (Headers{{"accept", "application/json"}, {"authorization", "Bearer t0ken"}}));
  auto create = registry_json_request(HttpMethod::Post, Op::CreateSubmission, "https://r/x", token,
                                      "key", "{}", {});
  ASSERT_TRUE(create);
  EXPECT_EQ(create->headers.size(), 4u);
  // The order of headers is pinned too: the idempotency key comes fourth.
  EXPECT_EQ(create->headers[3], (std::pair<std::string, std::string>{"idempotency-key", "key"}));
  EXPECT_EQ(registry_json_request(HttpMethod::Put, Op::CreateSubmission, "u", token, {}, "", {})
                .error()
                .message,
            "invalid authenticated registry request");
  // An empty key is refused, so it is not the same as passing no key, which the status request
  // above does. The other two fail for a space and for a length of 8193.
  for (std::string key : {std::string(), std::string("a b"), std::string(8193, 'k')}) {
    EXPECT_EQ(
        registry_json_request(HttpMethod::Post, Op::CreateSubmission, "u", token, key, "{}", {})
            .error()
            .message,
        "idempotency key is not a safe HTTP header value");
  }
  // The token shares its header value with the seven characters of "Bearer ": 7 + 8185 = 8192
  // fits, while 8186 would make 8193.
  EXPECT_TRUE(PublisherToken::make(std::string(8185, 't')));
  for (std::string bad :
       {std::string(8186, 't'), std::string("a b"), std::string(), std::string("t\xc3\xa9")}) {
    EXPECT_EQ(PublisherToken::make(bad).error().message,
              "publisher token must be bounded, nonempty visible ASCII");
  }
  // Each pair is wrong in its own way: a GET with a body, a POST without one, and a method that
  // enrollment does not take.
  for (auto [method, body] : {std::pair{HttpMethod::Get, "{}"}, std::pair{HttpMethod::Post, ""},
                              std::pair{HttpMethod::Put, "{}"}}) {
    EXPECT_EQ(enrollment_json_request(method, "https://r/e", body, {}).error().message,
              "invalid publisher enrollment request");
  }

  Headers upload;
  // The declared length is read as a decimal number, so "+010" equals the 10 object bytes, and the
  // result holds a single header. "0xa" is ten only in hexadecimal and is refused.
  EXPECT_TRUE(object_upload_headers("https://u/o", 10, {{"content-length", "+010"}}, upload,
                                    PlainHttp::Refused));
  EXPECT_EQ(upload.size(), 1u);
  Headers wrong;
  EXPECT_EQ(object_upload_headers("https://u/o", 10, {{"Content-Length", "0xa"}}, wrong,
                                  PlainHttp::Refused)
                .error()
                .message,
            "upload content-length does not match the exact object bytes");
  // A cookie alone gives the policy message tested further down. With a host header beside it the
  // forbidden-header message wins, although the cookie comes first in the list.
  EXPECT_EQ(validate_headers({{"cookie", "a"}, {"host", "x"}}, false).error().message,
            "request contains a forbidden HTTP header");
  // The mixed capitals show that names are matched without regard to case.
  for (std::string name : {"Host", "te", "trailer", "upgrade", "connection", "Transfer-Encoding",
                           "proxy-authenticate", "proxy-authorization"}) {
    EXPECT_EQ(validate_headers({{name, "x"}}, false).error().message,
              "request contains a forbidden HTTP header")
        << name;
  }
  const std::string policy =
      "request authentication, cookie, or length headers violate transport policy";
  // The flag says whether the request is authenticated. If it is, the authorization header must
  // appear once; if not, it must be absent. Names that differ only in case count as the same
  // header, so the two spellings of content-length are a duplicate even though their values agree.
  const std::vector<std::pair<Headers, bool>> policy_cases = {
      {{{"cookie", "a"}}, false},
      {{{"Set-Cookie", "a"}}, false},
      {{{"content-length", "1"}, {"Content-Length", "1"}}, false},
      {{{"authorization", "Bearer t"}}, false},
      {{}, true},
      {{{"authorization", "Bearer t"}, {"Authorization", "Bearer t"}}, true},
  };
  for (const auto& [headers, authenticated] : policy_cases) {
    EXPECT_EQ(validate_headers(headers, authenticated).error().message, policy);
  }
  // The raw rules of a request's own headers give the transport's texts.
  Headers many;
  // Thirty-three headers are one too many; removing one below leaves 32, which pass.
  for (int i = 0; i < 33; ++i) many.emplace_back("x-" + std::to_string(i), "v");
  EXPECT_EQ(validate_headers(many, false).error().message,
            "registry response exceeded the configured transport limits");
  many.pop_back();
  EXPECT_TRUE(validate_headers(many, false));
  EXPECT_EQ(validate_headers({{"bad name", "v"}}, false).error().message,
            "HTTP transport returned an invalid response");
  // In HTTP/1.1 a line feed ends a header line, so a value containing one could be read as two
  // headers.
  EXPECT_EQ(validate_headers({{"x", "a\nb"}}, false).error().message,
            "HTTP transport returned an invalid response");

  for (auto [url, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "upload URL has an invalid length"},
           {"https://u/" + std::string(8183, 'o'), "upload URL has an invalid length"},
           {"/uploads/o", "upload URL must be absolute"},
           {"mailto:uploads@example", "network URL must include a host"},
           {"https://user@u/o", "network URL must not contain credentials"}}) {
    EXPECT_EQ(validate_upload_url(url, PlainHttp::Refused).error().message, message) << url;
  }
  EXPECT_TRUE(validate_upload_url("https://u/" + std::string(8182, 'o'), PlainHttp::Refused));
}

TEST(RegistryTransport, CheckedResponses) {
  // Here 200 and 201 are the expected statuses. Success is turned into "ok" so that every outcome
  // can be compared as text.
  const auto checked = [](TransportResponse response) {
    auto result = checked_exact_response(std::move(response), Op::CreateSubmission, {200, 201});
    return result ? std::string("ok") : result.error().message;
  };
  EXPECT_EQ(checked({201, {}, ""}), "ok");
  // 99 and 600 lie just outside 100 to 599 and count as a broken response. The 202 further down is
  // well formed but not expected, so it is reported by its number.
  EXPECT_EQ(checked({99, {}, ""}), "HTTP transport returned an invalid response");
  EXPECT_EQ(checked({600, {}, ""}), "HTTP transport returned an invalid response");
  // One byte more than 1 MiB; the status is an expected one, so the size alone causes the refusal.
  EXPECT_EQ(checked({200, {}, std::string(1'048'577, ' ')}),
            "registry response exceeded the configured transport limits");
  EXPECT_EQ(checked({200, {{"x", std::string(8193, 'v')}}, ""}),
            "registry response exceeded the configured transport limits");
  EXPECT_EQ(checked({200, {{"x", "a\rb"}}, ""}), "HTTP transport returned an invalid response");
  EXPECT_EQ(checked({202, {}, ""}), "registry request returned HTTP status 202");
  // The factory refuses bad responses at construction and reports a TransportFailure value, not a
  // message.
  EXPECT_EQ(TransportResponse::make(600, {}, "").error(), TransportFailure::InvalidResponse);
  EXPECT_EQ(TransportResponse::make(200, {}, std::string(1'048'577, ' ')).error(),
            TransportFailure::TransportLimit);
  // Builds 65 copies of one header, so repeated names count towards the limit. The 64 below pass,
  // twice what a request may carry.
  EXPECT_EQ(TransportResponse::make(200, Headers(65, {"x", "v"}), "").error(),
            TransportFailure::TransportLimit);
  EXPECT_TRUE(TransportResponse::make(200, Headers(64, {"x", "v"}), ""));
}

TEST(RegistryTransport, ContentTypeCheck) {
  auto with = [](Headers headers) {
    return require_json_content_type(TransportResponse{200, std::move(headers), "{}"});
  };
  EXPECT_TRUE(with({{"content-type", "Application/JSON; charset=utf-8"}}));
  // Two content-type headers are refused even when they agree.
  EXPECT_FALSE(with({{"content-type", "application/json"}, {"content-type", "application/json"}}));
  // Beginning with application/json is not enough; the whole media type has to match, with
  // parameters allowed after it.
  EXPECT_FALSE(with({{"content-type", "application/json-seq"}}));
  EXPECT_FALSE(with({}));
}

}  // namespace
}  // namespace vexo::registry_client
