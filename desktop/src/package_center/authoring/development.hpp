#pragma once

// Library projects in Code: inspection by the package tool (its validation report, or an
// explanation held to the project's own manifest) and development runs as Package Center jobs,
// once (with a completion receipt whose rules decide the outcome) or in watch mode until the
// tool ends or the job is cancelled. The tool's standard output reaches the job's log while it
// runs, through the runner's live log.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/authoring/development_receipt.hpp"
#include "package_center/authoring/source_project.hpp"
#include "package_center/jobs.hpp"
#include "package_center/state.hpp"
#include "shell/shell.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::authoring {

enum class SourceInspection : std::uint8_t { Validate, Explain };
enum class SolutionOperation : std::uint8_t { Sync, Test };

struct StartSourceDevelopment {
  std::optional<SolutionOperation> solution;
  std::string root;
  std::string expected_config_digest;
  bool watch = false;

  bool operator==(const StartSourceDevelopment&) const = default;
};

// The "sourceProject" member of every authoring job's snapshot. The solution run and the
// scaffold request are their own Parts' values, kept here as written.
struct SourceDevelopmentContext {
  std::optional<json::Value> solution;
  std::string root;
  bool watch = false;
  std::string config_digest;
  std::optional<SourceDevelopmentReceipt> receipt;
  std::optional<json::Value> scaffold;

  bool operator==(const SourceDevelopmentContext&) const = default;
};

inline constexpr std::string_view kLibraryManifestFile = "vexo-extension.json";
inline constexpr std::string_view kDevelopmentConfigFile = "vexo-extension.dev.json";
inline constexpr std::string_view kInspectWhat = "inspect the source project";

inline constexpr std::string_view kNotLibraryText =
    "Extension runtime inspection and development require a Library project.";
inline constexpr std::string_view kManifestChangedDuringInspectionText =
    "The project manifest changed during inspection. Inspect it again.";
inline constexpr std::string_view kConfigChangedText =
    "The development configuration changed on disk. Review it again before running.";
inline constexpr std::string_view kDevelopmentStoppedText =
    "Development stopped. Changes already written by the toolchain remain on disk.";
inline constexpr std::string_view kDevelopmentQueuedText = "Queued extension development session.";
inline constexpr std::string_view kDevelopingOnceText =
    "Running declared build, fixtures, and binding generation\u2026";
inline constexpr std::string_view kDevelopingWatchText =
    "Development watch running; inspect output for each cycle.";
inline constexpr std::string_view kCompletedOnceText =
    "Declared development cycle completed. Refresh files to inspect generated changes.";
inline constexpr std::string_view kCompletedWatchText =
    "Watch process ended. Review its output; no new runtime activation was performed.";

// The report of "extension validate" as the tool printed it, or the checked explanation.
asio::awaitable<TextResult<json::Value>> inspect_source_project(shell::App app,
                                                                PackageCenterState& state,
                                                                std::string root,
                                                                SourceInspection operation);

// Registers the job of a development run and starts its task on `runtime`.
TextResult<PackageCenterJobSnapshot> start_source_development(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, const StartSourceDevelopment& request);

// The job's task: one run of "extension dev", its end recorded in the job.
asio::awaitable<void> run_development(std::filesystem::path root,
                                      std::shared_ptr<PackageCenterState> state,
                                      std::shared_ptr<JobEntry> job, CancelReceiver cancellation,
                                      bool watch, asio::any_io_executor pool);

}  // namespace vexo::desktop::package_center::authoring

namespace vexo::json {

template <>
struct Enum<desktop::package_center::authoring::SourceInspection> {
  using O = desktop::package_center::authoring::SourceInspection;
  static constexpr std::array values = {
      std::pair{O::Validate, std::string_view{"validate"}},
      std::pair{O::Explain, std::string_view{"explain"}},
  };
};

template <>
struct Enum<desktop::package_center::authoring::SolutionOperation> {
  using O = desktop::package_center::authoring::SolutionOperation;
  static constexpr std::array values = {
      std::pair{O::Sync, std::string_view{"sync"}},
      std::pair{O::Test, std::string_view{"test"}},
  };
};

template <>
struct Record<desktop::package_center::authoring::StartSourceDevelopment> {
  using R = desktop::package_center::authoring::StartSourceDevelopment;
  static constexpr std::string_view expectation = "struct StartSourceDevelopment";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      optional("solution", &R::solution), required("root", &R::root),
      required("expectedConfigDigest", &R::expected_config_digest), required("watch", &R::watch));
};

template <>
struct Record<desktop::package_center::authoring::SourceDevelopmentContext> {
  using R = desktop::package_center::authoring::SourceDevelopmentContext;
  static constexpr std::string_view expectation = "struct SourceDevelopmentContext";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(optional("solution", &R::solution), required("root", &R::root),
                   required("watch", &R::watch), required("configDigest", &R::config_digest),
                   optional("receipt", &R::receipt), optional("scaffold", &R::scaffold));
};

}  // namespace vexo::json
