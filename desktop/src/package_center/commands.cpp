/*
 * Connects the Package Center's commands to the code that does the work, adding little beyond
 * passing arguments, forwarding errors and choosing where planning runs. Commands that start a job
 * go through start_job, which fetches the state by name and answers with a job snapshot. Tool
 * queries go through answer_query, once a plan has been built either in place or on the blocking
 * pool. The picker and workspace commands await one package_center call each, and the workspace
 * ones hand it an IntentTurn made from the current call. A failure travels back as the error half
 * of an Outcome.
 */
#include "package_center/commands.hpp"

#include "package_center/activation_flow.hpp"
#include "package_center/pickers.hpp"
#include "package_center/query_frame.hpp"
#include "package_center/runtime_control.hpp"
#include "package_center/runtime_links.hpp"
#include "support/workbench_gate.hpp"
#include "vexo/foundation/clock.hpp"

namespace vexo::desktop {
namespace {

// An empty optional becomes a default-built JSON value, not an error, so the front end can tell
// "no path" from a failed call. A path that is present is passed on as text.
json::Value path_or_null(const std::optional<std::string>& path) {
  return path ? json::Value(*path) : json::Value();
}

// A job-starting body of the package_center namespace with the shared state, the runtime, the
// blocking pool and the system clock.
template <class Request, class Start>
commands::Outcome<package_center::PackageCenterJobSnapshot> start_job(
    commands::Invocation& invocation, const Request& request, Start start) {
  // Uses the same name, "state", that the command tables bind. The command bodies get only a
  // reference, while this lookup yields a handle that can be moved into start. A failed lookup
  // ends the command before anything is started.
  auto state = invocation.state<package_center::PackageCenterState>("state");
  if (!state) return std::unexpected(std::move(state.error()));
  // Static, because a job may go on after this call returns and a clock on the stack would be gone
  // by then. As this is a template, each combination of Request and Start has a clock of its own.
  static SystemClock clock;
  // This order (state, runtime, blocking pool, clock, request) is what each forwarded start
  // function has to accept. The request is passed as a const reference to the command's arguments,
  // so a start function that needs it after returning must keep a copy.
  return start(std::move(*state), invocation.app().runtime(), invocation.app().blocking(), clock,
               request);
}

}  // namespace

// The answer has two layers: the outer error ends the command, and the inner optional says whether
// there is a path. The parameters are references, so the caller must keep them alive until the
// coroutine finishes, not just until it first suspends.
asio::awaitable<commands::Outcome<json::Value>> choose_package_center_workspace(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation, const commands::DialogCaller& caller) {
  auto choosing = package_center::choose_workspace(invocation.app(), invocation.window_label(),
                                                   caller.presence(), state);
  // An asio awaitable can be moved but not copied and is used up by one await, hence the named
  // local and the std::move here and in the commands below.
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  co_return path_or_null(*chosen);
}

asio::awaitable<commands::Outcome<json::Value>> choose_package_center_lifecycle_input(
    package_center::PackageCenterState& state, const LifecycleInputArgs& args,
    commands::Invocation& invocation, const commands::DialogCaller& caller) {
  // The kind goes on as the text the caller sent; this command does not judge it, so a refusal of
  // an unknown kind has to come back through chosen.
  auto choosing = package_center::choose_lifecycle_input(
      invocation.app(), invocation.window_label(), caller.presence(), args.kind, state);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  co_return path_or_null(*chosen);
}

commands::Outcome<package_center::PackageCenterJobSnapshot> package_center_job_status(
    package_center::PackageCenterState& state, const JobIdArgs& args, commands::Invocation&) {
  // The job registry's answer is returned as it is, error included, with no pool or coroutine in
  // between.
  return state.jobs().status(args.id);
}

commands::Outcome<package_center::PackageCenterJobSnapshot> cancel_package_center_job(
    package_center::PackageCenterState& state, const JobIdArgs& args, commands::Invocation&) {
  // Answers with the same snapshot type as a status request, so a caller can handle both replies
  // alike.
  return state.jobs().cancel(args.id);
}

// The state parameter stays unnamed because start_job fetches its own handle; it is there to fit
// the signature the command bodies share.
commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_acquisition(
    package_center::PackageCenterState&,
    const QueryRequestArgs<package_center::PackageCenterAcquisitionRequest>& args,
    commands::Invocation& invocation) {
  return start_job(invocation, args.request, [](auto&&... a) {
    // The namespace must be spelled out: the function has the same name as this command, and the
    // bare name would find the command itself. Forwarding keeps the state an rvalue, so it is
    // moved along, while the clock and the request stay references.
    return package_center::start_package_center_acquisition(std::forward<decltype(a)>(a)...);
  });
}

// This command and the four after it repeat the acquisition's shape and differ only in the request
// type and the function they forward to. Whatever that function does before it returns its
// snapshot runs on the calling thread, which is why their table entries ask for the blocking pool.
commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_upgrade_candidate(
    package_center::PackageCenterState&,
    const QueryRequestArgs<package_center::PackageCenterUpgradeCandidateRequest>& args,
    commands::Invocation& invocation) {
  return start_job(invocation, args.request, [](auto&&... a) {
    return package_center::start_package_center_upgrade_candidate(std::forward<decltype(a)>(a)...);
  });
}

commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_promotion(
    package_center::PackageCenterState&,
    const QueryRequestArgs<package_center::PackageCenterPromotionRequest>& args,
    commands::Invocation& invocation) {
  return start_job(invocation, args.request, [](auto&&... a) {
    return package_center::start_package_center_promotion(std::forward<decltype(a)>(a)...);
  });
}

commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_rollback(
    package_center::PackageCenterState&,
    const QueryRequestArgs<package_center::PackageCenterRollbackRequest>& args,
    commands::Invocation& invocation) {
  return start_job(invocation, args.request, [](auto&&... a) {
    return package_center::start_package_center_rollback(std::forward<decltype(a)>(a)...);
  });
}

commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_recovery(
    package_center::PackageCenterState&,
    const QueryRequestArgs<package_center::PackageCenterRecoveryRequest>& args,
    commands::Invocation& invocation) {
  return start_job(invocation, args.request, [](auto&&... a) {
    return package_center::start_package_center_recovery(std::forward<decltype(a)>(a)...);
  });
}

commands::Outcome<package_center::PackageCenterJobSnapshot> start_package_center_prune(
    package_center::PackageCenterState&,
    const QueryRequestArgs<package_center::PackageCenterPruneRequest>& args,
    commands::Invocation& invocation) {
  return start_job(invocation, args.request, [](auto&&... a) {
    return package_center::start_package_center_prune(std::forward<decltype(a)>(a)...);
  });
}

asio::awaitable<commands::Outcome<package_center::PackageCenterWorkspace>>
save_package_center_runtime_intent(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterRuntimeIntentRequest>& args,
    commands::Invocation& invocation) {
  // The turn is built from the app and this very call, so it must be made anew for each command
  // and not stored. The request stays a reference into args, which outlives the await.
  auto saving = package_center::save_package_center_runtime_intent_command(
      state, package_center::IntentTurn::of_call(invocation.app(), invocation.call()),
      args.request);
  auto saved = co_await std::move(saving);
  // The result is taken apart by hand so that the error text or the workspace is moved, not
  // copied, into this command's own Outcome.
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::move(*saved);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterWorkspace>>
read_package_center_workspace(package_center::PackageCenterState& state,
                              const WorkspaceViewArgs& args, commands::Invocation& invocation) {
  auto reading = package_center::read_package_center_workspace(
      state, package_center::IntentTurn::of_call(invocation.app(), invocation.call()),
      args.workspace);
  // The awaited Outcome is returned whole, so a value and an error take the same way out.
  co_return co_await std::move(reading);
}

asio::awaitable<commands::Outcome<json::Value>> system_runtime_links(
    package_center::PackageCenterState& state, const RuntimeLinksArgs& args,
    commands::Invocation& invocation) {
  // The desktop preferences' gate; the directory is not used.
  if (auto gate =
          workbench_data_directory(invocation.app(), invocation.call(), kPreferencesGateTexts);
      !gate) {
    // The gate comes first, so a caller it refuses gets the gate's text, and the request is
    // neither measured nor sent.
    co_return std::unexpected(std::move(gate.error()));
  }
  // The limit counts the bytes of the compact form, so spaces and line breaks in what the caller
  // sent do not use it up. A request of exactly the maximum passes; one byte more is refused
  // before the runtime host is called.
  if (json::write_compact(args.request).size() > package_center::kRuntimeLinksRequestMaxBytes) {
    co_return std::unexpected(std::string(package_center::kRuntimeLinksRequestTooLargeText));
  }
  // The host call takes a list of arguments, so the request is wrapped as its single element:
  // {"a":1} is sent as [{"a":1}].
  auto calling =
      package_center::runtime_rpc(state, invocation.app().blocking(), "systemRuntimeLinks",
                                  json::Value(json::Array{args.request}));
  co_return co_await std::move(calling);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterWorkspace>>
activate_package_center_workspace(package_center::PackageCenterState& state,
                                  const WorkspaceViewArgs& args, commands::Invocation& invocation) {
  auto activating = package_center::activate_workspace_command(
      state, package_center::IntentTurn::of_call(invocation.app(), invocation.call()),
      args.workspace);
  co_return co_await std::move(activating);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterWorkspace>>
deactivate_package_center_workspace(package_center::PackageCenterState& state,
                                    const WorkspaceViewArgs& args,
                                    commands::Invocation& invocation) {
  auto deactivating = package_center::deactivate_workspace_command(
      state, package_center::IntentTurn::of_call(invocation.app(), invocation.call()),
      args.workspace);
  co_return co_await std::move(deactivating);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterRuntimeCheckResult>>
check_package_center_runtime(package_center::PackageCenterState& state,
                             const WorkspaceViewArgs& args, commands::Invocation& invocation) {
  auto checking = package_center::check_runtime_command(
      state, package_center::IntentTurn::of_call(invocation.app(), invocation.call()),
      args.workspace);
  co_return co_await std::move(checking);
}

namespace {

// A checked query's run and answer; a refused plan answers with its sentence, no tool started.
template <class T>
asio::awaitable<commands::Outcome<T>> answer_query(
    package_center::PackageCenterState& state, commands::Invocation& invocation,
    package_center::QueryKind kind, package_center::TextResult<package_center::QueryPlan> plan,
    std::function<std::expected<void, std::string>(T&)> finish = nullptr) {
  // Taking the plan with its possible error lets callers pass a planner's result straight in
  // without checking it. This test must stay ahead of run_query, which is given the dereferenced
  // plan.
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto running = package_center::run_query<T>(state, invocation.app().blocking(), kind,
                                              std::move(*plan), {}, std::move(finish));
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<commands::Outcome<package_center::PackageCenterSearchResult>> search_package_center(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterSearchRequest>& args,
    commands::Invocation& invocation) {
  auto answering = answer_query<package_center::PackageCenterSearchResult>(
      state, invocation, package_center::QueryKind::Search,
      package_center::plan_search(args.request));
  co_return co_await std::move(answering);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterEcosystemCatalog>>
list_package_center_ecosystems(package_center::PackageCenterState& state,
                               const commands::NoArguments&, commands::Invocation& invocation) {
  // plan_ecosystems cannot fail and returns a bare QueryPlan, which converts to a successful
  // result, so the refusal branch of answer_query is not taken here.
  auto answering = answer_query<package_center::PackageCenterEcosystemCatalog>(
      state, invocation, package_center::QueryKind::Ecosystems, package_center::plan_ecosystems());
  co_return co_await std::move(answering);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterPreflightReport>>
preflight_package_center(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterPreflightRequest>& args,
    commands::Invocation& invocation) {
  auto answering = answer_query<package_center::PackageCenterPreflightReport>(
      state, invocation, package_center::QueryKind::Preflight,
      package_center::plan_preflight(args.request),
      [&args](package_center::PackageCenterPreflightReport& report) {
        // The tool is not told about persistence, so the report is completed from the original
        // request afterwards. Capturing args by reference holds because this coroutine stays
        // suspended, with its arguments alive, until the answer is ready.
        package_center::complete_preflight(report, args.request);
        return std::expected<void, std::string>();
      });
  co_return co_await std::move(answering);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterUpdatesResult>>
check_package_center_updates(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterUpdatesRequest>& args,
    commands::Invocation& invocation) {
  // The workspace is resolved on disk: on the blocking pool.
  auto planning = shell::run_blocking(invocation.app().blocking(), [&] {
    // The lambda may use references to state and args, since the command does not go on until the
    // pool has finished with it.
    return package_center::plan_updates(state, args.request);
  });
  // The plan is not checked here: a refusal, such as a workspace that is not approved, is moved on
  // and answered by answer_query.
  auto plan = co_await std::move(planning);
  auto answering = answer_query<package_center::PackageCenterUpdatesResult>(
      state, invocation, package_center::QueryKind::Updates, std::move(plan));
  co_return co_await std::move(answering);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterExtensionExplanation>>
explain_package_center_extension(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterExtensionExplainRequest>& args,
    commands::Invocation& invocation) {
  // The catalog and every installed manifest are read: on the blocking pool.
  auto planning = shell::run_blocking(invocation.app().blocking(), [&] {
    return package_center::plan_explain(state, args.request);
  });
  auto plan = co_await std::move(planning);
  // Unlike the updates command, this one must check at once, because the next step reaches into
  // the plan for its query.
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // Only the query is moved out. The manifest stays in plan, a local of this coroutine, where the
  // finishing step still reads it after the tool has run; moving the whole plan away would leave
  // that step without it.
  auto answering = answer_query<package_center::PackageCenterExtensionExplanation>(
      state, invocation, package_center::QueryKind::Explain, std::move(plan->query),
      [&](const package_center::PackageCenterExtensionExplanation& explanation) {
        // The tool's answer is compared with the manifest and the export that was asked for, and
        // the validator's verdict becomes the result of the finishing step.
        return package_center::validate_package_center_extension_explanation(
            explanation, plan->manifest, args.request.export_name);
      });
  co_return co_await std::move(answering);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterCallableReport>>
explore_package_center_callables(
    package_center::PackageCenterState& state,
    const QueryRequestArgs<package_center::PackageCenterCallableRequest>& args,
    commands::Invocation& invocation) {
  // Planned in place from the request alone, as the search is, with no finishing step.
  auto answering = answer_query<package_center::PackageCenterCallableReport>(
      state, invocation, package_center::QueryKind::Explore,
      package_center::plan_callables(args.request));
  co_return co_await std::move(answering);
}

}  // namespace vexo::desktop
