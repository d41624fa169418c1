// Base64 is written here rather than taken from OpenSSL: EVP_DecodeBlock accepts whitespace,
// ignores non-canonical trailing bits and has no URL-safe alphabet, and every caller needs the
// strict form.
#include "vexo/foundation/encoding.hpp"

#include <array>
#include <cstdint>

namespace vexo {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

using ReverseTable = std::array<std::int8_t, 256>;

constexpr ReverseTable reverse_table(std::string_view alphabet) {
  ReverseTable table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr ReverseTable kStandardReverse = reverse_table(kStandardAlphabet);
constexpr ReverseTable kUrlReverse = reverse_table(kUrlAlphabet);

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::to_integer<std::uint32_t>(bytes[i]) << 16) |
                      (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8) |
                      std::to_integer<std::uint32_t>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::to_integer<std::uint32_t>(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::to_integer<std::uint32_t>(bytes[i]) << 16) |
                      (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text, const ReverseTable& table, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, else two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padded && (text.size() - data_len) != (3 - out.size() % 3) % 3) return std::nullopt;
  return out;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    auto v = std::to_integer<unsigned>(b);
    out += kHexDigits[v >> 4];
    out += kHexDigits[v & 15];
  }
  return out;
}

bool is_hex_of(ByteView bytes, std::string_view text) {
  if (text.size() != bytes.size() * 2) return false;
  bool same = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto v = std::to_integer<unsigned>(bytes[i]);
    same &= (text[2 * i] == kHexDigits[v >> 4]) & (text[2 * i + 1] == kHexDigits[v & 15]);
  }
  return same;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::byte>(hi * 16 + lo);
  }
  return out;
}

bool is_lower_hex(std::string_view text) {
  static constexpr auto kLowerHex = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("0123456789abcdef")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  // Digits and letters alternate at random in a digest, so a branch per character would be
  // mispredicted half the time: every character is looked up and the answers are combined.
  bool all = true;
  for (char c : text) all &= kLowerHex[static_cast<unsigned char>(c)];
  return all;
}

std::string base64_encode(ByteView bytes) {
  return encode(bytes, kStandardAlphabet, true);
}
std::optional<Bytes> base64_decode(std::string_view text) {
  return decode(text, kStandardReverse, true);
}
std::string base64url_encode(ByteView bytes) {
  return encode(bytes, kUrlAlphabet, false);
}
std::optional<Bytes> base64url_decode(std::string_view text) {
  return decode(text, kUrlReverse, false);
}

}  // namespace vexo
