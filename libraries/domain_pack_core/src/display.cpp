#include "display.hpp"

#include <cstdint>

namespace vexo::domain_pack {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
  std::size_t length;
  std::uint8_t second_min;
  std::uint8_t second_max;
};

// Expected length and the allowed range of the second byte, which excludes overlong forms,
// surrogates and code points above U+10FFFF.
Lead lead_of(std::uint8_t byte) {
  if (byte >= 0xc2 && byte <= 0xdf) return {2, 0x80, 0xbf};
  if (byte == 0xe0) return {3, 0xa0, 0xbf};
  if (byte == 0xed) return {3, 0x80, 0x9f};
  if (byte >= 0xe1 && byte <= 0xef) return {3, 0x80, 0xbf};
  if (byte == 0xf0) return {4, 0x90, 0xbf};
  if (byte == 0xf4) return {4, 0x80, 0x8f};
  if (byte >= 0xf1 && byte <= 0xf3) return {4, 0x80, 0xbf};
  return {0, 0, 0};
}

// Length of the valid prefix of the sequence starting at `at` (the maximal subpart).
std::size_t valid_prefix(std::string_view bytes, std::size_t at, const Lead& lead) {
  std::size_t taken = 1;
  while (taken < lead.length && at + taken < bytes.size()) {
    auto byte = static_cast<std::uint8_t>(bytes[at + taken]);
    bool ok = taken == 1 ? byte >= lead.second_min && byte <= lead.second_max
                         : byte >= 0x80 && byte <= 0xbf;
    if (!ok) break;
    ++taken;
  }
  return taken;
}

}  // namespace

std::string display_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    auto byte = static_cast<std::uint8_t>(bytes[at]);
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++at;
      continue;
    }
    auto lead = lead_of(byte);
    auto taken = lead.length == 0 ? 1 : valid_prefix(bytes, at, lead);
    if (taken == lead.length) {
      out.append(bytes.substr(at, taken));
    } else {
      out += kReplacement;
    }
    at += taken;
  }
  return out;
}

}  // namespace vexo::domain_pack
