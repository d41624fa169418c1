#pragma once

// The packages installed in a workspace, each checked on disk against the workspace catalog:
// its slot directory a real direct child of `.vexo/packages`, its extension manifest valid,
// matching the catalog's digest and identity. Runtime operations work only with packages that
// passed this reader.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "package_center/workspace.hpp"
#include "vexo/extension/manifest.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::size_t kCatalogPackageLimit = 4096;
inline constexpr std::size_t kInstalledManifestMaxBytes = 4 * 1024 * 1024;

struct PackageCenterInstalledPackage {
  std::string slot;
  std::string ecosystem;
  std::string source;
  std::string package_reference;
  std::string path;
  std::vector<std::string> exports;
  std::vector<std::string> actions;
  std::vector<std::string> capabilities;
  std::optional<std::string> registry_url;
  bool registry_authenticated = false;

  friend bool operator==(const PackageCenterInstalledPackage&,
                         const PackageCenterInstalledPackage&) = default;
};

struct InstalledRuntimePackage {
  PackageCenterInstalledPackage installed;
  std::filesystem::path directory;  // canonical, a direct child of the canonical .vexo/packages
  extension::PackageManifest manifest;
};

// The catalog's package entries, checked one by one in catalog order; the first failure ends
// the list.
TextResult<std::vector<InstalledRuntimePackage>> installed_runtime_packages(
    const std::filesystem::path& workspace, const json::Value& catalog);

// One entry of the catalog's `packages`: its own keys, then its slot directory, then its
// manifest.
TextResult<InstalledRuntimePackage> installed_runtime_package_from_value(
    const std::filesystem::path& workspace, const json::Value& entry);

// The distinct "network:" capabilities the packages' exports request, in byte order.
std::set<std::string> workspace_network_capabilities(
    const std::vector<InstalledRuntimePackage>& packages);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterInstalledPackage> {
  using P = desktop::package_center::PackageCenterInstalledPackage;
  static constexpr std::string_view expectation = "struct PackageCenterInstalledPackage";
  static constexpr auto fields = json::fields(
      required("slot", &P::slot), required("ecosystem", &P::ecosystem),
      required("source", &P::source), required("packageReference", &P::package_reference),
      required("path", &P::path), required("exports", &P::exports),
      required("actions", &P::actions), required("capabilities", &P::capabilities),
      optional("registryUrl", &P::registry_url),
      required("registryAuthenticated", &P::registry_authenticated));
};

}  // namespace vexo::json
