#include "vexo/extension/manifest.hpp"

#include <algorithm>

#include "vexo/foundation/text.hpp"

namespace vexo::extension {
namespace {

// U+0000 to U+001F, U+007F and the C1 controls U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

template <class T, class Key>
const T* first_with(const std::vector<T>& list, Key key, std::string_view wanted) {
  auto found = std::ranges::find_if(list, [&](const T& entry) { return entry.*key == wanted; });
  return found == list.end() ? nullptr : &*found;
}

}  // namespace

ExtensionStatus CommercialAdmission::validate() const {
  bool canonical = !product_id.empty() && product_id.size() <= kProductIdMaxBytes &&
                   trim_unicode_whitespace(product_id) == product_id &&
                   !has_control_character(product_id);
  if (canonical) return {};
  return extension_error(ExtensionErrorCode::ManifestInvalid,
                         "commercial product ID must be a canonical bounded label");
}

std::string PackageManifest::digest() const {
  return sha256_digest(to_compact_json());
}

const ExportSpec* PackageManifest::find_export(std::string_view name) const {
  return first_with(exports, &ExportSpec::name, name);
}

const ArtifactSpec* PackageManifest::find_artifact(std::string_view id) const {
  return first_with(artifacts, &ArtifactSpec::id, id);
}

}  // namespace vexo::extension
