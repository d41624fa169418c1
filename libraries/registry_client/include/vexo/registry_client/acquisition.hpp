#pragma once

// Downloading one content-addressed package object from a URL that a signed answer named; the
// bytes are returned only when the server's answer matches the object's signed size exactly.
// The caller checks their digest.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/http.hpp"
#include "vexo/registry_client/transport.hpp"

namespace vexo::registry_client {

inline constexpr std::size_t kObjectUrlMaxBytes = 2120;
inline constexpr std::uint64_t kObjectReserveMaxBytes = 8'388'608;

enum class PackageObjectErrorKind : std::uint8_t {
  InvalidRequest,
  NoResponse,
  HttpStatus,
  LimitExceeded,
  InvalidResponse,
};

struct PackageObjectError {
  std::string message;
  std::optional<std::uint16_t> http_status;
  PackageObjectErrorKind kind = PackageObjectErrorKind::InvalidRequest;
  friend bool operator==(const PackageObjectError&, const PackageObjectError&) = default;
};

class PackageObjectTransport {
 public:
  virtual ~PackageObjectTransport() = default;
  virtual std::expected<std::string, PackageObjectError> fetch(std::string_view url,
                                                               std::uint64_t signed_size,
                                                               std::uint64_t max_size) = 0;
};

// Plain HTTP to a loopback address is accepted only when the creator says the registry that
// signed the URL is itself on loopback.
class HttpPackageObjectTransport final : public PackageObjectTransport {
 public:
  explicit HttpPackageObjectTransport(http::Options options = {},
                                      PlainHttp plain_http = PlainHttp::Refused)
      : options_(std::move(options)), plain_http_(plain_http) {}
  std::expected<std::string, PackageObjectError> fetch(std::string_view url,
                                                       std::uint64_t signed_size,
                                                       std::uint64_t max_size) override;

 private:
  http::Options options_;
  PlainHttp plain_http_;
};

}  // namespace vexo::registry_client
