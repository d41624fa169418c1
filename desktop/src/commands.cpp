#include "commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>

#include "desktop_chrome.hpp"
#include "desktop_preferences.hpp"
#include "desktop_windows.hpp"
#include "sidecars.hpp"
#include "system_logging_commands.hpp"

namespace vexo::desktop::commands {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string unmanaged_state_text(std::string_view param, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`", param, command);
}

Invocation::Invocation(shell::App app, shell::IpcCall call)
    : app_(std::move(app)), call_(std::move(call)) {}

std::expected<const json::Value*, std::string> Invocation::argument(std::string_view key) const {
  if (!call_.arguments.is_object()) {
    return std::unexpected(
        invalid_args_text(key, command(), "the arguments of a command must be a JSON object"));
  }
  return call_.arguments.find(key);
}

void Invocation::answer(const std::expected<json::Value, std::string>& outcome) const {
  if (outcome) {
    call_.responder->resolve(json::write_compact(*outcome));
  } else {
    call_.responder->reject_text(outcome.error());
  }
}

namespace {

// --- Update gate ------------------------------------------------------------------------------

void begin_desktop_update(Invocation& invocation) {
  auto windows = invocation.state<DesktopWindows>("state");
  if (!windows) return invocation.answer(std::unexpected(windows.error()));
  auto begun = (*windows)->begin_update(invocation.window_label());
  if (!begun) return invocation.answer(std::unexpected(begun.error()));
  invocation.answer(json::Value());
}

void end_desktop_update(Invocation& invocation) {
  auto windows = invocation.state<DesktopWindows>("state");
  if (!windows) return invocation.answer(std::unexpected(windows.error()));
  (*windows)->end_update(invocation.window_label());
  invocation.answer(json::Value());
}

// --- Windows ----------------------------------------------------------------------------------

// Windows are built on the main thread only: the task posts the creation there and the
// main thread answers. A closure that the ending loop drops unrun answers "channel closed".
void new_desktop_window(Invocation& invocation) {
  struct AnswerOnce {
    std::shared_ptr<shell::Responder> responder;
    ~AnswerOnce() {
      if (responder) responder->reject_text("channel closed");
    }
  };
  auto pending = std::make_shared<AnswerOnce>();
  pending->responder = invocation.responder();
  auto app = invocation.app();
  auto posted = app.run_on_main_thread([app, pending]() mutable {
    auto responder = std::exchange(pending->responder, nullptr);
    auto label = create_desktop_window(app);
    if (label) {
      responder->resolve(json::write_compact(json::Value(*label)));
    } else {
      responder->reject_text(label.error());
    }
  });
  if (!posted) {
    pending->responder = nullptr;
    invocation.answer(std::unexpected(posted.error()));
  }
}

// --- Operational logs -------------------------------------------------------------------------

std::expected<SystemLoggingArgs, std::string> system_logging_args(const Invocation& invocation) {
  SystemLoggingArgs args;
  auto action = invocation.required<std::string>("action");
  if (!action) return std::unexpected(action.error());
  args.action = std::move(*action);
  auto config = invocation.optional<LogConfig>("config");
  if (!config) return std::unexpected(config.error());
  args.config = std::move(*config);
  auto revision = invocation.optional<std::string>("revision");
  if (!revision) return std::unexpected(revision.error());
  args.revision = std::move(*revision);
  auto name = invocation.optional<std::string>("name");
  if (!name) return std::unexpected(name.error());
  args.name = std::move(*name);
  return args;
}

void system_logging_command(Invocation& invocation) {
  auto args = system_logging_args(invocation);
  if (!args) return invocation.answer(std::unexpected(args.error()));
  if (auto gate = owned_preferences_directory(invocation.app(), invocation.call()); !gate) {
    return invocation.answer(std::unexpected(gate.error()));
  }
  auto sidecars = invocation.state<SidecarState>("sidecars");
  if (!sidecars) return invocation.answer(std::unexpected(sidecars.error()));
  auto logging = (*sidecars)->logging();
  invocation.answer(system_logging(*logging, *args));
}

constexpr std::array kBodies = {
    CommandBody{"begin_desktop_update", begin_desktop_update},
    CommandBody{"end_desktop_update", end_desktop_update},
    CommandBody{"new_desktop_window", new_desktop_window},
    CommandBody{"set_desktop_titlebar_drag_regions", set_desktop_titlebar_drag_regions},
    CommandBody{"set_macos_titlebar_drag_exclusions", set_desktop_titlebar_drag_regions},
    CommandBody{"system_logging", system_logging_command},
};

// Every body belongs to a command of the application's list, and the table stays in byte
// order for the look-up.
consteval bool bodies_match_command_list() {
  for (std::size_t i = 0; i < kBodies.size(); ++i) {
    if (!context::find_app_command(kBodies[i].name)) return false;
    if (i > 0 && !(kBodies[i - 1].name < kBodies[i].name)) return false;
  }
  return true;
}
static_assert(bodies_match_command_list());

}  // namespace

std::span<const CommandBody> command_bodies() {
  return kBodies;
}

bool dispatch(shell::App& app, shell::IpcCall& call) {
  auto command = context::find_app_command(call.command);
  if (!command) return false;
  auto found = std::ranges::lower_bound(kBodies, call.command, {}, &CommandBody::name);
  if (found == kBodies.end() || found->name != call.command) return false;
  Body body = found->body;
  if (command->dispatch == context::Dispatch::Sync) {
    Invocation invocation(app, std::move(call));
    body(invocation);
    return true;
  }
  // Everything but the move into the task runs inside it.
  asio::post(app.runtime(),
             [body, invocation = Invocation(app, std::move(call))]() mutable { body(invocation); });
  return true;
}

}  // namespace vexo::desktop::commands
