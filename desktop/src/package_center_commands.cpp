#include "package_center_commands.hpp"

#include "package_center/pickers.hpp"

namespace vexo::desktop {
namespace {

json::Value path_or_null(const std::optional<std::string>& path) {
  return path ? json::Value(*path) : json::Value();
}

}  // namespace

asio::awaitable<commands::Outcome<json::Value>> choose_package_center_workspace(
    package_center::PackageCenterState& state, const commands::NoArguments&,
    commands::Invocation& invocation) {
  auto choosing =
      package_center::choose_workspace(invocation.app(), invocation.window_label(), state);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  co_return path_or_null(*chosen);
}

asio::awaitable<commands::Outcome<json::Value>> choose_package_center_lifecycle_input(
    package_center::PackageCenterState& state, const LifecycleInputArgs& args,
    commands::Invocation& invocation) {
  auto choosing = package_center::choose_lifecycle_input(
      invocation.app(), invocation.window_label(), args.kind, state);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  co_return path_or_null(*chosen);
}

commands::Outcome<package_center::PackageCenterJobSnapshot> package_center_job_status(
    package_center::PackageCenterState& state, const JobIdArgs& args, commands::Invocation&) {
  return state.jobs().status(args.id);
}

commands::Outcome<package_center::PackageCenterJobSnapshot> cancel_package_center_job(
    package_center::PackageCenterState& state, const JobIdArgs& args, commands::Invocation&) {
  return state.jobs().cancel(args.id);
}

commands::Outcome<package_center::PackageCenterWorkspace> read_package_center_workspace(
    package_center::PackageCenterState& state, const WorkspaceViewArgs& args,
    commands::Invocation&) {
  return package_center::read_package_center_workspace(state, args.workspace);
}

}  // namespace vexo::desktop
