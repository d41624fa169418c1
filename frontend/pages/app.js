// The workbench page: shows what the desktop handed this window and lets a person call
// IPC commands. The desktop's initialization script provides the window globals and
// window.__VEXO_IPC__ (invoke, listen).
"use strict";

function show(id, value) {
  document.getElementById(id).textContent = value === undefined ? "(not set)" : String(value);
}

function ipc() {
  return window.__VEXO_IPC__;
}

async function invoke(command, args) {
  const bridge = ipc();
  if (!bridge) throw new Error("this page is not running inside the Vexo desktop");
  return bridge.invoke(command, args);
}

window.addEventListener("DOMContentLoaded", () => {
  show("window-id", window.__VEXO_WINDOW_ID__);
  show("api-base", window.__VEXO_API_BASE_URL__);
  show("shell", [window.__VEXO_SHELL_PLATFORM__, window.__VEXO_SHELL_OS__].join(" / "));

  const result = document.getElementById("result");
  document.getElementById("invoke-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const command = document.getElementById("command").value.trim();
    let args;
    try {
      args = JSON.parse(document.getElementById("args").value || "{}");
    } catch (error) {
      result.textContent = "arguments are not JSON: " + error.message;
      return;
    }
    result.textContent = "…";
    try {
      result.textContent = "resolved: " + JSON.stringify(await invoke(command, args), null, 2);
    } catch (error) {
      result.textContent = "rejected: " + (typeof error === "string" ? error : JSON.stringify(error));
    }
  });

  const events = document.getElementById("events");
  const bridge = ipc();
  if (bridge && bridge.listen) {
    for (const name of ["window://fullscreen-changed", "menu://save-document", "menu://open-folder",
                        "menu://check-for-updates"]) {
      bridge.listen(name, (payload) => {
        const item = document.createElement("li");
        item.textContent = name + " " + JSON.stringify(payload);
        events.prepend(item);
      });
    }
  }
});
