#pragma once

// Installing a signed template or solution release of the selected registry as source into a
// new folder the user picked: the destination picker and its grants, admission of a reviewed
// request, the installation job around one `vexoctl` run, the receipt checks, and the saved
// installation record ("code-registry-installation/latest.json") that lets the front end see
// how the last installation ended after a restart.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/jobs.hpp"
#include "package_center/setup/artifact_receipt.hpp"
#include "package_center/setup/registry.hpp"
#include "package_center/state.hpp"
#include "package_center/text_result.hpp"
#include "shell/shell.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::setup::artifacts {

inline constexpr std::size_t kSavedRecordMaxBytes = 524288;
inline constexpr std::uint32_t kSavedSchemaVersion = 1;
inline constexpr std::string_view kHistoryDirectory = "code-registry-installation";
inline constexpr std::string_view kSavedRecordFile = "latest.json";
inline constexpr std::string_view kJobPrefix = "artifact";

inline constexpr std::string_view kPickerTitle = "Choose a new folder for the Registry artifact";
inline constexpr std::string_view kSuggestedName = "registry-project";

inline constexpr std::string_view kAbsoluteText =
    "Choose an absolute destination through the folder picker.";
inline constexpr std::string_view kNoParentText = "Choose a new folder in an existing directory.";
inline constexpr std::string_view kParentUnavailableText =
    "The destination's parent is unavailable.";
inline constexpr std::string_view kParentNotFolderText = "Choose an existing parent folder.";
inline constexpr std::string_view kFolderNameText = "Choose a new folder name.";
inline constexpr std::string_view kExistsText =
    "This destination exists or is unavailable. Inspect earlier installation output and choose a "
    "new folder; this action never replaces existing files.";
inline constexpr std::string_view kLocalDestinationText = "Choose a local destination.";
inline constexpr std::string_view kNotGrantedText =
    "Choose this installation destination through the native picker first.";

inline constexpr std::string_view kQueuedText = "Queued reviewed Registry installation.";
inline constexpr std::string_view kAcquiringText = "Downloading and verifying {}\u2026";
inline constexpr std::string_view kCouldNotStartText = "Installation could not start.";
inline constexpr std::string_view kUnverifiedText =
    "Installation completion could not be verified.";
inline constexpr std::string_view kCompletedText =
    "Installed verified source in the selected folder. No model was opened or extensions "
    "activated.";
inline constexpr std::string_view kStoppedText =
    "Installation stopped. Files may remain; inspect the destination before choosing a new "
    "folder.";
inline constexpr std::string_view kFailedText =
    "Installation failed. Inspect the destination before retrying.";
inline constexpr std::string_view kUnpreservedText =
    "Could not preserve the final observation: {}. The installer may have completed; inspect the "
    "selected destination before retrying.";

inline constexpr std::string_view kNoDirectoryText =
    "The installer reported completion without an installed directory.";

inline constexpr std::string_view kMissingContextText = "Missing installation context.";
inline constexpr std::string_view kInvalidContextText = "Invalid installation context.";
inline constexpr std::string_view kNotBoundedText =
    "Saved installation state is not a bounded regular file.";
inline constexpr std::string_view kUnreadableSavedText = "Saved installation state is unreadable.";
inline constexpr std::string_view kUnsupportedSavedText = "Unsupported saved installation record.";
inline constexpr std::string_view kSavedDestinationText =
    "Saved installation destination is invalid.";
inline constexpr std::string_view kNoReceiptText = "Saved completion has no receipt.";
inline constexpr std::string_view kSavedMessage = "Saved observation: {}";
inline constexpr std::string_view kInFlightAfterRestartText =
    "This installation has no confirmed completion after restart. Inspect the saved destination "
    "before choosing a new folder. Nothing was restarted.";

// The reviewed release and where it goes; after admission `destination` is the granted
// canonical path.
struct Request {
  std::string coordinate;
  std::string destination;
  SetupRegistry registry;
  bool operator==(const Request&) const = default;
};

enum class SavedPhase { InFlight, Completed, Failed, Cancelled };

// The saved installation record.
struct Stored {
  std::uint32_t schema_version = kSavedSchemaVersion;
  std::string id;
  Request request;
  SavedPhase phase = SavedPhase::InFlight;
  std::string message;
  std::optional<json::Value> receipt;
  std::optional<std::string> error;
};

// The canonical path of a folder that does not exist yet, in an existing unlinked parent.
TextResult<std::filesystem::path> new_destination(std::string_view path);
// The save dialog parented to the calling window; the granted destination, nullopt when the
// user cancels.
asio::awaitable<TextResult<std::optional<std::string>>> choose_destination(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    PackageCenterState& state);
// The relaunch flag, the coordinate, the selected registry, a new destination that was granted.
TextResult<std::filesystem::path> admit(PackageCenterState& state, const Request& request);
// The tool's arguments after its base arguments.
std::vector<std::string> install_arguments(const std::filesystem::path& app_data,
                                           const Request& request, std::string_view kind);

// Admits, registers the job, saves it and starts its task on `runtime`; answers the snapshot
// as registered.
TextResult<PackageCenterJobSnapshot> start(std::shared_ptr<PackageCenterState> state,
                                           asio::any_io_executor runtime,
                                           asio::any_io_executor pool, const Clock& clock,
                                           Request request);

// The receipt of an installation's standard output (see decode_receipt), once the installed
// directory is found at `destination`.
TextResult<json::Value> validate_receipt(const Request& request,
                                         const std::filesystem::path& destination,
                                         std::string_view stdout_text);

// Writes the job's record as the saved installation record, atomically.
TextResult<void> save(const std::filesystem::path& app_data, const PackageCenterJobSnapshot& job);
// Ends the job: the final record is saved first, then replaces the job's.
void finish(const PackageCenterState& state, const JobEntry& job, PackageCenterJobPhase phase,
            std::string_view message, std::optional<json::Value> receipt,
            std::optional<std::string> error);
// The newest artifact job of this process, else the one the saved record describes.
TextResult<std::optional<PackageCenterJobSnapshot>> latest(const PackageCenterState& state);

}  // namespace vexo::desktop::package_center::setup::artifacts

namespace vexo::json {

template <>
struct Record<desktop::package_center::setup::artifacts::Request> {
  using R = desktop::package_center::setup::artifacts::Request;
  static constexpr std::string_view expectation = "struct Request";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("coordinate", &R::coordinate), required("destination", &R::destination),
                   required("registry", &R::registry));
};

template <>
struct Enum<desktop::package_center::setup::artifacts::SavedPhase> {
  using P = desktop::package_center::setup::artifacts::SavedPhase;
  static constexpr std::array values = {
      std::pair{P::InFlight, std::string_view{"inFlight"}},
      std::pair{P::Completed, std::string_view{"completed"}},
      std::pair{P::Failed, std::string_view{"failed"}},
      std::pair{P::Cancelled, std::string_view{"cancelled"}},
  };
};

template <>
struct Record<desktop::package_center::setup::artifacts::Stored> {
  using R = desktop::package_center::setup::artifacts::Stored;
  static constexpr std::string_view expectation = "struct Stored";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("schemaVersion", &R::schema_version), required("id", &R::id),
                   required("request", &R::request), required("phase", &R::phase),
                   required("message", &R::message), optional("receipt", &R::receipt),
                   optional("error", &R::error));
};

}  // namespace vexo::json
