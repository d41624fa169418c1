#include "vexo/foundation/http_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace vexo::http {
namespace {

constexpr char lowered(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lowered(x) == lowered(y); });
}

constexpr bool blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view without_leading_blanks(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trimmed(std::string_view text) {
  text = without_leading_blanks(text);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The line that begins `bytes`, without the line feed that ends it and a carriage return before
// that, and where the next line begins; nullopt when no line feed ends it.
struct Line {
  std::string_view text;
  std::size_t next = 0;
};
std::optional<Line> first_line(std::string_view bytes) {
  const auto end = bytes.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const bool crlf = end > 0 && bytes[end - 1] == '\r';
  return Line{bytes.substr(0, crlf ? end - 1 : end), end + 1};
}

// The bytes of the empty line that begins `bytes`: "\r\n" or "\n"; 0 when it begins otherwise.
constexpr std::size_t empty_line_size(std::string_view bytes) {
  if (bytes.starts_with('\n')) return 1;
  return bytes.starts_with("\r\n") ? 2 : 0;
}

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A token's characters, as methods and header names are spelled.
constexpr bool token_char(char c) {
  return digit(c) || letter(c) || std::string_view("!#$%&'*+-.^_`|~").contains(c);
}

// "HTTP/" followed by a digit, a dot and a digit.
constexpr bool http_version(std::string_view text) {
  return text.size() == 8 && text.starts_with("HTTP/") && digit(text[5]) && text[6] == '.' &&
         digit(text[7]);
}

constexpr bool control_char(char c) {
  return static_cast<unsigned char>(c) < 0x21 || c == 0x7f;
}

constexpr bool outside_ascii(char c) {
  return static_cast<unsigned char>(c) >= 0x80;
}

// What a host's name may hold (RFC 3986, 3.2.2): unreserved characters and sub-delimiters; an
// IP literal between brackets may hold colons as well.
constexpr bool host_char(char c) {
  return digit(c) || letter(c) || std::string_view("-._~!$&'()*+,;=").contains(c);
}

// A Host's value: a host (a name, with percent-encoded bytes, an IPv4 address, or an IP literal
// between brackets), perhaps empty, then perhaps a colon and a port of digits.
bool host_and_port(std::string_view text) {
  auto port = text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const auto literal = text.substr(1, close - 1);
    if (!std::ranges::all_of(literal, [](char c) { return host_char(c) || c == ':'; })) {
      return false;
    }
    port.remove_prefix(close + 1);
  } else {
    const auto name = text.substr(0, text.find(':'));
    for (std::size_t at = 0; at < name.size(); ++at) {
      if (name[at] != '%') {
        if (!host_char(name[at])) return false;
      } else if (at + 2 >= name.size() || hex_digit(name[at + 1]) < 0 ||
                 hex_digit(name[at + 2]) < 0) {
        return false;
      } else {
        at += 2;
      }
    }
    port.remove_prefix(name.size());
  }
  return port.empty() || (port.front() == ':' && std::ranges::all_of(port.substr(1), digit));
}

// The methods RFC 9110 defines, and PATCH (RFC 5789): those the parser behind the front takes.
constexpr std::array<std::string_view, 9> kKnownMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

constexpr std::string_view kNotARequestLine =
    "the request's first line is not a request line (a method, a target and an HTTP version)";
constexpr std::string_view kNotATarget =
    "the request's target is neither a path nor an http address";
constexpr std::string_view kNotAsciiTarget =
    "the request's target holds a byte outside ASCII, which a target must send percent-encoded";
constexpr std::string_view kFragment =
    "the request's target holds a fragment (\"#...\"), which a request does not send";
constexpr std::string_view kHeadCutShort =
    "the request was cut short before the blank line that ends its head";
constexpr std::string_view kFoldedLine =
    "a header line of the request begins with white space (a folded line, which is not taken)";
constexpr std::string_view kBareCarriageReturn =
    "the request's head holds a carriage return that does not end a line";
constexpr std::string_view kNoColon = "a header line of the request has no colon";
constexpr std::string_view kSpaceBeforeColon =
    "a header name of the request is followed by white space before its colon";
constexpr std::string_view kNotAName = "a header name of the request is not a token";
constexpr std::string_view kNulInValue = "a header value of the request holds a NUL byte";
constexpr std::string_view kHostTwice = "the request names its Host more than once";
constexpr std::string_view kNoHost = "an HTTP/1.1 request must name its Host";
constexpr std::string_view kNotAHost = "the request's Host is not a host with an optional port";
constexpr std::string_view kNotAnAuthority =
    "the request's target names an authority that is not a host with an optional port";

// Why a chunked body is refused as malformed, each sent to the client as it is.
constexpr std::string_view kChunkedMalformed = "the request's chunked body is malformed";
constexpr std::string_view kChunkLineNotCrlf =
    "a chunk line of the request's body does not end in CRLF";
constexpr std::string_view kDataNotCrlf =
    "a chunk's data in the request's body is not followed by CRLF";
constexpr std::string_view kNotAnExtension =
    "a chunk extension of the request's body is not a name with an optional token or quoted value";

// The longest chunk size taken, in hexadecimal digits: more could not be a size within any cap.
constexpr std::size_t kChunkSizeDigitsAtMost = 15;

// The size that begins a chunk's size line: its value, how many digits it takes, and whether it
// has more than kChunkSizeDigitsAtMost after its leading zeros (its value then being none).
struct ChunkSize {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  bool past_any_cap = false;
};
ChunkSize chunk_size(std::string_view line) {
  ChunkSize size;
  while (size.digits < line.size() && line[size.digits] == '0') ++size.digits;
  const auto zeros = size.digits;
  for (; size.digits < line.size() && hex_digit(line[size.digits]) >= 0; ++size.digits) {
    size.past_any_cap = size.past_any_cap || size.digits - zeros == kChunkSizeDigitsAtMost;
    if (!size.past_any_cap) {
      size.value = size.value * 16 + static_cast<std::uint64_t>(hex_digit(line[size.digits]));
    }
  }
  return size;
}

// The bytes of the token that begins `text`; 0 when it begins with none.
std::size_t token_size(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::find_if_not(text, token_char) - text.begin());
}

// What a quoted string may hold after a backslash (RFC 9110, 5.6.4): a tab, a space, visible
// ASCII and any byte past ASCII; and, but for a quote and a backslash, as it is.
constexpr bool quotable(char c) {
  return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

// The bytes of the quoted string that begins `text` (RFC 9110, 5.6.4), its quotes included; 0
// when it begins with none, or the string holds what it may not or is not closed.
std::size_t quoted_size(std::string_view text) {
  if (!text.starts_with('"')) return 0;
  for (std::size_t at = 1; at < text.size(); ++at) {
    if (text[at] == '"') return at + 1;
    if (text[at] == '\\') ++at;
    if (at == text.size() || !quotable(text[at])) return 0;
  }
  return 0;
}

// Whether what follows a chunk's size is extensions as RFC 9112, 7.1.1 writes them:
//   chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// with a name a token and a value a token or a quoted string.
bool chunk_extensions(std::string_view rest) {
  while (!rest.empty()) {
    rest = without_leading_blanks(rest);
    if (!rest.starts_with(';')) return false;
    rest = without_leading_blanks(rest.substr(1));
    const auto name = token_size(rest);
    if (name == 0) return false;
    rest.remove_prefix(name);
    if (const auto equals = without_leading_blanks(rest); equals.starts_with('=')) {
      rest = without_leading_blanks(equals.substr(1));
      const auto value = rest.starts_with('"') ? quoted_size(rest) : token_size(rest);
      if (value == 0) return false;
      rest.remove_prefix(value);
    }
  }
  return true;
}

std::unexpected<Refusal> refused(std::uint16_t status, std::string_view reason) {
  return std::unexpected(Refusal{status, std::string(reason)});
}

bool known(std::string_view method) {
  return std::ranges::find(kKnownMethods, method) != kKnownMethods.end();
}

// The method's refusal, when it is not one the server knows.
std::optional<Refusal> unknown_method(std::string_view method) {
  if (known(method)) return std::nullopt;
  // A method is a token of any length; the reason names at most this much of it.
  constexpr std::size_t kNamedAtMost = 32;
  const auto named = method.size() <= kNamedAtMost
                         ? std::string(method)
                         : fmt::format("{}...", method.substr(0, kNamedAtMost));
  std::string upper(method);
  std::ranges::transform(upper, upper.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  if (known(upper)) {
    return Refusal{501, fmt::format("the method \"{}\" is not one this server knows: methods are "
                                    "case-sensitive, and \"{}\" is one",
                                    named, upper)};
  }
  return Refusal{501, fmt::format("the method \"{}\" is not one this server knows", named)};
}

// The field a header line gives, or why it is refused.
std::expected<Field, Refusal> field_line(std::string_view line) {
  if (blank(line.front())) return refused(400, kFoldedLine);
  if (line.contains('\r')) return refused(400, kBareCarriageReturn);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return refused(400, kNoColon);
  const auto name = line.substr(0, colon);
  if (!name.empty() && blank(name.back())) return refused(400, kSpaceBeforeColon);
  if (name.empty() || !std::ranges::all_of(name, token_char)) return refused(400, kNotAName);
  const auto value = trimmed(line.substr(colon + 1));
  if (value.contains('\0')) return refused(400, kNulInValue);
  return Field{name, value};
}

}  // namespace

std::string RequestLine::origin_target() const {
  if (form == Form::Absolute && !path.starts_with('/')) return "/" + std::string(path);
  return std::string(path);
}

std::optional<std::size_t> request_head_size(std::string_view bytes, std::size_t scanned) {
  // The head ends at an empty line after a line feed. The first line comes after none, so one
  // empty line before the request line ends nothing, and a second one ends the head at once.
  // An empty line ending within the bytes already scanned would have been found there.
  for (auto at = bytes.find('\n', scanned < 2 ? 0 : scanned - 2); at != std::string_view::npos;
       at = bytes.find('\n', at + 1)) {
    const auto after = bytes.substr(at + 1);
    if (after.starts_with('\n')) return at + 2;
    if (after.starts_with("\r\n")) return at + 3;
  }
  return std::nullopt;
}

std::expected<RequestLine, Refusal> request_line(std::string_view head) {
  const auto first = first_line(head);
  if (!first) return refused(400, kNotARequestLine);
  const auto line = first->text;
  const auto space = line.find(' ');
  const auto second = space == std::string_view::npos ? space : line.find(' ', space + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return refused(400, kNotARequestLine);
  }
  RequestLine parts;
  parts.method = line.substr(0, space);
  parts.target = line.substr(space + 1, second - space - 1);
  parts.version = line.substr(second + 1);
  if (parts.method.empty() || !std::ranges::all_of(parts.method, token_char) ||
      parts.target.empty() || !http_version(parts.version)) {
    return refused(400, kNotARequestLine);
  }
  if (std::ranges::any_of(parts.target, control_char)) return refused(400, kNotATarget);
  // RFC 3986, 2.1 and RFC 9112, 3.2: a target is ASCII, and any other byte is percent-encoded.
  if (std::ranges::any_of(parts.target, outside_ascii)) return refused(400, kNotAsciiTarget);
  // RFC 9112, 3.2: a fragment is the client's alone, which the parser behind the front would cut.
  if (parts.target.contains('#')) return refused(400, kFragment);
  constexpr std::string_view kScheme = "http://";
  if (parts.target.starts_with('/')) {
    parts.path = parts.target;
  } else if (same_name(parts.target.substr(0, kScheme.size()), kScheme)) {
    parts.form = RequestLine::Form::Absolute;
    const auto rest = parts.target.substr(kScheme.size());
    parts.authority = rest.substr(0, rest.find_first_of("/?"));
    parts.path = rest.substr(parts.authority.size());
  } else if (parts.method == "OPTIONS" && parts.target == "*") {
    parts.form = RequestLine::Form::Asterisk;
  } else if (parts.method == "CONNECT") {
    parts.form = RequestLine::Form::Authority;
  } else {
    return refused(400, kNotATarget);
  }
  return parts;
}

std::expected<RequestHead, Refusal> read_request_head(std::string_view bytes) {
  const auto size = request_head_size(bytes);
  if (!size) return refused(400, kHeadCutShort);
  // RFC 9112, 2.2: one empty line before the request line is ignored, and counts in the head.
  const auto head = bytes.substr(0, *size);
  const auto lines = head.substr(empty_line_size(head));
  auto line = request_line(lines);
  if (!line) return std::unexpected(std::move(line.error()));
  // RFC 9110, 2.5: a later minor version is read as the latest one known.
  if (line->version[5] != '1') {
    return refused(505, fmt::format("the request's version {} is not served: this server speaks "
                                    "HTTP/1.1 and HTTP/1.0",
                                    line->version));
  }
  if (auto refusal = unknown_method(line->method)) return std::unexpected(std::move(*refusal));
  RequestHead read{*line, line->version[7] == '0' ? 0 : 1, {}, *size};
  // The head ends in an empty line, after the request line's.
  auto rest = lines.substr(first_line(lines)->next);
  for (auto next = first_line(rest); !next->text.empty(); next = first_line(rest)) {
    auto field = field_line(next->text);
    if (!field) return std::unexpected(std::move(field.error()));
    read.fields.push_back(*field);
    rest.remove_prefix(next->next);
  }
  // RFC 9112, 3.2.
  const auto hosts = request_header_values(read, "Host");
  if (hosts.size() > 1) return refused(400, kHostTwice);
  if (hosts.empty() && read.minor_version >= 1) return refused(400, kNoHost);
  if (!hosts.empty() && !host_and_port(hosts.front())) return refused(400, kNotAHost);
  // The authority of an absolute target stands for the Host.
  if (read.line.form == RequestLine::Form::Absolute && !host_and_port(read.line.authority)) {
    return refused(400, kNotAnAuthority);
  }
  return read;
}

bool same_field_name(std::string_view a, std::string_view b) {
  return same_name(a, b);
}

std::optional<std::string_view> request_header(const RequestHead& head, std::string_view name) {
  for (const auto& field : head.fields) {
    if (same_name(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> request_header_values(const RequestHead& head,
                                                    std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& field : head.fields) {
    if (same_name(field.name, name)) values.push_back(field.value);
  }
  return values;
}

std::expected<BodyFraming, Refusal> request_body_framing(const RequestHead& head) {
  if (const auto lines = request_header_values(head, "Transfer-Encoding"); !lines.empty()) {
    if (head.minor_version == 0) {
      return refused(400, "an HTTP/1.0 request cannot be framed by a Transfer-Encoding");
    }
    // The codings of every line, in order, as one list whose empty elements count for nothing
    // (RFC 9110, 5.6.1).
    std::vector<std::string_view> codings;
    for (auto list : lines) {
      for (auto at = list.find(','); !list.empty(); at = list.find(',')) {
        if (const auto coding = trimmed(list.substr(0, at)); !coding.empty()) {
          codings.push_back(coding);
        }
        list.remove_prefix(at == std::string_view::npos ? list.size() : at + 1);
      }
    }
    const auto chunked = [](std::string_view coding) { return same_name(coding, "chunked"); };
    if (codings.empty() || !chunked(codings.back())) {
      return refused(400,
                     "the request's Transfer-Encoding does not end in chunked, so where its body "
                     "ends cannot be known");
    }
    // RFC 9112, 6.1: a sender applies chunked once, so a list that names it twice is malformed.
    if (std::ranges::count_if(codings, chunked) > 1) {
      return refused(400, "the request's Transfer-Encoding applies chunked more than once");
    }
    if (codings.size() > 1) return refused(501, "the only transfer coding taken is chunked");
    return BodyFraming{BodyFraming::Kind::Chunked, 0};
  }
  std::optional<std::uint64_t> length;
  for (const auto value : request_header_values(head, "Content-Length")) {
    std::uint64_t given = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), given);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
        (length && *length != given)) {
      return refused(400, "the request's Content-Length is not one length");
    }
    length = given;
  }
  if (!length) return BodyFraming{};
  return BodyFraming{BodyFraming::Kind::Length, *length};
}

void ChunkedBodyScan::malformed(std::string_view why) {
  why_ = why;
  state_ = State::Malformed;
}

void ChunkedBodyScan::framing_byte(char c) {
  if (++framing_ > framing_cap_) return fail(State::FramingTooLarge);
  switch (step_) {
    case Step::SizeLine:
      return size_line_byte(c);
    case Step::SizeLineFeed:
      // The carriage return that ends a size line is followed by its line feed.
      if (c != '\n') return malformed(kChunkLineNotCrlf);
      return size_line();
    // The chunk's data ends in a CRLF of its own, and nothing else.
    case Step::DataEnd:
      if (c != '\r') return malformed(kDataNotCrlf);
      step_ = Step::DataEndFeed;
      return;
    case Step::DataEndFeed:
      if (c != '\n') return malformed(kDataNotCrlf);
      step_ = Step::SizeLine;
      return;
    case Step::Trailer:
      return trailer_byte(c);
    case Step::Data:
      // Data is taken a run at a time, never here.
      return;
  }
}

void ChunkedBodyScan::size_line_byte(char c) {
  // A size line ends in a CRLF, which its carriage return begins: a line feed before one is none.
  if (c == '\r') {
    step_ = Step::SizeLineFeed;
  } else if (c == '\n') {
    malformed(kChunkLineNotCrlf);
  } else if (line_.size() == line_cap_) {
    fail(State::LineTooLong);
  } else {
    line_ += c;
  }
}

void ChunkedBodyScan::trailer_byte(char c) {
  if (c != '\n') {
    line_ += c;
    return;
  }
  // A trailer is a field line, which ends at a line feed as a head's lines do, and a carriage
  // return just before it is the line end's.
  if (line_.ends_with('\r')) line_.pop_back();
  trailer_line();
  line_.clear();
}

void ChunkedBodyScan::size_line() {
  // Hexadecimal digits, leading zeros among them, then perhaps extensions, each after a
  // semicolon; a line that is none is malformed whatever size it gives.
  const std::string_view line = line_;
  const auto size = chunk_size(line);
  const auto extensions = line.substr(size.digits);
  if (size.digits == 0 ||
      (!extensions.empty() && !without_leading_blanks(extensions).starts_with(';'))) {
    return malformed(kChunkedMalformed);
  }
  if (!chunk_extensions(extensions)) return malformed(kNotAnExtension);
  if (size.past_any_cap || size.value > data_cap_ - data_.size()) return fail(State::TooLarge);
  line_.clear();
  chunk_left_ = size.value;
  step_ = size.value == 0 ? Step::Trailer : Step::Data;
}

void ChunkedBodyScan::trailer_line() {
  if (line_.empty()) {
    state_ = State::Ended;
    return;
  }
  // A trailer is a field line, and is read as one: then dropped.
  if (!field_line(line_)) malformed(kChunkedMalformed);
}

ChunkedBodyScan::State ChunkedBodyScan::scan(std::string_view bytes) {
  while (state_ == State::More && !bytes.empty()) {
    if (step_ == Step::Data) {
      const auto taken =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, bytes.size()));
      chunk_left_ -= taken;
      data_.append(bytes.substr(0, taken));
      scanned_ += taken;
      bytes.remove_prefix(taken);
      if (chunk_left_ == 0) step_ = Step::DataEnd;
      continue;
    }
    ++scanned_;
    framing_byte(bytes.front());
    bytes.remove_prefix(1);
  }
  return state_;
}

}  // namespace vexo::http
