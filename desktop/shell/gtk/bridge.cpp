// The GTK backend's pure parts: the page side of the IPC bridge, the asset policy, menu
// accelerators and page origins. No GTK call here, so they are tested without a display.

#include <fmt/format.h>

#include "shell/gtk/gtk_backend.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::shell::gtk {

// The token goes in as a JSON string literal, while the channel name is pasted in as a bare
// property name and so must be a valid identifier. Doubled braces are fmt's escape for single
// ones. The same token goes out with each message, where on_script_message compares it with the
// window's, and must come back in emit_to's script, or the event is dropped. Running the script
// again in the same page changes nothing, since it returns once __VEXO_IPC__ exists.
std::string bridge_script(std::string_view token) {
  // The channel is taken once, so a page that replaces window.webkit later cannot divert calls.
  return fmt::format(R"js((() => {{
  const token = {0};
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.{1};
  if (!channel || window.__VEXO_IPC__) return;
  const listeners = new Map();
  const define = (name, value) => Object.defineProperty(window, name, {{ value }});
  // The answer comes as the message's reply: its value, or for a rejection an error whose
  // message is the value's JSON text; an empty message means that no answer will come (the
  // call stays pending, as when its page has moved on).
  const failed = (error) => {{
    const text = error && error.message;
    if (text === "") return new Promise(() => {{}});
    throw JSON.parse(text);
  }};
  define("__VEXO_IPC__", Object.freeze({{
    invoke(command, args) {{
      let message;
      try {{
        message = JSON.stringify({{ token, cmd: String(command),
                                   args: args === undefined ? {{}} : args }});
      }} catch (error) {{
        return Promise.reject(String(error));
      }}
      // Up to three bytes of UTF-8 for each UTF-16 unit: within this the message fits.
      if (message.length > {2}) return Promise.reject("IPC message too large");
      return channel.postMessage(message).catch(failed);
    }},
    listen(event, callback) {{
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => listeners.get(name).delete(callback);
    }},
  }}));
  define("__VEXO_IPC_EMIT__", (from, event, payload) => {{
    if (from !== token) return;
    for (const callback of listeners.get(event) || []) {{
      try {{ callback(payload); }} catch (error) {{ console.error(error); }}
    }}
  }});
}})();)js",
                     json::write_compact(json::Value(token)), kMessageChannel,
                     kMaxIpcMessageBytes / 3);
}

// Adds the hashes to the first script-src directive, or appends such a directive when the policy
// has none. With hash H, "script-src 'self'; img-src *" becomes "script-src 'self' H; img-src *".
std::string policy_with_hashes(std::string_view policy,
                               const std::vector<std::string_view>& hashes) {
  if (hashes.empty()) return std::string(policy);
  std::string joined;
  for (auto hash : hashes) joined += fmt::format(" {}", hash);
  std::string out(policy);
  constexpr std::string_view kDirective = "script-src";
  std::size_t at = 0;
  while ((at = out.find(kDirective, at)) != std::string::npos) {
    // Both ends of the match are checked because the text also occurs inside longer names:
    // "script-src-elem" starts properly but is followed by "-", so the search moves on.
    bool starts = at == 0 || out[at - 1] == ' ' || out[at - 1] == ';';
    bool whole = at + kDirective.size() == out.size() || out[at + kDirective.size()] == ' ' ||
                 out[at + kDirective.size()] == ';';
    if (starts && whole) {
      auto end = out.find(';', at);
      out.insert(end == std::string::npos ? out.size() : end, joined);
      return out;
    }
    at += kDirective.size();
  }
  // A policy of "default-src 'self'" becomes "default-src 'self'; script-src 'self' H". Browsers
  // then stop using default-src for scripts, hence the explicit 'self'.
  if (!out.empty() && out.back() != ';') out += ";";
  return fmt::format("{} script-src 'self'{}", out, joined);
}

// Turns "CmdOrCtrl+Shift+P" into "<Control><Shift>p". An empty result means that there is no
// usable accelerator.
std::string gtk_accelerator(std::string_view accelerator) {
  if (accelerator.empty()) return {};
  std::string modifiers;
  std::string_view key = accelerator;
  // A plus sign in last place is not taken as a separator, so the key left over is never empty.
  for (auto plus = key.find('+'); plus != std::string_view::npos && plus + 1 < key.size();
       plus = key.find('+')) {
    auto part = key.substr(0, plus);
    key.remove_prefix(plus + 1);
    if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "Cmd") {
      modifiers += "<Control>";
    } else if (part == "Shift") {
      modifiers += "<Shift>";
    } else if (part == "Alt" || part == "Option") {
      modifiers += "<Alt>";
    } else {
      // One unknown modifier rejects the whole accelerator; dropping just that part would bind a
      // different shortcut.
      return {};
    }
  }
  // What follows the last separator is the key. Names longer than one character, such as "F5",
  // pass through unchanged.
  std::string name(key);
  // Single letters are GTK key names in lower case; the shift state is in the modifiers.
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z')
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return modifiers + name;
}

PageOrigin page_origin(std::string_view uri) {
  // The closing slash matters: without it, a host whose name merely begins with the asset origin
  // would count as local. serve_asset tests for the same prefix.
  static const auto ours = fmt::format("{}/", kAssetOrigin);
  if (uri.starts_with(ours)) return PageOrigin::local_page();
  // Whatever else comes in is remote, including the empty string that on_script_message passes
  // when the view has no address.
  return PageOrigin::remote_page(std::string(uri));
}

}  // namespace vexo::shell::gtk
