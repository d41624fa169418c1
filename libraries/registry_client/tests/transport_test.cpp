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

TEST(ClientError, RetryAdviceByStatusAndOperation) {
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
      {"https://" + std::string(2041, 'a') + ".x", "!registry endpoint has an invalid length"},
  };
  for (const auto& [text, expected] : cases) {
    auto endpoint = RegistryEndpoint::parse(text);
    if (expected.starts_with('!')) {
      ASSERT_FALSE(endpoint) << text;
      EXPECT_EQ(endpoint.error().message, expected.substr(1)) << text;
    } else {
      ASSERT_TRUE(endpoint) << text << ": " << endpoint.error().message;
      EXPECT_EQ(endpoint->origin(), expected);
    }
  }
  auto endpoint = *RegistryEndpoint::parse("https://registry.example");
  EXPECT_EQ(endpoint.path_url("/registry/v1/submissions"),
            "https://registry.example/registry/v1/submissions");
  for (std::string bad : {"registry", "//x", "/a b", ""}) {
    EXPECT_EQ(endpoint.path_url(bad).error().message, "registry path is invalid") << bad;
  }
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
  EXPECT_EQ(
      validate_upload_url("http://uploads.example/u", PlainHttp::LoopbackAllowed).error().message,
      https_message);
  EXPECT_TRUE(validate_upload_url("https://other.example/u?sig=1", PlainHttp::Refused));
  EXPECT_EQ(validate_upload_url("https://other.example/u#f", PlainHttp::Refused).error().message,
            "upload URL must not contain a fragment");

  ns_packages::CreateSubmissionResponse created{
      std::string(ns_packages::kSubmissionProtocol),
      "s",
      sha256_digest("d"),
      ns_packages::SubmissionState::AwaitingUpload,
      {{sha256_digest("o"), 1, "PUT", "http://127.0.0.1:9/o", std::nullopt, {}}}};
  const PlannedObjects planned = {{sha256_digest("o"), 1}};
  EXPECT_TRUE(validate_planned_upload_instructions(created, planned, PlainHttp::LoopbackAllowed));
  EXPECT_EQ(
      validate_planned_upload_instructions(created, planned, PlainHttp::Refused).error().message,
      "upload instruction URL violates transport policy");
  EXPECT_FALSE(RegistryEndpoint::parse("https://registry.example")->loopback());
  EXPECT_TRUE(RegistryEndpoint::parse("http://localhost:1")->loopback());
}

// A token has no text form, so no log line or formatted message can carry it.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};
static_assert(!Streamable<PublisherToken>);
static_assert(!fmt::is_formattable<PublisherToken>::value);

// Short tokens sit in the string's inline buffer, long ones on the heap: both shapes.
TEST(RegistryTransport, ATokenMovedOrReplacedLeavesNothingBehind) {
  for (const std::string& text : {std::string("t0ken"), std::string(100, 't')}) {
    auto token = *PublisherToken::make(text);
    PublisherToken moved(std::move(token));
    EXPECT_EQ(moved.secret(), text);
    EXPECT_EQ(token.secret(), "");  // NOLINT(bugprone-use-after-move): the wipe is the point

    auto assigned = *PublisherToken::make("other");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.secret(), text);
    EXPECT_EQ(moved.secret(), "");  // NOLINT(bugprone-use-after-move)

    const PublisherToken copy = assigned;
    EXPECT_EQ(copy.secret(), text);
    EXPECT_EQ(assigned.secret(), text);
  }
}

TEST(RegistryTransport, RequestHeaders) {
  const auto token = *PublisherToken::make("t0ken");
  auto status = registry_json_request(HttpMethod::Get, Op::SubmissionStatus, "https://r/x", token,
                                      std::nullopt, "", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->headers,
            (Headers{{"accept", "application/json"}, {"authorization", "Bearer t0ken"}}));
  auto create = registry_json_request(HttpMethod::Post, Op::CreateSubmission, "https://r/x", token,
                                      "key", "{}", {});
  ASSERT_TRUE(create);
  EXPECT_EQ(create->headers.size(), 4u);
  EXPECT_EQ(create->headers[3], (std::pair<std::string, std::string>{"idempotency-key", "key"}));
  EXPECT_EQ(registry_json_request(HttpMethod::Put, Op::CreateSubmission, "u", token, {}, "", {})
                .error()
                .message,
            "invalid authenticated registry request");
  for (std::string key : {std::string(), std::string("a b"), std::string(8193, 'k')}) {
    EXPECT_EQ(
        registry_json_request(HttpMethod::Post, Op::CreateSubmission, "u", token, key, "{}", {})
            .error()
            .message,
        "idempotency key is not a safe HTTP header value");
  }
  EXPECT_TRUE(PublisherToken::make(std::string(8185, 't')));
  EXPECT_FALSE(PublisherToken::make(std::string(8186, 't')));
  EXPECT_FALSE(PublisherToken::make("a b"));

  Headers upload;
  EXPECT_TRUE(object_upload_headers("https://u/o", 10, {{"content-length", "+010"}}, upload,
                                    PlainHttp::Refused));
  EXPECT_EQ(upload.size(), 1u);
  Headers wrong;
  EXPECT_EQ(object_upload_headers("https://u/o", 10, {{"Content-Length", "0xa"}}, wrong,
                                  PlainHttp::Refused)
                .error()
                .message,
            "upload content-length does not match the exact object bytes");
  EXPECT_EQ(validate_headers({{"cookie", "a"}, {"host", "x"}}, false).error().message,
            "request contains a forbidden HTTP header");
  EXPECT_EQ(validate_headers({{"cookie", "a"}}, false).error().message,
            "request authentication, cookie, or length headers violate transport policy");
}

TEST(RegistryTransport, ContentTypeCheck) {
  auto with = [](Headers headers) {
    return require_json_content_type(TransportResponse{200, std::move(headers), "{}"});
  };
  EXPECT_TRUE(with({{"content-type", "Application/JSON; charset=utf-8"}}));
  EXPECT_FALSE(with({{"content-type", "application/json"}, {"content-type", "application/json"}}));
  EXPECT_FALSE(with({{"content-type", "application/json-seq"}}));
  EXPECT_FALSE(with({}));
}

}  // namespace
}  // namespace vexo::registry_client
