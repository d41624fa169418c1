/*
 * Decides whether the JSON an installer printed can be taken as the receipt of the release the
 * user reviewed. The output is trimmed, parsed and compared with the coordinate and destination.
 * The coordinate's kind is worked out first, because it selects which count the receipt must carry
 * and whether a further digest is required. No state is kept between calls, and a member that
 * fails its check gives one general text that does not name it.
 */
#include "package_center/setup/artifact_receipt.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vexo/foundation/text.hpp"
#include "vexo/ns_templates/rules.hpp"

namespace vexo::desktop::package_center::setup::artifacts {
namespace {

// The 7 bytes of "sha256:" and 64 hexadecimal digits make 71.
constexpr std::size_t kDigestTextBytes = 71;
// The 8-byte prefix and 43 characters, the length of 32 bytes in unpadded URL-safe base64, make
// 51.
constexpr std::size_t kKeyIdBytes = 51;
constexpr std::string_view kKeyIdPrefix = "ed25519:";

std::string_view count_member(std::string_view kind) {
  return kind == kTemplateKind ? "files" : "artifacts";
}

bool valid_key_id(const json::Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.as_string();
  if (text.size() != kKeyIdBytes || !text.starts_with(kKeyIdPrefix)) return false;
  for (char c : std::string_view(text).substr(kKeyIdPrefix.size())) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool text_equals(const json::Value* value, std::string_view expected) {
  return value && value->is_string() && value->as_string() == expected;
}

// Takes the pointer straight from a lookup, so an absent member is refused here, as are zero and a
// value not held as an unsigned integer.
bool positive_integer(const json::Value* value) {
  if (!value) return false;
  if (value->is_u64()) return value->as_u64() > 0;
  return false;
}

}  // namespace

TextResult<std::string> kind(std::string_view coordinate) {
  const auto colon = coordinate.find(':');
  if (colon == std::string_view::npos || coordinate.size() > kCoordinateMaxBytes) {
    return failure(kExactReleaseText);
  }
  const auto prefix = coordinate.substr(0, colon);
  if (prefix != kTemplateKind && prefix != kSolutionKind) return failure(kExactReleaseText);
  const std::string as_template = "template:" + std::string(coordinate.substr(colon + 1));
  auto parsed = ns_templates::TemplateCoordinate::parse(as_template);
  // Parsing alone is not enough: the parts are put together again and must give the same text, so
  // a spelling the parser would accept but write differently is refused.
  if (!parsed || fmt::format("template:{}/{}@{}", parsed->publisher, parsed->name,
                             parsed->version) != as_template) {
    return failure(kCanonicalCoordinateText);
  }
  return std::string(prefix);
}

bool valid_digest(const json::Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.as_string();
  if (text.size() != kDigestTextBytes || !text.starts_with("sha256:")) return false;
  return std::ranges::all_of(std::string_view(text).substr(7), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

TextResult<void> validate_receipt_identity(std::string_view coordinate,
                                           std::string_view destination,
                                           const json::Value& receipt) {
  auto artifact_kind = kind(coordinate);
  if (!artifact_kind) return std::unexpected(std::move(artifact_kind.error()));
  const auto digest = [&receipt](std::string_view key) {
    const json::Value* value = receipt.find(key);
    return value && valid_digest(*value);
  };
  const json::Value* key_id = receipt.find("publisherKeyId");
  // The order matters: key_id is tested for null before it is dereferenced. A template needs a
  // positive "files" count, a solution a positive "artifacts" count and also
  // "manifestObjectDigest".
  const bool matches = receipt.is_object() && text_equals(receipt.find("coordinate"), coordinate) &&
                       text_equals(receipt.find("destination"), destination) &&
                       digest("releaseDigest") && digest("manifestDigest") && key_id &&
                       valid_key_id(*key_id) &&
                       positive_integer(receipt.find(count_member(*artifact_kind))) &&
                       (*artifact_kind == kTemplateKind || digest("manifestObjectDigest"));
  if (!matches) return failure(kReceiptMismatchText);
  return {};
}

TextResult<json::Value> decode_receipt(std::string_view coordinate, std::string_view destination,
                                       std::string_view stdout_text) {
  auto receipt = json::parse(trim_unicode_whitespace(stdout_text));
  if (!receipt) return failure(kUnreadableReceiptText);
  if (auto identity = validate_receipt_identity(coordinate, destination, *receipt); !identity) {
    return std::unexpected(std::move(identity.error()));
  }
  return std::move(*receipt);
}

}  // namespace vexo::desktop::package_center::setup::artifacts
