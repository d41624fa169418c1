/*
 * Holds the non-template parts of command dispatch: the error texts, the start of asynchronous
 * tasks and the lookup of one argument by its key.
 */
#include "commands/dispatch.hpp"

#include <fmt/format.h>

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

namespace detail {

void spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                std::shared_ptr<shell::Responder> responder) {
  // The completion handler owns the responder, so a failure can still be answered after the caller
  // has returned. Without a failure it stays silent, because run_task has answered by then.
  asio::co_spawn(executor, std::move(task),
                 [responder = std::move(responder)](std::exception_ptr failure) {
                   if (failure) responder->reject_text(shell::exception_text(failure));
                 });
}

}  // namespace detail

Outcome<const json::Value*> Invocation::argument(std::string_view key) const {
  // Anything but an object is an error here, while an absent key passes on as nullptr and
  // read_field decides whether that matters.
  if (!call_.arguments.is_object()) {
    return std::unexpected(invalid_args_text(key, command(), kArgumentsNotObjectText));
  }
  return call_.arguments.find(key);
}

}  // namespace vexo::desktop::commands
