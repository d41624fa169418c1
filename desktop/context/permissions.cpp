/*
 * Holds the shell's command catalogue and the access grants as constant tables, and turns them
 * into the table that says which webviews may call which command. build_manifest_map runs first:
 * it gives each command an allow and a deny permission and files them by manifest.
 * resolve_allowed_commands then walks the grants over that map, where a Resolver looks up each
 * granted permission, unfolds default sets and appends entries under the command's key. Names that
 * disagree between the tables show up only in this second step, as an error text that ends the
 * pass.
 */
#include "context/permissions.hpp"

#include <fmt/format.h>

#include <array>

#include "context/commands.hpp"

namespace vexo::context {

// Works on a copy of the same length and touches nothing but underscores, so set_title_bar_style
// becomes set-title-bar-style and an empty name stays empty. Two names that differ only in an
// underscore against a hyphen would come out equal, and add_pair would then keep the first one's
// permissions.
std::string kebab_case(std::string_view command) {
  std::string out(command);
  for (auto& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

namespace {

// The shell's catalogue: every module's commands in byte order, and its default set in the
// shell's own order. Commands beyond a default set are closed unless a grant names them.
constexpr std::array<std::string_view, 16> kModuleAppCommands = {"app_hide",
                                                                 "app_show",
                                                                 "bundle_type",
                                                                 "default_window_icon",
                                                                 "exit",
                                                                 "fetch_data_store_identifiers",
                                                                 "identifier",
                                                                 "name",
                                                                 "register_listener",
                                                                 "remove_data_store",
                                                                 "remove_listener",
                                                                 "set_app_theme",
                                                                 "set_dock_visibility",
                                                                 "shell_version",
                                                                 "supports_multiple_windows",
                                                                 "version"};

// Members are permission identifiers, not command names: "allow-" and the command with hyphens.
// One that matches no command of the module fails with "unknown permission" once a grant reaches
// this set. Eight of the sixteen commands are left out here, among them exit and
// remove_data_store.
constexpr std::array<std::string_view, 8> kModuleAppDefault = {
    "allow-version",         "allow-name",
    "allow-shell-version",   "allow-identifier",
    "allow-bundle-type",     "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows"};

constexpr std::array<std::string_view, 4> kModuleEventCommands = {"emit", "emit_to", "listen",
                                                                  "unlisten"};

// The whole event module is in its default set, so a grant of "core" opens emit as well; the
// presentation grant names its event permissions one by one and leaves emit out.
constexpr std::array<std::string_view, 4> kModuleEventDefault = {"allow-listen", "allow-unlisten",
                                                                 "allow-emit", "allow-emit-to"};

constexpr std::array<std::string_view, 5> kModuleImageCommands = {"from_bytes", "from_path", "new",
                                                                  "rgba", "size"};

constexpr std::array<std::string_view, 5> kModuleImageDefault = {
    "allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"};

constexpr std::array<std::string_view, 22> kModuleMenuCommands = {"append",
                                                                  "create_default",
                                                                  "get",
                                                                  "insert",
                                                                  "is_checked",
                                                                  "is_enabled",
                                                                  "items",
                                                                  "new",
                                                                  "popup",
                                                                  "prepend",
                                                                  "remove",
                                                                  "remove_at",
                                                                  "set_accelerator",
                                                                  "set_as_app_menu",
                                                                  "set_as_help_menu_for_nsapp",
                                                                  "set_as_window_menu",
                                                                  "set_as_windows_menu_for_nsapp",
                                                                  "set_checked",
                                                                  "set_enabled",
                                                                  "set_icon",
                                                                  "set_text",
                                                                  "text"};

// Covers all 22 menu commands. A command added to the list above stays closed until its permission
// is added here too or named in a grant.
constexpr std::array<std::string_view, 22> kModuleMenuDefault = {
    "allow-new",
    "allow-append",
    "allow-prepend",
    "allow-insert",
    "allow-remove",
    "allow-remove-at",
    "allow-items",
    "allow-get",
    "allow-popup",
    "allow-create-default",
    "allow-set-as-app-menu",
    "allow-set-as-window-menu",
    "allow-text",
    "allow-set-text",
    "allow-is-enabled",
    "allow-set-enabled",
    "allow-set-accelerator",
    "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked",
    "allow-set-checked",
    "allow-set-icon"};

constexpr std::array<std::string_view, 8> kModulePathCommands = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};

constexpr std::array<std::string_view, 8> kModulePathDefault = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};

constexpr std::array<std::string_view, 1> kModuleResourcesCommands = {"close"};

constexpr std::array<std::string_view, 1> kModuleResourcesDefault = {"allow-close"};

constexpr std::array<std::string_view, 12> kModuleTrayCommands = {"get_by_id",
                                                                  "new",
                                                                  "remove_by_id",
                                                                  "set_icon",
                                                                  "set_icon_as_template",
                                                                  "set_icon_with_as_template",
                                                                  "set_menu",
                                                                  "set_show_menu_on_left_click",
                                                                  "set_temp_dir_path",
                                                                  "set_title",
                                                                  "set_tooltip",
                                                                  "set_visible"};

// Covers all 12 tray commands. Several names, such as new and set_icon, also occur in the menu
// module; the module part of the table key keeps them apart.
constexpr std::array<std::string_view, 12> kModuleTrayDefault = {
    "allow-new",
    "allow-get-by-id",
    "allow-remove-by-id",
    "allow-set-icon",
    "allow-set-menu",
    "allow-set-tooltip",
    "allow-set-title",
    "allow-set-visible",
    "allow-set-temp-dir-path",
    "allow-set-icon-as-template",
    "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click"};

constexpr std::array<std::string_view, 18> kModuleWebviewCommands = {"clear_all_browsing_data",
                                                                     "create_webview",
                                                                     "create_webview_window",
                                                                     "get_all_webviews",
                                                                     "internal_toggle_devtools",
                                                                     "print",
                                                                     "reparent",
                                                                     "set_webview_auto_resize",
                                                                     "set_webview_background_color",
                                                                     "set_webview_focus",
                                                                     "set_webview_position",
                                                                     "set_webview_size",
                                                                     "set_webview_zoom",
                                                                     "webview_close",
                                                                     "webview_hide",
                                                                     "webview_position",
                                                                     "webview_show",
                                                                     "webview_size"};

// Four of the 18 commands: three queries and the devtools toggle. Creating, closing, moving or
// resizing a webview is outside the set, and no grant below names those permissions.
constexpr std::array<std::string_view, 4> kModuleWebviewDefault = {
    "allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
    "allow-internal-toggle-devtools"};

// The written size has to match the number of names, here and in the other sized tables. One name
// too many does not compile, but one too few leaves an empty view at the end, which add_pair would
// turn into the permissions "allow-" and "deny-" for a command with an empty name.
constexpr std::array<std::string_view, 79> kModuleWindowCommands = {"activity_name",
                                                                    "available_monitors",
                                                                    "center",
                                                                    "close",
                                                                    "create",
                                                                    "current_monitor",
                                                                    "cursor_position",
                                                                    "destroy",
                                                                    "get_all_windows",
                                                                    "hide",
                                                                    "inner_position",
                                                                    "inner_size",
                                                                    "internal_toggle_maximize",
                                                                    "is_always_on_top",
                                                                    "is_closable",
                                                                    "is_decorated",
                                                                    "is_enabled",
                                                                    "is_focused",
                                                                    "is_fullscreen",
                                                                    "is_maximizable",
                                                                    "is_maximized",
                                                                    "is_minimizable",
                                                                    "is_minimized",
                                                                    "is_resizable",
                                                                    "is_visible",
                                                                    "maximize",
                                                                    "minimize",
                                                                    "monitor_from_point",
                                                                    "outer_position",
                                                                    "outer_size",
                                                                    "primary_monitor",
                                                                    "request_user_attention",
                                                                    "scale_factor",
                                                                    "scene_identifier",
                                                                    "set_always_on_bottom",
                                                                    "set_always_on_top",
                                                                    "set_background_color",
                                                                    "set_badge_count",
                                                                    "set_badge_label",
                                                                    "set_closable",
                                                                    "set_content_protected",
                                                                    "set_cursor_grab",
                                                                    "set_cursor_icon",
                                                                    "set_cursor_position",
                                                                    "set_cursor_visible",
                                                                    "set_decorations",
                                                                    "set_effects",
                                                                    "set_enabled",
                                                                    "set_focus",
                                                                    "set_focusable",
                                                                    "set_fullscreen",
                                                                    "set_icon",
                                                                    "set_ignore_cursor_events",
                                                                    "set_max_size",
                                                                    "set_maximizable",
                                                                    "set_min_size",
                                                                    "set_minimizable",
                                                                    "set_overlay_icon",
                                                                    "set_position",
                                                                    "set_progress_bar",
                                                                    "set_resizable",
                                                                    "set_resize_increments",
                                                                    "set_shadow",
                                                                    "set_simple_fullscreen",
                                                                    "set_size",
                                                                    "set_size_constraints",
                                                                    "set_skip_taskbar",
                                                                    "set_theme",
                                                                    "set_title",
                                                                    "set_title_bar_style",
                                                                    "set_visible_on_all_workspaces",
                                                                    "show",
                                                                    "start_dragging",
                                                                    "start_resize_dragging",
                                                                    "theme",
                                                                    "title",
                                                                    "toggle_maximize",
                                                                    "unmaximize",
                                                                    "unminimize"};

// 28 of the 79 commands, nearly all of them queries; the exception is internal-toggle-maximize,
// which acts on the window. Commands that change a window in other ways, such as close or
// set_title, need a grant of their own.
constexpr std::array<std::string_view, 28> kModuleWindowDefault = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize"};

constexpr std::array<std::string_view, 3> kModuleDialogCommands = {"message", "open", "save"};

// No grant takes this set as a whole: the workbench names its dialog permissions singly and leaves
// allow-save out, so dialog save gets no entry in the table.
constexpr std::array<std::string_view, 3> kModuleDialogDefault = {"allow-message", "allow-save",
                                                                  "allow-open"};

constexpr std::array<std::string_view, 1> kModuleLogCommands = {"log"};

constexpr std::array<std::string_view, 1> kModuleLogDefault = {"allow-log"};

constexpr std::array<std::string_view, 2> kModuleProcessCommands = {"exit", "restart"};

constexpr std::array<std::string_view, 2> kModuleProcessDefault = {"allow-exit", "allow-restart"};

constexpr std::array<std::string_view, 4> kModuleUpdaterCommands = {
    "check", "download", "download_and_install", "install"};

constexpr std::array<std::string_view, 4> kModuleUpdaterDefault = {
    "allow-check", "allow-download", "allow-install", "allow-download-and-install"};

// Each member ends in ":default", which grant_default_set reads as the name of another manifest.
// Granting "core" with "default" thus opens 92 commands over the nine modules. The dialog, log,
// process and updater manifests are not among them and open nothing unless a grant names them.
constexpr std::array<std::string_view, 9> kRootDefault = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// An alias adds a permission name, not a command: allow-ask and allow-confirm both allow the
// command message, and the table gets no key for ask or confirm.
constexpr std::array kDialogAliases = {PermissionAlias{"ask", "message"},
                                       PermissionAlias{"confirm", "message"}};

// In byte order of the manifest names.
constexpr std::array kShellManifests = {
    ShellManifest{"core", "", {}, kRootDefault},
    ShellManifest{"core:app", "app", kModuleAppCommands, kModuleAppDefault},
    ShellManifest{"core:event", "event", kModuleEventCommands, kModuleEventDefault},
    ShellManifest{"core:image", "image", kModuleImageCommands, kModuleImageDefault},
    ShellManifest{"core:menu", "menu", kModuleMenuCommands, kModuleMenuDefault},
    ShellManifest{"core:path", "path", kModulePathCommands, kModulePathDefault},
    ShellManifest{"core:resources", "resources", kModuleResourcesCommands, kModuleResourcesDefault},
    ShellManifest{"core:tray", "tray", kModuleTrayCommands, kModuleTrayDefault},
    ShellManifest{"core:webview", "webview", kModuleWebviewCommands, kModuleWebviewDefault},
    ShellManifest{"core:window", "window", kModuleWindowCommands, kModuleWindowDefault},
    ShellManifest{"dialog", "dialog", kModuleDialogCommands, kModuleDialogDefault, kDialogAliases},
    ShellManifest{"log", "log", kModuleLogCommands, kModuleLogDefault},
    ShellManifest{"process", "process", kModuleProcessCommands, kModuleProcessDefault},
    ShellManifest{"updater", "updater", kModuleUpdaterCommands, kModuleUpdaterDefault},
};

// Each origin adds one more entry to every command a grant opens, so with these two a granted
// command gets three entries: one local and two remote.
constexpr std::array<std::string_view, 2> kRemoteOrigins = {"http://127.0.0.1:*",
                                                            "http://localhost:*"};
// Glob patterns for webview labels. Both are compiled into each entry of the workbench grant, so a
// window the program makes under another label, say "settings", is not covered by it.
constexpr std::array<std::string_view, 2> kWorkbenchLabels = {"main", "workbench-*"};
constexpr std::array<std::string_view, 1> kPresentationLabels = {"deck-audience-*"};

// "core" with "default" brings in the default sets of the core modules; the core:window rows add
// commands which that module's set leaves out. From the updater, check, download and install are
// opened but not download_and_install, and from process, restart but not exit.
constexpr std::array kWorkbenchPermissions = {
    GrantedPermission{"core", "default"},
    GrantedPermission{"core:window", "allow-close"},
    GrantedPermission{"core:window", "allow-destroy"},
    GrantedPermission{"core:window", "allow-minimize"},
    GrantedPermission{"core:window", "allow-set-fullscreen"},
    GrantedPermission{"core:window", "allow-set-title"},
    GrantedPermission{"core:window", "allow-set-title-bar-style"},
    GrantedPermission{"core:window", "allow-start-dragging"},
    GrantedPermission{"core:window", "allow-toggle-maximize"},
    GrantedPermission{"dialog", "allow-ask"},
    GrantedPermission{"dialog", "allow-confirm"},
    GrantedPermission{"dialog", "allow-message"},
    GrantedPermission{"dialog", "allow-open"},
    GrantedPermission{"process", "allow-restart"},
    GrantedPermission{"updater", "allow-check"},
    GrantedPermission{"updater", "allow-download"},
    GrantedPermission{"updater", "allow-install"},
};

// A short list in place of the core default set: the audience windows may listen, stop listening,
// emit to a named target and switch to full screen. Everything else in the catalogue stays closed
// to them.
constexpr std::array kPresentationPermissions = {
    GrantedPermission{"core:event", "allow-emit-to"},
    GrantedPermission{"core:event", "allow-listen"},
    GrantedPermission{"core:event", "allow-unlisten"},
    GrantedPermission{"core:window", "allow-set-fullscreen"},
};

// The last field decides whether the grant also opens the application's own commands: true for the
// workbench, false for the presentation. Order shows in the result, since entries are appended
// grant by grant: set_fullscreen ends with six entries, the presentation's three ahead of the
// workbench's three.
constexpr std::array kAccessGrants = {
    AccessGrant{kPresentationLabels, kRemoteOrigins, kPresentationPermissions, false},
    AccessGrant{kWorkbenchLabels, kRemoteOrigins, kWorkbenchPermissions, true},
};

// Makes the two permissions for one name. The name shapes the identifiers and the command is what
// they act on; they differ only for aliases, where name ask with command message gives allow-ask
// and deny-ask, both about message.
void add_pair(shell::PermissionManifest& manifest, std::string_view name,
              std::string_view command) {
  auto kebab = kebab_case(name);
  auto allow = "allow-" + kebab;
  auto deny = "deny-" + kebab;
  // The command keeps its underscores here, since grant_permission builds the table key from this
  // text and not from the hyphenated identifier. emplace leaves an existing entry alone, so the
  // first of two equal names wins.
  manifest.permissions.emplace(allow, shell::Permission{allow, {std::string(command)}, {}});
  // The allow list is empty and the command stands in the deny list. The Resolver walks allow
  // lists only, so granting a deny permission adds no entry and takes none away.
  manifest.permissions.emplace(deny, shell::Permission{deny, {}, {std::string(command)}});
}

// Copies the constant texts into owned strings, so the manifest does not refer back to its source
// row. The default set's members are taken over unchecked; a wrong one is found when a grant
// unfolds the set.
shell::PermissionManifest build_shell_manifest(const ShellManifest& source) {
  shell::PermissionManifest manifest;
  manifest.default_set =
      shell::PermissionSet{"default", "", {source.default_set.begin(), source.default_set.end()}};
  for (auto command : source.commands) add_pair(manifest, command, command);
  // Aliases go in after the commands, so an alias that bears the name of a real command is dropped
  // by emplace and the command keeps its own permissions.
  for (auto alias : source.aliases) add_pair(manifest, alias.name, alias.command);
  return manifest;
}

// Resolves permissions for one grant and writes into the shared table. It holds references only,
// so the manifests, the grant and the table must outlive it; resolve_allowed_commands makes a
// fresh one for each grant, and all of them append to the same table.
struct Resolver {
  const shell::ManifestMap& manifests;
  const AccessGrant& grant;
  shell::CommandTable& table;

  // Appends the grant's entries for one command key: first the local one, then one per remote
  // origin. Nothing checks for duplicates. The workbench grants allow-ask, allow-confirm and
  // allow-message, which all lead to the dialog command message, so that key collects 3 x 3 = 9
  // entries.
  std::expected<void, std::string> add_entries(const std::string& key) {
    // The row comes into being before any pattern has compiled. If one then fails, a row with too
    // few entries stays behind, which does no harm because the caller gives up the whole table on
    // an error.
    auto& entries = table[key];
    auto local = make_entry(std::nullopt);
    if (!local) return std::unexpected(local.error());
    entries.push_back(std::move(*local));
    for (auto origin : grant.remote_origins) {
      auto remote = make_entry(origin);
      if (!remote) return std::unexpected(remote.error());
      entries.push_back(std::move(*remote));
    }
    return {};
  }

  // Every entry compiles its own patterns: entries share nothing.
  std::expected<shell::AccessEntry, std::string> make_entry(std::optional<std::string_view> url) {
    shell::AccessEntry entry;
    // Without a URL the remote field stays unset, and that is what marks the entry as the local
    // one.
    if (url) {
      auto pattern = shell::UrlPattern::compile(*url);
      if (!pattern) return std::unexpected(pattern.error());
      entry.remote = std::move(*pattern);
    }
    // The labels are put into every entry, local or remote, so each entry carries both conditions,
    // where the page comes from and which webview it runs in. A workbench entry holds two label
    // patterns, a presentation entry one.
    for (auto label : grant.webview_labels) {
      auto pattern = shell::GlobPattern::compile(label);
      if (!pattern) return std::unexpected(pattern.error());
      entry.webview_labels.push_back(std::move(*pattern));
    }
    return entry;
  }

  // Finds a permission by manifest and identifier and adds entries for each command it allows. An
  // unknown manifest or identifier is an error, not a skip, so a misspelt grant stops the build of
  // the table instead of leaving a command closed without notice.
  std::expected<void, std::string> grant_permission(std::string_view manifest_name,
                                                    std::string_view identifier) {
    auto manifest = manifests.find(std::string(manifest_name));
    if (manifest == manifests.end()) {
      return std::unexpected(fmt::format("unknown permission manifest `{}`", manifest_name));
    }
    // This has to come before the look-up below: "default" is a set and not among the manifest's
    // permissions, so the search would report it as unknown.
    if (identifier == "default") return grant_default_set(manifest->first, manifest->second);
    auto permission = manifest->second.permissions.find(std::string(identifier));
    if (permission == manifest->second.permissions.end()) {
      return std::unexpected(fmt::format("unknown permission `{}:{}`", manifest_name, identifier));
    }
    auto module = std::string(module_of(manifest_name));
    for (const auto& command : permission->second.allowed_commands) {
      // An application command is keyed by its bare name, a shell command by prefix, module and
      // command: core:window with allow-set-title ends in "window|set_title". The module keeps
      // equal names apart, such as exit in both app and process.
      auto key = manifest_name == kAppManifestName
                     ? command
                     : fmt::format("{}{}|{}", shell::kShellKeyPrefix, module, command);
      if (auto added = add_entries(key); !added) return added;
    }
    return {};
  }

  // Grants the members of a set one after another and calls back into grant_permission, so sets
  // may nest. The recursion ends because only the set of "core" names other sets, and those hold
  // plain permissions; two sets that named each other would recurse without end.
  std::expected<void, std::string> grant_default_set(const std::string& name,
                                                     const shell::PermissionManifest& manifest) {
    // The application's own manifest is built without a default set, so granting its "default"
    // ends here; its commands are opened through the grant's app_commands field.
    if (!manifest.default_set) {
      return std::unexpected(fmt::format("permission manifest `{}` has no default set", name));
    }
    // With ":default" cut off, "core:window:default" goes from 19 characters to 11 and leaves the
    // manifest name "core:window". A member without that ending is a permission of the same
    // manifest the set belongs to.
    for (const auto& member : manifest.default_set->members) {
      // A member "core:window:default" names another manifest's default set.
      auto granted =
          member.ends_with(":default")
              ? grant_permission(std::string_view(member).substr(
                                     0, member.size() - std::string_view(":default").size()),
                                 "default")
              : grant_permission(name, member);
      if (!granted) return granted;
    }
    return {};
  }

  // Scans the constant catalogue, as the built manifests do not keep their module. A name that is
  // not listed gives an empty view, and so does "core", whose module is empty; that one never
  // reaches a key because "core" has no commands of its own.
  static std::string_view module_of(std::string_view manifest_name) {
    for (const auto& manifest : kShellManifests) {
      if (manifest.name == manifest_name) return manifest.module;
    }
    return {};
  }
};

}  // namespace

// The span refers to a constant table with static storage, so it stays valid for the whole run and
// the caller owns nothing.
std::span<const ShellManifest> shell_manifests() {
  return kShellManifests;
}

std::span<const AccessGrant> access_grants() {
  return kAccessGrants;
}

// One allow and deny pair per row of the command list, so a command added to that list gets its
// permissions without a change here. No default set and no aliases are filled in.
shell::PermissionManifest build_app_manifest() {
  shell::PermissionManifest manifest;
  for (const auto& command : kAppCommands) add_pair(manifest, command.name, command.name);
  return manifest;
}

// Builds all manifests anew on each call and hands them over by value. resolve_allowed_commands
// needs the complete map, since a default set may lead from one manifest to any other.
shell::ManifestMap build_manifest_map() {
  shell::ManifestMap map;
  map.emplace(kAppManifestName, build_app_manifest());
  for (const auto& manifest : kShellManifests) {
    // emplace keeps what is already there, so a shell manifest that bore the application
    // manifest's name, or a second row with the same name, would be left out without an error.
    map.emplace(manifest.name, build_shell_manifest(manifest));
  }
  return map;
}

// Applies the grants in table order and returns either the complete table or the first error text,
// never a part of the table. The manifests are only read, so the same map can be used again
// afterwards. A command that no grant reaches has no key in the result.
std::expected<shell::CommandTable, std::string> resolve_allowed_commands(
    const shell::ManifestMap& manifests) {
  shell::CommandTable table;
  for (const auto& grant : kAccessGrants) {
    Resolver resolver{manifests, grant, table};
    for (auto permission : grant.permissions) {
      auto granted = resolver.grant_permission(permission.manifest, permission.identifier);
      if (!granted) return std::unexpected(granted.error());
    }
    // Checked after the listed permissions, so a grant without application commands still gets
    // those. The presentation grant leaves the loop body here.
    if (!grant.app_commands) continue;
    for (const auto& command : kAppCommands) {
      // Goes through the same look-up as the listed permissions instead of writing to the table
      // directly, so the manifest must have been built from the same command list. The identifier
      // has hyphens, but the permission found holds the original name, and the key therefore keeps
      // its underscores.
      auto granted =
          resolver.grant_permission(kAppManifestName, "allow-" + kebab_case(command.name));
      if (!granted) return std::unexpected(granted.error());
    }
  }
  return table;
}

}  // namespace vexo::context
