#pragma once

// The shell's own modules (app, event, image, menu, path, resources, webview, window) and the
// table form in which a module declares its commands. A module is a ModuleHandler like any
// plug-in; `module_handler` derives one from a table of commands, each with a typed argument
// record read by the JSON layer and a body that answers with a JSON value or a text.
//
// What pages create (images, menus) lives in one resource table per application, by resource
// id; what a page registers (event listeners) lives per webview and goes when the page
// navigates away or its window is destroyed.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/shell.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::shell {

inline constexpr std::string_view kShellVersion = "0.1.0";

// Event names are short words of letters, digits and "-", "/", ":" and "_".
inline constexpr std::size_t kMaxEventNameBytes = 256;
inline constexpr std::size_t kMaxListenersPerWebview = 1024;
// Everything pages create together; beyond this a creation is refused until some are closed.
inline constexpr std::size_t kMaxResources = 4096;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxPathsPerCall = 256;

// The event a page-built menu sends to the page that built it when one of its items is chosen;
// the payload is the item's id.
inline constexpr std::string_view kMenuItemEvent = "menu://item";

using ModuleReply = std::expected<json::Value, std::string>;

// One call of a module command on its way through its body.
struct ModuleCall {
  App app;
  IpcCall call;
  std::string_view command;

  // The window the call is about: `label` when the page named one, else the calling window.
  std::string target(const std::optional<std::string>& label) const {
    return label ? *label : call.window_label;
  }
};

// Where a body runs: pure bodies on the delivering thread, those that touch windows, menus or
// the backend on the main thread.
enum class Runs { Inline, MainThread };

struct ModuleCommand {
  std::string_view name;
  Runs runs = Runs::MainThread;
  // nullopt: the body answers through the call's responder itself, later.
  std::optional<ModuleReply> (*body)(ModuleCall& call) = nullptr;
  // Whether the body may wait for a person (a file dialog for the call): the call is admitted
  // first (admit_wait_for_person) and its body runs only when it is.
  bool waits_for_person = false;
};

// "invalid args for command `{command}`: {reason}"
std::string invalid_module_args(std::string_view command, std::string_view reason);

// The arguments of the call as `Args`; keys it does not declare are ignored by records that
// allow them.
template <class Args>
std::expected<Args, std::string> module_args(const ModuleCall& call) {
  const json::Value empty{json::Object{}};
  const auto& arguments = call.call.arguments.is_null() ? empty : call.call.arguments;
  auto read = json::from_value<Args>(arguments);
  if (!read) return std::unexpected(invalid_module_args(call.command, read.error().message));
  return std::move(*read);
}

// Arguments that many commands share: a resource id, and the window or webview the call is
// about (the calling one when absent).
struct RidArgs {
  std::uint64_t rid = 0;
};
struct LabelArgs {
  std::optional<std::string> label;
};

// A handler over `table`, whose names stand in strictly increasing byte order.
ModuleHandler module_handler(std::span<const ModuleCommand> table);

// The eight modules, by name.
std::map<std::string, ModuleHandler> builtin_modules();

// --- Shared state of the modules ----------------------------------------------------------------

enum class MenuKind { Menu, MenuItem, Predefined, Submenu, Check, Icon };

struct MenuNode {
  MenuKind kind = MenuKind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::optional<PredefinedItem> predefined;
  std::optional<std::uint64_t> icon;  // an image resource
  std::vector<std::uint64_t> items;   // Menu and Submenu: children by resource id
  std::string owner;                  // the webview that hears its item events
};

using Resource = std::variant<Image, MenuNode>;

// The resources and listeners of one application, behind one mutex.
class ModuleState {
 public:
  // The state of `app`, made on first use.
  static std::shared_ptr<ModuleState> of(const App& app);

  // A new resource of the webview `owner`; it goes with the owner's page.
  std::expected<std::uint64_t, std::string> add(std::string owner, Resource resource);
  bool close(std::uint64_t rid);
  // A copy of the resource, or the text for an unknown id.
  std::expected<Resource, std::string> get(std::uint64_t rid) const;
  // Runs `change` on the resource under the lock.
  template <class F>
  auto with(std::uint64_t rid, F&& change)
      -> std::expected<decltype(change(std::declval<Resource&>())), std::string> {
    std::scoped_lock lock(mutex_);
    auto found = resources_.find(rid);
    if (found == resources_.end()) return std::unexpected(unknown_resource(rid));
    return change(found->second.resource);
  }
  static std::string unknown_resource(std::uint64_t rid);

  std::expected<std::uint64_t, std::string> listen(std::string_view webview, std::string event);
  void unlisten(std::string_view webview, std::uint64_t id);
  // The webviews with a listener for `event`, or only `target` when given and listening.
  std::vector<std::string> listeners_of(std::string_view event,
                                        std::optional<std::string_view> target) const;
  void forget_webview(std::string_view webview);

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
  };
  struct Entry {
    std::string owner;
    Resource resource;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Entry> resources_;
  std::uint64_t next_listener_ = 1;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
};

// The commands of the modules that have files of their own.
std::span<const ModuleCommand> window_commands();
std::span<const ModuleCommand> webview_commands();
std::span<const ModuleCommand> menu_commands();
std::span<const ModuleCommand> image_commands();
std::span<const ModuleCommand> path_commands();

// Image decoding (PNG and the other formats GdkPixbuf reads) into RGBA.
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes);

// The page-built menu `rid` as the backend shows it: a bar of submenus, or one submenu.
std::expected<MenuBar, std::string> menu_bar_of(const ModuleState& state, std::uint64_t rid);
std::expected<Submenu, std::string> submenu_of(const ModuleState& state, std::uint64_t rid);
// The user turned the shown check item `rid` over (main thread): the item keeps the new state,
// and every shown copy of it shows it.
void menu_check_toggled(const App& app, std::uint64_t rid, bool checked);

// The XDG base directory named `directory` ("appData", "config", ...) for the application.
std::expected<std::string, std::string> base_directory(std::string_view directory,
                                                       std::string_view identifier);

}  // namespace vexo::shell

namespace vexo::json {

template <>
struct Record<shell::RidArgs> {
  static constexpr std::string_view expectation = "struct RidArgs";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(required("rid", &shell::RidArgs::rid));
};
template <>
struct Record<shell::LabelArgs> {
  static constexpr std::string_view expectation = "struct LabelArgs";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(optional("label", &shell::LabelArgs::label));
};

}  // namespace vexo::json
