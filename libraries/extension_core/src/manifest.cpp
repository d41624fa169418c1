/*
 * Checks a commercial product ID, hashes a manifest, and looks up exports and artifacts by exact
 * name or id through one shared linear search.
 */
#include "vexo/extension/manifest.hpp"

#include <algorithm>

#include "vexo/foundation/text.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::extension {
namespace {

template <class T, class Key>
const T* first_with(const std::vector<T>& list, Key key, std::string_view wanted) {
  auto found = std::ranges::find_if(list, [&](const T& entry) { return entry.*key == wanted; });
  // The pointer aims into the manifest's own vector, so it holds only until that vector changes or
  // is destroyed. Among equal keys the first entry wins.
  return found == list.end() ? nullptr : &*found;
}

}  // namespace

ExtensionStatus CommercialAdmission::validate() const {
  // A label equal to its own trimmed form has no outer whitespace. The size limit counts bytes,
  // not characters.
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
