#pragma once

// The runtime setup of a workspace: which engines its extensions run on, where the packages
// lie, which lockfile binds them, whether a managed worker is needed, and the environment maps
// for the runtime host and the worker. Computed from the installed packages, or from an
// acquisition plan before anything is installed; only ever written, never read back.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "package_center/acquisition_request.hpp"
#include "package_center/installed_packages.hpp"
#include "package_center/projection.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::string_view kWorkerPreflightCommand =
    "vexo-runtime-host extension-worker --check";
inline constexpr std::uint64_t kAcquisitionMemoryBudgetBytes = 536870912;
inline constexpr std::uint64_t kAcquisitionTimeBudgetMs = 30000;

using EnvironmentMap = std::map<std::string, std::string>;

struct PackageCenterRuntimeSetup {
  std::vector<std::string> engines;
  std::vector<std::string> package_directories;
  std::optional<std::string> lockfile;
  bool effectful = false;
  std::vector<std::string> capabilities;
  EnvironmentMap shared_environment;
  EnvironmentMap host_environment;
  EnvironmentMap worker_environment;
  std::optional<std::string> worker_preflight_command;

  friend bool operator==(const PackageCenterRuntimeSetup&,
                         const PackageCenterRuntimeSetup&) = default;
};

// How the worker authenticates to one network capability: the variable holding the credential,
// never the credential itself.
struct RuntimeCredentialVariable {
  std::optional<std::string> header;
  std::string scheme;
  std::string variable;

  friend bool operator==(const RuntimeCredentialVariable&,
                         const RuntimeCredentialVariable&) = default;
};

// Capability to its credential variable, in byte order of the capabilities.
using CredentialVariableMap = std::map<std::string, RuntimeCredentialVariable>;

// The map as the worker reads it: compact JSON, members of every object in byte order.
std::string credential_variable_map_json(const CredentialVariableMap& map);

// From the installed packages in catalog order and the credential variable map of the
// workspace's runtime intent.
TextResult<PackageCenterRuntimeSetup> workspace_runtime_setup(
    const std::filesystem::path& workspace, const std::vector<InstalledRuntimePackage>& packages,
    const CredentialVariableMap& credentials);

// From an acquisition plan, for the slot directory the package is about to be installed in.
// Fails only for a slot directory that cannot stand in the package directory list.
TextResult<PackageCenterRuntimeSetup> package_center_runtime_setup(
    std::string_view ecosystem, const std::vector<PackageCenterProjectionRequest>& projections,
    const std::vector<PackageCenterWorkerCredentialRequest>& worker_credentials,
    const std::filesystem::path& workspace, const std::filesystem::path& slot_directory,
    bool synchronize_workspace);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterRuntimeSetup> {
  using S = desktop::package_center::PackageCenterRuntimeSetup;
  static constexpr std::string_view expectation = "struct PackageCenterRuntimeSetup";
  static constexpr auto fields = json::fields(
      required("engines", &S::engines), required("packageDirectories", &S::package_directories),
      optional("lockfile", &S::lockfile), required("effectful", &S::effectful),
      required("capabilities", &S::capabilities),
      required("sharedEnvironment", &S::shared_environment),
      required("hostEnvironment", &S::host_environment),
      required("workerEnvironment", &S::worker_environment),
      optional("workerPreflightCommand", &S::worker_preflight_command));
};

template <>
struct Record<desktop::package_center::RuntimeCredentialVariable> {
  using C = desktop::package_center::RuntimeCredentialVariable;
  static constexpr std::string_view expectation = "struct RuntimeCredentialVariable";
  static constexpr auto fields =
      json::fields(optional("header", &C::header), required("scheme", &C::scheme),
                   required("variable", &C::variable));
};

}  // namespace vexo::json
