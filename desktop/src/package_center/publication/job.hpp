#pragma once

// The publication preparation job and the inputs it starts from. The user grants an artifact
// folder and a signing key through the two pickers (or reads a source project as an artifact);
// a start checks both grants, the key's place and the reviewed manifest digest, and registers a
// job whose task runs the package tool's dry run, checks its receipt and has the store rebuild,
// verify and commit the signed publication. Nothing is sent to a registry.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/jobs.hpp"
#include "package_center/publication/publication.hpp"
#include "package_center/state.hpp"
#include "shell/shell.hpp"
#include "vexo/foundation/clock.hpp"

namespace vexo::desktop::package_center::publication {

inline constexpr std::string_view kSourcePickerTitle =
    "Choose a Vexo artifact to prepare for publication";
inline constexpr std::string_view kKeyPickerTitle =
    "Choose an existing authorized Ed25519 signing key";
inline constexpr std::string_view kArtifactPathText = "Artifact path must be UTF-8.";
inline constexpr std::string_view kKeyPathText = "Signing key path must be UTF-8.";
inline constexpr std::string_view kReadUngrantedText =
    "Choose this publication artifact or open its source project with the native picker first.";
inline constexpr std::string_view kArtifactNotGrantedText =
    "Choose this publication artifact with the native picker first.";
inline constexpr std::string_view kKeyNotGrantedText =
    "Choose this signing key with the publication key picker first.";
inline constexpr std::string_view kKeyInsideText =
    "Keep the signing key outside the artifact directory.";
inline constexpr std::string_view kManifestChangedText =
    "The artifact manifest changed. Refresh the artifact and review it again.";
inline constexpr std::string_view kPublisherMissingText = "Enter the Solution publisher namespace.";
inline constexpr std::string_view kPublisherNotAcceptedText =
    "Only Solutions accept a separate publisher namespace.";
inline constexpr std::size_t kPublisherMaxBytes = 128;

inline constexpr std::string_view kQueuedText = "Queued local publication preparation.";
inline constexpr std::string_view kSigningText =
    "Validating and signing locally with vexoctl\u2026";
inline constexpr std::string_view kPreservingText =
    "Verifying and retaining exact signed objects\u2026";
inline constexpr std::string_view kCompletedText =
    "Signed publication saved locally. No Registry submission was made.";
inline constexpr std::string_view kStoppedText =
    "Preparation stopped. Existing saved publications remain unchanged.";
inline constexpr std::uint8_t kSigningPercent = 5;
inline constexpr std::uint8_t kPreservingPercent = 50;

// --- Inputs ------------------------------------------------------------------------------------

// The folder picker: the inspected artifact, granted; nullopt when the user dismisses it.
asio::awaitable<TextResult<std::optional<PublicationSource>>> choose_publication_source(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    PackageCenterState& state);
// The file picker: the canonical key path, granted; nullopt when the user dismisses it.
asio::awaitable<TextResult<std::optional<std::string>>> choose_publication_key(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    PackageCenterState& state);
// A granted artifact or opened source project, inspected again and granted as an artifact.
TextResult<PublicationSource> read_publication_source(PackageCenterState& state,
                                                      std::string_view root);

// --- The job -----------------------------------------------------------------------------------

// A checked start: the request with canonical root and key, the inspected source and the tool's
// arguments after "--json".
struct PreparationPlan {
  PreparePublication request;
  PublicationSource source;
  std::vector<std::string> args;
};

TextResult<PreparationPlan> plan_preparation(PackageCenterState& state,
                                             const PreparePublication& request);

// Checks, registers and starts the job on `runtime`; answers the snapshot as registered.
TextResult<PackageCenterJobSnapshot> start_code_publication(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, const PreparePublication& request);

// The job's task; it reports only through the job.
asio::awaitable<void> run_preparation(PreparationPlan plan,
                                      std::shared_ptr<PackageCenterState> state,
                                      std::shared_ptr<JobEntry> job, CancelReceiver cancellation,
                                      asio::any_io_executor pool);

std::optional<PackageCenterJobSnapshot> latest_code_publication_job(
    const PackageCenterState& state);

}  // namespace vexo::desktop::package_center::publication
