/*
 * Turns either the installed packages or an acquisition plan into engines, capabilities and three
 * environment maps. Both public builders start from base_setup, which fills in the directories and
 * the lockfile, then add engines and capabilities, and call add_effectful_environment only when
 * something effectful is requested. That order matters, because the effectful step reads the
 * capabilities already stored in the setup. Sets gather the names, so the joined lists are sorted,
 * free of duplicates and the same for the same input. Nothing here touches the disk: paths are
 * only put together as text.
 */
#include "package_center/runtime_setup.hpp"

#include <fmt/format.h>

#include <set>

#include "vexo/extension/error.hpp"
#include "vexo/extension/json_forms.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

constexpr char kDirectorySeparator = ':';
constexpr std::string_view kWorkerIdPrefix = "vexo-package-center-";
constexpr std::size_t kWorkerIdDigits = 16;

std::string lockfile_text(const fs::path& workspace) {
  return path_text(workspace / ".vexo" / "vexo-extension.lock");
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// The directories as one list for the runtime; a path holding the separator cannot stand in
// it.
TextResult<std::string> package_directory_list(const std::vector<std::string>& directories) {
  // A colon cannot be escaped in the list, so `/work/a:b` would be read as the two directories
  // `/work/a` and `b`; the whole setup is refused instead.
  for (const auto& directory : directories) {
    if (directory.find(kDirectorySeparator) != std::string::npos) {
      return std::unexpected(
          fmt::format("encode package directory handoff: path segment contains separator `{}`",
                      kDirectorySeparator));
    }
  }
  // The view needs its explicit length of 1, since a single char has no terminating null.
  return joined(directories, std::string_view(&kDirectorySeparator, 1));
}

// Needs setup.capabilities to be filled beforehand: with an empty list the capabilities variable
// is left out altogether, not set to an empty string. It also sets the preflight command, so a
// setup without effectful exports carries none.
void add_effectful_environment(PackageCenterRuntimeSetup& setup, const fs::path& workspace) {
  auto& shared = setup.shared_environment;
  shared["VEXO_EXTENSION_EFFECTFUL"] = "1";
  shared["VEXO_BACKBONE_JOBS_ENABLED"] = "1";
  shared["VEXO_BACKBONE_MODE"] = "disk";
  shared["VEXO_BACKBONE_STATE_DIR"] = path_text(workspace / ".vexo" / "runtime" / "backbone");
  if (!setup.capabilities.empty()) {
    shared["VEXO_EXTENSION_CAPABILITIES"] = joined(setup.capabilities, ",");
  }
  setup.host_environment["VEXO_EXTENSION_EFFECTFUL_BACKBONE"] = "1";
  setup.worker_preflight_command = std::string(kWorkerPreflightCommand);
}

TextResult<PackageCenterRuntimeSetup> base_setup(std::vector<std::string> directories,
                                                 std::optional<std::string> lockfile) {
  // The list is built before the directories are moved into the setup; the other way round it
  // would be built from a moved-from vector.
  auto list = package_directory_list(directories);
  if (!list) return std::unexpected(std::move(list.error()));
  PackageCenterRuntimeSetup setup;
  setup.package_directories = std::move(directories);
  setup.shared_environment["VEXO_EXTENSIONS"] = "1";
  setup.shared_environment["VEXO_EXTENSION_PACKAGE_DIRS"] = std::move(*list);
  // Path and requirement go together: without a lockfile neither variable is set, so the runtime
  // is not told to require a file it has no path for. The value is copied here because the
  // optional itself is moved into the setup below.
  if (lockfile) {
    setup.shared_environment["VEXO_EXTENSION_LOCKFILE"] = *lockfile;
    setup.shared_environment["VEXO_EXTENSION_REQUIRE_LOCKFILE"] = "1";
  }
  setup.lockfile = std::move(lockfile);
  return setup;
}

}  // namespace

std::string credential_variable_map_json(const CredentialVariableMap& map) {
  return json::to_compact(map);
}

TextResult<PackageCenterRuntimeSetup> workspace_runtime_setup(
    const fs::path& workspace, const std::vector<InstalledRuntimePackage>& packages,
    const CredentialVariableMap& credentials) {
  std::set<std::string> engines;
  std::set<std::string> capabilities;
  bool effectful = false;
  // Each limit is raised on its own, so the result may match no single export: fuel 100 with 5000
  // ms and fuel 300 with 1000 ms give fuel 300 and 5000 ms.
  extension::ResourceBudget maxima{0, 0, 0, 0};
  for (const auto& package : packages) {
    for (const auto& spec : package.manifest.exports) {
      const extension::ArtifactSpec* artifact = package.manifest.find_artifact(spec.artifact);
      // The manifest lookup can come back empty, and the engine is read through this pointer; one
      // dangling export fails the setup of the whole workspace.
      if (artifact == nullptr) {
        return std::unexpected(
            fmt::format("installed export {} references an absent artifact", spec.name));
      }
      engines.emplace(json::enum_name(artifact->engine));
      capabilities.insert(spec.capabilities.begin(), spec.capabilities.end());
      effectful = effectful || spec.execution == extension::ExecutionClass::Effectful;
      maxima.fuel = std::max(maxima.fuel, spec.budget.fuel);
      maxima.timeout_ms = std::max(maxima.timeout_ms, spec.budget.timeout_ms);
      maxima.max_memory_bytes = std::max(maxima.max_memory_bytes, spec.budget.max_memory_bytes);
      maxima.max_output_bytes = std::max(maxima.max_output_bytes, spec.budget.max_output_bytes);
    }
  }
  std::vector<std::string> directories;
  for (const auto& package : packages) directories.push_back(path_text(package.directory));
  auto setup = base_setup(std::move(directories), lockfile_text(workspace));
  if (!setup) return setup;
  setup->engines.assign(engines.begin(), engines.end());
  setup->capabilities.assign(capabilities.begin(), capabilities.end());
  setup->effectful = effectful;
  auto& shared = setup->shared_environment;
  shared["VEXO_EXTENSION_ENGINES"] = joined(setup->engines, ",");
  // Fuel decides for all four limits. With no exports, or with zero fuel in every one, the maxima
  // are not published, so no limit of 0 reaches the runtime.
  if (maxima.fuel > 0) {
    shared["VEXO_EXTENSION_MAX_FUEL"] = std::to_string(maxima.fuel);
    shared["VEXO_EXTENSION_MAX_TIMEOUT_MS"] = std::to_string(maxima.timeout_ms);
    shared["VEXO_EXTENSION_MAX_MEMORY_BYTES"] = std::to_string(maxima.max_memory_bytes);
    shared["VEXO_EXTENSION_MAX_OUTPUT_BYTES"] = std::to_string(maxima.max_output_bytes);
  }
  if (effectful) {
    add_effectful_environment(*setup, workspace);
    // Credentials are handed over only inside the effectful branch and only to the worker's map,
    // not to the shared one; a workspace without effectful exports ignores them.
    if (!credentials.empty()) {
      setup->worker_environment["VEXO_EXTENSION_HTTP_CREDENTIAL_ENV_MAP"] =
          credential_variable_map_json(credentials);
    }
  }
  return setup;
}

TextResult<PackageCenterRuntimeSetup> package_center_runtime_setup(
    std::string_view ecosystem, const std::vector<PackageCenterProjectionRequest>& projections,
    const std::vector<PackageCenterWorkerCredentialRequest>& worker_credentials,
    const fs::path& workspace, const fs::path& slot_directory, bool synchronize_workspace) {
  const bool npm = ecosystem == "npm";
  std::optional<std::string> lockfile;
  // Without synchronisation the lockfile stays empty, and base_setup then leaves out both lockfile
  // variables.
  if (synchronize_workspace) lockfile = lockfile_text(workspace);
  auto setup = base_setup({path_text(slot_directory)}, std::move(lockfile));
  if (!setup) return setup;
  std::set<std::string> capabilities;
  for (const auto& projection : projections) {
    capabilities.insert(projection.capabilities.begin(), projection.capabilities.end());
    // One effectful projection is enough; later ones cannot switch the flag back.
    setup->effectful = setup->effectful || projection.execution == "effectful";
  }
  setup->engines = {npm ? "wasm" : "native"};
  // Must come before add_effectful_environment, which joins this list into the shared environment.
  setup->capabilities.assign(capabilities.begin(), capabilities.end());
  auto& shared = setup->shared_environment;
  shared["VEXO_EXTENSION_ENGINES"] = setup->engines.front();
  if (!npm)
    shared["VEXO_EXTENSION_MAX_MEMORY_BYTES"] = std::to_string(kAcquisitionMemoryBudgetBytes);
  if (setup->effectful) {
    shared["VEXO_EXTENSION_MAX_TIMEOUT_MS"] = std::to_string(kAcquisitionTimeBudgetMs);
    add_effectful_environment(*setup, workspace);
    // The worker id comes from the workspace path alone, so the same path gives the same id on
    // every call. A digest `sha256:0123456789abcdef…` gives
    // `vexo-package-center-0123456789abcdef`: the part after the colon, cut to 16 characters.
    std::string digest = extension::sha256_digest(path_text(workspace));
    setup->worker_environment["VEXO_EXTENSION_WORKER_ID"] =
        fmt::format("{}{}", kWorkerIdPrefix, digest.substr(digest.find(':') + 1, kWorkerIdDigits));
    if (!worker_credentials.empty()) {
      CredentialVariableMap map;
      // If a capability occurs twice, the later entry replaces the earlier one.
      for (const auto& entry : worker_credentials) {
        map[entry.capability] =
            RuntimeCredentialVariable{entry.header, entry.scheme, entry.variable};
      }
      setup->worker_environment["VEXO_EXTENSION_HTTP_CREDENTIAL_ENV_MAP"] =
          credential_variable_map_json(map);
    }
  }
  return setup;
}

}  // namespace vexo::desktop::package_center
