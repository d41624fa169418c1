/*
 * Downloads one package object over HTTP and returns its bytes once the transfer agrees with the
 * size the caller passes in as signed. The URL and size are judged first, so a bad request never
 * reaches the network. The head check is then handed to the HTTP layer as a callback, which lets a
 * bad status or header stop the transfer before the body. Afterwards the outcome is sorted into
 * head error, read failure or wrong length. The body is compared by length here, not by digest.
 */
#include "vexo/registry_client/acquisition.hpp"

#include <fmt/format.h>

#include "vexo/foundation/url.hpp"

namespace vexo::registry_client {
namespace {

using Kind = PackageObjectErrorKind;

std::unexpected<PackageObjectError> refuse(Kind kind, std::string message) {
  return std::unexpected(PackageObjectError{std::move(message), std::nullopt, kind});
}

// Plain http needs both the caller's LoopbackAllowed and a loopback literal as host; https needs
// neither. A URL with a query is refused under either scheme, so signed links that keep their
// signature in the query cannot be fetched this way.
bool acceptable_url(const Url& url, PlainHttp plain_http) {
  const bool plain_ok =
      url.scheme == "http" && plain_http == PlainHttp::LoopbackAllowed && url.is_loopback_literal();
  return url.has_host() && (url.scheme == "https" || plain_ok) && url.username.empty() &&
         url.password.empty() && !url.query && !url.fragment;
}

// The checks of the answer's head, made before any body byte is read.
std::optional<PackageObjectError> check_head(std::uint16_t status,
                                             const std::vector<std::string>& lines,
                                             std::uint64_t signed_size) {
  auto fail = [](Kind kind, std::string message) {
    return PackageObjectError{std::move(message), std::nullopt, kind};
  };
  if (status != 200) {
    return PackageObjectError{fmt::format("package object request returned HTTP status {}", status),
                              status, Kind::HttpStatus};
  }
  if (lines.size() > kResponseMaxHeaders) {
    return fail(Kind::LimitExceeded, "package object response has too many headers");
  }
  std::size_t total = 0;
  std::optional<std::string> length;
  for (const auto& line : lines) {
    // A line without a colon counts as a name with an empty value, because substr(0, npos) keeps
    // the whole line.
    const auto colon = line.find(':');
    const auto name = std::string_view(line).substr(0, colon);
    auto value = clean_header_value(
        colon == std::string::npos ? std::string_view{} : std::string_view(line).substr(colon + 1));
    if (!value) continue;
    if (ascii_iequal(name, "cookie") || ascii_iequal(name, "set-cookie")) {
      return fail(Kind::InvalidResponse, "package object response attempted to set cookie state");
    }
    if (value->size() > kHeaderValueMaxBytes) {
      return fail(Kind::LimitExceeded, "package object response header is oversized");
    }
    // The total covers names and cleaned values, without colons or trimmed space. Reaching the
    // limit exactly still passes.
    total += name.size() + value->size();
    if (total > kHeadersTotalMaxBytes) {
      return fail(Kind::LimitExceeded, "package object response headers are oversized");
    }
    if (ascii_iequal(name, "content-encoding") && !ascii_iequal(*value, "identity")) {
      return fail(Kind::InvalidResponse, "package object response used an encoded representation");
    }
    if (ascii_iequal(name, "content-length") && !length) length = *value;
  }
  // A missing Content-Length is accepted, since fetch measures the body itself later. One that
  // does not parse gives an empty optional, which never equals signed_size and is therefore
  // refused.
  if (length && parse_decimal_length(*length) != signed_size) {
    return fail(Kind::InvalidResponse,
                "package object Content-Length does not match its signed descriptor");
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, PackageObjectError> HttpPackageObjectTransport::fetch(
    std::string_view url, std::uint64_t signed_size, std::uint64_t max_size) {
  if (url.empty() || url.size() > kObjectUrlMaxBytes) {
    return refuse(Kind::InvalidRequest, "package object URL has an invalid length");
  }
  auto parsed = parse_url(url);
  if (!parsed) return refuse(Kind::InvalidRequest, "package object URL must be absolute");
  if (!acceptable_url(*parsed, plain_http_)) {
    return refuse(Kind::InvalidRequest,
                  "package object URL must use HTTPS without credentials, query, or fragment");
  }
  if (signed_size < 1 || signed_size > max_size) {
    return refuse(Kind::LimitExceeded, "package object has an invalid signed size");
  }
  http::Request request{"GET",
                        std::string(url),
                        {{"accept", "application/octet-stream"},
                         {"accept-encoding", "identity"},
                         {"user-agent", "vexo-package-acquisition/1"}},
                        std::nullopt};
  auto options = options_;
  // The cap is the exact signed size, so a longer body shows up as body_over_cap instead of being
  // collected in full.
  options.max_body_bytes = static_cast<std::size_t>(signed_size);
  options.on_body = nullptr;
  std::optional<PackageObjectError> head_error;
  // The callback can only answer yes or no, so the reason is kept in head_error. It captures
  // locals by reference and must not be called once fetch has returned.
  options.accept_head = [&](std::uint16_t status, const std::vector<std::string>& lines) {
    head_error = check_head(status, lines, signed_size);
    return !head_error;
  };
  auto answer = http::perform(request, options);
  if (!answer) return refuse(Kind::NoResponse, "package object request received no HTTP response");
  // An answer without a body may never reach the head check; it is made here in any case.
  if (!head_error) head_error = check_head(answer->status, answer->header_lines, signed_size);
  // Reported before the body checks, so a transfer stopped by its head keeps the real cause
  // instead of appearing as a read failure.
  if (head_error) return std::unexpected(std::move(*head_error));
  if (answer->body_failure) {
    return refuse(Kind::NoResponse, "package object response could not be read");
  }
  // The cap catches a body that is too long, the comparison one that is too short: with a signed
  // size of 10, a body of 9 bytes fails here.
  if (answer->body_over_cap || answer->body.size() != signed_size) {
    return refuse(Kind::InvalidResponse,
                  "package object response size does not match its signed descriptor");
  }
  return std::move(answer->body);
}

}  // namespace vexo::registry_client
