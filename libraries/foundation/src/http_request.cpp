#include "vexo/foundation/http_request.hpp"

#include <algorithm>
#include <charconv>

namespace vexo::http {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `each(name, value)` for every header line of `head` (the lines after the request line
// that end in a carriage return and a line feed), until it answers false.
template <class Each>
void each_header(std::string_view head, Each each) {
  auto at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const auto start = at + 1;
    at = head.find('\n', start);
    auto line = head.substr(start, at == std::string_view::npos ? head.npos : at - start);
    if (at == std::string_view::npos || !line.ends_with('\r')) continue;
    line.remove_suffix(1);
    if (line.empty()) return;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!each(line.substr(0, colon), trimmed(line.substr(colon + 1)))) return;
  }
}

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A token's characters, as methods are spelled.
constexpr bool token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").contains(c);
}

// "HTTP/" followed by a digit, a dot and a digit.
constexpr bool http_version(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return text.size() == 8 && text.starts_with("HTTP/") && digit(text[5]) && text[6] == '.' &&
         digit(text[7]);
}

constexpr bool control_char(char c) {
  return static_cast<unsigned char>(c) < 0x21 || c == 0x7f;
}

constexpr std::string_view kNotARequestLine =
    "the request's first line is not a request line (a method, a target and an HTTP version)";
constexpr std::string_view kNotATarget =
    "the request's target is neither a path nor an http address";

// The longest chunk size taken, in hexadecimal digits: more could not be a size within any cap.
constexpr std::size_t kChunkSizeDigitsAtMost = 15;

}  // namespace

std::string RequestLine::origin_target() const {
  if (form == Form::Absolute && !path.starts_with('/')) return "/" + std::string(path);
  return std::string(path);
}

std::expected<RequestLine, Refusal> request_line(std::string_view head) {
  const auto refused = [](std::string_view reason) {
    return std::unexpected(Refusal{400, std::string(reason)});
  };
  const auto end = head.find('\n');
  if (end == std::string_view::npos || end == 0 || head[end - 1] != '\r') {
    return refused(kNotARequestLine);
  }
  const auto line = head.substr(0, end - 1);
  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return refused(kNotARequestLine);
  }
  RequestLine parts;
  parts.method = line.substr(0, first);
  parts.target = line.substr(first + 1, second - first - 1);
  parts.version = line.substr(second + 1);
  if (parts.method.empty() || !std::ranges::all_of(parts.method, token_char) ||
      parts.target.empty() || !http_version(parts.version)) {
    return refused(kNotARequestLine);
  }
  if (std::ranges::any_of(parts.target, control_char)) return refused(kNotATarget);
  constexpr std::string_view kScheme = "http://";
  if (parts.target.starts_with('/')) {
    parts.path = parts.target;
  } else if (same_name(parts.target.substr(0, kScheme.size()), kScheme)) {
    parts.form = RequestLine::Form::Absolute;
    const auto rest = parts.target.substr(kScheme.size());
    parts.authority = rest.substr(0, rest.find_first_of("/?#"));
    parts.path = rest.substr(parts.authority.size());
  } else if (parts.method == "OPTIONS" && parts.target == "*") {
    parts.form = RequestLine::Form::Asterisk;
  } else if (parts.method == "CONNECT") {
    parts.form = RequestLine::Form::Authority;
  } else {
    return refused(kNotATarget);
  }
  return parts;
}

std::optional<std::string_view> request_header(std::string_view head, std::string_view name) {
  std::optional<std::string_view> found;
  each_header(head, [&](std::string_view key, std::string_view value) {
    if (!same_name(key, name)) return true;
    found = value;
    return false;
  });
  return found;
}

std::vector<std::string_view> request_header_values(std::string_view head, std::string_view name) {
  std::vector<std::string_view> values;
  each_header(head, [&](std::string_view key, std::string_view value) {
    if (same_name(key, name)) values.push_back(value);
    return true;
  });
  return values;
}

std::expected<BodyFraming, Refusal> request_body_framing(std::string_view head) {
  if (auto coding = request_header(head, "Transfer-Encoding")) {
    if (!same_name(*coding, "chunked")) {
      return std::unexpected(Refusal{501, "the only transfer coding taken is chunked"});
    }
    return BodyFraming{BodyFraming::Kind::Chunked, 0};
  }
  std::optional<std::uint64_t> length;
  bool refused = false;
  each_header(head, [&](std::string_view key, std::string_view value) {
    if (!same_name(key, "Content-Length")) return true;
    std::uint64_t given = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), given);
    refused = value.empty() || error != std::errc() || end != value.data() + value.size() ||
              (length && *length != given);
    length = given;
    return !refused;
  });
  if (refused) {
    return std::unexpected(Refusal{400, "the request's Content-Length is not one length"});
  }
  if (!length) return BodyFraming{};
  return BodyFraming{BodyFraming::Kind::Length, *length};
}

ChunkedBodyScan::State ChunkedBodyScan::line_byte(char c) {
  if (++framing_ > framing_cap_) return fail(State::TooLarge);
  line_ += c;
  if (c != '\n') return State::More;
  std::string_view line = line_;
  const bool crlf = line.ends_with("\r\n");
  if (step_ == Step::Trailer) {
    // Trailer lines are passed over up to the blank line that ends them.
    if (line == "\r\n") step_ = Step::Done;
    line_.clear();
    return step_ == Step::Done ? fail(State::Ended) : State::More;
  }
  if (step_ == Step::DataEnd) {
    if (line != "\r\n") return fail(State::Malformed);
    step_ = Step::SizeLine;
    line_.clear();
    return State::More;
  }
  // A size line: hexadecimal digits, then perhaps an extension after a semicolon.
  if (!crlf) return fail(State::Malformed);
  line.remove_suffix(2);
  std::size_t digits = 0;
  std::uint64_t size = 0;
  while (digits < line.size() && hex_digit(line[digits]) >= 0) {
    if (digits == kChunkSizeDigitsAtMost) return fail(State::TooLarge);
    size = size * 16 + static_cast<std::uint64_t>(hex_digit(line[digits]));
    ++digits;
  }
  const auto rest = trimmed(line.substr(digits));
  if (digits == 0 || (!rest.empty() && !rest.starts_with(';'))) return fail(State::Malformed);
  if (size > data_cap_ - data_) return fail(State::TooLarge);
  line_.clear();
  chunk_left_ = size;
  step_ = size == 0 ? Step::Trailer : Step::Data;
  return State::More;
}

ChunkedBodyScan::State ChunkedBodyScan::scan(std::string_view bytes) {
  while (state_ == State::More && !bytes.empty()) {
    if (step_ == Step::Data) {
      const auto taken =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, bytes.size()));
      chunk_left_ -= taken;
      data_ += taken;
      scanned_ += taken;
      bytes.remove_prefix(taken);
      if (chunk_left_ == 0) step_ = Step::DataEnd;
      continue;
    }
    ++scanned_;
    const char c = bytes.front();
    bytes.remove_prefix(1);
    line_byte(c);
  }
  return state_;
}

}  // namespace vexo::http
