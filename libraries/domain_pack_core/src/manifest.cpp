/*
 * Turns manifest JSON into a DomainPackManifest, writes it back as compact text with a SHA-256
 * digest, and gathers the artifacts it names into one list ordered by path. from_json is the
 * checked way in, as it parses through deserialize and then validates. The artifact list comes as
 * views that borrow the manifest's strings, or as copies made from those views.
 */
#include "vexo/domain_pack_core/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vexo/domain_pack_core/manifest_json.hpp"
#include "vexo/foundation/digest.hpp"

namespace vexo::domain_pack {

std::string default_network_egress() {
  return "restricted";
}

// Parses only. A manifest obtained here has not been through validate().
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

// Hashes the rewritten text and not the bytes that were read, so two files that differ only in
// white space give the same digest.
std::string DomainPackManifest::digest() const {
  return sha256_hex(canonical_text());
}

// Serves to reserve space in artifact_views, which must append the same twelve lists.
std::size_t DomainPackManifest::artifact_count() const {
  return modules.size() + templates.size() + contracts.size() + workflows.size() +
         ai_policies.size() + data_profiles.size() + governance.size() + experiences.size() +
         qualifications.size() + migrations.size() + conformance.size() + resources.size();
}

// The views are valid only while the manifest lives unchanged. Entries with equal paths keep the
// order in which the lists are appended.
std::vector<DomainPackArtifactView> DomainPackManifest::artifact_views() const {
  std::vector<DomainPackArtifactView> out;
  out.reserve(artifact_count());
  auto append = [&](const auto& entries) {
    for (const auto& entry : entries) out.push_back({entry.path, entry.sha256});
  };
  append(modules);
  append(templates);
  for (const auto* named : {&contracts, &workflows, &ai_policies, &data_profiles, &governance,
                            &experiences, &qualifications}) {
    append(*named);
  }
  append(migrations);
  append(conformance);
  append(resources);
  // A manifest is mostly written in path order already, and one pass over it costs far less than
  // the merges of a stable sort, which leaves a sorted list as it is.
  if (!std::ranges::is_sorted(out, std::less<>{}, &DomainPackArtifactView::path)) {
    std::ranges::stable_sort(out, std::less<>{}, &DomainPackArtifactView::path);
  }
  return out;
}

std::vector<DomainPackArtifact> DomainPackManifest::artifacts() const {
  const auto views = artifact_views();
  std::vector<DomainPackArtifact> out;
  out.reserve(views.size());
  for (const auto& [path, sha256] : views) {
    out.push_back({std::string(path), std::string(sha256)});
  }
  return out;
}

}  // namespace vexo::domain_pack
