/*
 * Fills buffers with random bytes from getentropy, in pieces small enough for it, and hands a
 * failure back as its errno value.
 */
#include "vexo/foundation/random.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vexo {

namespace {
// getentropy refuses requests above 256 bytes.
constexpr std::size_t kEntropyChunkBytes = 256;
}  // namespace

std::expected<void, int> fill_random(std::span<std::byte> out) {
  while (!out.empty()) {
    // A 600-byte span takes three calls, for 256, 256 and 88 bytes.
    const auto chunk = std::min(out.size(), kEntropyChunkBytes);
    if (getentropy(out.data(), chunk) != 0) {
      // The span has not advanced yet, so the same piece is requested again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    out = out.subspan(chunk);
  }
  return {};
}

std::expected<Bytes, int> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto filled = fill_random(out); !filled) return std::unexpected(filled.error());
  return out;
}

}  // namespace vexo
