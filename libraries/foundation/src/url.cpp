#include "vexo/foundation/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vexo {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view kInternationalNames = "internationalised domain names are not supported";

// Percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return any(" \"<>`");
    case EncodeSet::Query:
      return any(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::Path:
      return any(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return any(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::Component:
      return any(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::Form:
      return any(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
  }
  return true;
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The file scheme is left to the generic rules: nothing here reads local URLs.
bool is_special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value();
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool is_forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Anything above 2^32 fails later; saturating keeps the sum from wrapping.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
    if (end == text.npos) return parts;
    start = end + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return Failure("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Failure("invalid IPv4 address");
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Failure("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  const Failure failure("invalid IPv6 address");
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return failure;
    i = 2;
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return failure;
    if (input[i] == ':') {
      if (compress) return failure;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_value(at(i)) >= 0) {
      value = value * 16 + hex_value(at(i));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0 || piece > 6) return failure;
      i -= length;
      int seen = 0;
      while (i < input.size()) {
        if (seen > 0) {
          if (input[i] != '.' || seen >= 4) return failure;
          ++i;
        }
        if (!is_ascii_digit(at(i))) return failure;
        int octet = -1;
        while (is_ascii_digit(at(i))) {
          int digit = at(i) - '0';
          if (octet == 0) return failure;
          octet = octet < 0 ? digit : octet * 10 + digit;
          if (octet > 255) return failure;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + octet);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return failure;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i >= input.size()) return failure;
    } else if (i < input.size()) {
      return failure;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::expected<void, std::string> parse_host(std::string_view input, bool special, Url& url) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return Failure("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Failure(address.error());
    url.host_kind = HostKind::Ipv6;
    url.ipv6 = *address;
    url.host = serialize_ipv6(*address);
    return {};
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_char(static_cast<unsigned char>(c))) return Failure("invalid host");
    }
    url.host_kind = HostKind::Opaque;
    url.host.clear();
    percent_encode_into(url.host, input, EncodeSet::C0Control);
    return {};
  }
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return Failure(kInternationalNames);
    if (is_forbidden_domain_char(byte)) return Failure("invalid host");
    c = to_lower(c);
  }
  if (domain.empty()) return Failure("empty host");
  // Punycode labels would need the same mapping and checks as other international names.
  for (auto label : split(domain, '.')) {
    if (label.starts_with("xn--")) return Failure(kInternationalNames);
  }
  if (ends_in_a_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return Failure(address.error());
    url.host_kind = HostKind::Ipv4;
    url.ipv4 = *address;
    url.host = fmt::format("{}.{}.{}.{}", *address >> 24, (*address >> 16) & 0xff,
                           (*address >> 8) & 0xff, *address & 0xff);
    return {};
  }
  url.host_kind = HostKind::Domain;
  url.host = std::move(domain);
  return {};
}

std::expected<void, std::string> parse_authority(std::string_view authority, Url& url) {
  const bool special = url.special();
  auto at_sign = authority.rfind('@');
  if (at_sign != authority.npos) {
    auto credentials = authority.substr(0, at_sign);
    auto colon = credentials.find(':');
    percent_encode_into(url.username, credentials.substr(0, colon), EncodeSet::Userinfo);
    if (colon != credentials.npos) {
      percent_encode_into(url.password, credentials.substr(colon + 1), EncodeSet::Userinfo);
    }
    authority.remove_prefix(at_sign + 1);
    if (authority.empty()) return Failure("credentials without a host");
  }
  // The port starts at the last ":" that is not inside an IPv6 literal.
  std::size_t port_colon = authority.npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  auto host = authority.substr(0, port_colon);
  if (host.empty() &&
      (special || port_colon != authority.npos || !url.username.empty() || !url.password.empty())) {
    return Failure("empty host");
  }
  if (auto parsed = parse_host(host, special, url); !parsed) return parsed;
  if (port_colon != authority.npos) {
    auto port_text = authority.substr(port_colon + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_ascii_digit(c)) return Failure("invalid port");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return Failure("invalid port");
    }
    if (!port_text.empty() && default_port(url.scheme) != port) {
      url.port = static_cast<std::uint16_t>(port);
    }
  }
  return {};
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
  if (segment == "..") return true;
  auto lower = std::string(segment);
  std::transform(lower.begin(), lower.end(), lower.begin(), to_lower);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Splits the path at "/" (and "\" for special schemes) and resolves dot segments, going on
// from `segments` (those of a base URL's directory when a relative path is resolved).
std::string parse_path(std::string_view input, bool special,
                       std::vector<std::string> segments = {}) {
  std::size_t start = 0;
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
  if (input.empty() && !special) return {};
  while (true) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    auto segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode_into(encoded, segment, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (auto& segment : segments) path += "/" + segment;
  return path;
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
std::string clean_input(std::string_view input) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The segments of a special URL's path without its last one: the directory that a relative
// path starts from.
std::vector<std::string> directory_segments(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> segments;
  for (auto segment : split(path, '/')) segments.emplace_back(segment);
  segments.pop_back();
  return segments;
}

// The length of the scheme before the first ":", when the input starts with one.
std::optional<std::size_t> scheme_length(std::string_view input) {
  auto colon = input.find(':');
  if (colon == input.npos || colon == 0 || !is_ascii_alpha(input[0])) return std::nullopt;
  for (char c : input.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return colon;
}

// Fragment and query are cut off first: neither can contain the other's start.
void take_query_and_fragment(std::string_view& rest, Url& url) {
  if (auto hash = rest.find('#'); hash != rest.npos) {
    url.fragment.emplace();
    percent_encode_into(*url.fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != rest.npos) {
    url.query.emplace();
    percent_encode_into(*url.query, rest.substr(question + 1),
                        url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }
}

bool is_special_slash(char c) {
  return c == '/' || c == '\\';
}

// A special URL's authority and path; any run of slashes before the authority is skipped
// ("http:x" and "http:////x" included).
std::expected<void, std::string> parse_special_authority_and_path(std::string_view rest, Url& url) {
  while (!rest.empty() && is_special_slash(rest.front())) rest.remove_prefix(1);
  auto authority_end = std::find_if(rest.begin(), rest.end(), is_special_slash) - rest.begin();
  if (auto parsed = parse_authority(rest.substr(0, authority_end), url); !parsed) return parsed;
  // A special URL's path always has a segment, so it is "/" at least.
  url.path = parse_path(rest.substr(authority_end), true);
  return {};
}

// A reference without a scheme of its own (or with the base's special scheme), resolved
// against a special base: "//host/p" takes the base's scheme only; "/p" its authority too;
// "a/b" and "../x" its directory; "?q" its path; "#f" and "" its query as well.
std::expected<Url, std::string> resolve(std::string_view rest, const Url& base) {
  if (!base.special()) return Failure("relative URL without a special base");
  Url url;
  url.scheme = base.scheme;
  take_query_and_fragment(rest, url);
  if (rest.size() >= 2 && is_special_slash(rest[0]) && is_special_slash(rest[1])) {
    if (auto parsed = parse_special_authority_and_path(rest, url); !parsed) {
      return Failure(parsed.error());
    }
    return url;
  }
  url.username = base.username;
  url.password = base.password;
  url.host_kind = base.host_kind;
  url.host = base.host;
  url.ipv4 = base.ipv4;
  url.ipv6 = base.ipv6;
  url.port = base.port;
  if (rest.empty()) {
    url.path = base.path;
    if (!url.query) url.query = base.query;
  } else if (is_special_slash(rest.front())) {
    url.path = parse_path(rest, true);
  } else {
    url.path = parse_path(rest, true, directory_segments(base.path));
  }
  return url;
}

std::expected<Url, std::string> parse(std::string_view raw, const Url* base) {
  const std::string input = clean_input(raw);
  std::string_view rest = input;

  auto scheme_end = scheme_length(rest);
  if (!scheme_end) {
    if (!base) return Failure("missing scheme");
    return resolve(rest, *base);
  }
  Url url;
  for (char c : rest.substr(0, *scheme_end)) url.scheme += to_lower(c);
  rest.remove_prefix(*scheme_end + 1);
  // "http:x" against an http base is relative, as browsers read it.
  if (base && base->special() && base->scheme == url.scheme) return resolve(rest, *base);

  take_query_and_fragment(rest, url);
  if (url.special()) {
    if (auto parsed = parse_special_authority_and_path(rest, url); !parsed) {
      return Failure(parsed.error());
    }
    return url;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto authority_end = rest.find('/');
    if (auto parsed = parse_authority(rest.substr(0, authority_end), url); !parsed) {
      return Failure(parsed.error());
    }
    url.path = parse_path(rest.substr(std::min(authority_end, rest.size())), false);
  } else if (rest.empty() || rest.front() != '/') {
    url.opaque_path = true;
    percent_encode_into(url.path, rest, EncodeSet::C0Control);
  } else {
    url.path = parse_path(rest, false);
  }
  return url;
}

}  // namespace

bool Url::special() const {
  return is_special_scheme(scheme);
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (!default_port(scheme) || !has_host()) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

bool Url::is_loopback_literal() const {
  if (host_kind == HostKind::Ipv4) return (ipv4 >> 24) == 127;
  if (host_kind == HostKind::Ipv6)
    return ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
  return parse(input, nullptr);
}

std::expected<Url, std::string> parse_url(std::string_view input, const Url& base) {
  return parse(input, &base);
}

std::string form_urlencode(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ' ') {
      out += '+';
    } else {
      percent_encode_into(out, std::string_view(&c, 1), EncodeSet::Form);
    }
  }
  return out;
}

std::string percent_encode_component(std::string_view value) {
  std::string out;
  percent_encode_into(out, value, EncodeSet::Component);
  return out;
}

}  // namespace vexo
