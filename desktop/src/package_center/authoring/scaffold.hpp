#pragma once

// New source projects in Code: the request (a Library, a Solution or a Template), the rules a
// request must satisfy, the destination (a new name below an existing, unlinked parent), and
// the creation job, which has the package tool create a Library or a Solution (a Template is
// created in process), holds what was created to what was asked for, and only then grants the
// new folder to the editor. Nothing is removed on failure: the folder is new, and what the tool
// or the creation wrote stays for the user to review.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/authoring/completion_receipts.hpp"
#include "package_center/authoring/source_project.hpp"
#include "package_center/jobs.hpp"
#include "package_center/runner.hpp"
#include "package_center/state.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::authoring {

enum class ScaffoldKind : std::uint8_t { Library, Solution, Template };

struct ScaffoldRequest {
  ScaffoldKind kind = ScaffoldKind::Library;
  std::optional<std::string> label;
  std::string name;
  std::string version;
  std::string language;
  std::optional<std::string> compiler;

  bool operator==(const ScaffoldRequest&) const = default;
};

inline constexpr std::size_t kLibraryNamePartMaxBytes = 100;
inline constexpr std::size_t kSolutionIdMaxBytes = 80;
inline constexpr std::size_t kScaffoldLabelMaxBytes = 200;
inline constexpr std::size_t kProjectVersionMaxBytes = 100;
inline constexpr std::size_t kCompilerMaxBytes = 4096;

inline constexpr std::string_view kScaffoldPanelTitle = "Create Vexo project in a new folder";
inline constexpr std::string_view kScaffoldJobPrefix = "source-new";

inline constexpr std::string_view kLibraryNameText =
    "Use a package name such as acme/forecast with letters, numbers, underscores or hyphens; start "
    "each part with a letter or underscore.";
inline constexpr std::string_view kSolutionIdText =
    "Use a Solution ID such as revenue-planning: lowercase letters, numbers and internal hyphens.";
inline constexpr std::string_view kSolutionCompilerText =
    "Solution scaffolding does not use an extension compiler.";
inline constexpr std::string_view kVersionText = "Use a semantic version such as 0.1.0.";
inline constexpr std::string_view kLanguageText = "Choose a supported extension language.";
inline constexpr std::string_view kLuauCompilerText =
    "Luau scaffolding does not use an external compiler.";
inline constexpr std::string_view kLocalDestinationText = "Choose a local project destination.";
inline constexpr std::string_view kAbsoluteDestinationText =
    "Choose an absolute project destination.";
inline constexpr std::string_view kDestinationParentText =
    "Choose a project destination with an existing parent folder.";
inline constexpr std::string_view kExistingParentText = "Choose an existing parent folder.";
inline constexpr std::string_view kFolderNameText = "Choose a new project folder name.";
inline constexpr std::string_view kDestinationExistsText =
    "The destination already exists or is unavailable. Choose a new folder; existing files are "
    "never replaced by this action.";
inline constexpr std::string_view kProjectParentLabel = "project parent";

inline constexpr std::string_view kScaffoldQueuedText = "Queued source project creation.";
inline constexpr std::string_view kCreatingTemplateText =
    "Creating Template source and catalog metadata\u2026";
inline constexpr std::string_view kCreatingWithToolText =
    "Creating and verifying source, contracts and fixtures through vexoctl\u2026";
inline constexpr std::string_view kCreationStoppedText =
    "Creation stopped. Files already written may remain; review the destination before trying "
    "again in a new folder.";
inline constexpr std::string_view kFilesMayRemainText =
    "Files may remain at the selected destination; an existing folder will not be overwritten.";
inline constexpr std::string_view kSolutionMismatchText =
    "The generated Solution does not match the requested identity, label or destination.";
inline constexpr std::string_view kLibraryMismatchText =
    "The generated project does not match the requested scaffold identity. Review its output and "
    "destination.";
inline constexpr std::string_view kGrantsFullText =
    "Project created, but the session's folder grants are full. Reopen it after restarting Vexo.";
inline constexpr std::string_view kProjectCreatedText =
    "Source project created and verified. Open it to edit and develop.";

// The request's rules, per kind; a Template's are the template creation's own.
TextResult<void> validate(const ScaffoldRequest& request);

// The folder that the creation will make: the canonical parent of `path` joined with its last
// component, where nothing exists yet.
TextResult<std::filesystem::path> new_destination(std::string_view path);

// The package tool's operation arguments that create a Library or a Solution at `destination`.
std::vector<std::string> arguments(const std::filesystem::path& destination,
                                   const ScaffoldRequest& request);

// Whether the created folder is the project that was asked for, judged by the completion output
// of the tool (or of the in-process creation) and by reading the folder itself.
TextResult<void> verify_completion(const std::filesystem::path& destination,
                                   const ScaffoldRequest& request, std::string_view output);

// Validates again, registers the creation job and spawns its task on `runtime`.
TextResult<PackageCenterJobSnapshot> start(std::shared_ptr<PackageCenterState> state,
                                           asio::any_io_executor runtime,
                                           asio::any_io_executor pool, const Clock& clock,
                                           const std::filesystem::path& destination,
                                           const ScaffoldRequest& request);

// The job's task: the creation, its check, the grant, the job's end.
asio::awaitable<void> run_creation(std::filesystem::path destination, ScaffoldRequest request,
                                   std::shared_ptr<PackageCenterState> state,
                                   std::shared_ptr<JobEntry> job, CancelReceiver cancellation,
                                   asio::any_io_executor pool);

// The newest creation job, whatever newer jobs of other operations exist.
std::optional<PackageCenterJobSnapshot> latest_source_creation(const PackageCenterState& state);

// The command's body after the save panel: `chosen` is the panel's answer (nullopt when it was
// dismissed).
TextResult<std::optional<PackageCenterJobSnapshot>> create_from_panel(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, const ScaffoldRequest& request,
    const std::optional<std::vector<std::string>>& chosen);

// Whether the receipt's "path" names the destination: a string equal to its text, or, for a
// destination that is not UTF-8 (which no text can name), no string at all.
bool names_destination(const ScaffoldReceipt& receipt, const std::filesystem::path& destination);

// The save panel's default name: what follows the last "/" of the name, or the whole name.
std::string default_project_name(std::string_view name);

}  // namespace vexo::desktop::package_center::authoring

namespace vexo::json {

template <>
struct Enum<desktop::package_center::authoring::ScaffoldKind> {
  using K = desktop::package_center::authoring::ScaffoldKind;
  static constexpr std::array values = {
      std::pair{K::Library, std::string_view{"library"}},
      std::pair{K::Solution, std::string_view{"solution"}},
      std::pair{K::Template, std::string_view{"template"}},
  };
};

template <>
struct Record<desktop::package_center::authoring::ScaffoldRequest> {
  using R = desktop::package_center::authoring::ScaffoldRequest;
  static constexpr std::string_view expectation = "struct ScaffoldRequest";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      defaulted("kind", &R::kind), optional("label", &R::label).write_null_when_absent(),
      required("name", &R::name), required("version", &R::version),
      required("language", &R::language),
      optional("compiler", &R::compiler).write_null_when_absent());
};

}  // namespace vexo::json
