// The module table's handler, the modules' shared state, and the small modules: app (the
// application's identity), event (page listeners and page-to-page events) and resources.

#include "shell/modules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "shell/runtime.hpp"

namespace vexo::shell::module_args_of {

struct ListenArgs {
  std::string event;
  json::Value target;
  json::Value handler;
};
// `event_id` is the number that `listen` answered with.
struct UnlistenArgs {
  std::string event;
  std::uint64_t event_id = 0;
};
struct EmitArgs {
  std::string event;
  json::Value payload;
};
// `target` stays raw JSON because it may take two forms, which target_label tells apart.
struct EmitToArgs {
  json::Value target;
  std::string event;
  json::Value payload;
};

}  // namespace vexo::shell::module_args_of

namespace vexo::json {

template <>
struct Record<shell::module_args_of::ListenArgs> {
  using T = shell::module_args_of::ListenArgs;
  static constexpr std::string_view expectation = "struct ListenArgs";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("event", &T::event), optional("target", &T::target),
                   optional("handler", &T::handler));
};
template <>
struct Record<shell::module_args_of::UnlistenArgs> {
  using T = shell::module_args_of::UnlistenArgs;
  static constexpr std::string_view expectation = "struct UnlistenArgs";
  static constexpr bool deny_unknown_fields = false;
  // The page writes the key as `eventId`, while the member is `event_id`; the key is part of what
  // pages rely on.
  static constexpr auto fields =
      json::fields(required("event", &T::event), required("eventId", &T::event_id));
};
template <>
struct Record<shell::module_args_of::EmitArgs> {
  using T = shell::module_args_of::EmitArgs;
  static constexpr std::string_view expectation = "struct EmitArgs";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("event", &T::event), optional("payload", &T::payload));
};
template <>
struct Record<shell::module_args_of::EmitToArgs> {
  using T = shell::module_args_of::EmitToArgs;
  static constexpr std::string_view expectation = "struct EmitToArgs";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("target", &T::target), required("event", &T::event),
                   optional("payload", &T::payload));
};

}  // namespace vexo::json

namespace vexo::shell {

using namespace module_args_of;

std::string invalid_module_args(std::string_view command, std::string_view reason) {
  return fmt::format("invalid args for command `{}`: {}", command, reason);
}

// Turns a table into the function that serves a module. The handler returns false only when the
// table has no such command, and by then `call` has not been moved from. In the other cases it
// returns true, also when the command fails, since the error goes through the responder.
ModuleHandler module_handler(std::span<const ModuleCommand> table) {
  return [table](App& app, std::string_view command, IpcCall& call) {
    auto found = std::ranges::lower_bound(table, command, {}, &ModuleCommand::name);
    // lower_bound gives the first name that is not less than `command`, which may be a different
    // one: in the event table "emi" lands on "emit". The comparison of names sorts that out.
    if (found == table.end() || found->name != command) return false;
    const ModuleCommand* row = &*found;
    // This comes before the call is moved into module_call, because the check needs it. A refusal
    // still returns true, as the command itself exists.
    if (row->waits_for_person && !admit_wait_for_person(call)) return true;
    auto run = [row](ModuleCall& module_call) {
      std::optional<ModuleReply> reply;
      try {
        reply = row->body(module_call);
      } catch (...) {
        // An exception from a body becomes a rejection, so it does not escape into the delivering
        // thread or the main thread's loop.
        reply = std::unexpected(exception_text(std::current_exception()));
      }
      // An empty optional means the body gave no reply to send, so nothing is resolved or rejected
      // here. An error is a reply and goes on to the branch below.
      if (!reply) return;
      auto& responder = module_call.call.responder;
      if (*reply) {
        responder->resolve(json::write_compact(**reply));
      } else {
        responder->reject_text(reply->error());
      }
    };
    // The name comes from the row and not from `command`, so it does not depend on how long the
    // caller's text lives when the body runs later.
    ModuleCall module_call{app, std::move(call), row->name};
    if (row->runs == Runs::Inline) {
      run(module_call);
      return true;
    }
    // The responder is taken out first because module_call is moved into the posted task. If
    // posting fails, this copy is what still lets the page get an answer.
    auto responder = module_call.call.responder;
    auto posted = app.run_on_main_thread(
        [run, module_call = std::move(module_call)]() mutable { run(module_call); });
    if (!posted) responder->reject_text(posted.error());
    return true;
  };
}

// --- Shared state ------------------------------------------------------------------------------

std::shared_ptr<ModuleState> ModuleState::of(const App& app) {
  if (auto state = app.state<ModuleState>()) return state;
  // Two first callers race to manage one; both then use the winner's.
  auto handle = app;
  handle.manage(std::make_shared<ModuleState>());
  // The state is fetched again and the new object is not returned directly, because another
  // caller's may be the one that was kept.
  return app.state<ModuleState>();
}

std::string ModuleState::unknown_resource(std::uint64_t rid) {
  return fmt::format("resource id {} is invalid", rid);
}

std::expected<std::uint64_t, std::string> ModuleState::add(std::string owner, Resource resource) {
  std::scoped_lock lock(mutex_);
  // The limit covers the resources of all owners together. It is tested before an id is drawn, so
  // a refused call uses none up.
  if (resources_.size() >= kMaxResources) {
    return std::unexpected(
        fmt::format("too many resources are open (at most {}); close some first", kMaxResources));
  }
  // Ids only count upwards and a closed one is not handed out again, so an old id does not reach a
  // newer resource. The owner is stored for forget_webview.
  auto rid = next_rid_++;
  resources_.emplace(rid, Entry{std::move(owner), std::move(resource)});
  return rid;
}

bool ModuleState::close(std::uint64_t rid) {
  std::scoped_lock lock(mutex_);
  // True only when the id was open, so a second close of the same id gives false.
  return resources_.erase(rid) > 0;
}

std::expected<Resource, std::string> ModuleState::get(std::uint64_t rid) const {
  std::scoped_lock lock(mutex_);
  auto found = resources_.find(rid);
  if (found == resources_.end()) return std::unexpected(unknown_resource(rid));
  // Returned by value, so the caller holds no reference into the map after the lock is released,
  // when another thread may erase the entry.
  return found->second.resource;
}

std::expected<std::uint64_t, std::string> ModuleState::listen(std::string_view webview,
                                                              std::string event) {
  std::scoped_lock lock(mutex_);
  // The first listener of a webview creates its list here. The limit below applies to each list by
  // itself, so one page cannot use up the share of another.
  auto& listeners = listeners_[std::string(webview)];
  if (listeners.size() >= kMaxListenersPerWebview) {
    return std::unexpected(fmt::format("too many event listeners in webview `{}` (at most {})",
                                       webview, kMaxListenersPerWebview));
  }
  // One counter serves the whole application, so an id is unique across webviews and not just
  // within one.
  auto id = next_listener_++;
  listeners.push_back({id, std::move(event)});
  return id;
}

void ModuleState::unlisten(std::string_view webview, std::uint64_t id) {
  std::scoped_lock lock(mutex_);
  auto found = listeners_.find(webview);
  if (found == listeners_.end()) return;
  // Only the list of the given webview is searched, and by id alone. An id that is unknown or
  // belongs to another webview removes nothing and is no error.
  std::erase_if(found->second, [id](const Listener& listener) { return listener.id == id; });
}

// Names the webviews that should hear `event`; without a target, every webview is considered. A
// webview appears once even with several listeners for the event, so `deliver` sends to it once.
// The result is a snapshot that may be out of date once the lock is released.
std::vector<std::string> ModuleState::listeners_of(std::string_view event,
                                                   std::optional<std::string_view> target) const {
  std::scoped_lock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [webview, listeners] : listeners_) {
    if (target && webview != *target) continue;
    if (std::ranges::any_of(listeners, [&](const Listener& l) { return l.event == event; })) {
      out.push_back(webview);
    }
  }
  return out;
}

// Drops what a webview leaves behind, its listeners and the resources it owns, under one lock, so
// no other thread sees half of it gone. A webview that never listened may still own resources, so
// the second step does not depend on the first.
void ModuleState::forget_webview(std::string_view webview) {
  std::scoped_lock lock(mutex_);
  if (auto found = listeners_.find(webview); found != listeners_.end()) listeners_.erase(found);
  std::erase_if(resources_, [&](const auto& entry) { return entry.second.owner == webview; });
}

namespace {

json::Value null_reply() {
  return json::Value(nullptr);
}

// --- app ---------------------------------------------------------------------------------------

const AppIdentity& identity(const ModuleCall& call) {
  return call.app.context().identity;
}

// Sorted by name for the binary search in module_handler. The bodies read the application's
// identity or answer constants, so they run inline.
constexpr std::array<ModuleCommand, 8> kAppCommands{{
    {"bundle_type", Runs::Inline,
     // Run from a build tree or an unpacked directory: no package format to name.
     [](ModuleCall&) -> std::optional<ModuleReply> { return null_reply(); }},
    {"identifier", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       return json::Value(identity(call).identifier);
     }},
    {"name", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       return json::Value(identity(call).name);
     }},
    // Application-level listeners belong to platforms with application events of their own
    // (back buttons, scene changes); there are none here, so registering has nothing to do.
    {"register_listener", Runs::Inline,
     [](ModuleCall&) -> std::optional<ModuleReply> { return null_reply(); }},
    {"remove_listener", Runs::Inline,
     [](ModuleCall&) -> std::optional<ModuleReply> { return null_reply(); }},
    {"shell_version", Runs::Inline,
     [](ModuleCall&) -> std::optional<ModuleReply> { return json::Value(kShellVersion); }},
    {"supports_multiple_windows", Runs::Inline,
     [](ModuleCall&) -> std::optional<ModuleReply> { return json::Value(true); }},
    {"version", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       return json::Value(identity(call).version);
     }},
}};

// --- event -------------------------------------------------------------------------------------

std::expected<void, std::string> check_event_name(std::string_view name) {
  // The ASCII ranges are written out, so the result does not change with the locale and each byte
  // of a non-ASCII letter is refused.
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  };
  // The empty name needs its own test, because all_of is true for an empty range.
  if (name.empty() || name.size() > kMaxEventNameBytes || !std::ranges::all_of(name, allowed)) {
    return std::unexpected(fmt::format(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`, and at "
        "most {} of them",
        kMaxEventNameBytes));
  }
  return {};
}

// A target is a label, or an object naming one under "label".
std::expected<std::string, std::string> target_label(const json::Value& target) {
  if (target.is_string()) return target.as_string();
  if (target.is_object()) {
    // A label of another type, such as a number, counts as missing and leads to the error below.
    if (const auto* label = target.find("label"); label && label->is_string()) {
      return label->as_string();
    }
  }
  return std::unexpected(std::string("an event target is a label or an object with a label"));
}

// The common end of `emit` and `emit_to`. It answers null even when nobody listens, so a page
// cannot learn from the reply whether the event was heard.
ModuleReply deliver(ModuleCall& call, std::string_view event, const json::Value& payload,
                    std::optional<std::string_view> target) {
  if (auto checked = check_event_name(event); !checked) return std::unexpected(checked.error());
  // The payload is written out once and the same text goes to each listening webview.
  auto text = json::write_compact(payload);
  // The list is a copy and the state's lock is already released, so emit_to runs without holding
  // it.
  for (const auto& webview : ModuleState::of(call.app)->listeners_of(event, target)) {
    // A webview whose window has gone in the meantime no longer hears anything.
    (void)call.app.emit_to(webview, event, text);
  }
  return null_reply();
}

// The two emitting commands reach into webviews and run on the main thread. Listening and
// unlistening change only the state behind the mutex, so they run inline. The rows are sorted by
// name here too.
constexpr std::array<ModuleCommand, 4> kEventCommands{{
    {"emit", Runs::MainThread,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = module_args<EmitArgs>(call);
       if (!args) return std::unexpected(args.error());
       return deliver(call, args->event, args->payload, std::nullopt);
     }},
    {"emit_to", Runs::MainThread,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = module_args<EmitToArgs>(call);
       if (!args) return std::unexpected(args.error());
       auto target = target_label(args->target);
       // target_label does not know the command, so its reason is wrapped here into the usual text
       // for bad arguments.
       if (!target) return std::unexpected(invalid_module_args(call.command, target.error()));
       return deliver(call, args->event, args->payload, *target);
     }},
    {"listen", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = module_args<ListenArgs>(call);
       if (!args) return std::unexpected(args.error());
       // The same rule as in `deliver`, so no listener is stored under a name that could not be
       // emitted from a page.
       if (auto checked = check_event_name(args->event); !checked) {
         return std::unexpected(checked.error());
       }
       // The webview is taken from the call and not from the arguments, so a page registers
       // listeners only for itself. The answered id is what `unlisten` needs later.
       auto id = ModuleState::of(call.app)->listen(call.call.webview_label, args->event);
       if (!id) return std::unexpected(id.error());
       return json::Value(*id);
     }},
    {"unlisten", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = module_args<UnlistenArgs>(call);
       if (!args) return std::unexpected(args.error());
       ModuleState::of(call.app)->unlisten(call.call.webview_label, args->event_id);
       return null_reply();
     }},
}};

// --- resources ---------------------------------------------------------------------------------

constexpr std::array<ModuleCommand, 1> kResourceCommands{{
    {"close", Runs::Inline,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto args = module_args<RidArgs>(call);
       if (!args) return std::unexpected(args.error());
       // Closing an id twice, or one that was never given out, is an error for the page, unlike
       // removing an unknown listener.
       if (!ModuleState::of(call.app)->close(args->rid)) {
         return std::unexpected(ModuleState::unknown_resource(args->rid));
       }
       return null_reply();
     }},
}};

}  // namespace

// The keys are the module names. Each handler keeps a span over its table and no state of its own,
// so building this map twice gives handlers that behave alike.
std::map<std::string, ModuleHandler> builtin_modules() {
  return {
      {"app", module_handler(kAppCommands)},
      {"event", module_handler(kEventCommands)},
      {"image", module_handler(image_commands())},
      {"menu", module_handler(menu_commands())},
      {"path", module_handler(path_commands())},
      {"resources", module_handler(kResourceCommands)},
      {"webview", module_handler(webview_commands())},
      {"window", module_handler(window_commands())},
  };
}

}  // namespace vexo::shell
