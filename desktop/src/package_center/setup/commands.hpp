/*
 * Declares Setup's commands together with what is needed to call them by name. Each argument
 * struct has a json::Record that ties its members to JSON keys, and the command tables bind a
 * command's name to the function that carries it out. The order matters: structs first, then their
 * Record specializations, then the declarations and tables that use them. A new command needs an
 * entry in a table as well as a declaration.
 */
#pragma once

// Setup's registry commands: saving a trusted registry, the settings the Setup screen opens
// with, the catalog search and publisher links (the rules live in package_center/setup).

#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "package_center/setup/artifact_copy.hpp"
#include "package_center/setup/artifact_source.hpp"
#include "package_center/setup/artifacts.hpp"
#include "package_center/setup/catalog.hpp"
#include "package_center/setup/install_jobs.hpp"
#include "package_center/setup/model_preview.hpp"
#include "package_center/setup/registry.hpp"
#include "package_center/state.hpp"

namespace vexo::desktop {

// The registry is nested under one key, so the argument object can take further fields without
// touching SetupRegistry.
struct SaveSetupRegistryArgs {
  package_center::setup::SetupRegistry registry;
};

// Holds the link as it was sent. Nothing is checked on decoding; the rules for publisher links are
// applied when the command runs.
struct OpenSetupPublisherLinkArgs {
  std::string url;
};

// Plain text on arrival: remove_setup_model parses it as a ModelCoordinate first and refuses it
// before taking any lock.
struct RemoveSetupModelArgs {
  std::string coordinate;
};

// The request names the coordinate and may carry a workspace and an expected registry. Whether a
// workspace is needed depends on the coordinate: an extension ("vexo:...") must have one, a model
// ("model:...") need not.
struct StartSetupInstallArgs {
  package_center::setup::SetupInstallRequest request;
};

// A different request type from the one above: this goes to setup::artifacts, not to the model and
// extension installer.
struct StartCodeRegistryInstallArgs {
  package_center::setup::artifacts::Request request;
};

// The id alone is enough to inspect an installed source; reading one file of it also takes a path.
struct CodeRegistrySourceArgs {
  std::string id;
};

struct CodeRegistryFileArgs {
  std::string id;
  std::string path;
};

// Names one file by id and path, together with the digest the caller expects, which is passed on
// to the preparation unchanged.
struct CodeRegistryWorkingCopyArgs {
  std::string id;
  std::string path;
  std::string expected_digest;
};

}  // namespace vexo::desktop

namespace vexo::json {

// Ties the JSON object to the struct. These specializations stand before the command tables
// because a specialization must be declared before the first use that would instantiate it.
template <>
struct Record<desktop::SaveSetupRegistryArgs> {
  using R = desktop::SaveSetupRegistryArgs;
  static constexpr std::string_view expectation = "struct SaveSetupRegistryArgs";
  // Only the outer key is named here; the shape of the registry inside it is left to
  // SetupRegistry's own mapping.
  static constexpr auto fields = json::fields(required("registry", &R::registry));
};

// The one key, "url", is required, so the command isn't reached without a link to check.
template <>
struct Record<desktop::OpenSetupPublisherLinkArgs> {
  using R = desktop::OpenSetupPublisherLinkArgs;
  static constexpr std::string_view expectation = "struct OpenSetupPublisherLinkArgs";
  static constexpr auto fields = json::fields(required("url", &R::url));
};

// The key must be present, but its text is not judged here: a malformed coordinate decodes and is
// then refused by the command.
template <>
struct Record<desktop::RemoveSetupModelArgs> {
  using R = desktop::RemoveSetupModelArgs;
  static constexpr std::string_view expectation = "struct RemoveSetupModelArgs";
  static constexpr auto fields = json::fields(required("coordinate", &R::coordinate));
};

template <>
struct Record<desktop::StartSetupInstallArgs> {
  using R = desktop::StartSetupInstallArgs;
  static constexpr std::string_view expectation = "struct StartSetupInstallArgs";
  // The members of the request sit one level down, under "request", and not beside it.
  static constexpr auto fields = json::fields(required("request", &R::request));
};

template <>
struct Record<desktop::StartCodeRegistryInstallArgs> {
  using R = desktop::StartCodeRegistryInstallArgs;
  static constexpr std::string_view expectation = "struct StartCodeRegistryInstallArgs";
  // The same outer key as for a setup installation, but the object under it is an
  // artifacts::Request, so the two argument objects are not interchangeable.
  static constexpr auto fields = json::fields(required("request", &R::request));
};

template <>
struct Record<desktop::CodeRegistrySourceArgs> {
  using R = desktop::CodeRegistrySourceArgs;
  static constexpr std::string_view expectation = "struct CodeRegistrySourceArgs";
  static constexpr auto fields = json::fields(required("id", &R::id));
};

// Both keys are required: there is no default file when the path is left out.
template <>
struct Record<desktop::CodeRegistryFileArgs> {
  using R = desktop::CodeRegistryFileArgs;
  static constexpr std::string_view expectation = "struct CodeRegistryFileArgs";
  static constexpr auto fields = json::fields(required("id", &R::id), required("path", &R::path));
};

// All three keys are required. The digest's JSON key is "expectedDigest" while the member is
// expected_digest, so renaming one doesn't rename the other.
template <>
struct Record<desktop::CodeRegistryWorkingCopyArgs> {
  using R = desktop::CodeRegistryWorkingCopyArgs;
  static constexpr std::string_view expectation = "struct CodeRegistryWorkingCopyArgs";
  static constexpr auto fields = json::fields(required("id", &R::id), required("path", &R::path),
                                              required("expectedDigest", &R::expected_digest));
};

// Lets the search struct from catalog.hpp serve directly as a command's arguments, with no
// wrapper. An object with just "kind" and "query" decodes with `cursor` and `expected_registry`
// empty, as for a first page with no registry named; the query's key is required even for a search
// without words.
template <>
struct Record<desktop::package_center::setup::CatalogSearch> {
  using R = desktop::package_center::setup::CatalogSearch;
  static constexpr std::string_view expectation = "struct CatalogSearch";
  static constexpr auto fields = json::fields(
      required("kind", &R::kind), required("query", &R::query), optional("cursor", &R::cursor),
      optional("expectedRegistry", &R::expected_registry));
};

}  // namespace vexo::json

namespace vexo::desktop {

// Answers with a registry, not with a bare success, so the caller can show what was saved.
asio::awaitable<commands::Outcome<package_center::setup::SetupRegistry>> save_setup_registry(
    package_center::PackageCenterState& state, const SaveSetupRegistryArgs& args,
    commands::Invocation& invocation);
asio::awaitable<commands::Outcome<package_center::setup::SetupSettings>> read_setup_settings(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation);
// Takes CatalogSearch itself, so a change to that struct or to its Record above changes what
// callers must send.
asio::awaitable<commands::Outcome<json::Value>> search_setup_catalog(
    package_center::PackageCenterState& state, const package_center::setup::CatalogSearch& args,
    commands::Invocation& invocation);
asio::awaitable<commands::Outcome<void>> open_setup_publisher_link(
    package_center::PackageCenterState& state, const OpenSetupPublisherLinkArgs& args,
    commands::Invocation& invocation);

// Each entry pairs a function with the name callers use; the name is a separate string, so
// renaming the function doesn't rename the command. "state" is the same name under which the
// installation starters look up the managed state. Entries are kept in alphabetical order.
inline constexpr auto kSetupRegistryCommands =
    commands::family_table<context::CommandFamily::Setup>(
        commands::body<open_setup_publisher_link>("open_setup_publisher_link", "state"),
        commands::body<read_setup_settings>("read_setup_settings", "state"),
        commands::body<save_setup_registry>("save_setup_registry", "state"),
        commands::body<search_setup_catalog>("search_setup_catalog", "state"));

// The installed models: the listing with this computer's capabilities and free space, and the
// removal of one model while no package operation runs.
asio::awaitable<commands::Outcome<json::Value>> read_setup_models(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation);
asio::awaitable<commands::Outcome<void>> remove_setup_model(
    package_center::PackageCenterState& state, const RemoveSetupModelArgs& args,
    commands::Invocation& invocation);

// The verified preview of a model before it is installed.
asio::awaitable<commands::Outcome<json::Value>> preview_setup_model(
    package_center::PackageCenterState& state,
    const package_center::setup::PreviewSetupModelArgs& args, commands::Invocation& invocation);

// The same command family as the other tables here, so names must not clash between them.
inline constexpr auto kSetupModelCommands = commands::family_table<context::CommandFamily::Setup>(
    commands::body<preview_setup_model>("preview_setup_model", "state"),
    commands::body<read_setup_models>("read_setup_models", "state"),
    commands::body<remove_setup_model>("remove_setup_model", "state"));

// A model or extension installation as a Package Center job, followed through the job status
// command.
asio::awaitable<commands::Outcome<package_center::PackageCenterJobSnapshot>> start_setup_install(
    package_center::PackageCenterState& state, const StartSetupInstallArgs& args,
    commands::Invocation& invocation);

// The table holds only the start. Progress is followed by the id in the returned snapshot.
inline constexpr auto kSetupInstallCommands = commands::family_table<context::CommandFamily::Setup>(
    commands::body<start_setup_install>("start_setup_install", "state"));

// Registry artifacts: the destination picker, the installation job and its latest record.
asio::awaitable<commands::Outcome<std::optional<std::string>>> choose_code_registry_destination(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation, const commands::DialogCaller& caller);
asio::awaitable<commands::Outcome<package_center::PackageCenterJobSnapshot>>
start_code_registry_install(package_center::PackageCenterState& state,
                            const StartCodeRegistryInstallArgs& args,
                            commands::Invocation& invocation);
// The only command here that is not awaitable, so its body must not wait or do long work.
commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>>
latest_code_registry_install(package_center::PackageCenterState& state,
                             const commands::NoArguments&, commands::Invocation&);

// The installed source of the latest completed installation, read on the blocking pool.
asio::awaitable<commands::Outcome<package_center::setup::source::Contents>>
inspect_code_registry_source(package_center::PackageCenterState& state,
                             const CodeRegistrySourceArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<package_center::setup::source::SourceText>>
read_code_registry_source(package_center::PackageCenterState& state,
                          const CodeRegistryFileArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<package_center::setup::working_copy::WorkingCopy>>
prepare_code_registry_working_copy(package_center::PackageCenterState& state,
                                   const CodeRegistryWorkingCopyArgs& args,
                                   commands::Invocation& invocation);

// Mixes coroutines with one plain function; the table binds both kinds through the same
// commands::body.
inline constexpr auto kCodeRegistryCommands = commands::family_table<context::CommandFamily::Setup>(
    commands::body<choose_code_registry_destination>("choose_code_registry_destination", "state"),
    commands::body<inspect_code_registry_source>("inspect_code_registry_source", "state"),
    commands::body<latest_code_registry_install>("latest_code_registry_install", "state"),
    commands::body<prepare_code_registry_working_copy>("prepare_code_registry_working_copy",
                                                       "state"),
    commands::body<read_code_registry_source>("read_code_registry_source", "state"),
    commands::body<start_code_registry_install>("start_code_registry_install", "state"));

}  // namespace vexo::desktop
