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

// The longest chunk size taken, in hexadecimal digits: more could not be a size within any cap.
constexpr std::size_t kChunkSizeDigitsAtMost = 15;

}  // namespace

std::optional<std::string_view> request_header(std::string_view head, std::string_view name) {
  std::optional<std::string_view> found;
  each_header(head, [&](std::string_view key, std::string_view value) {
    if (!same_name(key, name)) return true;
    found = value;
    return false;
  });
  return found;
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
