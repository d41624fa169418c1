// Feeds arbitrary bytes to the readers of a request's line and framing: the head up to its
// blank line, then the rest as a chunked body. A refusal says why; a request line taken is the
// first line's three parts, its path as its form says; a body scanned in two pieces, split where
// the input's first byte says, ends where the whole one ends, within the bytes given and caps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "vexo/foundation/http_request.hpp"

using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vexo::fuzz::text_of(data, size);
  const auto head_end = text.find("\r\n\r\n");
  const auto head = text.substr(0, head_end == std::string_view::npos ? text.size() : head_end + 4);
  if (auto line = vexo::http::request_line(head)) {
    using Form = vexo::http::RequestLine::Form;
    check(head.starts_with(std::string(line->method) + " " + std::string(line->target) + " " +
                           std::string(line->version) + "\r\n"));
    check(line->form != Form::Origin || line->path == line->target);
    check(line->form != Form::Absolute || line->target.ends_with(line->path));
    const auto origin = line->origin_target();
    check(origin.empty() == (line->form == Form::Asterisk || line->form == Form::Authority));
    check(origin.empty() || origin.starts_with('/'));
  } else {
    check(line.error().status == 400 && !line.error().reason.empty());
  }
  auto framing = vexo::http::request_body_framing(head);
  if (!framing) check(!framing.error().reason.empty());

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
