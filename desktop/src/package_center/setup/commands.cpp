/*
 * Carries out Setup's commands by handing the work to functions in package_center/setup. A command
 * gathers what such a function needs from the shared Package Center state, the decoded arguments
 * and the invocation, awaits it, and passes on its value or its error text. The two installation
 * starters answer with a job snapshot, not with a finished installation, and they look the managed
 * state up again instead of using the reference they are given. Removing a model is the one
 * command here that takes the process operation guard itself.
 */
#include "package_center/setup/commands.hpp"

#include "package_center/setup/capabilities.hpp"
#include "package_center/setup/disk_space.hpp"
#include "package_center/setup/installed_models.hpp"
#include "support/app_paths.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::desktop {

namespace setup = package_center::setup;

asio::awaitable<commands::Outcome<setup::SetupRegistry>> save_setup_registry(
    package_center::PackageCenterState& state, const SaveSetupRegistryArgs& args,
    commands::Invocation& invocation) {
  // The CA file comes from the state, as it does for the catalog search and the model preview, so
  // the pin is checked under the same trust setting that later requests use.
  setup::PinCheckOptions options;
  options.ca_file = state.setup_ca_file();
  auto saving = setup::save_setup_registry(invocation.app().blocking(), state.app_data_dir(),
                                           args.registry, std::move(options));
  co_return co_await std::move(saving);
}

asio::awaitable<commands::Outcome<setup::SetupSettings>> read_setup_settings(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation) {
  // Files and the installed-model discovery: on the blocking pool.
  auto reading = shell::run_blocking(invocation.app().blocking(),
                                     [&state] { return setup::read_setup_settings(state); });
  // The lambda borrows `state`, so the read has to be awaited here. Returning earlier would leave
  // the pool with a reference that this command no longer vouches for.
  co_return co_await std::move(reading);
}

asio::awaitable<commands::Outcome<json::Value>> search_setup_catalog(
    package_center::PackageCenterState& state, const setup::CatalogSearch& args,
    commands::Invocation& invocation) {
  // Only the CA file is set, so the search runs with the default limit, kCatalogTimeout (15,000
  // ms).
  setup::CatalogOptions options;
  options.ca_file = state.setup_ca_file();
  auto searching = setup::search_setup_catalog(invocation.app().blocking(), state.app_data_dir(),
                                               args, std::move(options));
  co_return co_await std::move(searching);
}

asio::awaitable<commands::Outcome<void>> open_setup_publisher_link(
    package_center::PackageCenterState& state, const OpenSetupPublisherLinkArgs& args,
    commands::Invocation& invocation) {
  // The caller supplies the link but not the program that opens it: the opener comes from the
  // state.
  auto opening = setup::open_setup_publisher_link(invocation.app().blocking(), args.url,
                                                  state.setup_link_opener());
  co_return co_await std::move(opening);
}

// Joins two sources of unequal weight. An error from the listing ends the command, while an error
// from the probe becomes part of the reply. If the probe fails with the text "no tool", the reply
// has null `capabilities` and "no tool" as `unavailableReason`; if it succeeds, the reason is null
// instead.
asio::awaitable<commands::Outcome<json::Value>> read_setup_models(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation) {
  // A failed probe leaves the listing standing: it only explains why nothing can be installed.
  auto probing = setup::capabilities(invocation.app().blocking(), state);
  // Kept as value or error and not tested here, since both forms are needed when the reply is
  // built.
  auto probe = co_await std::move(probing);
  // Computed once and copied into the lambda, so the listing and the free space are about the same
  // place.
  const auto node_state = node_state_path(state.app_data_dir());
  auto listing = shell::run_blocking(
      invocation.app().blocking(),
      [node_state]()
          -> std::expected<std::pair<json::Value, std::optional<std::uint64_t>>, std::string> {
        // The listing and the disk query both touch the file system, so they share one trip to the
        // pool. The listing goes first: if it fails, the disk is not asked.
        auto installed = setup::installed_setup_models(node_state);
        if (!installed) return std::unexpected(std::move(installed.error()));
        return std::pair{std::move(*installed), setup::available_disk(node_state)};
      });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  json::Value reply = json::Object{};
  // The test is for presence, not for the amount: a full volume is reported as 0, and one that
  // couldn't be measured as null.
  reply.set("availableDiskBytes", listed->second ? json::Value(*listed->second) : json::Value());
  reply.set("capabilities", probe ? json::to_value(*probe) : json::Value());
  reply.set("installed", std::move(listed->first));
  reply.set("unavailableReason", probe ? json::Value() : json::Value(probe.error()));
  co_return reply;
}

asio::awaitable<commands::Outcome<json::Value>> preview_setup_model(
    package_center::PackageCenterState& state, const setup::PreviewSetupModelArgs& args,
    commands::Invocation& invocation) {
  setup::PreviewOptions options;
  options.ca_file = state.setup_ca_file();
  auto previewing =
      setup::preview_setup_model(invocation.app().blocking(), state, args, std::move(options));
  co_return co_await std::move(previewing);
}

// Removes one installed model under two protections, taken in this order: the process operation
// guard, then the removal mark in the state. Both last until the blocking removal has ended, and
// they are released in reverse order.
asio::awaitable<commands::Outcome<void>> remove_setup_model(
    package_center::PackageCenterState& state, const RemoveSetupModelArgs& args,
    commands::Invocation& invocation) {
  // The parse only checks the text, before anything is locked; the removal below gets the
  // coordinate as it was sent.
  if (auto parsed = model::ModelCoordinate::parse(args.coordinate); !parsed) {
    co_return std::unexpected(parsed.error().text());
  }
  auto beginning = state.begin_process_operation();
  auto guard = co_await std::move(beginning);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  // A refused mark returns before `unmark` exists, so this call can't clear a mark that it did not
  // set.
  if (auto marked = state.begin_model_removal(); !marked) {
    co_return std::unexpected(std::move(marked.error()));
  }
  // Clears the mark on each way out, exceptions included. It is declared after `guard`, so it is
  // destroyed first and the mark is gone by the time the guard is released.
  struct Unmark {
    package_center::PackageCenterState& state;
    ~Unmark() { state.end_model_removal(); }
  } unmark{state};
  // The path and the coordinate are copied into the lambda, so the work on the pool doesn't depend
  // on `args`.
  auto removing = shell::run_blocking(
      invocation.app().blocking(),
      [node_state = node_state_path(state.app_data_dir()), coordinate = args.coordinate] {
        return setup::remove_installed_model(node_state, coordinate);
      });
  // The await must stay inside this scope: without it, the guard and the mark would be dropped
  // while files are still being removed.
  co_return co_await std::move(removing);
}

// Returns once the job is registered and its task spawned; download and verification go on
// afterwards, so success here says nothing about how the installation ends.
asio::awaitable<commands::Outcome<package_center::PackageCenterJobSnapshot>> start_setup_install(
    package_center::PackageCenterState&, const StartSetupInstallArgs& args,
    commands::Invocation& invocation) {
  // The job task outlives the command, so it holds the managed state itself.
  auto state = invocation.state<package_center::PackageCenterState>("state");
  if (!state) co_return std::unexpected(std::move(state.error()));
  // Static, because the clock is passed by reference into a coroutine that may suspend; one
  // instance serves every call.
  static const SystemClock clock;
  auto starting = setup::start_setup_install(invocation.app(), *state, args.request, clock);
  co_return co_await std::move(starting);
}

asio::awaitable<commands::Outcome<std::optional<std::string>>> choose_code_registry_destination(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation, const commands::DialogCaller& caller) {
  // The picker gets the calling window's label and the caller's presence. An outcome without a
  // path is still a success, distinct from an error text.
  auto choosing = setup::artifacts::choose_destination(invocation.app(), invocation.window_label(),
                                                       caller.presence(), state);
  co_return co_await std::move(choosing);
}

asio::awaitable<commands::Outcome<package_center::PackageCenterJobSnapshot>>
start_code_registry_install(package_center::PackageCenterState&,
                            const StartCodeRegistryInstallArgs& args,
                            commands::Invocation& invocation) {
  // A shared pointer is taken here too, in place of the reference parameter, and a failed lookup
  // ends the command before any work is queued.
  auto state = invocation.state<package_center::PackageCenterState>("state");
  if (!state) co_return std::unexpected(std::move(state.error()));
  static SystemClock clock;
  // Admission looks at files and the record is written to disk: on the blocking pool.
  auto starting = shell::run_blocking(invocation.app().blocking(), [&] {
    // Captured by reference, which holds because the coroutine and its locals stay alive while the
    // call is awaited. Both executors are handed on: the app's runtime and its blocking pool.
    return setup::artifacts::start(*state, invocation.app().runtime(), invocation.app().blocking(),
                                   clock, args.request);
  });
  co_return co_await std::move(starting);
}

// A plain function: it answers on the spot, without a coroutine or the pool. An empty optional
// means there is no job to report and is not an error.
commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>>
latest_code_registry_install(package_center::PackageCenterState& state,
                             const commands::NoArguments&, commands::Invocation&) {
  return setup::artifacts::latest(state);
}

asio::awaitable<commands::Outcome<setup::source::Contents>> inspect_code_registry_source(
    package_center::PackageCenterState& state, const CodeRegistrySourceArgs& args,
    commands::Invocation& invocation) {
  // The captures refer to `state` and `args`, so the work must be awaited before this command
  // returns; the two commands below rely on the same rule.
  auto inspecting = commands::on_pool(invocation, setup::source::kInspectionEndedText,
                                      [&] { return setup::source::inspect(state, args.id); });
  co_return co_await std::move(inspecting);
}

asio::awaitable<commands::Outcome<setup::source::SourceText>> read_code_registry_source(
    package_center::PackageCenterState& state, const CodeRegistryFileArgs& args,
    commands::Invocation& invocation) {
  auto reading = commands::on_pool(invocation, setup::source::kReadEndedText,
                                   [&] { return setup::source::read(state, args.id, args.path); });
  co_return co_await std::move(reading);
}

asio::awaitable<commands::Outcome<setup::working_copy::WorkingCopy>>
prepare_code_registry_working_copy(package_center::PackageCenterState& state,
                                   const CodeRegistryWorkingCopyArgs& args,
                                   commands::Invocation& invocation) {
  auto preparing = commands::on_pool(invocation, setup::working_copy::kPreparationEndedText, [&] {
    // The caller's expected digest travels with the id and the path, so `prepare` knows which
    // content the caller had in mind.
    return setup::working_copy::prepare(state, args.id, args.path, args.expected_digest);
  });
  co_return co_await std::move(preparing);
}

}  // namespace vexo::desktop
