#pragma once

// The permission data the application context carries: the application's manifest (an allow
// and a deny permission per command), the shell's fourteen manifests, and the two access
// grants from which the allowed-command table is resolved.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/access.hpp"

namespace vexo::context {

inline constexpr std::string_view kAppManifestName = "__app-acl__";
inline constexpr std::string_view kRootManifestName = "core";

// A permission pair whose identifier names another command than its own ("allow-ask" allows
// `message`).
struct PermissionAlias {
  std::string_view name;
  std::string_view command;
};

// One of the shell's manifests: a built-in module ("core:window"), the root ("core") or a
// plug-in ("dialog"). Each command gets an allow and a deny permission of its kebab name.
struct ShellManifest {
  std::string_view name;
  std::string_view module;  // the name in shell keys; empty for the root
  std::span<const std::string_view> commands;
  std::span<const std::string_view> default_set;
  std::span<const PermissionAlias> aliases = {};
};

std::span<const ShellManifest> shell_manifests();

// A permission of a grant: an identifier in a manifest; "default" names the manifest's
// default set.
struct GrantedPermission {
  std::string_view manifest;
  std::string_view identifier;
};

// Who may call what: webview labels, the page origins in order, the permissions granted and
// whether the allow permission of every application command is granted too.
struct AccessGrant {
  std::span<const std::string_view> webview_labels;
  std::span<const std::string_view> remote_origins;
  std::span<const GrantedPermission> permissions;
  bool app_commands = false;
};

// In the order their entries enter the table: the presentation grant, then the workbench one.
std::span<const AccessGrant> access_grants();

shell::PermissionManifest build_app_manifest();
shell::ManifestMap build_manifest_map();

// The allowed-command table that the grants resolve to over the manifests. Fails only when a
// pattern does not compile or a grant names a permission that no manifest holds.
std::expected<shell::CommandTable, std::string> resolve_allowed_commands(
    const shell::ManifestMap& manifests);

}  // namespace vexo::context
