/*
 * Declares the Package Center's command arguments, their JSON descriptions, the command bodies and
 * the constexpr tables that list those bodies by command family. A Record specialisation ties the
 * JSON keys of a call to the members of an argument struct, and the body receives that struct as a
 * const reference beside the shared state and the invocation. The Record specialisations stand
 * between the structs and the tables, since a specialisation must be declared before the first use
 * that would instantiate it. A new command therefore needs a body, a table entry and, unless it
 * can reuse one, an argument struct with its Record.
 */
#pragma once

// The Package Center core's commands: the two pickers that grant a workspace or a lifecycle
// input file, a job's status and cancellation, and the update relaunch preparation; the
// workspace runtime's view, activation, readiness check and runtime links.

#include <string>

#include "commands/dispatch.hpp"
#include "package_center/acquisition.hpp"
#include "package_center/callables.hpp"
#include "package_center/discovery.hpp"
#include "package_center/explanation.hpp"
#include "package_center/intent_save.hpp"
#include "package_center/jobs.hpp"
#include "package_center/lifecycle_commands.hpp"
#include "package_center/state.hpp"
#include "package_center/worker.hpp"
#include "package_center/workspace_view.hpp"
#include "sidecars/supervisor.hpp"

namespace vexo::desktop {

// The kind is plain text and not an enum, so reading the arguments accepts a kind that nobody
// knows; the picker's own code has to refuse it.
struct LifecycleInputArgs {
  std::string kind;
};

// Shared by the status and cancel commands, which both hand the id to the job registry without
// looking at it.
struct JobIdArgs {
  std::string id;
};

// Shared by the commands that read, activate, deactivate and check a workspace. It holds the text
// the caller sent, not a resolved or approved path. Saving the runtime intent does not use it, as
// its request has a type of its own.
struct WorkspaceViewArgs {
  std::string workspace;
};

// A runtime links request, handed to the runtime host as it is.
struct RuntimeLinksArgs {
  // Kept as a raw JSON value, so its shape is not checked when the arguments are read. Before it
  // is sent on, system_runtime_links limits its size and nothing else.
  json::Value request;
};

// The one argument of a package tool query.
template <class Request>
struct QueryRequestArgs {
  // The extra level means a call is shaped {"request": {...}} instead of having the request's
  // fields at the top. The job-starting commands and the intent save use this wrapper as well.
  Request request;
};

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::LifecycleInputArgs> {
  // A literal that is not derived from the type, so renaming the struct means changing this text
  // by hand; the same goes for the specialisations below.
  static constexpr std::string_view expectation = "struct LifecycleInputArgs";
  static constexpr auto fields = json::fields(required("kind", &desktop::LifecycleInputArgs::kind));
};

template <>
struct Record<desktop::JobIdArgs> {
  static constexpr std::string_view expectation = "struct JobIdArgs";
  // The key is spelled out apart from the member, so renaming the member leaves the JSON that
  // callers send unchanged, while editing the string breaks them.
  static constexpr auto fields = json::fields(required("id", &desktop::JobIdArgs::id));
};

template <>
struct Record<desktop::WorkspaceViewArgs> {
  static constexpr std::string_view expectation = "struct WorkspaceViewArgs";
  // The one key of these calls: {"workspace": "..."}. It is marked required, and an empty string
  // still counts as text at this stage.
  static constexpr auto fields =
      json::fields(required("workspace", &desktop::WorkspaceViewArgs::workspace));
};

template <>
struct Record<desktop::RuntimeLinksArgs> {
  static constexpr std::string_view expectation = "struct RuntimeLinksArgs";
  // Binds the whole value under "request", whatever its type, to a json::Value member.
  static constexpr auto fields =
      json::fields(required("request", &desktop::RuntimeLinksArgs::request));
};

// A partial specialisation that covers each request type at once, so a new query adds no wrapper
// code here, only what its own request type needs.
template <class Request>
struct Record<desktop::QueryRequestArgs<Request>> {
  // The same text for all request types, so it does not tell which request was being read.
  static constexpr std::string_view expectation = "struct QueryRequestArgs";
  static constexpr auto fields =
      json::fields(required("request", &desktop::QueryRequestArgs<Request>::request));
};

}  // namespace vexo::json

namespace vexo::desktop {

// The two pickers are the only commands here with a fourth parameter: the caller whose presence()
// is handed to the dialog code. A null answer means that no path came back, and an error means
// that the choice failed.
asio::awaitable<commands::Outcome<json::Value>> choose_package_center_workspace(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation, const commands::DialogCaller& caller);
// Follows the workspace picker in its answer too: a path as JSON text, or null.
asio::awaitable<commands::Outcome<json::Value>> choose_package_center_lifecycle_input(
    package_center::PackageCenterState& state, const LifecycleInputArgs& args,
    commands::Invocation& invocation, const commands::DialogCaller& caller);
// Not a coroutine: it returns its Outcome directly, so it must not do anything slow on the calling
// thread.
commands::Outcome<package_center::PackageCenterJobSnapshot> package_center_job_status(
    package_center::PackageCenterState& state, const JobIdArgs& args, commands::Invocation&);
// Takes only an id, so any job in the registry can be cancelled through it, whichever command
// started it.
commands::Outcome<package_center::PackageCenterJobSnapshot> cancel_package_center_job(
    package_center::PackageCenterState& state, const JobIdArgs& args, commands::Invocation&);

// The view waits for the workspace's intent turn as a call: bounded by the turn's queue, holding
// no thread while it waits; its files are read on the blocking pool.
asio::awaitable<commands::Outcome<package_center::PackageCenterWorkspace>>
read_package_center_workspace(package_center::PackageCenterState& state,
                              const WorkspaceViewArgs& args, commands::Invocation& invocation);

// Passes a runtime links request from a workbench page to the runtime host.
asio::awaitable<commands::Outcome<json::Value>> system_runtime_links(
    package_center::PackageCenterState& state, const RuntimeLinksArgs& args,
    commands::Invocation& invocation);

// Plans an acquisition (reading the workspace catalog and writing the projection set file) and
// starts its job; answers the job's first snapshot.
commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_acquisition(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterAcquisitionRequest>& args,
    commands::Invocation& invocation);

// Each entry names its body twice: as a template argument, which the compiler checks, and as the
// string, which it does not compare with the function. A body left out of the tables still
// compiles. Starting an acquisition is the one entry sent to the blocking pool, because its
// planning reads and writes files before the snapshot is returned. Entries are kept in name order,
// as in the other tables.
inline constexpr auto kPackageCenterCommands =
    commands::family_table<context::CommandFamily::PackageCenterCore>(
        commands::body<cancel_package_center_job>("cancel_package_center_job", "state"),
        commands::body<choose_package_center_lifecycle_input>(
            "choose_package_center_lifecycle_input", "state"),
        commands::body<choose_package_center_workspace>("choose_package_center_workspace", "state"),
        commands::body<package_center_job_status>("package_center_job_status", "state"),
        commands::body<start_package_center_acquisition>("start_package_center_acquisition",
                                                         "state")
            .on_blocking_pool());

// Takes the workspace as text and answers with the workspace view, so the caller needs no second
// read to show the new state.
asio::awaitable<commands::Outcome<package_center::PackageCenterWorkspace>>
activate_package_center_workspace(package_center::PackageCenterState& state,
                                  const WorkspaceViewArgs& args, commands::Invocation& invocation);
// The counterpart of activation, with the same argument and the same type of answer.
asio::awaitable<commands::Outcome<package_center::PackageCenterWorkspace>>
deactivate_package_center_workspace(package_center::PackageCenterState& state,
                                    const WorkspaceViewArgs& args,
                                    commands::Invocation& invocation);
// Answers with a check result of its own and not with the workspace view, so a caller that wants
// the view has to read it separately.
asio::awaitable<commands::Outcome<package_center::PackageCenterRuntimeCheckResult>>
check_package_center_runtime(package_center::PackageCenterState& state,
                             const WorkspaceViewArgs& args, commands::Invocation& invocation);

// Stores the user's review of the workspace's network capabilities, activates the active
// workspace again and answers the refreshed view.
asio::awaitable<commands::Outcome<package_center::PackageCenterWorkspace>>
save_package_center_runtime_intent(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterRuntimeIntentRequest>& args,
    commands::Invocation& invocation);

// All six bodies are coroutines and no entry asks for the blocking pool. Code written directly in
// one of them runs on the thread that resumes the coroutine, so slow file work has to be sent to
// invocation.app().blocking() from within.
inline constexpr auto kWorkspaceRuntimeCommands =
    commands::family_table<context::CommandFamily::WorkspaceRuntime>(
        commands::body<activate_package_center_workspace>("activate_package_center_workspace",
                                                          "state"),
        commands::body<check_package_center_runtime>("check_package_center_runtime", "state"),
        commands::body<deactivate_package_center_workspace>("deactivate_package_center_workspace",
                                                            "state"),
        commands::body<read_package_center_workspace>("read_package_center_workspace", "state"),
        commands::body<save_package_center_runtime_intent>("save_package_center_runtime_intent",
                                                           "state"),
        commands::body<system_runtime_links>("system_runtime_links", "state"));

// The package lifecycle commands: each checks its request and queues one package tool run as a
// lifecycle job. They inspect the workspace's files, so they answer from the blocking pool.
commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_upgrade_candidate(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterUpgradeCandidateRequest>& args,
    commands::Invocation& invocation);

// Like the other lifecycle commands, it answers with a job snapshot and not with the finished
// result; progress is then followed by id through package_center_job_status.
commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_promotion(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterPromotionRequest>& args,
    commands::Invocation& invocation);
commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_rollback(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterRollbackRequest>& args,
    commands::Invocation& invocation);
// Its request type is its own, though the rest of the signature matches the rollback, so the two
// cannot be swapped in a table by mistake without changing the JSON they expect.
commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_recovery(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterRecoveryRequest>& args,
    commands::Invocation& invocation);
commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_prune(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterPruneRequest>& args,
    commands::Invocation& invocation);

// These bodies are plain functions with no await to step aside on, so each entry must carry
// on_blocking_pool(); without it the file inspection would hold up the thread that dispatches the
// command. An entry added here needs the same call.
inline constexpr auto kLifecycleCommands =
    commands::family_table<context::CommandFamily::Lifecycle>(
        commands::body<start_package_center_promotion>("start_package_center_promotion", "state")
            .on_blocking_pool(),
        commands::body<start_package_center_prune>("start_package_center_prune", "state")
            .on_blocking_pool(),
        commands::body<start_package_center_recovery>("start_package_center_recovery", "state")
            .on_blocking_pool(),
        commands::body<start_package_center_rollback>("start_package_center_rollback", "state")
            .on_blocking_pool(),
        commands::body<start_package_center_upgrade_candidate>(
            "start_package_center_upgrade_candidate", "state")
            .on_blocking_pool());

// The read-only package tool queries.
asio::awaitable<commands::Outcome<package_center::PackageCenterSearchResult>> search_package_center(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterSearchRequest>& args,
    commands::Invocation& invocation);
// The one query without arguments, so it takes commands::NoArguments and needs no Record in this
// header.
asio::awaitable<commands::Outcome<package_center::PackageCenterEcosystemCatalog>>
list_package_center_ecosystems(package_center::PackageCenterState& state,
                               const commands::NoArguments&, commands::Invocation& invocation);
// For a persistent component the report holds one requirement and one note that the tool did not
// write; they are added after the tool's answer.
asio::awaitable<commands::Outcome<package_center::PackageCenterPreflightReport>>
preflight_package_center(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterPreflightRequest>& args,
    commands::Invocation& invocation);
// Needs the shared state for its plan as well, because the workspace must be one the state has
// approved.
asio::awaitable<commands::Outcome<package_center::PackageCenterUpdatesResult>>
check_package_center_updates(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterUpdatesRequest>& args,
    commands::Invocation& invocation);
// The answer is validated against the installed manifest before it is returned, so a tool run that
// ends well can still give an error here.
asio::awaitable<commands::Outcome<package_center::PackageCenterExtensionExplanation>>
explain_package_center_extension(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterExtensionExplainRequest>& args,
    commands::Invocation& invocation);
asio::awaitable<commands::Outcome<package_center::PackageCenterCallableReport>>
explore_package_center_callables(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterCallableRequest>& args,
    commands::Invocation& invocation);

// The bodies are coroutines, so none is marked for the blocking pool; the updates check sends its
// own disk work there while planning.
inline constexpr auto kDiscoveryCommands =
    commands::family_table<context::CommandFamily::Discovery>(
        commands::body<check_package_center_updates>("check_package_center_updates", "state"),
        commands::body<list_package_center_ecosystems>("list_package_center_ecosystems", "state"),
        commands::body<preflight_package_center>("preflight_package_center", "state"),
        commands::body<search_package_center>("search_package_center", "state"));

// A family separate from discovery, although both kinds of query run through the same answer_query
// helper.
inline constexpr auto kExplanationCommands =
    commands::family_table<context::CommandFamily::Explanations>(
        commands::body<explain_package_center_extension>("explain_package_center_extension",
                                                         "state"),
        commands::body<explore_package_center_callables>("explore_package_center_callables",
                                                         "state"));

}  // namespace vexo::desktop
