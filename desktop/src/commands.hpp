#pragma once

// The IPC dispatcher: the one door from the front end into the process. A call that passed
// the shell's access check is matched by its exact name against the command bodies built so
// far; a synchronous command answers on the delivering thread, an asynchronous one moves the
// whole call into a task on the runtime. Each body obtains its managed state and its
// camelCase arguments through the readers below, whose failures answer the call before any of
// the command's own work runs. Commands of subsystems not built yet are not in the table, so
// the shell reports them as unknown.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/commands.hpp"
#include "shell/shell.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::commands {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "state not managed for field `{param}` on command `{command}`"
std::string unmanaged_state_text(std::string_view param, std::string_view command);

// One call on its way through a command body.
class Invocation {
 public:
  Invocation(shell::App app, shell::IpcCall call);

  shell::App& app() { return app_; }
  const shell::IpcCall& call() const { return call_; }
  std::string_view command() const { return call_.command; }
  // The calling window: the window that hosts the calling webview.
  const std::string& window_label() const { return call_.window_label; }
  const std::shared_ptr<shell::Responder>& responder() const { return call_.responder; }

  // One managed value; `param` names it in the error.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view param) const {
    if (auto value = app_.state<T>()) return value;
    return std::unexpected(unmanaged_state_text(param, command()));
  }

  // The argument under `key`, converted; missing, or of a form the type does not take, is an
  // argument error.
  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto value = argument(key);
    if (!value) return std::unexpected(value.error());
    if (!*value) {
      return std::unexpected(invalid_args_text(key, command(), missing_key_text(command(), key)));
    }
    return convert<T>(key, **value);
  }

  // A missing key and JSON null are both absent.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto value = argument(key);
    if (!value) return std::unexpected(value.error());
    if (!*value || (*value)->is_null()) return std::optional<T>();
    auto converted = convert<T>(key, **value);
    if (!converted) return std::unexpected(converted.error());
    return std::optional<T>(std::move(*converted));
  }

  // Answers the call: a value resolves with its compact JSON, a text rejects with it.
  void answer(const std::expected<json::Value, std::string>& outcome) const;

 private:
  // The value under `key`, nullptr when absent; arguments that are not an object fail.
  std::expected<const json::Value*, std::string> argument(std::string_view key) const;

  template <class T>
  std::expected<T, std::string> convert(std::string_view key, const json::Value& value) const {
    auto converted = json::from_value<T>(value);
    if (!converted) {
      return std::unexpected(invalid_args_text(key, command(), converted.error().text()));
    }
    return std::move(*converted);
  }

  shell::App app_;
  shell::IpcCall call_;
};

using Body = void (*)(Invocation& invocation);

struct CommandBody {
  std::string_view name;
  Body body;
};

// The bodies built so far, in byte order of their names.
std::span<const CommandBody> command_bodies();

// The shell's invoke handler: true when the call was answered or its task started, false for
// a name this dispatcher does not run (the call is left unanswered for the shell).
bool dispatch(shell::App& app, shell::IpcCall& call);

}  // namespace vexo::desktop::commands
