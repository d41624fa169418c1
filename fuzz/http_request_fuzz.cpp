// Feeds arbitrary bytes to the reader of a request's framing: the head up to its blank line,
// then the rest as a chunked body. A refusal says why; a body scanned in two pieces, split where
// the input's first byte says, ends where the whole one ends, within the bytes given and caps.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "vexo/foundation/http_request.hpp"

using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vexo::fuzz::text_of(data, size);
  const auto head_end = text.find("\r\n\r\n");
  const auto head = text.substr(0, head_end == std::string_view::npos ? text.size() : head_end + 4);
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
