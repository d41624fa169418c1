/*
 * Decides whether a page may run a command, by testing the call against tables of entries that
 * carry label globs and URL patterns. Patterns pass through a compile step that returns an error
 * for unsupported syntax, so matching afterwards yields a plain yes or no. A URL pattern is stored
 * in the same eight parts as a split URL, and both sides must be normalised alike before the parts
 * are compared one by one. The authority's check looks at denials first, then gathers the allowed
 * entries whose origin and label both fit.
 */
#include "shell/access.hpp"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <charconv>

#include "vexo/foundation/url.hpp"

namespace vexo::shell {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale and bytes of multibyte
// characters pass through unchanged.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// An unknown scheme yields an empty view, which leaves a port written in the pattern as it is.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// Cuts `text` at the first of `stops`; the cut part is returned and removed from `text`.
std::string_view take_until(std::string_view& text, std::string_view stops) {
  // Without a stop character find_first_of gives npos, and the minimum turns that into the whole
  // text, leaving `text` empty.
  auto end = std::min(text.find_first_of(stops), text.size());
  auto head = text.substr(0, end);
  text.remove_prefix(end);
  return head;
}

struct Authority {
  std::string_view username, password, host, port;
  bool has_userinfo = false, has_password = false, has_port = false;
};

// The views point into the argument, so the text behind it must outlive the result. "[::1]:8080"
// gives the host "[::1]" and the port "8080".
Authority split_authority(std::string_view authority) {
  Authority out;
  // The last "@" ends the user info, so an earlier one stays part of the user name or password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    auto userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    out.username = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) {
      out.has_password = true;
      out.password = userinfo.substr(colon + 1);
    }
  }
  // An IPv6 literal keeps its brackets; the port colon follows the closing bracket.
  auto host_end = authority.starts_with('[') ? authority.find(']') : 0;
  if (host_end == std::string_view::npos) host_end = 0;
  auto colon = authority.find(':', host_end);
  out.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    out.has_port = true;
    out.port = authority.substr(colon + 1);
  }
  return out;
}

// A component pattern: literal text with "*" wildcards, matched over the whole component.
bool component_matches(std::string_view pattern, std::string_view text) {
  // `star` is the latest wildcard and `resume` the text position where its run currently ends. On
  // a mismatch the run grows by one character and matching restarts behind the wildcard. For
  // "/a*c" against "/abcc" the first "c" uses up the pattern too early, so the run grows to "bc"
  // and the last "c" completes the match. Going back to the latest wildcard alone is enough, as a
  // longer run for an earlier one could not help.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<void, std::string> check_component(std::string_view name, std::string_view text) {
  if (text.find_first_of(":(){}+?\\") != std::string_view::npos) {
    return std::unexpected(fmt::format("unsupported URL pattern syntax in {} `{}`", name, text));
  }
  return {};
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view source) {
  // fnmatch has no compile step; refuse what it would treat as a broken bracket expression or
  // a dangling escape, so that a bad pattern fails when the context is built.
  if (source.empty()) return std::unexpected(std::string("empty glob pattern"));
  if (source.ends_with('\\'))
    return std::unexpected(fmt::format("dangling escape in `{}`", source));
  if (auto open = source.find('[');
      open != std::string_view::npos && source.find(']', open + 1) == std::string_view::npos) {
    return std::unexpected(fmt::format("unclosed character class in `{}`", source));
  }
  GlobPattern pattern;
  pattern.source_ = std::string(source);
  // A literal pattern is compared directly in matches. The backslash counts as special because
  // fnmatch reads it as an escape.
  pattern.literal_ = source.find_first_of("*?[\\") == std::string_view::npos;
  return pattern;
}

bool GlobPattern::matches(std::string_view label) const {
  // A pattern without wildcards matches only itself; fnmatch, which in a multibyte locale
  // converts both strings to wide characters first, is left to the others.
  if (literal_) return source_ == label;
  // fnmatch needs a terminated string; labels are short.
  return fnmatch(source_.c_str(), std::string(label).c_str(), 0) == 0;
}

std::optional<UrlParts> UrlParts::split(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  // An absent port, query or fragment becomes an empty string, which "*" matches and non-empty
  // literal text does not.
  return UrlParts{.protocol = parsed->scheme,
                  .username = parsed->username,
                  .password = parsed->password,
                  .hostname = parsed->host,
                  .port = parsed->port ? std::to_string(*parsed->port) : std::string(),
                  .pathname = parsed->path,
                  .search = parsed->query.value_or(""),
                  .hash = parsed->fragment.value_or("")};
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view source) {
  auto colon = source.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected(fmt::format("URL pattern `{}` has no scheme and host", source));
  }
  UrlPattern pattern;
  pattern.source_ = std::string(source);
  auto& parts = pattern.parts_;
  // Scheme and host are lowered to fit the parser's form; the path, search and hash stay
  // case-sensitive.
  parts.protocol = lower(source.substr(0, colon));
  auto rest = source.substr(colon + 3);
  auto authority = split_authority(take_until(rest, "/?#"));
  // Written user info must match, while left-out user info accepts any. "user@" fixes the name and
  // leaves the password open.
  parts.username = authority.has_userinfo ? std::string(authority.username) : "*";
  parts.password = authority.has_password ? std::string(authority.password) : "*";
  parts.hostname = lower(authority.host);
  parts.port = authority.port;
  if (parts.port == default_port(parts.protocol)) parts.port.clear();
  parts.pathname = take_until(rest, "?#");
  if (parts.pathname.empty() || parts.pathname == "/") parts.pathname = "*";
  if (rest.starts_with('?')) {
    rest.remove_prefix(1);
    parts.search = take_until(rest, "#");
  }
  if (parts.search.empty()) parts.search = "*";
  if (rest.starts_with('#')) parts.hash = rest.substr(1);
  if (parts.hash.empty()) parts.hash = "*";
  if (parts.hostname.empty()) {
    return std::unexpected(fmt::format("URL pattern `{}` has no host", source));
  }
  for (auto [name, text] : {std::pair{"protocol", &parts.protocol},
                            {"username", &parts.username},
                            {"password", &parts.password},
                            {"port", &parts.port},
                            {"pathname", &parts.pathname},
                            {"search", &parts.search},
                            {"hash", &parts.hash}}) {
    if (auto checked = check_component(name, *text); !checked)
      return std::unexpected(checked.error());
  }
  // Hosts may carry IPv6 brackets and colons; only the group syntax is refused there.
  if (parts.hostname.find_first_of("(){}+?\\") != std::string::npos) {
    return std::unexpected(
        fmt::format("unsupported URL pattern syntax in hostname `{}`", parts.hostname));
  }
  return pattern;
}

bool UrlPattern::matches(const UrlParts& url) const {
  return component_matches(parts_.protocol, url.protocol) &&
         component_matches(parts_.username, url.username) &&
         component_matches(parts_.password, url.password) &&
         component_matches(parts_.hostname, url.hostname) &&
         component_matches(parts_.port, url.port) &&
         component_matches(parts_.pathname, url.pathname) &&
         component_matches(parts_.search, url.search) && component_matches(parts_.hash, url.hash);
}

// A URL that cannot be split, for want of a host for example, matches no pattern.
bool UrlPattern::matches(std::string_view url) const {
  auto parts = UrlParts::split(url);
  return parts && matches(*parts);
}

// Local and remote never overlap: an entry without a pattern admits local pages only, and one with
// a pattern refuses them whatever their URL.
bool AccessEntry::origin_matches(const PageOrigin& origin) const {
  if (!remote) return origin.local;
  return !origin.local && remote->matches(origin.url);
}

// One fitting glob in either list is enough. Two empty lists fit no label, so such an entry admits
// nothing.
bool AccessEntry::label_matches(std::string_view window_label,
                                std::string_view webview_label) const {
  auto any = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const auto& p) { return p.matches(label); });
  };
  return any(webview_labels, webview_label) || any(window_labels, window_label);
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

RuntimeAuthority::RuntimeAuthority(ManifestMap manifests, ResolvedAccess access)
    : manifests_(std::move(manifests)), access_(std::move(access)) {}

std::expected<std::vector<const AccessEntry*>, std::string> RuntimeAuthority::check(
    const CallSite& call) const {
  std::scoped_lock lock(mutex_);
  auto key = std::string(call.command);
  // Denials come first and win over any allowed entry. Only their origin is tested, so a denial
  // holds for every window and webview of that origin.
  if (auto denied = access_.denied_commands.find(key); denied != access_.denied_commands.end()) {
    if (std::ranges::any_of(denied->second,
                            [&](const auto& entry) { return entry.origin_matches(call.origin); })) {
      return std::unexpected(not_allowed_text(call.command));
    }
  }
  auto allowed = access_.allowed_commands.find(key);
  // A command without an entry is refused, with the same text as a denial or an entry that does
  // not fit.
  if (allowed == access_.allowed_commands.end()) {
    return std::unexpected(not_allowed_text(call.command));
  }
  std::vector<const AccessEntry*> admitting;
  for (const auto& entry : allowed->second) {
    if (entry.origin_matches(call.origin) &&
        entry.label_matches(call.window_label, call.webview_label)) {
      // The pointers refer to elements inside `access_`, so changing that table would leave
      // callers with dangling entries.
      admitting.push_back(&entry);
    }
  }
  if (admitting.empty()) return std::unexpected(not_allowed_text(call.command));
  return admitting;
}

}  // namespace vexo::shell
