/*
 * Routes the "system_logging" call to the logging object's status, save or tail. The command
 * coroutine checks the caller first, then packs the action into a closure that runs off its own
 * task. Saves also wait in a queue chosen by the log directory, while the two reading actions go
 * straight to the blocking pool.
 */
#include "sidecars/log_commands.hpp"

#include "support/turns.hpp"
#include "support/workbench_gate.hpp"

namespace vexo::desktop {

// One process-wide set of queues, keyed by the normalised path text, so "a/./logs" and "a/logs"
// share one queue. Symlinks are not resolved.
std::shared_ptr<TurnQueue> logging_settings_queue(const std::filesystem::path& root) {
  static TurnQueues queues;
  return queues.of(root.lexically_normal().string(), "the logging settings");
}

std::expected<json::Value, std::string> system_logging(DesktopLogging& logging,
                                                       const SystemLoggingArgs& args) {
  if (args.action == "status") return logging.status();
  if (args.action == "save") {
    if (!args.config) return std::unexpected(std::string("Missing logging settings"));
    if (!args.revision) return std::unexpected(std::string("Missing settings revision"));
    return logging.save(*args.config, *args.revision);
  }
  if (args.action == "tail") {
    if (!args.name) return std::unexpected(std::string("Missing log filename"));
    return logging.tail(*args.name);
  }
  return std::unexpected(std::string("Unknown logging operation"));
}

asio::awaitable<commands::Outcome<json::Value>> system_logging_command(
    const SystemLoggingArgs& args, SidecarState& sidecars, commands::Invocation& invocation) {
  // The desktop preferences' gate; the directory is not used.
  if (auto gate =
          workbench_data_directory(invocation.app(), invocation.call(), kPreferencesGateTexts);
      !gate) {
    co_return std::unexpected(gate.error());
  }
  auto logging = sidecars.logging();
  if (!logging)
    co_return std::unexpected(commands::unmanaged_state_text("logging", "system_logging"));
  // The closure holds its own copies of the shared pointer and the arguments, so it needs nothing
  // from the coroutine's references when it runs later.
  auto act = [logging, args] { return system_logging(*logging, args); };
  if (args.action == "save") {
    auto saving = in_call_turn(invocation.app(), invocation.call(),
                               logging_settings_queue(logging->root()), std::move(act));
    co_return co_await std::move(saving);
  }
  auto action = shell::run_blocking(invocation.app().blocking(), std::move(act));
  co_return co_await std::move(action);
}

}  // namespace vexo::desktop
