#pragma once

// What the package job tests share: a workspace holding one installed package, and an upgrade
// plan as the package tool prints it, binding a candidate directory and an installed slot.

#include <filesystem>
#include <string>

#include "package_center/lifecycle_records.hpp"
#include "package_center_query_fixture.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::testing {

// `<root>/ws` (root resolved) with the fixture manifest in its slot "stats", not yet
// synchronized.
inline std::filesystem::path stats_workspace(const std::filesystem::path& root) {
  const auto workspace = std::filesystem::canonical(root) / "ws";
  const auto slot = workspace / ".vexo" / "packages" / "stats";
  std::filesystem::create_directories(slot);
  desktop::testing::write_file(slot / "vexo-extension.json", fixture_manifest());
  return workspace;
}

inline json::Value upgrade_plan(const std::filesystem::path& candidate,
                                const std::filesystem::path& existing) {
  json::Value plan = json::Object{};
  for (const char* key :
       {"ecosystem", "fromCoordinate", "previousPackageReference", "candidatePackageReference",
        "previousManifestDigest", "candidateManifestDigest", "previousArtifactDigest",
        "candidateArtifactDigest", "previousProjectionDigest", "candidateProjectionDigest"}) {
    plan.set(key, "");
  }
  plan.set("schemaVersion", 2);
  plan.set("toCoordinate", "npm:acme-stats@2.0.0");
  plan.set("existingDirectory", existing.string());
  plan.set("candidateDirectory", candidate.string());
  plan.set("planPath", (candidate / kUpgradePlanFile).string());
  plan.set("vexoContractChanged", false);
  plan.set("componentsAdded", json::Array{});
  plan.set("componentsRemoved", json::Array{});
  plan.set("conformance", json::parse(R"({"capsuleVerified":true,"projectionPreserved":true,)"
                                      R"("exportContractPreserved":true})")
                              .value());
  return plan;
}

}  // namespace vexo::desktop::package_center::testing
