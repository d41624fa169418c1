// Feeds arbitrary bytes to the readers of a request as the page server's front reads one: where
// its head ends, the head read or refused, its framing, then the rest as a chunked body. A
// refusal says why; a request line taken is the first line's three parts, its target visible
// ASCII and its path as its form says; a head taken has its request line first or after one
// empty line, and is framed as chunked where the one coding its Transfer-Encoding names (empty
// elements counting for nothing) is chunked. The chunked body is read twice more: in two pieces,
// split where the input's first byte says, which must end where the whole one ends; and by a
// reading of this target's own, written for plainness rather than speed, which takes each size
// line, each chunk's data and the trailer lines as RFC 9112 writes them (7.1): where it ends,
// whether it is refused and why, and the data it holds must be what the front's scan found, without
// caps that the input could reach and with the scan's cap of a size line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "vexo/foundation/http_request.hpp"

namespace {

using vexo::fuzz::check;

// What the reading of this target's own makes of a chunked body.
struct Chunks {
  enum class End { More, Ended, Malformed, TooLarge, LineTooLong } end = End::More;
  // For an ended body: its length as sent, and its data.
  std::size_t length = 0;
  std::string data;
  // For a malformed one: why, as the scan says it.
  std::string_view why;
};

constexpr std::string_view kBodyMalformed = "the request's chunked body is malformed";
constexpr std::string_view kLineNotCrlf = "a chunk line of the request's body does not end in CRLF";
constexpr std::string_view kDataNotCrlf =
    "a chunk's data in the request's body is not followed by CRLF";
constexpr std::string_view kNotAnExtension =
    "a chunk extension of the request's body is not a name with an optional token or quoted value";

bool token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The field line at `at`, without its line feed and a carriage return before it; nullopt when no
// line feed ends it yet. `at` moves past the line.
std::optional<std::string_view> line_at(std::string_view body, std::size_t& at) {
  const auto feed = body.find('\n', at);
  if (feed == std::string_view::npos) return std::nullopt;
  auto line = body.substr(at, feed - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  at = feed + 1;
  return line;
}

// A trailer line as a header line must be: a token, a colon, and a value without a carriage
// return or a NUL; not beginning with white space.
bool field_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), token_char)) {
    return false;
  }
  const auto value = line.substr(colon + 1);
  return value.find('\r') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

// The bytes RFC 9110, 5.6.4 lets a quoted string hold as they are, and after a backslash.
bool qdtext(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}
bool quoted_pair(unsigned char c) {
  return c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7e) || c >= 0x80;
}

// Where a reading of chunk extensions (RFC 9112, 7.1.1) is, byte after byte:
//   chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// Ended: after the size, or after an extension's quoted value; Blank: after white space there.
enum class At {
  Ended,
  EndedBlank,
  BeforeName,
  Name,
  NameBlank,
  BeforeValue,
  Token,
  Quoted,
  Escaped
};

// Where the byte `c` takes the reading from `at`; nullopt where it may not come.
std::optional<At> next(At at, char c) {
  const bool blank = c == ' ' || c == '\t';
  const auto byte = static_cast<unsigned char>(c);
  switch (at) {
    case At::Ended:
    case At::EndedBlank:
    case At::Token:
      if (at == At::Token && token_char(c)) return At::Token;
      if (blank) return At::EndedBlank;
      if (c == ';') return At::BeforeName;
      return std::nullopt;
    case At::BeforeName:
      if (token_char(c)) return At::Name;
      if (blank) return At::BeforeName;
      return std::nullopt;
    case At::Name:
    case At::NameBlank:
      if (at == At::Name && token_char(c)) return At::Name;
      if (blank) return At::NameBlank;
      if (c == ';') return At::BeforeName;
      if (c == '=') return At::BeforeValue;
      return std::nullopt;
    case At::BeforeValue:
      if (token_char(c)) return At::Token;
      if (c == '"') return At::Quoted;
      if (blank) return At::BeforeValue;
      return std::nullopt;
    case At::Quoted:
      if (c == '"') return At::Ended;
      if (c == '\\') return At::Escaped;
      if (qdtext(byte)) return At::Quoted;
      return std::nullopt;
    case At::Escaped:
      if (quoted_pair(byte)) return At::Quoted;
      return std::nullopt;
  }
  return std::nullopt;
}

// Whether `rest`, what follows a chunk's size, is extensions: every byte may come where it does,
// and the last leaves a name or a value whole.
bool extensions(std::string_view rest) {
  std::optional<At> at = At::Ended;
  for (const char c : rest) {
    if (!(at = next(*at, c))) return false;
  }
  return at == At::Ended || at == At::Name || at == At::Token;
}

// Why a size line, without its CRLF, is malformed, or nullopt when it is not: hexadecimal digits,
// then nothing, or white space and extensions that begin with a ";".
std::optional<std::string_view> size_line_fault(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && hex_value(line[digits]) >= 0) ++digits;
  const auto rest = line.substr(digits);
  const auto semicolon = rest.find_first_not_of(" \t");
  if (digits == 0 ||
      (!rest.empty() && (semicolon == std::string_view::npos || rest[semicolon] != ';'))) {
    return kBodyMalformed;
  }
  if (!extensions(rest)) return kNotAnExtension;
  return std::nullopt;
}

// The size a size line gives, or nullopt when it is more than `cap`.
std::optional<std::uint64_t> size_within(std::string_view line, std::size_t cap) {
  std::uint64_t size = 0;
  for (std::size_t at = 0; at < line.size() && hex_value(line[at]) >= 0; ++at) {
    size = size * 16 + static_cast<std::uint64_t>(hex_value(line[at]));
    if (size > cap) return std::nullopt;
  }
  return size;
}

Chunks read_chunks(std::string_view body, std::size_t data_cap, std::size_t line_cap) {
  Chunks read;
  std::size_t at = 0;
  const auto end = [&read](Chunks::End end, std::string_view why = {}) {
    read.end = end;
    read.why = why;
    return read;
  };
  for (;;) {
    // A size line ends at its first carriage return, which a line feed must follow; a line feed
    // before it ends no size line, and it holds at most `line_cap` bytes before it.
    const auto stop = std::min(body.find_first_of("\r\n", at), body.size());
    const auto line = body.substr(at, stop - at);
    if (line.size() > line_cap) return end(Chunks::End::LineTooLong);
    if (stop == body.size()) return read;
    if (body[stop] == '\n') return end(Chunks::End::Malformed, kLineNotCrlf);
    if (stop + 1 == body.size()) return read;
    if (body[stop + 1] != '\n') return end(Chunks::End::Malformed, kLineNotCrlf);
    at = stop + 2;
    if (const auto fault = size_line_fault(line)) return end(Chunks::End::Malformed, *fault);
    const auto size = size_within(line, data_cap - read.data.size());
    if (!size) return end(Chunks::End::TooLarge);
    if (*size == 0) break;
    if (body.size() - at < *size) return read;
    read.data += body.substr(at, static_cast<std::size_t>(*size));
    at += static_cast<std::size_t>(*size);
    // The data's own CRLF.
    for (const char c : {'\r', '\n'}) {
      if (at == body.size()) return read;
      if (body[at++] != c) return end(Chunks::End::Malformed, kDataNotCrlf);
    }
  }
  for (;;) {
    const auto line = line_at(body, at);
    if (!line) return read;
    if (line->empty()) break;
    if (!field_line(*line)) return end(Chunks::End::Malformed, kBodyMalformed);
  }
  read.end = Chunks::End::Ended;
  read.length = at;
  return read;
}

// Whether the scan's end is the plain reading's.
bool agree(vexo::http::ChunkedBodyScan& scan, std::string_view body, const Chunks& read) {
  using State = vexo::http::ChunkedBodyScan::State;
  switch (scan.scan(body)) {
    case State::More:
      return read.end == Chunks::End::More;
    case State::Ended:
      return read.end == Chunks::End::Ended && scan.scanned() == read.length &&
             scan.data() == read.data;
    case State::Malformed:
      return read.end == Chunks::End::Malformed && scan.why() == read.why;
    case State::TooLarge:
      return read.end == Chunks::End::TooLarge;
    case State::LineTooLong:
      return read.end == Chunks::End::LineTooLong;
    case State::FramingTooLarge:
      return false;
  }
  return false;
}

// The codings a head's Transfer-Encoding lines name, in order, without the empty elements of
// their lists.
std::vector<std::string_view> transfer_codings(const vexo::http::RequestHead& head) {
  std::vector<std::string_view> codings;
  for (const auto list : vexo::http::request_header_values(head, "Transfer-Encoding")) {
    std::size_t begin = 0;
    while (begin <= list.size()) {
      const auto comma = std::min(list.find(',', begin), list.size());
      auto element = list.substr(begin, comma - begin);
      const auto first = element.find_first_not_of(" \t");
      if (first != std::string_view::npos) {
        element = element.substr(first, element.find_last_not_of(" \t") - first + 1);
        codings.push_back(element);
      }
      begin = comma + 1;
    }
  }
  return codings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vexo::fuzz::text_of(data, size);
  const auto head_size = vexo::http::request_head_size(text);
  // Found piece by piece, the head ends where it ends found at once.
  const std::size_t cut = text.empty() ? 0 : static_cast<std::uint8_t>(text[0]) % (text.size() + 1);
  auto found = vexo::http::request_head_size(text.substr(0, cut));
  if (!found) found = vexo::http::request_head_size(text, cut);
  check(found == head_size);
  const auto head = text.substr(0, head_size.value_or(text.size()));

  if (auto line = vexo::http::request_line(head)) {
    using Form = vexo::http::RequestLine::Form;
    const auto first = std::string(line->method) + " " + std::string(line->target) + " " +
                       std::string(line->version);
    check(head.starts_with(first + "\r\n") || head.starts_with(first + "\n"));
    // A target is visible ASCII: any other byte is sent percent-encoded.
    check(std::all_of(line->target.begin(), line->target.end(),
                      [](char c) { return c > 0x20 && c < 0x7f; }));
    check(line->form != Form::Origin || line->path == line->target);
    check(line->form != Form::Absolute || line->target.ends_with(line->path));
    const auto origin = line->origin_target();
    check(origin.empty() == (line->form == Form::Asterisk || line->form == Form::Authority));
    check(origin.empty() || origin.starts_with('/'));
  } else {
    check(line.error().status == 400 && !line.error().reason.empty());
  }

  if (auto read = vexo::http::read_request_head(text)) {
    check(head_size && read->size == *head_size);
    // The request line comes first, or after one empty line.
    const std::size_t skipped = head.starts_with("\r\n") ? 2 : head.starts_with('\n') ? 1 : 0;
    check(read->line.method.data() == head.data() + skipped);
    auto framing = vexo::http::request_body_framing(*read);
    if (!framing) check(!framing.error().reason.empty());
    // A Transfer-Encoding frames the body as chunked where its one coding, of every line and
    // without empty elements, is chunked.
    const auto codings = transfer_codings(*read);
    const bool chunked = codings.size() == 1 && vexo::http::same_field_name(codings[0], "chunked");
    check(!framing || (framing->kind == vexo::http::BodyFraming::Kind::Chunked) == chunked);
  } else {
    const auto status = read.error().status;
    check((status == 400 || status == 501 || status == 505) && !read.error().reason.empty());
    check(head_size || status == 400);
  }

  using State = vexo::http::ChunkedBodyScan::State;
  constexpr std::size_t kDataCap = 4096;
  constexpr std::size_t kFramingCap = 1024;
  constexpr std::size_t kLineCap = 64;
  const auto body = text.substr(head.size());
  vexo::http::ChunkedBodyScan whole(kDataCap, kFramingCap, kLineCap);
  const auto state = whole.scan(body);
  const std::size_t split =
      body.empty() ? 0 : static_cast<std::uint8_t>(text[0]) % (body.size() + 1);
  vexo::http::ChunkedBodyScan pieces(kDataCap, kFramingCap, kLineCap);
  auto first = pieces.scan(body.substr(0, split));
  if (first == State::More) first = pieces.scan(body.substr(split));
  check(first == state);
  check(pieces.scanned() == whole.scanned());
  check(pieces.data() == whole.data());
  check(pieces.why() == whole.why());
  check(whole.scanned() <= body.size());

  // Without caps that the input could reach, the scan reads the body as the plain reading does;
  // and with its cap of a size line, which the plain reading holds a size line to as well.
  vexo::http::ChunkedBodyScan uncapped(kDataCap, body.size() + 1, body.size() + 1);
  const auto read = read_chunks(body, kDataCap, body.size() + 1);
  check(agree(uncapped, body, read));
  vexo::http::ChunkedBodyScan lines_capped(kDataCap, body.size() + 1, kLineCap);
  check(agree(lines_capped, body, read_chunks(body, kDataCap, kLineCap)));
  // With its caps, the scan ends only where the plain reading ends, with the same data.
  if (state == State::Ended) {
    check(read.end == Chunks::End::Ended && whole.scanned() == read.length);
    check(whole.data() == read.data);
  }
  return 0;
}
