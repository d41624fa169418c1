/*
 * Tests the host and port of an https URL and reports only yes or no.
 * is_absolute_https_url_with_host strips the text, cuts out the authority, drops user info and
 * separates host from port. A bracketed host goes to the IPv6 check; any other is percent-decoded
 * and, if its last label looks numeric, must also pass the IPv4 check. Path, query and fragment
 * are not examined.
 */
#include "url_check.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexo/foundation/text.hpp"

namespace vexo::model {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::uint32_t kMaxPort = 65535;

// The parser drops ASCII tab and newlines anywhere and C0 controls or spaces at the end.
std::string preprocess(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  while (!out.empty() && static_cast<unsigned char>(out.back()) <= 0x20) out.pop_back();
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % without two hex digits after it is kept as it is, and is_valid_host then refuses it
    // because % is a forbidden byte. Decoding runs once, so "%2541" becomes "%41" and is refused
    // as well.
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

bool is_forbidden_domain_byte(unsigned char c) {
  static constexpr std::string_view kForbidden = " #/:<>?@[\\]^|%";
  return c <= 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// One IPv4 number: decimal, 0x hexadecimal or 0-prefixed octal; nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Rearranged form of value * radix + digit > UINT64_MAX that cannot itself overflow. The loop
    // goes on after saturating so that a later bad digit still returns nullopt.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<unsigned>(radix)) {
      value = UINT64_MAX;  // saturate: any such value is out of range anyway
    } else {
      value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
    }
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A host whose last label is numeric must be a valid IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  auto last = parts.back();
  // Needed besides ipv4_number because "08" is all digits but not valid octal; it must count as
  // numeric so that is_valid_ipv4 can refuse the host.
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return ipv4_number(last).has_value();
}

bool is_valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto number = ipv4_number(parts[i]);
    if (!number) return false;
    // The last part fills all remaining bytes: its limit is 255 with 4 parts, 2^24 - 1 with 2
    // parts, so "10.65536" is valid, and 2^32 - 1 with 1 part.
    std::uint64_t limit = i + 1 < parts.size() ? 255 : (1ULL << (8 * (5 - parts.size()))) - 1;
    if (*number > limit) return false;
  }
  return true;
}

// pieces counts 16-bit groups. Without "::" there must be exactly 8; with it at most 7, as it has
// to stand for at least one group.
bool is_valid_ipv6(std::string_view literal) {
  if (literal.empty()) return false;
  int pieces = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (literal.starts_with("::")) {
    compressed = true;
    i = 2;
  } else if (literal[0] == ':') {
    return false;
  }
  while (i < literal.size()) {
    if (pieces == 8) return false;
    if (literal[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      continue;
    }
    std::size_t length = 0;
    while (i + length < literal.size() && length < 4 && hex_value(literal[i + length]) >= 0)
      ++length;
    if (i + length < literal.size() && literal[i + length] == '.') {
      if (pieces > 6) return false;
      auto v4 = literal.substr(i);
      auto parts = split_dots(v4);
      if (parts.size() != 4) return false;
      for (auto part : parts) {
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return false;
        }
        if (std::stoi(std::string(part)) > 255) return false;
      }
      pieces += 2;
      i = literal.size();
      break;
    }
    if (length == 0) return false;
    i += length;
    ++pieces;
    if (i < literal.size()) {
      // A group that is not last needs a colon and something more after it, so "1:" and a fifth
      // hex digit both fail, while "1::" goes on to the compression test.
      if (literal[i] != ':' || i + 1 == literal.size()) return false;
      ++i;
      if (literal[i] == ':') {
        if (compressed) return false;
        compressed = true;
        ++i;
      }
    }
  }
  return compressed ? pieces < 8 : pieces == 8;
}

bool is_valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[')
    return host.back() == ']' && is_valid_ipv6(host.substr(1, host.size() - 2));
  auto domain = percent_decode(host);
  if (domain.empty() || !is_valid_utf8(domain)) return false;
  if (std::any_of(domain.begin(), domain.end(),
                  [](char c) { return is_forbidden_domain_byte(static_cast<unsigned char>(c)); })) {
    return false;
  }
  return !ends_in_number(domain) || is_valid_ipv4(domain);
}

bool is_valid_port(std::string_view port) {
  if (port.empty()) return true;
  std::uint64_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value cannot overflow however long the port is; leading zeros
    // are fine.
    if (value > kMaxPort) return false;
  }
  return true;
}

}  // namespace

bool is_absolute_https_url_with_host(std::string_view text) {
  auto url = preprocess(text);
  std::string_view rest(url);
  // Relies on the caller having checked the prefix; preprocess removes none of its eight
  // characters.
  rest.remove_prefix(kScheme.size());
  // Special schemes treat a backslash like a slash and skip any further slashes.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  auto authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // The last @ ends the user info, so in "a@b@c" the host is "c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  auto bracket = authority.rfind(']');
  auto colon = authority.rfind(':');
  // A colon inside brackets belongs to the address: "[::1]" has no port, "[::1]:443" has port 443.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return is_valid_host(host) && is_valid_port(port);
}

}  // namespace vexo::model
