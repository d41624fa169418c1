// The local source commands, on the application's services (or default ones where it holds none).

#include <memory>

#include "presentation/local_sources.hpp"
#include "shell/shell.hpp"

namespace vexo::desktop {

namespace {

std::shared_ptr<LocalSourceServices> services_of(const commands::Invocation& invocation) {
  if (auto managed = invocation.app().state<LocalSourceServices>()) return managed;
  return std::make_shared<LocalSourceServices>();
}

}  // namespace

commands::Outcome<LocalSourceInventory> list_local_source_devices(
    const commands::NoArguments&, commands::Invocation& invocation) {
  return local_source_inventory(*services_of(invocation));
}

commands::Outcome<LocalSourcePermission> request_local_source_permission_command(
    const LocalSourcePermissionArgs& args, commands::Invocation& invocation) {
  return request_local_source_permission(*services_of(invocation), args.kind);
}

}  // namespace vexo::desktop
