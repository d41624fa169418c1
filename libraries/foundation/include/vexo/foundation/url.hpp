#pragma once

// URL parsing as web browsers do it (the WHATWG URL Standard). The special schemes http,
// https, ws, wss and ftp are parsed in full: IPv4 hosts in every numeric form ("127.1",
// "0x7f.1"), IPv6 literals, ports with the default elided, percent-encoding, dot segments and
// relative references against a base URL of a special scheme. Other schemes (file included)
// keep an opaque host and path. Internationalised domain names, Punycode ("xn--") labels
// included, are refused rather than mapped.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque };

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;  // serialized: lower-case domain, dotted IPv4, "[...]" IPv6
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
  std::optional<std::uint16_t> port;    // absent when missing or the scheme's default
  std::string path;                     // serialized; "/" at least for special schemes
  bool opaque_path = false;             // a cannot-be-a-base URL such as "mailto:x"
  std::optional<std::string> query;     // without "?"; empty differs from absent
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  bool has_host() const { return host_kind != HostKind::None; }
  // The whole URL serialized.
  std::string href() const;
  // "scheme://host[:port]" for special schemes, else "null".
  std::string origin() const;
  // An IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
  bool is_loopback_literal() const;
};

// The failure text names the first rule that failed, e.g. "invalid port". Without a base, a
// reference without a scheme fails with "missing scheme".
std::expected<Url, std::string> parse_url(std::string_view input);

// `input` resolved against `base` as a browser resolves a link: "//host/p", "/p", "a/b",
// "../x", "?q", "#f" and "" (the base without its fragment) are relative, and so is "http:x"
// when the base's scheme is http; backslashes count as slashes. A scheme of its own otherwise
// makes `input` absolute and `base` unused. A relative reference needs a base of a special
// scheme, else "relative URL without a special base".
std::expected<Url, std::string> parse_url(std::string_view input, const Url& base);

// application/x-www-form-urlencoded serialization of one name or value: space as "+", every
// byte outside A-Z a-z 0-9 * - . _ percent-encoded with upper-case hexadecimal digits.
std::string form_urlencode(std::string_view value);

// The component percent-encode set (what encodeURIComponent leaves alone, but "!'()*~" too).
std::string percent_encode_component(std::string_view value);

// `text` with each percent sign followed by two hexadecimal digits taken as the byte they write,
// as a browser decodes a path; any other percent sign stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace vexo
