#pragma once

// An acquisition turns one release of a public-ecosystem package into a new package slot of a
// granted workspace. The plan decides, before any job exists and without touching the
// workspace, whether a request is admissible and exactly what the package tool is asked to do:
// the "package add" argument list, the slot directory, the projection set file the tool reads
// and the runtime setup the workspace will have.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/acquisition_request.hpp"
#include "package_center/runtime_setup.hpp"
#include "package_center/workspace.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::size_t kMaxProjectedExports = 64;
inline constexpr std::size_t kMaxWorkerCredentials = 16;
inline constexpr std::size_t kPackageNameMaxBytes = 256;
inline constexpr std::size_t kBaselineMaxBytes = 128;
inline constexpr std::string_view kProjectionFilePrefix = "vexo-package-projections-";

// The projection set file of one plan: a temporary file in the system temporary directory,
// deleted when its owner is discarded.
class ProjectionSetFile {
 public:
  explicit ProjectionSetFile(std::filesystem::path path) : path_(std::move(path)) {}
  ProjectionSetFile(ProjectionSetFile&& other) noexcept;
  ProjectionSetFile& operator=(ProjectionSetFile&& other) noexcept;
  ProjectionSetFile(const ProjectionSetFile&) = delete;
  ProjectionSetFile& operator=(const ProjectionSetFile&) = delete;
  ~ProjectionSetFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct AcquisitionPlan {
  std::filesystem::path workspace;
  std::filesystem::path package_directory;
  std::string coordinate;
  std::string import_alias;
  std::vector<std::string> arguments;
  PackageCenterRuntimeSetup runtime_setup;
  std::vector<PackageCenterWorkerCredentialRequest> worker_credentials;
  std::optional<std::string> policy_path;
  std::optional<std::string> advisories_path;
  std::optional<ProjectionSetFile> projection_file;
  bool synchronize_workspace = true;
};

// The plan of a request whose granted paths and registry fields are already checked; the
// first failure met. Reads the workspace catalog, tests the slot path and writes the
// projection set file; changes nothing in the workspace.
TextResult<AcquisitionPlan> build_acquisition_plan(const PackageCenterAcquisitionRequest& request);

// The slot's lower-case letters and digits kept, every other character one "_", and
// "package_" in front of a result beginning with a digit.
std::string import_alias(std::string_view slot);

}  // namespace vexo::desktop::package_center
