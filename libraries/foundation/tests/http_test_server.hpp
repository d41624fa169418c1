#pragma once

// Loopback HTTP peers for tests: a raw-socket server that answers with exactly the bytes a
// test scripts (for faults a server library would tidy up), and a generated certificate
// authority with a server certificate for HTTPS peers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo::testing {

// One step of a scripted answer: wait, then send bytes.
struct Step {
  std::chrono::milliseconds wait{0};
  std::string bytes;
};
using Script = std::vector<Step>;

inline Script answer(std::string bytes) {
  return {{std::chrono::milliseconds(0), std::move(bytes)}};
}

// "HTTP/1.1 {status}" with the given header lines, a Content-Length and the body.
inline std::string http_answer(int status, const std::vector<std::string>& header_lines,
                               std::string_view body, bool content_length = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& line : header_lines) out += line + "\r\n";
  if (content_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

class RawHttpServer {
 public:
  using Handler = std::function<Script(const std::string& request)>;

  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~RawHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stopped()) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      serve(connection);
      ::close(connection);
    }
  }

  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Waits, returning early (false) when the server stops.
  bool wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stopping_; });
  }

  void serve(int connection) {
    std::string request = read_request(connection);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    for (const auto& step : handler_(request)) {
      if (!wait(step.wait)) return;
      std::size_t sent = 0;
      while (sent < step.bytes.size()) {
        auto n =
            ::send(connection, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(connection, SHUT_WR);
    // Let the client read everything before the socket closes.
    char sink[256];
    pollfd entry{connection, POLLIN, 0};
    while (::poll(&entry, 1, 200) > 0 && ::recv(connection, sink, sizeof sink, 0) > 0) {
    }
  }

  static std::string read_request(int connection) {
    std::string request;
    char buffer[4096];
    std::size_t body_length = 0;
    std::size_t head_end = std::string::npos;
    while (request.size() < (1 << 20)) {
      if (head_end != std::string::npos && request.size() >= head_end + 4 + body_length) break;
      pollfd entry{connection, POLLIN, 0};
      if (::poll(&entry, 1, 2000) <= 0) break;
      auto n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          auto at = request.find("ontent-Length: ");
          if (at == std::string::npos) at = request.find("ontent-length: ");
          if (at != std::string::npos && at < head_end) {
            body_length = std::stoul(request.substr(at + 15));
          }
        }
      }
    }
    return request;
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A certificate authority and a server certificate for 127.0.0.1 (and "localhost"), made
// afresh for each test run and written to a temporary folder with the server's key.
class TestCertificates {
 public:
  TestCertificates() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vexo-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    auto ca_key = make_key();
    auto ca = make_certificate(ca_key.get(), ca_key.get(), nullptr, "Vexo Test CA", true);
    auto server_key = make_key();
    auto server = make_certificate(server_key.get(), ca_key.get(), ca.get(), "127.0.0.1", false);
    write_certificate(ca.get(), ca_file());
    write_certificate(server.get(), certificate_file());
    FILE* file = std::fopen(key_file().c_str(), "w");
    PEM_write_PrivateKey(file, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
  }
  ~TestCertificates() { std::filesystem::remove_all(dir_); }

  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string certificate_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

  static int& counter() {
    static int value = 0;
    return value;
  }

  static Key make_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

  static void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }

  static Certificate make_certificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer,
                                      const char* common_name, bool authority) {
    Certificate certificate(X509_new(), X509_free);
    X509* c = certificate.get();
    X509_set_version(c, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    if (authority) {
      add_extension(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_extension(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_extension(c, issuer, NID_subject_key_identifier, "hash");
    } else {
      add_extension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
      add_extension(c, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add_extension(c, issuer, NID_ext_key_usage, "serverAuth");
      add_extension(c, issuer, NID_authority_key_identifier, "keyid");
    }
    X509_sign(c, signer, EVP_sha256());
    return certificate;
  }

  static void write_certificate(X509* certificate, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "w");
    PEM_write_X509(file, certificate);
    std::fclose(file);
  }

  std::filesystem::path dir_;
};

}  // namespace vexo::testing
