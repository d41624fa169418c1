/*
 * Connects the editor's commands to the authoring functions that do the work: a body takes the
 * shared state, the decoded arguments and the invocation, passes on what the function needs and
 * returns its value or its error. The plain functions answer directly, while the coroutines wait
 * for a dialog, the blocking pool or a queue. Preparing a workspace and creating a project have an
 * order of their own here: they check first, and only then take a turn or show a panel.
 */
#include "package_center/authoring/commands.hpp"

#include "shell/runtime.hpp"
#include "support/native_dialog.hpp"
#include "support/turns.hpp"
#include "vexo/foundation/clock.hpp"

namespace vexo::desktop {

namespace authoring = package_center::authoring;

// The outcome has three shapes: a project, an empty optional that still counts as success, or an
// error. Callers have to tell the last two apart.
asio::awaitable<commands::Outcome<std::optional<authoring::SourceProject>>>
choose_code_source_project(package_center::PackageCenterState& state, const commands::NoArguments&,
                           commands::Invocation& invocation, const commands::DialogCaller& caller) {
  auto choosing = authoring::choose_source_project(invocation.app(), invocation.window_label(),
                                                   caller.presence(), state);
  co_return co_await std::move(choosing);
}

asio::awaitable<commands::Outcome<json::Value>> inspect_code_source_project(
    package_center::PackageCenterState& state, const InspectSourceArgs& args,
    commands::Invocation& invocation) {
  auto inspecting =
      authoring::inspect_source_project(invocation.app(), state, args.root, args.operation);
  co_return co_await std::move(inspecting);
}

// Works from a handle fetched under the key "state", not from the reference parameter, because
// start_source_development takes the handle by move. If the lookup fails, its error is returned
// and nothing is started.
commands::Outcome<package_center::PackageCenterJobSnapshot> start_code_source_development(
    package_center::PackageCenterState&, const StartSourceDevelopmentArgs& args,
    commands::Invocation& invocation) {
  auto state = invocation.state<package_center::PackageCenterState>("state");
  if (!state) return std::unexpected(std::move(state.error()));
  // Static, so a reference to the clock stays valid after this call has returned its snapshot. It
  // is initialised once even when several pool threads arrive together.
  static SystemClock clock;
  return authoring::start_source_development(std::move(*state), invocation.app().runtime(),
                                             invocation.app().blocking(), clock, args.request);
}

asio::awaitable<commands::Outcome<authoring::template_project::TemplateReport>>
inspect_code_template_project(package_center::PackageCenterState& state,
                              const TemplateProjectArgs& args, commands::Invocation& invocation) {
  auto inspecting =
      authoring::template_project::inspect_template_project(invocation.app(), state, args.request);
  co_return co_await std::move(inspecting);
}

// Passes three gates in order: the grant, a process operation, then a turn in the development
// queue. A failure at one returns its error before the next is tried, so a root that is not
// granted never waits in the queue.
asio::awaitable<commands::Outcome<authoring::SourceWorkspace>> prepare_code_source_workspace(
    package_center::PackageCenterState& state, const PrepareSourceWorkspaceArgs& args,
    commands::Invocation& invocation) {
  // The grant is checked on the pool: it resolves the root on disk.
  auto granting = shell::run_blocking(invocation.app().blocking(), [&] {
    // Capturing by reference holds because this coroutine stays suspended, with its frame intact,
    // until the pool has answered.
    return authoring::granted_root(state, args.request.root);
  });
  auto root = co_await std::move(granting);
  if (!root) co_return std::unexpected(std::move(root.error()));
  auto beginning = state.begin_process_operation();
  // The guard and the turn below are locals of the coroutine, so both last until the preparation
  // awaited in the return statement has finished. Returning that awaitable without awaiting it
  // here would release them before the work ran. They go in reverse order, the turn first.
  auto guard = co_await std::move(beginning);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto waiting = call_turn(invocation.call(), state.development_queue());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  // With a base the workspace is composed on it, otherwise it is prepared from the root alone.
  // Both paths get the root that granted_root returned, not the request's text.
  if (args.request.base) {
    auto composing =
        authoring::composition::prepare(state, invocation.app().blocking(), *root,
                                        args.request.expected_manifest_digest, *args.request.base);
    co_return co_await std::move(composing);
  }
  auto preparing = authoring::prepare_source_workspace(state, invocation.app().blocking(), *root,
                                                       args.request.expected_manifest_digest);
  co_return co_await std::move(preparing);
}

commands::Outcome<authoring::composition::BaseReview> inspect_code_workspace_base(
    package_center::PackageCenterState& state, const WorkspaceBaseArgs& args,
    commands::Invocation&) {
  return authoring::composition::inspect_code_workspace_base(state, args.workspace);
}

commands::Outcome<authoring::SourceProject> read_code_source_project(
    package_center::PackageCenterState& state, const SourceRootArgs& args, commands::Invocation&) {
  return authoring::read_source_project(state, args.root);
}

commands::Outcome<authoring::SourceFile> read_code_source_file(
    package_center::PackageCenterState& state, const SourceFileArgs& args, commands::Invocation&) {
  return authoring::read_source_file(state, args.root, args.path);
}

commands::Outcome<authoring::SourceFile> save_code_source_file(
    package_center::PackageCenterState& state, const SaveSourceFileArgs& args,
    commands::Invocation&) {
  return authoring::save_source_file(state, args.request);
}

// An invalid request or a requested relaunch is refused before the panel opens, so nobody picks a
// destination for a creation that is already ruled out.
asio::awaitable<commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>>>
create_code_source_project(package_center::PackageCenterState& state,
                           const CreateSourceProjectArgs& args, commands::Invocation& invocation,
                           const commands::DialogCaller& caller) {
  if (auto valid = authoring::validate(args.request); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  if (state.relaunch_requested()) {
    co_return std::unexpected(std::string(package_center::kRelaunchRefusalText));
  }
  auto shared = invocation.state<package_center::PackageCenterState>("state");
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  shell::FileDialog dialog;
  dialog.mode = shell::FileDialog::Mode::Save;
  dialog.title = std::string(authoring::kScaffoldPanelTitle);
  dialog.default_path = authoring::default_project_name(args.request.name);
  // The panel gets a parent only while the app still has a window with that label; otherwise it
  // opens without one.
  if (invocation.app().window(invocation.window_label())) {
    dialog.parent_window = invocation.window_label();
  }
  dialog.caller = caller.presence();
  auto showing = show_native_file_dialog(invocation.app(), std::move(dialog));
  // The answer is passed on unexamined: create_from_panel decides what each result of the panel
  // means.
  auto chosen = co_await std::move(showing);
  static SystemClock clock;
  auto app = invocation.app();
  auto creating = shell::run_blocking(app.blocking(), [&] {
    // Moving the handle out of `shared` makes this lambda good for a single run.
    return authoring::create_from_panel(std::move(*shared), app.runtime(), app.blocking(), clock,
                                        args.request, chosen);
  });
  co_return co_await std::move(creating);
}

commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>>
latest_code_source_creation(package_center::PackageCenterState& state, const commands::NoArguments&,
                            commands::Invocation&) {
  return authoring::latest_source_creation(state);
}

}  // namespace vexo::desktop
