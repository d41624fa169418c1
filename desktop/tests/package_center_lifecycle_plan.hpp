#pragma once

// An upgrade plan as the package tool prints it, binding a candidate directory and an installed
// slot, for the lifecycle tests that need a receipt or a plan file.

#include <filesystem>
#include <string>

#include "package_center/lifecycle_records.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::testing {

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
