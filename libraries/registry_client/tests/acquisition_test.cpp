#include "vexo/registry_client/acquisition.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "vexo/test_support/serving.hpp"

namespace vexo::registry_client {
namespace {

using Kind = PackageObjectErrorKind;
// 2 MiB, passed to fetch as the largest size a caller will accept. A declared size of kMax + 1
// must be refused even though the server would answer.
constexpr std::uint64_t kMax = 2'097'152;
const std::string kObject(1000, 'o');

// A loopback server whose paths each answer one way.
class ObjectServer {
 public:
  ObjectServer() {
    server_.Get("/ok", [](const httplib::Request& request, httplib::Response& response) {
      // The server checks the request itself: on a wrong or extra header it answers 13 bytes of
      // text instead of the object, so comparing the result with kObject also tests what the
      // client sent.
      const bool plain = request.get_header_value("Accept") == "application/octet-stream" &&
                         request.get_header_value("Accept-Encoding") == "identity" &&
                         request.get_header_value("User-Agent") == "vexo-package-acquisition/1" &&
                         !request.has_header("Authorization");
      response.set_content(plain ? kObject : "wrong request", "application/octet-stream");
    });
    // set_content declares a Content-Length of 1001 against a signed size of 1000, so the mismatch
    // shows in the headers.
    server_.Get("/long", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kObject + "x", "application/octet-stream");
    });
    // One pattern serves both /chunked and /chunked-long. A chunked answer has no Content-Length,
    // so an extra byte can be found only by counting the body, which is why the long variant
    // expects a different message from /long.
    server_.Get(R"(/chunked(-long)?)",
                [](const httplib::Request& request, httplib::Response& response) {
                  const auto extra = request.path.ends_with("-long") ? 1u : 0u;
                  response.set_chunked_content_provider(
                      "application/octet-stream", [extra](std::size_t, httplib::DataSink& sink) {
                        const std::string body = kObject + std::string(extra, 'x');
                        sink.write(body.data(), body.size());
                        sink.done();
                        return true;
                      });
                });
    // The target would answer correctly, so getting error 301 proves that the redirect was not
    // followed.
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/ok", 301);
    });
    server_.Get("/cookie", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Set-Cookie", "a=b");
      response.set_content(kObject, "application/octet-stream");
    });
    // set_header adds a line and does not replace one, so the client sees the header twice in
    // different letter case. Both say identity, and the download must still succeed.
    server_.Get("/identity", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Encoding", "IDENTITY");
      response.set_header("Content-Encoding", "identity");
      response.set_content(kObject, "application/octet-stream");
    });
    // The body is not compressed at all; the header by itself must be enough for a refusal.
    server_.Get("/gzip", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Encoding", "gzip");
      response.set_content(kObject, "application/octet-stream");
    });
    server_.Get("/headers", [](const httplib::Request&, httplib::Response& response) {
      for (int i = 0; i < 70; ++i) response.set_header("X-H" + std::to_string(i), "v");
      response.set_content(kObject, "application/octet-stream");
    });
    // Binding to any free port lets tests run side by side. It has to happen before the thread
    // starts serving and before url() is used.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test_support::serve_in_background(server_);
  }
  ~ObjectServer() {
    // stop() ends the serving loop. Joining first would wait for a loop that nothing has told to
    // finish.
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(PackageObjectDownload, AnswersAndTheirErrors) {
  ObjectServer server;
  // LoopbackAllowed is what lets the plain HTTP addresses of the test server through.
  HttpPackageObjectTransport transport({}, PlainHttp::LoopbackAllowed);
  EXPECT_EQ(transport.fetch(server.url("/ok"), kObject.size(), kMax), kObject);
  EXPECT_EQ(transport.fetch(server.url("/chunked"), kObject.size(), kMax), kObject);
  EXPECT_EQ(transport.fetch(server.url("/identity"), kObject.size(), kMax), kObject);

  struct Case {
    std::string url;
    std::uint64_t size;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 1, Kind::InvalidRequest, "package object URL has an invalid length"},
      {"https://h/" + std::string(2111, 'p'), 1, Kind::InvalidRequest,
       "package object URL has an invalid length"},
      {"/relative", 1, Kind::InvalidRequest, "package object URL must be absolute"},
      {"http://localhost/o", 1, Kind::InvalidRequest,
       "package object URL must use HTTPS without credentials, query, or fragment"},
      {"https://h/o?", 1, Kind::InvalidRequest,
       "package object URL must use HTTPS without credentials, query, or fragment"},
      {"https://h/o#", 1, Kind::InvalidRequest,
       "package object URL must use HTTPS without credentials, query, or fragment"},
      {server.url("/ok"), 0, Kind::LimitExceeded, "package object has an invalid signed size"},
      {server.url("/ok"), kMax + 1, Kind::LimitExceeded,
       "package object has an invalid signed size"},
      {"http://127.0.0.1:1/o", 1, Kind::NoResponse,
       "package object request received no HTTP response"},
      {server.url("/moved"), kObject.size(), Kind::HttpStatus,
       "package object request returned HTTP status 301"},
      {server.url("/absent"), kObject.size(), Kind::HttpStatus,
       "package object request returned HTTP status 404"},
      {server.url("/headers"), kObject.size(), Kind::LimitExceeded,
       "package object response has too many headers"},
      {server.url("/cookie"), kObject.size(), Kind::InvalidResponse,
       "package object response attempted to set cookie state"},
      {server.url("/gzip"), kObject.size(), Kind::InvalidResponse,
       "package object response used an encoded representation"},
      {server.url("/long"), kObject.size(), Kind::InvalidResponse,
       "package object Content-Length does not match its signed descriptor"},
      {server.url("/chunked-long"), kObject.size(), Kind::InvalidResponse,
       "package object response size does not match its signed descriptor"},
  };
  for (const auto& c : cases) {
    auto result = transport.fetch(c.url, c.size, kMax);
    // Stops the test on an unexpected success, since error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error().message, c.message) << c.url;
    EXPECT_EQ(result.error().kind, c.kind) << c.url;
  }
  EXPECT_EQ(transport.fetch(server.url("/moved"), kObject.size(), kMax).error().http_status, 301);

  // Beside a registry that is not on loopback, plain HTTP is refused even to loopback.
  HttpPackageObjectTransport remote;
  EXPECT_EQ(remote.fetch(server.url("/ok"), kObject.size(), kMax).error().message,
            "package object URL must use HTTPS without credentials, query, or fragment");
}

}  // namespace
}  // namespace vexo::registry_client
