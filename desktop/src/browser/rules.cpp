// Identities, addresses and rectangles of browser surfaces: the rules every command applies
// before the registry or a webview sees its input.

#include <fmt/format.h>

#include <cmath>

#include "browser/surfaces.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

// Hashed first, this text keeps store ids apart from other digests of the same window and session,
// such as the surface label.
constexpr std::string_view kDataStoreDomain = "vexo.browser.webkit.surface-store.v1";

std::string digest_hex(std::string_view first, std::string_view second) {
  Sha256 hash;
  hash.update(first);
  // The zero byte marks where the first part ends, so "ab" with "c" and "a" with "bc" give
  // different digests. The explicit length matters: a view made from the bare literal would be
  // empty.
  hash.update(std::string_view("\0", 1));
  hash.update(second);
  auto value = hash.finish();
  return hex_encode(ByteView(value));
}

// Both ends are allowed; NaN and the infinities are not.
bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

// A JavaScript string literal of `text`.
std::string js_string(std::string_view text) {
  // JSON escaping keeps a quote or backslash in the text from ending the literal inside the
  // script.
  return json::write_compact(json::Value(text));
}

}  // namespace

Status session_label(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > kMaxSessionIdBytes) {
    return std::unexpected(std::string("browser surface session id is empty or too long"));
  }
  return {};
}

// The label is computed from window and session, not stored, so the same pair finds the same
// surface and one session id in two windows gives two labels.
Outcome<std::string> owned_session_label(std::string_view window_label,
                                         std::string_view session_id) {
  if (auto valid = session_label(session_id); !valid) return std::unexpected(valid.error());
  return std::string(kSurfacePrefix) + digest_hex(window_label, session_id);
}

// Orders start at 1, which leaves 0 free as the registry's floor for a window with nothing
// retired.
bool valid_mount(const BrowserPaneClaim& claim) {
  return !claim.mount_id.empty() && claim.mount_id.size() <= kMaxMountIdBytes &&
         claim.mount_order >= 1 && claim.mount_order <= kMaxMountOrder;
}

namespace {

Status admission(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(std::string("browser surfaces support only http and https URLs"));
  }
  if (!url.username.empty() || !url.password.empty()) {
    return std::unexpected(std::string("browser URLs must not contain credentials"));
  }
  // Pages signal focus by navigating to this host, so a real destination there would be mistaken
  // for a signal.
  if (url.host == kFocusNotificationHost) {
    return std::unexpected(std::string("browser URL uses a reserved native notification address"));
  }
  // Measured on the normalized form because escaping can lengthen a URL: a space in a path becomes
  // the three bytes %20.
  if (url.href().size() > kMaxUrlBytes) {
    return std::unexpected(std::string("browser URL is too long after normalization"));
  }
  return {};
}

}  // namespace

Outcome<Url> parsed_navigation_url(std::string_view text) {
  // Bounds the raw text before it is parsed; admission applies the same limit again to the
  // normalized result.
  if (text.empty() || text.size() > kMaxUrlBytes) {
    return std::unexpected(std::string("browser URL is empty or too long"));
  }
  auto parsed = parse_url(text);
  if (!parsed) return std::unexpected(fmt::format("browser URL is invalid: {}", parsed.error()));
  if (auto admitted = admission(*parsed); !admitted) return std::unexpected(admitted.error());
  return std::move(*parsed);
}

bool is_admitted_navigation_url(const Url& url) {
  return admission(url).has_value();
}

// A position may be 0 but a width or height must be at least 1, so an empty rectangle is refused
// instead of being used to hide a surface.
Status validate_bounds(const BrowserSurfaceBounds& bounds) {
  if (within(bounds.x, 0, kMaxBoundsPoints) && within(bounds.y, 0, kMaxBoundsPoints) &&
      within(bounds.width, 1, kMaxBoundsPoints) && within(bounds.height, 1, kMaxBoundsPoints)) {
    return {};
  }
  return std::unexpected(std::string("browser surface bounds are invalid"));
}

// Invalid bounds are refused before the backend is touched. The position goes first, so when
// sizing fails the new position is already applied.
Status set_bounds(shell::Backend& backend, std::string_view label,
                  const BrowserSurfaceBounds& bounds) {
  if (auto valid = validate_bounds(bounds); !valid) return valid;
  if (auto placed = backend.set_webview_position(label, {bounds.x, bounds.y}); !placed) {
    return std::unexpected(fmt::format("failed to position browser surface: {}", placed.error()));
  }
  if (auto sized = backend.set_webview_size(label, {bounds.width, bounds.height}); !sized) {
    return std::unexpected(fmt::format("failed to size browser surface: {}", sized.error()));
  }
  return {};
}

// An empty value is a success that means incognito, given before the session id is looked at.
// Otherwise the id is a digest of window and session, so the same pair reaches the same store
// again without any saved mapping.
Outcome<std::optional<DataStoreId>> admitted_data_store(std::string_view window_label,
                                                        std::string_view session_id,
                                                        bool incognito) {
  if (incognito) return std::nullopt;
  if (auto valid = session_label(session_id); !valid) return std::unexpected(valid.error());
  Sha256 hash;
  hash.update(kDataStoreDomain);
  hash.update(std::string_view("\0", 1));
  hash.update(window_label);
  hash.update(std::string_view("\0", 1));
  hash.update(session_id);
  auto digest = hash.finish();
  DataStoreId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = std::to_integer<std::uint8_t>(digest[i]);
  // A version 8 UUID of the RFC 4122 variant.
  id[6] = static_cast<std::uint8_t>(0x80 | (id[6] & 0x0F));
  // Keeps the low six bits and sets the top two to 10, so 0xE7 becomes 0xA7.
  id[8] = static_cast<std::uint8_t>(0x80 | (id[8] & 0x3F));
  return id;
}

std::string focus_url(std::string_view token) {
  return fmt::format("https://{}/{}", kFocusNotificationHost, token);
}

std::string address_url(std::string_view token) {
  return focus_url(token) + "/address";
}

// Builds the script that reports to the native side by navigating to reserved addresses. Listeners
// run in the capture phase, ahead of the page's own handlers on inner elements. `pending` folds
// events that arrive before the microtask runs into one signal. Ctrl or Cmd with L, without Alt or
// Shift, asks for the address field. Doubled braces are literal ones for fmt.
std::string browser_focus_script(std::string_view token) {
  return fmt::format(
      R"JS((function () {{
  "use strict";
  var focusUrl = {};
  var addressUrl = {};
  var pending = false;
  function notify(event) {{
    if (!event.isTrusted || !document.hasFocus() || pending) return;
    pending = true;
    queueMicrotask(function () {{ pending = false; }});
    window.location.href = focusUrl;
  }}
  window.addEventListener("pointerdown", notify, true);
  window.addEventListener("focus", notify, true);
  window.addEventListener("keydown", function (event) {{
    if (!event.isTrusted || !document.hasFocus() || event.isComposing) return;
    if (event.altKey || event.shiftKey || !(event.metaKey || event.ctrlKey)) return;
    if (String(event.key).toLowerCase() !== "l") return;
    event.preventDefault();
    event.stopImmediatePropagation();
    window.location.href = addressUrl;
  }}, true);
}})();)JS",
      js_string(focus_url(token)), js_string(address_url(token)));
}

// Hashing gives every window a part of equal length, so one window's prefix can never be the
// beginning of another's, whatever the labels contain.
std::string popup_owner_prefix(std::string_view window_label) {
  auto digest = sha256(window_label);
  return std::string(kPopupPrefix) + hex_encode(ByteView(digest)) + "-";
}

bool admitted_popup_url(std::string_view url) {
  // Only this exact text is let through outside the http and https rule, which would refuse its
  // scheme.
  if (url == "about:blank") return true;
  auto parsed = parse_url(url);
  return parsed && is_admitted_navigation_url(*parsed);
}

}  // namespace vexo::desktop::browser_surfaces
