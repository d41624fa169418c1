/*
 * Connects the setup commands of the desktop's command dispatch to the setup functions that do the
 * work, taking paths and helpers from the shared PackageCenterState. The handlers that are
 * coroutines build an awaitable into a local, then await it and return its outcome. Handlers whose
 * work touches files pass it to the application's blocking pool, so the thread that dispatches
 * commands is not held up. State, arguments and invocation arrive as references, and some tasks
 * borrow them, so a caller must keep them alive until the coroutine has finished.
 */
#include "setup_commands.hpp"

#include "vexo/foundation/clock.hpp"

namespace vexo::desktop {

namespace setup = package_center::setup;

asio::awaitable<commands::Outcome<setup::SetupRegistry>> save_setup_registry(
    package_center::PackageCenterState& state, const SaveSetupRegistryArgs& args,
    commands::Invocation& invocation) {
  setup::PinCheckOptions options;
  // The CA file travels inside the options, which are moved into the call, so the setup function
  // needs no access to the state itself.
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
  co_return co_await std::move(reading);
}

asio::awaitable<commands::Outcome<json::Value>> search_setup_catalog(
    package_center::PackageCenterState& state, const setup::CatalogSearch& args,
    commands::Invocation& invocation) {
  setup::CatalogOptions options;
  options.ca_file = state.setup_ca_file();
  auto searching = setup::search_setup_catalog(invocation.app().blocking(), state.app_data_dir(),
                                               args, std::move(options));
  co_return co_await std::move(searching);
}

asio::awaitable<commands::Outcome<void>> open_setup_publisher_link(
    package_center::PackageCenterState& state, const OpenSetupPublisherLinkArgs& args,
    commands::Invocation& invocation) {
  auto opening = setup::open_setup_publisher_link(invocation.app().blocking(), args.url,
                                                  state.setup_link_opener());
  co_return co_await std::move(opening);
}

asio::awaitable<commands::Outcome<std::optional<std::string>>> choose_code_registry_destination(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation) {
  auto choosing =
      setup::artifacts::choose_destination(invocation.app(), invocation.window_label(), state);
  co_return co_await std::move(choosing);
}

// The state parameter is left unnamed because this handler looks the state up itself. start then
// receives what the lookup yields rather than the plain reference that the other handlers pass on.
asio::awaitable<commands::Outcome<package_center::PackageCenterJobSnapshot>>
start_code_registry_install(package_center::PackageCenterState&,
                            const StartCodeRegistryInstallArgs& args,
                            commands::Invocation& invocation) {
  auto state = invocation.state<package_center::PackageCenterState>("state");
  // A failed lookup ends the command here, before anything has been queued on the pool.
  if (!state) co_return std::unexpected(std::move(state.error()));
  // One clock serves every call and lives until the process exits, so a job that goes on after
  // this coroutine has returned can still refer to it.
  static SystemClock clock;
  // Admission looks at files and the record is written to disk: on the blocking pool.
  auto starting = shell::run_blocking(invocation.app().blocking(), [&] {
    return setup::artifacts::start(*state, invocation.app().runtime(), invocation.app().blocking(),
                                   clock, args.request);
  });
  co_return co_await std::move(starting);
}

// A plain function rather than a coroutine: it answers from the state on the calling thread. The
// optional lets it report that there is no install without making that an error.
commands::Outcome<std::optional<package_center::PackageCenterJobSnapshot>>
latest_code_registry_install(package_center::PackageCenterState& state,
                             const commands::NoArguments&, commands::Invocation&) {
  return setup::artifacts::latest(state);
}

namespace {

// Runs `work` on the blocking pool; a task that ends abnormally answers `ended` instead.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool_or(commands::Invocation& invocation,
                                                     std::string_view ended, F work) {
  using Result = std::invoke_result_t<F&>;
  // The result of the work is wrapped in a second expected to keep two kinds of failure apart. If
  // inspect reports an error, the outer value is present and that error passes through unchanged;
  // if the task itself did not finish, the outer value is missing and the caller gets the text in
  // `ended`.
  auto running = shell::run_blocking(
      invocation.app().blocking(),
      [work = std::move(work)]() mutable -> std::expected<Result, std::string> { return work(); });
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(std::string(ended));
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<commands::Outcome<setup::source::Contents>> inspect_code_registry_source(
    package_center::PackageCenterState& state, const CodeRegistrySourceArgs& args,
    commands::Invocation& invocation) {
  // The lambda borrows state and args by reference. Both outlast it because this coroutine stays
  // suspended until the task is done.
  auto inspecting = on_pool_or(invocation, setup::source::kInspectionEndedText,
                               [&] { return setup::source::inspect(state, args.id); });
  co_return co_await std::move(inspecting);
}

asio::awaitable<commands::Outcome<setup::source::SourceText>> read_code_registry_source(
    package_center::PackageCenterState& state, const CodeRegistryFileArgs& args,
    commands::Invocation& invocation) {
  auto reading = on_pool_or(invocation, setup::source::kReadEndedText,
                            [&] { return setup::source::read(state, args.id, args.path); });
  co_return co_await std::move(reading);
}

asio::awaitable<commands::Outcome<setup::working_copy::WorkingCopy>>
prepare_code_registry_working_copy(package_center::PackageCenterState& state,
                                   const CodeRegistryWorkingCopyArgs& args,
                                   commands::Invocation& invocation) {
  auto preparing = on_pool_or(invocation, setup::working_copy::kPreparationEndedText, [&] {
    // The digest that the caller expects goes along with the id and path, so the check is made on
    // the pool together with the file work.
    return setup::working_copy::prepare(state, args.id, args.path, args.expected_digest);
  });
  co_return co_await std::move(preparing);
}

}  // namespace vexo::desktop
