#include "app/command_table.hpp"

#include <algorithm>

#include "app/command_families.hpp"

namespace vexo::desktop::commands {
namespace {

// The one place the bodies' entry points are instantiated.
constexpr auto kCommandBodies = with_family_tables([](const auto&... tables) consteval {
  return detail::join<CommandBody>([](const auto& table) { return table.dispatch_rows(); },
                                   tables...);
});
static_assert(std::ranges::equal(kCommandBodies, kCommandDeclarations, {}, &CommandBody::name,
                                 &CommandDeclaration::name));

}  // namespace

std::span<const CommandBody> command_bodies() {
  return kCommandBodies;
}

void invoke(const CommandBody& row, shell::App& app, shell::IpcCall& call) {
  // A call that may wait for a person is admitted before anything of its command runs.
  if (row.waits_for_person && !shell::admit_wait_for_person(call)) return;
  if (row.dispatch == context::Dispatch::Sync) {
    row.start(row, Invocation(app, std::move(call)));
    return;
  }
  // Everything but the move into the task runs inside it.
  asio::post(app.runtime(), [&row, invocation = Invocation(app, std::move(call))]() mutable {
    row.start(row, std::move(invocation));
  });
}

bool dispatch(shell::App& app, shell::IpcCall& call) {
  auto found = std::ranges::lower_bound(kCommandBodies, call.command, {}, &CommandBody::name);
  if (found == kCommandBodies.end() || found->name != call.command) return false;
  invoke(*found, app, call);
  return true;
}

}  // namespace vexo::desktop::commands
