/*
 * Decides whether a JSON value is a well-formed native publication stamp, using one lookup helper
 * for both revisions and a single combined test for the rest.
 */
#include "document_admission.hpp"

#include "vexo/foundation/encoding.hpp"

namespace vexo::desktop {

namespace {

// Null stands for absent, not an unsigned integer, or too large: 9007199254740991 passes and
// 9007199254740992 does not.
const json::Value* revision(const json::Value& stamp, std::string_view name) {
  const auto* value = stamp.find(name);
  return value && value->is_u64() && value->as_u64() < kMaxStampRevisionExclusive ? value : nullptr;
}

}  // namespace

std::expected<void, std::string> validate_native_stamp(const json::Value& stamp) {
  if (!stamp.is_object()) return std::unexpected(std::string(kNativeStampMissingText));
  const auto* working = revision(stamp, "workingRevision");
  const auto* archived = revision(stamp, "archivedRevision");
  const auto* digest = stamp.find("archiveSha256");
  // With exactly three members and all three names found, an extra member cannot slip in.
  if (stamp.as_object().size() != 3 || !working || !archived ||
      working->as_u64() != archived->as_u64() || !digest || !digest->is_string() ||
      digest->as_string().size() != kArchiveDigestHexDigits || !is_lower_hex(digest->as_string())) {
    return std::unexpected(std::string(kNativeStampChangedText));
  }
  return {};
}

}  // namespace vexo::desktop
