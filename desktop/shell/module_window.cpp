// The window and webview modules: what a page may ask of its window (state, geometry,
// monitors, title, theme) and do to it (minimize, maximize, full screen, close, drag), over the
// backend's window calls on the main thread. A command is about the calling window unless its
// arguments name another by "label".

#include <fmt/format.h>

#include "shell/modules.hpp"

namespace vexo::shell {
namespace window_args {

// The default of `value` only initialises the member: the Record below requires the key, so it
// does not stand in for one the page left out.
struct SetFlag {
  std::optional<std::string> label;
  bool value = false;
};
struct SetText {
  std::optional<std::string> label;
  std::string value;
};
// Doubles let monitor_from_point compare a fractional position with the monitor edges without
// rounding it first.
struct Point {
  double x = 0;
  double y = 0;
};

}  // namespace window_args
}  // namespace vexo::shell

namespace vexo::json {

template <>
struct Record<shell::window_args::SetFlag> {
  using T = shell::window_args::SetFlag;
  static constexpr std::string_view expectation = "struct SetFlag";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(optional("label", &T::label), required("value", &T::value));
};
template <>
struct Record<shell::window_args::SetText> {
  using T = shell::window_args::SetText;
  static constexpr std::string_view expectation = "struct SetText";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(optional("label", &T::label), required("value", &T::value));
};
template <>
struct Record<shell::window_args::Point> {
  using T = shell::window_args::Point;
  static constexpr std::string_view expectation = "struct Point";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(required("x", &T::x), required("y", &T::y));
};

}  // namespace vexo::json

namespace vexo::shell {
namespace {

using namespace window_args;

// A window title is shown in one line; longer texts are refused rather than cut.
constexpr std::size_t kMaxTitleBytes = 4096;

json::Value position_value(const Position& position) {
  return json::Value(json::Object{{"x", json::Value(position.x)}, {"y", json::Value(position.y)}});
}

json::Value size_value(const Size& size) {
  return json::Value(
      json::Object{{"height", json::Value(size.height)}, {"width", json::Value(size.width)}});
}

// No monitor is a normal answer, sent as null and not as an error. The position and size under
// `workArea` have the same form as the outer ones but come from the separate work fields.
json::Value monitor_value(const std::optional<Monitor>& monitor) {
  if (!monitor) return json::Value(nullptr);
  return json::Value(json::Object{
      {"name", json::Value(monitor->name)},
      {"position", position_value(monitor->position)},
      {"scaleFactor", json::Value(monitor->scale_factor)},
      {"size", size_value(monitor->size)},
      {"workArea", json::Value(json::Object{{"position", position_value(monitor->work_position)},
                                            {"size", size_value(monitor->work_size)}})},
  });
}

// The shared first half of the queries about one window: read the optional label, let
// call.target() settle which window is meant, and ask the backend. An error from either step goes
// to the page as it is.
std::expected<WindowInfo, std::string> info_of(ModuleCall& call) {
  auto args = module_args<LabelArgs>(call);
  if (!args) return std::unexpected(args.error());
  return call.app.backend().window_info(call.target(args->label));
}

// One answer read from the window's info.
template <class F>
std::optional<ModuleReply> from_info(ModuleCall& call, F read) {
  // The whole info is fetched anew for a single answer, so two queries in a row may describe
  // different moments of the window.
  auto info = info_of(call);
  if (!info) return std::unexpected(info.error());
  return read(*info);
}

// The field is a template argument and not a parameter. Each instance is then a plain function of
// one ModuleCall that fits a table row, and the lambda can use the field without capturing it. The
// same holds for `position` and `size` below.
template <bool WindowInfo::*Flag>
std::optional<ModuleReply> flag(ModuleCall& call) {
  return from_info(call, [](const WindowInfo& info) { return json::Value(info.*Flag); });
}
template <Position WindowInfo::*Field>
std::optional<ModuleReply> position(ModuleCall& call) {
  return from_info(call, [](const WindowInfo& info) { return position_value(info.*Field); });
}
template <Size WindowInfo::*Field>
std::optional<ModuleReply> size(ModuleCall& call) {
  return from_info(call, [](const WindowInfo& info) { return size_value(info.*Field); });
}

// An action on the window that answers null when it succeeds.
template <Status (Backend::*Action)(std::string_view)>
std::optional<ModuleReply> act(ModuleCall& call) {
  auto args = module_args<LabelArgs>(call);
  if (!args) return std::unexpected(args.error());
  // Action is a pointer to a Backend method that takes only the label, so one template serves
  // minimizing, dragging and the developer tools. Its result has no value to pass on, only success
  // or an error text.
  auto done = (call.app.backend().*Action)(call.target(args->label));
  if (!done) return std::unexpected(done.error());
  return json::Value(nullptr);
}

// Commands that mean something on other platforms only: nothing to do, nothing to tell.
std::optional<ModuleReply> nothing(ModuleCall&) {
  // The arguments are not read at all, so these commands succeed whatever the page sends.
  return json::Value(nullptr);
}

// Serves two commands: `toggle_maximize` passes false and always tries, `internal_toggle_maximize`
// passes true and respects the window's own limits.
std::optional<ModuleReply> toggle_maximize(ModuleCall& call, bool only_when_resizable) {
  auto args = module_args<LabelArgs>(call);
  if (!args) return std::unexpected(args.error());
  // The label is settled once, so the state that is read and the state that is set belong to the
  // same window.
  auto label = call.target(args->label);
  auto info = call.app.backend().window_info(label);
  if (!info) return std::unexpected(info.error());
  // A window that lacks either ability is left as it is. The answer is null as after a real
  // toggle, so the page cannot tell the two apart from the reply.
  if (only_when_resizable && !(info->resizable && info->maximizable)) return json::Value(nullptr);
  // The new state is the opposite of the one just read: a maximized window is restored, any other
  // is maximized.
  auto done = call.app.backend().set_maximized(label, !info->maximized);
  if (!done) return std::unexpected(done.error());
  return json::Value(nullptr);
}

std::optional<ModuleReply> monitor_from_point(ModuleCall& call) {
  auto args = module_args<Point>(call);
  if (!args) return std::unexpected(args.error());
  for (const auto& monitor : call.app.backend().monitors()) {
    // The left and top edges belong to a monitor, the right and bottom edges do not, so neighbours
    // never both claim a point. With two monitors 1920 wide at x 0 and x 1920, the point x = 1920
    // fails `1920 < 0 + 1920` on the first and matches the second. Where monitors overlap, the
    // first one listed wins.
    if (args->x >= monitor.position.x && args->y >= monitor.position.y &&
        args->x < monitor.position.x + monitor.size.width &&
        args->y < monitor.position.y + monitor.size.height) {
      return monitor_value(monitor);
    }
  }
  // A point outside the monitors is answered with null, not with an error.
  return json::Value(nullptr);
}

std::optional<ModuleReply> set_title(ModuleCall& call) {
  auto args = module_args<SetText>(call);
  if (!args) return std::unexpected(args.error());
  // The limit is in bytes, so a title in a non-Latin script reaches it with fewer characters. A
  // title of exactly kMaxTitleBytes passes, and a longer one is refused before the backend is
  // called.
  if (args->value.size() > kMaxTitleBytes) {
    return std::unexpected(invalid_module_args(
        call.command, fmt::format("a title is at most {} bytes", kMaxTitleBytes)));
  }
  auto done = call.app.backend().set_title(call.target(args->label), args->value);
  if (!done) return std::unexpected(done.error());
  return json::Value(nullptr);
}

std::optional<ModuleReply> set_fullscreen(ModuleCall& call) {
  auto args = module_args<SetFlag>(call);
  if (!args) return std::unexpected(args.error());
  // The page states the wanted mode, so the current one need not be read first, unlike in
  // toggle_maximize.
  auto done = call.app.backend().set_fullscreen(call.target(args->label), args->value);
  if (!done) return std::unexpected(done.error());
  return json::Value(nullptr);
}

// Closing asks the window (its close handling may keep it); destroying does not ask.
template <Status (Window::*Action)() const>
std::optional<ModuleReply> end_window(ModuleCall& call) {
  auto args = module_args<LabelArgs>(call);
  if (!args) return std::unexpected(args.error());
  auto label = call.target(args->label);
  // This goes through the App's window handle and not straight to the backend, so a label without
  // a window has to be caught here, before the handle is dereferenced.
  auto window = call.app.window(label);
  if (!window) return std::unexpected(fmt::format("window `{}` not found", label));
  auto done = ((*window).*Action)();
  if (!done) return std::unexpected(done.error());
  return json::Value(nullptr);
}

// Short form for the rows below. module_handler posts such a command to the main thread, while an
// Inline one runs on the thread that delivered the call.
constexpr auto M = Runs::MainThread;

// The rows must stay in ascending order of name, or the binary search in module_handler misses
// some of them. The count is written out by hand: a new row needs it raised, and a count that is
// too high would leave blank rows at the end, which also break the order.
constexpr std::array<ModuleCommand, 36> kWindowCommands{{
    {"activity_name", Runs::Inline, nothing},
    {"available_monitors", M,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       json::Array out;
       for (const auto& monitor : call.app.backend().monitors())
         out.push_back(monitor_value(monitor));
       return json::Value(std::move(out));
     }},
    {"close", M, end_window<&Window::close>},
    {"current_monitor", M,
     [](ModuleCall& call) {
       // The monitor in the info is optional, so this answers null when the window has none.
       return from_info(call, [](const WindowInfo& info) { return monitor_value(info.monitor); });
     }},
    {"cursor_position", M,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       // Unlike a missing monitor, an unknown position is an error, so a page never has to test
       // this answer for null.
       auto at = call.app.backend().cursor_position();
       if (!at) return std::unexpected(std::string("the cursor position is unknown"));
       return position_value(*at);
     }},
    {"destroy", M, end_window<&Window::destroy>},
    {"get_all_windows", M,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       json::Array out;
       // Only the labels are sent; a page passes one back as "label" to ask about that window.
       for (const auto& window : call.app.windows()) out.emplace_back(window.label());
       return json::Value(std::move(out));
     }},
    {"inner_position", M, position<&WindowInfo::inner_position>},
    {"inner_size", M, size<&WindowInfo::inner_size>},
    {"internal_toggle_maximize", M, [](ModuleCall& call) { return toggle_maximize(call, true); }},
    {"is_always_on_top", M, flag<&WindowInfo::always_on_top>},
    {"is_closable", M, flag<&WindowInfo::closable>},
    {"is_decorated", M, flag<&WindowInfo::decorated>},
    {"is_enabled", M, flag<&WindowInfo::enabled>},
    {"is_focused", M, flag<&WindowInfo::focused>},
    {"is_fullscreen", M, flag<&WindowInfo::fullscreen>},
    {"is_maximizable", M, flag<&WindowInfo::maximizable>},
    {"is_maximized", M, flag<&WindowInfo::maximized>},
    {"is_minimizable", M, flag<&WindowInfo::minimizable>},
    {"is_minimized", M, flag<&WindowInfo::minimized>},
    {"is_resizable", M, flag<&WindowInfo::resizable>},
    {"is_visible", M, flag<&WindowInfo::visible>},
    {"minimize", M, act<&Backend::minimize>},
    {"monitor_from_point", M, monitor_from_point},
    {"outer_position", M, position<&WindowInfo::outer_position>},
    {"outer_size", M, size<&WindowInfo::outer_size>},
    {"primary_monitor", M,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       auto monitors = call.app.backend().monitors();
       // The first monitor in the backend's list counts as the primary one, so this answer depends
       // on the order of that list. The empty list is tested first because front() on it is
       // undefined.
       if (monitors.empty()) return json::Value(nullptr);
       return monitor_value(monitors.front());
     }},
    {"scale_factor", M,
     [](ModuleCall& call) {
       return from_info(call,
                        [](const WindowInfo& info) { return json::Value(info.scale_factor); });
     }},
    {"scene_identifier", Runs::Inline, nothing},
    {"set_fullscreen", M, set_fullscreen},
    {"set_title", M, set_title},
    {"set_title_bar_style", Runs::Inline, nothing},
    {"start_dragging", M, act<&Backend::start_dragging>},
    {"theme", M,
     [](ModuleCall& call) {
       return from_info(call, [](const WindowInfo& info) {
         // Whatever is not Dark is reported as "light", so the page sees just these two words.
         return json::Value(info.theme == Theme::Dark ? "dark" : "light");
       });
     }},
    {"title", M,
     [](ModuleCall& call) {
       return from_info(call, [](const WindowInfo& info) { return json::Value(info.title); });
     }},
    {"toggle_maximize", M, [](ModuleCall& call) { return toggle_maximize(call, false); }},
}};

// Sorted by name like the window table. A window and its webview share a label, so the helpers
// written for windows serve here too, and the webview's geometry is read from WindowInfo.
constexpr std::array<ModuleCommand, 4> kWebviewCommands{{
    {"get_all_webviews", M,
     [](ModuleCall& call) -> std::optional<ModuleReply> {
       // Each window holds one webview under the window's own label.
       json::Array out;
       for (const auto& window : call.app.windows()) {
         out.emplace_back(json::Object{{"label", json::Value(window.label())},
                                       {"windowLabel", json::Value(window.label())}});
       }
       return json::Value(std::move(out));
     }},
    {"internal_toggle_devtools", M, act<&Backend::toggle_devtools>},
    {"webview_position", M, position<&WindowInfo::webview_position>},
    {"webview_size", M, size<&WindowInfo::webview_size>},
}};

}  // namespace

// The span refers to a table with static storage, so it stays valid for the whole run. The
// handlers rely on this, as they keep the span and not a copy of the rows.
std::span<const ModuleCommand> window_commands() {
  return kWindowCommands;
}

std::span<const ModuleCommand> webview_commands() {
  return kWebviewCommands;
}

}  // namespace vexo::shell
