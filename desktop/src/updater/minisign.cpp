/*
 * Parses minisign keys and signatures from their text form and checks a file's digest against
 * them. The decode functions strip an outer base64 layer and hand the text to the parse functions,
 * which split it into lines, decode the base64 lines to exact sizes and cut the fields out by
 * offset. Parsing proves nothing about origin: a parsed signature, its trusted comment included,
 * counts only once verify has succeeded.
 */
#include "updater/minisign.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "vexo/foundation/encoding.hpp"

namespace vexo::desktop::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::size_t kAlgorithmBytes = 2;
// 2 + 8 + 32 = 42 bytes, and a signature line has 2 + 8 + 64 = 74. The fields follow one another
// without separators, so the offsets given to take depend on this order.
constexpr std::size_t kKeyLineBytes = kAlgorithmBytes + kKeyIdBytes + ed25519::kPublicKeyBytes;
constexpr std::size_t kSignatureLineBytes =
    kAlgorithmBytes + kKeyIdBytes + ed25519::kSignatureBytes;

// The lines of a text, each without its "\n" (and a "\r" before it); a final line break adds
// no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text` and must not outlive it. "a\n\n" gives "a" and "", so an extra
  // blank line at the end changes the count and makes the parsers refuse the text.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A base64 line of exactly `size` bytes that starts with `algorithm` when one is given.
std::optional<Bytes> decode_line(std::string_view line, std::size_t size,
                                 std::string_view algorithm = {}) {
  auto bytes = base64_decode(line);
  // The size is tested first because `first` below needs that many bytes. With no algorithm given,
  // two empty texts compare equal and that test passes.
  if (!bytes || bytes->size() != size) return std::nullopt;
  if (as_text(ByteView(*bytes).first(algorithm.size())) != algorithm) return std::nullopt;
  return bytes;
}

// The caller must ensure that offset + N bytes exist; here the exact size required by decode_line
// does so.
template <std::size_t N>
std::array<std::byte, N> take(const Bytes& bytes, std::size_t offset) {
  std::array<std::byte, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

// The text inside a base64 wrapping, refused unread when it would exceed `bound` bytes.
std::expected<std::string, std::string> unwrap(std::string_view base64_text, std::size_t bound,
                                               std::string_view what) {
  // Base64 spends four characters on three bytes, rounded up: a bound of 1024 allows 1368
  // characters, which can hold 1026 bytes, so the parse functions still test the exact limit.
  if (base64_text.size() > (bound + 2) / 3 * 4) {
    return std::unexpected(fmt::format("the {} is longer than {} bytes", what, bound));
  }
  auto bytes = base64_decode(base64_text);
  if (!bytes) return std::unexpected(fmt::format("the {} is not base64 text", what));
  return std::string(as_text(*bytes));
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text) {
  constexpr std::string_view kNotAKey = "the public key is not a minisign public key";
  if (text.size() > kMaxKeyTextBytes) return std::unexpected(std::string(kNotAKey));
  auto lines = lines_of(text);
  // Only the prefix of the untrusted comment is tested; its content is dropped, as no signature
  // covers it.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(std::string(kNotAKey));
  }
  auto bytes = decode_line(lines[1], kKeyLineBytes, kKeyAlgorithm);
  if (!bytes) return std::unexpected(std::string(kNotAKey));
  auto key = ed25519::PublicKey::from_bytes(
      ByteView(*bytes).subspan(kAlgorithmBytes + kKeyIdBytes, ed25519::kPublicKeyBytes));
  if (!key)
    return std::unexpected(fmt::format("the public key is unusable: {}", key.error().message));
  return MinisignPublicKey{take<kKeyIdBytes>(*bytes, kAlgorithmBytes), std::move(*key)};
}

std::expected<MinisignPublicKey, std::string> decode_public_key(std::string_view base64_text) {
  auto text = unwrap(base64_text, kMaxKeyTextBytes, "public key");
  if (!text) return std::unexpected(text.error());
  return parse_public_key(*text);
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
  constexpr std::string_view kNotASignature = "the signature is not a minisign signature";
  if (text.size() > kMaxSignatureTextBytes) return std::unexpected(std::string(kNotASignature));
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string(kNotASignature));
  }
  // No algorithm is passed here, so a line of the right size but another kind reaches the test
  // below and gets its own message.
  auto signature = decode_line(lines[1], kSignatureLineBytes);
  auto global = decode_line(lines[3], ed25519::kSignatureBytes);
  if (!signature || !global) return std::unexpected(std::string(kNotASignature));
  if (as_text(ByteView(*signature).first(kAlgorithmBytes)) != kPrehashedAlgorithm) {
    return std::unexpected(std::string("the signature is not of the prehashed kind"));
  }
  // The trusted comment loses its prefix because the global signature covers the bare comment, and
  // it is copied because the line is only a view into `text`.
  return MinisignSignature{
      .key_id = take<kKeyIdBytes>(*signature, kAlgorithmBytes),
      .signature = take<ed25519::kSignatureBytes>(*signature, kAlgorithmBytes + kKeyIdBytes),
      .trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size())),
      .global_signature = take<ed25519::kSignatureBytes>(*global, 0),
  };
}

std::expected<MinisignSignature, std::string> decode_signature(std::string_view base64_text) {
  auto text = unwrap(base64_text, kMaxSignatureTextBytes, "signature");
  if (!text) return std::unexpected(text.error());
  return parse_signature(*text);
}

std::expected<void, std::string> verify(const MinisignPublicKey& key,
                                        const MinisignSignature& signature,
                                        const Blake2b512Value& digest) {
  // Comparing ids gives an early and clearer answer; the two Ed25519 checks below are what decide.
  if (signature.key_id != key.key_id) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  if (!key.key.verify(digest, signature.signature)) {
    return std::unexpected(std::string("the signature does not match the file"));
  }
  // The trusted comment is covered by the global signature, over the signature and the comment.
  Bytes global_message(signature.signature.begin(), signature.signature.end());
  auto comment = as_bytes(signature.trusted_comment);
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  if (!key.key.verify(global_message, signature.global_signature)) {
    return std::unexpected(std::string("the signature's trusted comment does not match"));
  }
  return {};
}

}  // namespace vexo::desktop::updater
