// Feeds arbitrary bytes to the readers of a request as the page server's front reads one: where
// its head ends, the head read or refused, its framing, then the rest as a chunked body. A
// refusal says why; a request line taken is the first line's three parts, its path as its form
// says; a body scanned in two pieces, split where the input's first byte says, ends where the
// whole one ends, within the bytes given and caps.
//
// And the front's reading is the parser's: httplib, which serves the request behind the front,
// reads the head the front writes back (canonical_head) as the front read it: it ends where the
// front's writing ends, with the same method, target and version, the same fields and the same
// framing, or is refused where a line is longer than httplib takes (which the page server sets
// right around it). A head that needed no writing back but of its white space (its lines all
// ended by CRLF, a target in origin form with at most one "?", HTTP/1.0 or 1.1), httplib reads
// as it came the same way.

#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "vexo/foundation/http_request.hpp"

namespace {

using vexo::fuzz::check;

// The bytes of one request, as httplib reads them; what it writes is dropped.
class Bytes final : public httplib::Stream {
 public:
  explicit Bytes(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t taken() const { return taken_; }

  bool is_readable() const override { return taken_ < bytes_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const auto n = std::min(size, bytes_.size() - taken_);
    std::memcpy(ptr, bytes_.data() + taken_, n);
    taken_ += n;
    return static_cast<ssize_t>(n);
  }
  // The start of what httplib writes, which says what it answered.
  const std::string& written() const { return written_; }
  ssize_t write(const char* ptr, size_t size) override {
    written_.append(ptr,
                    std::min<std::size_t>(size, 64 - std::min<std::size_t>(64, written_.size())));
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string&, int&) const override {}
  void get_local_ip_and_port(std::string&, int&) const override {}
  socket_t socket() const override { return -1; }

 private:
  std::string bytes_;
  std::size_t taken_ = 0;
  std::string written_;
};

// What httplib read of a head: the request line, the fields, and how many bytes it took; or,
// where it answered before routing, the status it answered with.
struct Reading {
  int refused = 0;
  std::string method;
  std::string target;
  std::string version;
  httplib::Headers headers;
  std::size_t taken = 0;
};

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The fields httplib adds of its own to those of the request.
bool own_field(const std::string& name) {
  for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (same_text(name, own)) return true;
  }
  return false;
}

// httplib's reading of a request, up to routing, which it reaches once it has read the head.
class Parser final : public httplib::Server {
 public:
  Parser() {
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      reading_ = Reading{0, req.method, req.target, req.version, {}, bytes_->taken()};
      for (const auto& [name, value] : req.headers) {
        if (!own_field(name)) reading_->headers.emplace(name, value);
      }
      res.status = 204;
      return HandlerResponse::Handled;
    });
  }

  Reading read(std::string request) {
    Bytes bytes(std::move(request));
    bytes_ = &bytes;
    reading_.reset();
    bool closed = false;
    process_request(bytes, true, closed, [](httplib::Request&) {});
    bytes_ = nullptr;
    if (reading_) return std::move(*reading_);
    // "HTTP/1.1 NNN ..."
    const auto& answer = bytes.written();
    Reading answered;
    answered.refused = answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : -1;
    return answered;
  }

 private:
  Bytes* bytes_ = nullptr;
  std::optional<Reading> reading_;
};

// The fields of `head` written back, as httplib takes them: those with a value, decoded.
httplib::Headers fields_of(const vexo::http::RequestHead& head) {
  httplib::Headers fields;
  const bool absolute = head.line.form == vexo::http::RequestLine::Form::Absolute;
  const auto add = [&](std::string_view name, std::string_view value) {
    if (value.empty() || own_field(std::string(name))) return;
    fields.emplace(std::string(name), httplib::detail::decode_url(std::string(value), false));
  };
  if (absolute) add("Host", head.line.authority);
  for (const auto& [name, value] : head.fields) {
    if (!absolute || !same_text(name, "Host")) add(name, value);
  }
  return fields;
}

// Whether a line of `written` (the request line or a header line, its CRLF included) is longer
// than httplib takes.
bool too_long_for_httplib(std::string_view written) {
  auto line_end = written.find("\r\n") + 2;
  if (line_end > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH) return true;
  while (line_end < written.size()) {
    const auto next = written.find("\r\n", line_end) + 2;
    if (next - line_end > CPPHTTPLIB_HEADER_MAX_LENGTH) return true;
    line_end = next;
  }
  return false;
}

// Whether `head` needed no writing back but of its white space.
bool plain(std::string_view bytes, const vexo::http::RequestHead& head) {
  const auto text = bytes.substr(0, head.size);
  for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return false;
  }
  const auto& line = head.line;
  return line.form != vexo::http::RequestLine::Form::Absolute &&
         std::ranges::count(line.target, '?') <= 1 &&
         (line.version == "HTTP/1.0" || line.version == "HTTP/1.1");
}

void check_parser_agrees(std::string_view bytes, const vexo::http::RequestHead& head) {
  static Parser parser;
  const auto written = vexo::http::canonical_head(head);
  const auto body = bytes.substr(head.size);
  const auto reading = parser.read(written + std::string(body));
  if (too_long_for_httplib(written)) {
    // 414 for a request line, 400 for a header line.
    check(reading.refused == 414 || reading.refused == 400);
    return;
  }
  // A Range httplib cannot read it answers before routing, whatever else the head says.
  if (reading.refused == 416 && vexo::http::request_header(head, "Range")) return;
  check(reading.refused == 0);
  check(reading.taken == written.size());
  check(reading.method == head.line.method);
  check(written.substr(reading.method.size() + 1)
            .starts_with(reading.target + " " + reading.version + "\r\n"));
  check(reading.version == (head.minor_version == 0 ? "HTTP/1.0" : "HTTP/1.1"));
  check(std::ranges::equal(reading.headers, fields_of(head)));

  // The framing httplib takes: the first Transfer-Encoding's "chunked", else the first
  // Content-Length, else none.
  if (auto framing = vexo::http::request_body_framing(head)) {
    using Kind = vexo::http::BodyFraming::Kind;
    const auto coding = reading.headers.find("Transfer-Encoding");
    const bool chunked = coding != reading.headers.end() && same_text(coding->second, "chunked");
    check(chunked == (framing->kind == Kind::Chunked));
    const auto length = reading.headers.find("Content-Length");
    if (!chunked) check((length != reading.headers.end()) == (framing->kind == Kind::Length));
    if (framing->kind == Kind::Length) {
      check(std::strtoull(length->second.c_str(), nullptr, 10) == framing->length);
    }
  }

  if (plain(bytes, head) && !too_long_for_httplib(bytes.substr(0, head.size))) {
    const auto as_sent = parser.read(std::string(bytes));
    check(as_sent.refused == 0);
    check(as_sent.taken == head.size);
    check(as_sent.method == reading.method && as_sent.target == reading.target &&
          as_sent.version == reading.version);
    check(std::ranges::equal(as_sent.headers, reading.headers));
  }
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
    // Written back and read again, the head is its own writing.
    const auto written = vexo::http::canonical_head(*read);
    auto again = vexo::http::read_request_head(written);
    check(again && vexo::http::canonical_head(*again) == written);
    auto framing = vexo::http::request_body_framing(*read);
    if (!framing) check(!framing.error().reason.empty());
    check_parser_agrees(text, *read);
  } else {
    const auto status = read.error().status;
    check((status == 400 || status == 501 || status == 505) && !read.error().reason.empty());
    check(head_size || status == 400);
  }

  constexpr std::size_t kDataCap = 4096;
  constexpr std::size_t kFramingCap = 1024;
  const auto body = text.substr(head.size());
  vexo::http::ChunkedBodyScan whole(kDataCap, kFramingCap);
  const auto state = whole.scan(body);
  const std::size_t split =
      body.empty() ? 0 : static_cast<std::uint8_t>(text[0]) % (body.size() + 1);
  vexo::http::ChunkedBodyScan pieces(kDataCap, kFramingCap);
  auto first = pieces.scan(body.substr(0, split));
  if (first == vexo::http::ChunkedBodyScan::State::More) first = pieces.scan(body.substr(split));
  check(first == state);
  check(pieces.scanned() == whole.scanned());
  check(whole.scanned() <= body.size());
  return 0;
}
