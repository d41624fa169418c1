/*
 * Decides whether the packaged renderer may be used and returns its path, stopping with a message
 * at the first check that fails. The packaging record is read and matched against the expected
 * identity before the renderer is opened, and the renderer's digest is compared last.
 */
#include "sidecars/renderer_check.hpp"

#include "support/text_failure.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {
namespace {

using Selection = std::expected<std::optional<std::filesystem::path>, std::string>;

// Null when the record is not an object, the member is missing or it is not a string, so callers
// treat all three alike. The pointer leads into the record and is valid only as long as that is.
const std::string* text_member(const json::Value& record, std::string_view key) {
  const auto* member = record.is_object() ? record.find(key) : nullptr;
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

bool member_is(const json::Value& record, std::string_view key, std::string_view text) {
  const auto* member = text_member(record, key);
  return member != nullptr && *member == text;
}

}  // namespace

Selection selected_renderer(const std::filesystem::path& root,
                            const std::optional<std::string>& expected_input) {
  // An empty optional is a success here: no renderer was asked for, which differs from one that
  // failed its check.
  if (!expected_input) return std::optional<std::filesystem::path>();
  const auto bin = root / "bin";
  // Both files are followed through links: open_regular checks the file a link leads to.
  auto record_file = files::open_regular((bin / "vexo-publication.json").string());
  if (!record_file)
    return failure("Publication packaging metadata: " +
                   files::error_description(record_file.error()));
  auto record_bytes = files::read_to_bound(*record_file, kPackagingRecordMaxBytes);
  if (!record_bytes && record_bytes.error().kind == files::ErrorKind::TooLarge) {
    return failure("Publication packaging metadata exceeds its bound");
  }
  if (!record_bytes)
    return failure("Publication packaging metadata: " +
                   files::error_description(record_bytes.error()));
  auto record = json::parse(as_text(*record_bytes));
  if (!record) return failure(record.error().text());
  const auto* name = text_member(*record, "name");
  // Only these two plain names are accepted, so joining the name to bin below cannot lead to
  // another directory.
  if (name == nullptr || (*name != "vexo-typst" && *name != "vexo-typst.exe")) {
    return failure("Invalid publication renderer filename");
  }
  // A missing member counts as a mismatch, just like a different value.
  if (!member_is(*record, "schema", "vexo.publication-packaging/v1") ||
      !member_is(*record, "inputSha256", *expected_input) ||
      !member_is(*record, "version", kRendererVersion)) {
    return failure("Publication renderer input identity mismatch");
  }
  const auto* expected_digest = text_member(*record, "sha256");
  if (expected_digest == nullptr) return failure("Missing publication renderer hash");
  auto renderer = bin / *name;
  auto renderer_file = files::open_regular(renderer.string());
  if (!renderer_file)
    return failure("Publication renderer: " + files::error_description(renderer_file.error()));
  // Streamed: the renderer is never held in memory, and reading stops past the bound.
  auto digest = files::sha256_file(*renderer_file, kRendererMaxBytes);
  if (!digest && digest.error().kind == files::ErrorKind::TooLarge) {
    return failure("Publication renderer exceeds its bound");
  }
  if (!digest) return failure("Publication renderer: " + files::error_description(digest.error()));
  // The texts are compared exactly, so the record has to write its digest in the letter case that
  // hex_encode produces.
  if (hex_encode(ByteView(digest->sha256)) != *expected_digest) {
    return failure("Publication renderer hash mismatch");
  }
  return std::optional<std::filesystem::path>(std::move(renderer));
}

}  // namespace vexo::desktop
