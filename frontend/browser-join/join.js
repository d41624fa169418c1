// A workspace of two browser panes, each a native browser surface that the desktop lays over
// the pane's view area. The page opens the panes with the desktop's pane commands, presents them
// whenever the layout changes (divider, theme, window size, overlay, closing and reopening a
// tab), follows native focus through the "browser-surface://focus" event, and publishes
// window.vexoBrowserNativeJoinQa so that the desktop's self-test can check the two sides agree.
"use strict";

const kPanes = [
  { id: "primary", sessionId: "native-join:Browser_1" },
  { id: "reference",
    sessionId: '["browser-pane",1,"account","native-join",0,"live",null,"reference","reference"]' },
];
const kStartUrl = new URL("/start", location.href).href;
const kHomeShare = 30;
const kMinShare = 10;
const kMaxShare = 90;
const kBusyLimitMs = 15000;

const state = {
  share: 50,
  overlay: false,
  focusedPaneId: null,
  errors: [],
};
// Mount orders only grow, so a later mount of a pane replaces an earlier one.
let nextMountOrder = Date.now();

const panes = new Map(kPanes.map((pane) => [pane.id, {
  ...pane,
  open: true,        // shown as a tab and a pane in the workspace
  mounted: false,    // the native pane is claimed by the current mount
  mountId: "",
  mountOrder: 0,
  sequence: 0,
  draft: kStartUrl,  // the address field's text
  url: kStartUrl,    // the page last asked for
  lastPresented: "",
  chain: Promise.resolve(),
  element: null,
}]));

function recordError(error) {
  state.errors.push(typeof error === "string" ? error : String((error && error.message) || error));
}

async function invoke(command, args) {
  const bridge = window.__VEXO_IPC__;
  if (!bridge) throw new Error("this page is not running inside the Vexo desktop");
  return bridge.invoke(command, args);
}

function claim(pane) {
  return { sessionId: pane.sessionId, mountId: pane.mountId, mountOrder: pane.mountOrder };
}

// The pane's commands run one after another, so their sequence numbers arrive in order.
function enqueue(pane, work) {
  pane.chain = pane.chain.then(work).catch((error) => {
    recordError(error);
    showError(pane, error);
  });
  return pane.chain;
}

function showError(pane, error) {
  if (!pane.element) return;
  let banner = pane.element.querySelector(".browser-surface__error");
  if (!banner) {
    banner = document.createElement("p");
    banner.className = "browser-surface__error";
    pane.element.querySelector(".browser-surface__toolbar").after(banner);
  }
  banner.textContent = typeof error === "string" ? error : String((error && error.message) || error);
}

function viewBounds(pane) {
  const rect = pane.element.querySelector(".browser-surface__view").getBoundingClientRect();
  return { x: Math.max(0, Math.round(rect.left)), y: Math.max(0, Math.round(rect.top)),
           width: Math.max(1, Math.round(rect.width)), height: Math.max(1, Math.round(rect.height)) };
}

function paneVisible(pane) {
  return pane.open && pane.mounted && !state.overlay;
}

function mount(pane) {
  pane.mountOrder = ++nextMountOrder;
  pane.mountId = `${pane.id}-${pane.mountOrder}`;
  pane.sequence = 0;
  pane.lastPresented = "";
  const mountOrder = pane.mountOrder;
  const request = { ...claim(pane), url: pane.url, bounds: { x: 0, y: 0, width: 1, height: 1 },
                    incognito: true };
  enqueue(pane, async () => {
    await invoke("open_browser_pane", { request });
    if (pane.mountOrder === mountOrder && pane.open) pane.mounted = true;
  }).then(scheduleSync);
}

function unmount(pane) {
  if (!pane.mounted) return;
  pane.mounted = false;
  const request = { ...claim(pane), sequence: ++pane.sequence };
  enqueue(pane, () => invoke("release_browser_pane", { request }));
}

// Sends each mounted pane its current place and visibility, when they changed.
function sync() {
  for (const pane of panes.values()) {
    if (!pane.open || !pane.mounted) continue;
    const visible = paneVisible(pane);
    const bounds = viewBounds(pane);
    const key = JSON.stringify({ visible, bounds });
    if (key === pane.lastPresented) continue;
    pane.lastPresented = key;
    const request = { ...claim(pane), sequence: ++pane.sequence, visible, bounds };
    enqueue(pane, () => invoke("present_browser_pane", { request }));
  }
}

let syncPending = false;
function scheduleSync() {
  if (syncPending) return;
  syncPending = true;
  setTimeout(() => {
    syncPending = false;
    sync();
  }, 0);
}

function render() {
  const openIds = [...panes.values()].filter((pane) => pane.open).map((pane) => pane.id);
  for (const pane of panes.values()) {
    pane.element.hidden = !pane.open;
    pane.element.style.flex = openIds.length === 2
      ? `0 0 calc(${pane.id === "primary" ? state.share : 100 - state.share}% - 3px)`
      : "1 1 auto";
    document.querySelector(`[data-tab="${pane.id}"]`).hidden = !pane.open;
    document.querySelector(`[data-tab="${pane.id}"]`)
      .setAttribute("aria-selected", String(state.focusedPaneId === pane.id));
  }
  const divider = document.querySelector(".workspace-panes__divider");
  divider.hidden = openIds.length < 2;
  divider.setAttribute("aria-valuenow", String(state.share));
  document.querySelector(".workspace-overlay").hidden = !state.overlay;
  scheduleSync();
}

function setShare(share) {
  state.share = Math.min(kMaxShare, Math.max(kMinShare, Math.round(share)));
  render();
}

function buildPane(pane) {
  pane.element = document.querySelector(`[data-workspace-pane-id="${pane.id}"]`);
  pane.element.append(document.getElementById("browser-surface").content.cloneNode(true));
  const input = pane.element.querySelector(".browser-surface__location input");
  input.value = pane.draft;
  input.addEventListener("input", () => { pane.draft = input.value; });
  pane.element.querySelector(".workspace-panes__select").addEventListener("click", () => {
    state.focusedPaneId = pane.id;
    render();
  });
  pane.element.querySelector(".browser-surface__location").addEventListener("submit", (event) => {
    event.preventDefault();
    navigate(pane, pane.draft);
  });
  new ResizeObserver(scheduleSync).observe(pane.element.querySelector(".browser-surface__view"));
}

// The toolbar is busy from the request until the pane reports a finished load.
function navigate(pane, url) {
  const toolbar = pane.element.querySelector(".browser-surface__toolbar");
  toolbar.setAttribute("aria-busy", "true");
  pane.url = url;
  const limit = setTimeout(() => toolbar.removeAttribute("aria-busy"), kBusyLimitMs);
  pane.busyEnd = () => {
    clearTimeout(limit);
    toolbar.removeAttribute("aria-busy");
  };
  enqueue(pane, async () => {
    try {
      const reply = await invoke("navigate_browser_surface", { sessionId: pane.sessionId, url });
      if (reply && reply.loading === false) pane.busyEnd();
    } catch (error) {
      pane.busyEnd();
      throw error;
    }
  });
}

function paneOfSession(sessionId) {
  return [...panes.values()].find((pane) => pane.sessionId === sessionId);
}

function onSurfaceState(payload) {
  const pane = payload && paneOfSession(payload.sessionId);
  if (!pane) return;
  if (payload.url && !payload.loading) pane.url = payload.url;
  if (!payload.loading && pane.busyEnd) pane.busyEnd();
}

function onPaneFocus(payload) {
  const pane = payload && paneOfSession(payload.sessionId);
  if (!pane || payload.mountId !== pane.mountId) return;
  if (payload.action === "address") {
    pane.element.querySelector(".browser-surface__location input").focus();
  } else if (payload.action === undefined) {
    state.focusedPaneId = pane.id;
    render();
  }
}

function listen() {
  const bridge = window.__VEXO_IPC__;
  if (!bridge) {
    recordError("this page is not running inside the Vexo desktop");
    return;
  }
  for (const [name, handler] of [["browser-surface://state", onSurfaceState],
                                 ["browser-surface://focus", onPaneFocus]]) {
    bridge.listen(name, handler);
    invoke("plugin:event|listen", { event: name }).catch(recordError);
  }
}

function wireControls() {
  for (const theme of ["light", "dark"]) {
    document.querySelector(`[data-qa=${theme}]`).addEventListener("click", () => {
      document.body.dataset.theme = theme;
      render();
    });
  }
  document.querySelector("[data-qa=overlay]").addEventListener("click", () => {
    state.overlay = true;
    render();
  });
  document.querySelector("[data-qa=dismiss-overlay]").addEventListener("click", () => {
    state.overlay = false;
    render();
  });
  document.querySelector(".workspace-panes__close").addEventListener("click", () => {
    const pane = panes.get("reference");
    if (!pane.open) return;
    unmount(pane);
    pane.open = false;
    if (state.focusedPaneId === pane.id) state.focusedPaneId = null;
    render();
  });
  document.querySelector("[data-qa=reopen]").addEventListener("click", () => {
    const pane = panes.get("reference");
    if (pane.open) return;
    pane.open = true;
    pane.element.querySelector(".browser-surface__location input").value = pane.draft;
    render();
    mount(pane);
  });
  const divider = document.querySelector(".workspace-panes__divider");
  divider.addEventListener("keydown", (event) => {
    const moves = { Home: () => kHomeShare, End: () => 100 - kHomeShare,
                    ArrowLeft: () => state.share - 5, ArrowRight: () => state.share + 5 };
    if (!moves[event.key]) return;
    event.preventDefault();
    setShare(moves[event.key]());
  });
  divider.addEventListener("pointerdown", (event) => {
    divider.setPointerCapture(event.pointerId);
    const body = document.querySelector(".workspace-panes__body").getBoundingClientRect();
    const move = (moved) => setShare(((moved.clientX - body.left) / body.width) * 100);
    divider.addEventListener("pointermove", move);
    divider.addEventListener("pointerup", () => divider.removeEventListener("pointermove", move),
                             { once: true });
  });
  window.addEventListener("resize", scheduleSync);
}

function inspect() {
  const open = [...panes.values()].filter((pane) => pane.open);
  return {
    views: open.map((pane) => ({ pane: pane.id, visible: paneVisible(pane),
                                 bounds: viewBounds(pane), draft: pane.draft })),
    focusedPaneId: state.focusedPaneId,
    openPaneIds: open.map((pane) => pane.id),
    errors: [...state.errors],
    share: state.share,
    theme: document.body.dataset.theme,
    overlay: state.overlay,
  };
}

window.addEventListener("error", (event) => recordError(event.message));
window.addEventListener("unhandledrejection", (event) => recordError(event.reason));

window.addEventListener("DOMContentLoaded", () => {
  for (const pane of panes.values()) buildPane(pane);
  wireControls();
  listen();
  render();
  for (const pane of panes.values()) mount(pane);
  Object.defineProperty(window, "vexoBrowserNativeJoinQa", { value: Object.freeze({ inspect }) });
});
