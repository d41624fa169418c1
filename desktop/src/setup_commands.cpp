#include "setup_commands.hpp"

namespace vexo::desktop {

namespace setup = package_center::setup;

asio::awaitable<commands::Outcome<setup::SetupRegistry>> save_setup_registry(
    package_center::PackageCenterState& state, const SaveSetupRegistryArgs& args,
    commands::Invocation& invocation) {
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

}  // namespace vexo::desktop
