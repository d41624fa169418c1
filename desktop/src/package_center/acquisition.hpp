#pragma once

// An acquisition turns one release of a public-ecosystem package into a new package slot of a
// granted workspace. The plan decides, before any job exists and without touching the
// workspace, whether a request is admissible and exactly what the package tool is asked to do:
// the "package add" argument list, the slot directory, the projection set file the tool reads
// and the runtime setup the workspace will have.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/acquisition_receipt.hpp"
#include "package_center/acquisition_request.hpp"
#include "package_center/activation_flow.hpp"
#include "package_center/jobs.hpp"
#include "package_center/runtime_setup.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/clock.hpp"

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

// --- The acquisition job ------------------------------------------------------------------------

class PackageCenterState;

inline constexpr std::string_view kAcquisitionCompletedText =
    "Package acquired, verified, and ready to use.";

// What a completed acquisition leaves in its job snapshot's `result`.
struct PackageCenterAcquisitionResult {
  std::string coordinate;
  std::string package_reference;
  std::string package_path;
  std::string use_statement;
  bool workspace_synchronized = false;
  PackageCenterRuntimeSetup runtime_setup;

  friend bool operator==(const PackageCenterAcquisitionResult&,
                         const PackageCenterAcquisitionResult&) = default;
};

// The command body: the workspace and the reviewed files granted, the custom registry checked,
// the plan made and its slot reserved, then the job registered and its task started on
// `runtime`, its waits on `pool`. Answers the new job's first snapshot.
TextResult<PackageCenterJobSnapshot> start_package_center_acquisition(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, PackageCenterAcquisitionRequest request,
    ActivationLimits limits = {});

// Makes `.vexo` and `.vexo/packages` real directories inside the workspace; the slot itself is
// left to the package tool's `--output`.
TextResult<void> prepare_package_directory(const std::filesystem::path& workspace);

// Records the acquired package's network capabilities in the workspace's runtime intent, in the
// workspace's intent turn taken as a step of the job, and gives the workspace's new runtime
// setup. The files are read and written on `pool`.
asio::awaitable<TextResult<PackageCenterRuntimeSetup>> persist_acquisition_runtime_intent(
    PackageCenterState& state, asio::any_io_executor pool, std::filesystem::path workspace,
    std::filesystem::path package_directory,
    std::vector<PackageCenterWorkerCredentialRequest> worker_credentials);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterAcquisitionResult> {
  using R = desktop::package_center::PackageCenterAcquisitionResult;
  static constexpr std::string_view expectation = "struct PackageCenterAcquisitionResult";
  static constexpr auto fields = json::fields(
      required("coordinate", &R::coordinate), required("packageReference", &R::package_reference),
      required("packagePath", &R::package_path), required("useStatement", &R::use_statement),
      required("workspaceSynchronized", &R::workspace_synchronized),
      required("runtimeSetup", &R::runtime_setup));
};

}  // namespace vexo::json
