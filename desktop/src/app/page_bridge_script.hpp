#pragma once

// The script that the headless console's browser pages run after the window's own
// initialization scripts (headless_console.hpp): it gives the page `window.__VEXO_IPC__`, whose
// calls are posted to the bridge, and polls the window's events.

#include <string_view>

namespace vexo::desktop {

// The page side of the bridge: the IPC object and a poll of the window's events. The first
// path segment of the page's address is the run's secret; every request carries it. The page
// is handed the events from `window.__VEXO_FIRST_EVENT__` on, the number of the window's next
// event when the page was served: a page loaded again is not handed the events of the last.
inline constexpr std::string_view kPageBridgeScript = R"(
(() => {
  const secret = location.pathname.split("/")[1];
  const base = "/" + secret + "/" + encodeURIComponent(window.__VEXO_WINDOW_ID__) + "/__vexo/";
  const listeners = [];
  let seen = window.__VEXO_FIRST_EVENT__ || 0;
  window.__VEXO_IPC__ = {
    async invoke(command, args) {
      const reply = await fetch(base + "invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ command, args: args || {} }),
      });
      const text = await reply.text();
      let answer;
      try {
        answer = JSON.parse(text);
      } catch {
        // Not a command's answer: the server's own refusal, with its reason when it gave one.
        throw reply.status + " " + reply.statusText + (text.trim() ? ": " + text.trim() : "");
      }
      if (answer.resolved) return answer.value;
      throw answer.value;
    },
    listen(name, handler) { listeners.push([name, handler]); },
  };
  // One poll at a time: a poll still unanswered at the next tick (a busy desktop) would ask for
  // the same events again and hand them on twice.
  let polling = false;
  // Polls no more, and says why once at the top of the page, where a person sees it.
  const stop = (kind, text) => {
    clearInterval(poll);
    const notice = document.createElement("p");
    notice.setAttribute("role", "alert");
    notice.className = kind;
    notice.textContent = text;
    document.body.prepend(notice);
  };
  const poll = setInterval(async () => {
    if (polling) return;
    polling = true;
    try {
      let reply;
      try {
        reply = await fetch(base + "events?after=" + seen);
      } catch {
        // No answer at all: the desktop has stopped. Every further poll would fail (an error in
        // the browser's console each second) and a new run serves its pages at a new address, so
        // the page stops asking and says so. Nothing of this outlives the page: a load starts
        // afresh.
        stop("desktop-stopped", "The Vexo desktop is not running any more, so this page " +
          "reaches nothing. Once it runs again, open the address it prints after " +
          "\u201cin a browser:\u201d.");
        return;
      }
      // The desktop has no window of this page's any more: it was closed while the desktop runs
      // on, and every further poll would be refused the same way.
      if (reply.status === 404) {
        stop("window-closed", "This page\u2019s window was closed, so this page reaches " +
          "nothing; the Vexo desktop runs on. Its other windows are at the addresses it " +
          "printed after \u201cin a browser:\u201d.");
        return;
      }
      // Busy: the desktop asks to be asked again later, which the next tick does.
      if (reply.status === 503) return;
      // The events from `seen` on that the desktop still keeps, and the number after them.
      const { events, next } = await reply.json();
      let number = next - events.length;
      for (const [name, payload] of events) {
        seen = ++number;
        for (const [wanted, handler] of listeners) if (wanted === name) handler(payload);
      }
    } finally {
      polling = false;
    }
  }, 1000);
})();)";

}  // namespace vexo::desktop
