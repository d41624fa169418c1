// The workbench page: shows what the desktop handed this window and who the application is,
// lists the events it hears, checks for updates, and lets a person call IPC commands. The
// desktop's initialization script provides the window globals and window.__VEXO_IPC__
// (invoke, listen).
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

  setUpCommandForm();
  showIdentity();
  listenToEvents();
  setUpPane();
  document.getElementById("check-for-updates").addEventListener("click", checkForUpdates);
  document.getElementById("open-audience").addEventListener("click",
                                                            () => audience("open_deck_audience"));
  document.getElementById("close-audience").addEventListener("click",
                                                             () => audience("close_deck_audience"));
});

// The command form: offers the application's commands and, for the one chosen, fills the
// arguments box with the skeleton of its arguments. The skeletons are an asset the build writes
// from the commands' argument records: each key a call must give, with a placeholder of its type;
// below the box, the keys that may be added, with their types; where a record needs one of
// several groups of keys, the group in the box and the others that may stand in its place, with
// their types; and the keys in the box as null that a call needs where an entry of an earlier
// answer says so (an acquisition's module, where its ecosystem requires one).
function typedKey(key) {
  return key.key + " (" + key.type + ")";
}

function describeGroupKey(key) {
  const added = key.optional && key.optional.length ?
      "; may be added: " + key.optional.map(typedKey).join(", ") : "";
  return key.key + " (" + key.type + added + ")";
}

function describeEntry(entry) {
  const hints = [];
  for (const choice of entry.oneOf || []) {
    const [given, ...others] = choice.groups;
    hints.push((choice.at ? choice.at + " needs " : "The arguments need ") +
               given.map((key) => key.key).join(" with ") + " (in the box)" +
               others.map((group) => ", or instead " + group.map(describeGroupKey).join(" with "))
                   .join(""));
  }
  for (const needed of entry.needed || []) {
    hints.push("Needed where " + needed.answer + " says so, in the entry of its " +
               needed.entries + " whose " + needed.match + " is " + needed.by +
               " (null in the box leaves a key out): " +
               needed.keys.map((key) => typedKey(key) + " where " + key.flag + " is true" +
                                        (key.from ? " (its value: " + key.from.at + " in the " +
                                                        "answer of " + key.from.answer + ")" : ""))
                   .join(", "));
  }
  if (entry.optional.length) {
    hints.push("May be added: " + entry.optional.map(typedKey).join(", "));
  }
  if (hints.length === 0) {
    return Object.keys(entry.arguments).length === 0 ? "Takes no arguments." :
                                                       "Nothing else to add.";
  }
  return hints.join(". ");
}

function setUpCommandForm() {
  const command = document.getElementById("command");
  const args = document.getElementById("args");
  const hint = document.getElementById("args-hint");
  const result = document.getElementById("result");
  let skeletons = {};
  let ready = false;
  let filledFor = null;

  // The hint speaks of the name in the field as it stands: a name no command has is said to be
  // one, rather than left under the hint of the last command found. The box keeps what was in it
  // until another command is chosen.
  const fill = () => {
    const name = command.value.trim();
    const entry = Object.prototype.hasOwnProperty.call(skeletons, name) ? skeletons[name] : null;
    if (!entry) {
      // Until the skeletons have loaded (or when they could not be), the hint says that instead.
      if (ready) {
        hint.textContent =
            name === "" ? "" : "No command of this desktop is named " + JSON.stringify(name) + ".";
      }
      return;
    }
    hint.textContent = describeEntry(entry);
    if (name === filledFor) return;
    filledFor = name;
    args.value = JSON.stringify(entry.arguments, null, 2);
  };
  command.addEventListener("input", fill);
  command.addEventListener("change", fill);

  fetch("command-arguments.json")
      .then((response) => {
        if (!response.ok) throw new Error("status " + response.status);
        return response.json();
      })
      .then((loaded) => {
        skeletons = loaded;
        ready = true;
        const names = document.getElementById("command-names");
        for (const name of Object.keys(skeletons)) {
          const option = document.createElement("option");
          option.value = name;
          names.append(option);
        }
        fill();
      })
      .catch((error) => {
        hint.textContent = "The commands' argument skeletons could not be loaded: " + describe(error);
      });

  document.getElementById("invoke-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    let parsed;
    try {
      parsed = JSON.parse(args.value || "{}");
    } catch (error) {
      result.textContent = "arguments are not JSON: " + error.message;
      return;
    }
    result.textContent = "…";
    try {
      result.textContent = "resolved: " + JSON.stringify(await invoke(command.value.trim(), parsed),
                                                         null, 2);
    } catch (error) {
      result.textContent = "rejected: " + describe(error);
    }
  });
}

// Who the application is, as the shell's app module says.
async function showIdentity() {
  for (const [id, command] of [["app-name", "name"], ["app-version", "version"],
                               ["app-identifier", "identifier"]]) {
    try {
      show(id, await invoke("plugin:app|" + command));
    } catch (error) {
      show(id, "unavailable: " + describe(error));
    }
  }
}

// The events this page hears: registered with the shell's event module (so that other pages'
// emits reach it) and received through the bridge.
const kEvents = ["window://fullscreen-changed", "menu://save-document", "menu://open-folder",
                 "menu://check-for-updates", "menu://item", "browser-surface://state",
                 "browser-surface://focus", "browser-surface://evicted"];

// One native browser pane laid over the pane area: opened under this mount's claim, presented
// at the area's rectangle whenever the layout changes, and released on request.
const pane = { sessionId: "index-pane", mountId: String(Date.now()), mountOrder: Date.now(),
               sequence: 0, open: false };

function paneClaim() {
  return { sessionId: pane.sessionId, mountId: pane.mountId, mountOrder: pane.mountOrder };
}

async function presentPane() {
  if (!pane.open) return;
  const rect = document.getElementById("pane-area").getBoundingClientRect();
  const bounds = { x: Math.max(0, rect.left), y: Math.max(0, rect.top),
                   width: Math.max(1, rect.width), height: Math.max(1, rect.height) };
  pane.sequence += 1;
  await invoke("present_browser_pane",
               { request: { ...paneClaim(), sequence: pane.sequence, visible: true, bounds } });
}

function setUpPane() {
  const result = document.getElementById("pane-result");
  const report = (promise) => promise.then(() => { result.textContent = ""; },
                                           (error) => { result.textContent = describe(error); });
  document.getElementById("pane-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const url = document.getElementById("pane-url").value;
    const rect = { x: 0, y: 0, width: 1, height: 1 };
    report((async () => {
      if (pane.open) {
        await invoke("navigate_browser_surface", { sessionId: pane.sessionId, url });
      } else {
        await invoke("open_browser_pane",
                     { request: { ...paneClaim(), url, bounds: rect, incognito: true } });
        pane.open = true;
      }
      await presentPane();
    })());
  });
  document.getElementById("pane-release").addEventListener("click", () => {
    pane.sequence += 1;
    pane.open = false;
    report(invoke("release_browser_pane", { request: { ...paneClaim(), sequence: pane.sequence } }));
  });
  window.addEventListener("resize", () => report(presentPane()));
  window.addEventListener("scroll", () => report(presentPane()));
}

function listenToEvents() {
  const events = document.getElementById("events");
  const bridge = ipc();
  if (!bridge || !bridge.listen) return;
  for (const name of kEvents) {
    invoke("plugin:event|listen", { event: name }).catch(() => {});
    bridge.listen(name, (payload) => {
      const item = document.createElement("li");
      item.textContent = name + " " + JSON.stringify(payload);
      events.prepend(item);
      if (name === "menu://check-for-updates") checkForUpdates();
      if (name === "menu://open-folder") openFolder();
      if (name === "menu://save-document") saveDocument();
    });
  }
}

// The document this window opened, as the open command described it.
let openDocument = null;

function showDocumentResult(text) {
  document.getElementById("document-result").textContent = text;
}

// Picks a folder and opens the document rooted there in this window.
async function openFolder() {
  showDocumentResult("Opening…");
  try {
    const opened = await invoke("open_document_dialog", {});
    if (opened && !opened.cancelled && opened.status) {
      openDocument = opened.status;
      show("document-id", (openDocument.document || openDocument).documentId || "–");
    }
    showDocumentResult(JSON.stringify(opened, null, 2));
  } catch (error) {
    showDocumentResult("The folder could not be opened: " + describe(error));
  }
}

// Saves this window's open document with its archives.
async function saveDocument() {
  const documentId = openDocument && (openDocument.document || openDocument).documentId;
  if (!documentId) {
    showDocumentResult("No document is open in this window.");
    return;
  }
  showDocumentResult("Saving…");
  try {
    showDocumentResult("Saved: " + JSON.stringify(await invoke("save_open_document",
                                                                 { documentId }), null, 2));
  } catch (error) {
    showDocumentResult("The save failed: " + describe(error));
  }
}

// Asks the updater whether a newer release exists and shows its answer or its error.
async function checkForUpdates() {
  const result = document.getElementById("update-result");
  result.textContent = "Checking for updates…";
  try {
    const update = await invoke("plugin:updater|check", {});
    result.textContent = update ? "Update available: " + JSON.stringify(update, null, 2)
                                : "Vexo is up to date.";
  } catch (error) {
    result.textContent = "The update check failed: " + describe(error);
  }
}

function describe(error) {
  return typeof error === "string" ? error : (error && error.message) || JSON.stringify(error);
}

// One presentation session per page: its audience window opens, comes to the front when opened
// again, and closes. Its identifier is made when first asked for, not while the page loads.
// (getRandomValues, unlike randomUUID, needs no secure context.)
let audienceSessionId = null;

function audienceSession() {
  if (audienceSessionId === null) {
    const hex = Array.from(crypto.getRandomValues(new Uint8Array(16)),
                           (b) => b.toString(16).padStart(2, "0")).join("");
    audienceSessionId = [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20),
                         hex.slice(20)].join("-");
  }
  return audienceSessionId;
}

async function audience(command) {
  const result = document.getElementById("audience-result");
  try {
    const label = await invoke(command, { session: audienceSession() });
    result.textContent = label === null ? "Audience window closed." : "Audience window: " + label;
  } catch (error) {
    result.textContent = "Failed: " + describe(error);
  }
}
