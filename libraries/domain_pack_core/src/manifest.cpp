#include "vexo/domain_pack_core/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vexo/domain_pack_core/manifest_json.hpp"
#include "vexo/foundation/digest.hpp"

namespace vexo::domain_pack {
namespace {

template <class Entry>
void append_artifacts(std::vector<DomainPackArtifact>& out, const std::vector<Entry>& entries) {
  for (const auto& entry : entries) out.push_back({entry.path, entry.sha256});
}

}  // namespace

std::string default_network_egress() {
  return "restricted";
}

json::Result<DomainPackManifest> DomainPackManifest::deserialize(std::string_view bytes) {
  return json::read_document<DomainPackManifest>(bytes, {.null_name = json::NullName::Null});
}

Result<DomainPackManifest> DomainPackManifest::from_json(std::string_view bytes) {
  auto manifest = deserialize(bytes);
  if (!manifest) {
    return fail(fmt::format("invalid Domain Pack manifest JSON: {}", manifest.error().text()));
  }
  if (auto ok = manifest->validate(); !ok) return std::unexpected(ok.error());
  return std::move(*manifest);
}

std::string DomainPackManifest::canonical_text() const {
  return json::to_compact(*this);
}

std::string DomainPackManifest::digest() const {
  return sha256_hex(canonical_text());
}

std::vector<DomainPackArtifact> DomainPackManifest::artifacts() const {
  std::vector<DomainPackArtifact> out = modules;
  append_artifacts(out, templates);
  for (const auto* named : {&contracts, &workflows, &ai_policies, &data_profiles, &governance,
                            &experiences, &qualifications}) {
    append_artifacts(out, *named);
  }
  append_artifacts(out, migrations);
  append_artifacts(out, conformance);
  append_artifacts(out, resources);
  std::ranges::stable_sort(out, std::less<>{}, &DomainPackArtifact::path);
  return out;
}

}  // namespace vexo::domain_pack
