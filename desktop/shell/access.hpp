#pragma once

// The shell's access control: the permission manifests it is started with, the resolved
// access that decides every IPC call, and the label and URL patterns that access entries
// carry. Patterns are compiled once, when the application context is built; a check costs
// one map look-up and a pass over the key's entries.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::shell {

// A glob over a whole window or webview label, case-sensitive; "*" matches any run of
// characters, "/" included.
class GlobPattern {
 public:
  static std::expected<GlobPattern, std::string> compile(std::string_view source);
  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  bool literal_ = false;  // no wildcard, class or escape
};

// The parts of an absolute URL that a URL pattern is tested against, in the forms a URL
// parser gives them: lower-case scheme and host, no default port, path "/" when empty.
struct UrlParts {
  std::string protocol;
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;
  std::string hash;

  // Parses an absolute URL as a browser does (so "http://127.1/" has the host 127.0.0.1);
  // nullopt when it does not parse or has no host.
  static std::optional<UrlParts> split(std::string_view url);
};

// A URL pattern in the constructor-string form ("http://127.0.0.1:*"). Each component is
// literal text with "*" wildcards; a component left out, and a search, hash or path that is
// empty (or "/" for the path), matches anything. Named groups and regular expressions are
// not part of the forms this program uses and are refused when compiled.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view source);
  bool matches(const UrlParts& url) const;
  bool matches(std::string_view url) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  UrlParts parts_;
};

// Where the calling page comes from: the application's own pages (local) or a remote URL.
struct PageOrigin {
  bool local = true;
  std::string url;  // the page's full URL when remote

  static PageOrigin local_page() { return {}; }
  static PageOrigin remote_page(std::string url) { return {false, std::move(url)}; }
};

// One row element of the allowed-command table. `remote` unset means the local origin.
struct AccessEntry {
  std::optional<UrlPattern> remote;
  std::vector<GlobPattern> window_labels;
  std::vector<GlobPattern> webview_labels;
  std::optional<std::uint64_t> scope;

  bool origin_matches(const PageOrigin& origin) const;
  bool label_matches(std::string_view window_label, std::string_view webview_label) const;
};

using CommandTable = std::map<std::string, std::vector<AccessEntry>>;

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
};

using ManifestMap = std::map<std::string, PermissionManifest>;

struct ResolvedAccess {
  CommandTable allowed_commands;
  CommandTable denied_commands;
  // Scopes are never attached by this program; the tables stay as counts only.
  std::map<std::uint64_t, std::string> command_scopes;
  std::map<std::string, std::string> global_scopes;
  bool has_app_manifest = false;
};

// One IPC call as the access check sees it.
struct CallSite {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  const PageOrigin& origin;
};

inline constexpr std::string_view kShellKeyPrefix = "plugin:";

class RuntimeAuthority {
 public:
  RuntimeAuthority(ManifestMap manifests, ResolvedAccess access);

  // The admitting entries of the call, in table order, or the refusal text. The entries live
  // as long as the authority; nothing changes the tables after it is created.
  std::expected<std::vector<const AccessEntry*>, std::string> check(const CallSite& call) const;

  const ManifestMap& manifests() const { return manifests_; }
  const ResolvedAccess& access() const { return access_; }

 private:
  mutable std::mutex mutex_;
  ManifestMap manifests_;
  ResolvedAccess access_;
};

std::string not_allowed_text(std::string_view command);

}  // namespace vexo::shell
