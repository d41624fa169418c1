/*
 * Decides whether an IPC call comes from a workbench window's own page and hands that decision to
 * the application as a managed gate. The check takes the window registry and the sidecars from the
 * app's state, parses the node's and the page's addresses, and leaves labels and origins to
 * caller_is_owner. Whatever is absent or does not parse on the way refuses the call.
 */
#include "windows/workbench_gate.hpp"

#include <algorithm>
#include <memory>

#include "sidecars/supervisor.hpp"
#include "support/workbench_gate.hpp"
#include "vexo/foundation/url.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop {
namespace {

bool is_workbench_label(std::string_view label) {
  if (label == kFirstWindowLabel) return true;
  if (!label.starts_with(kWorkbenchLabelPrefix)) return false;
  auto number = label.substr(kWorkbenchLabelPrefix.size());
  // "workbench-7" passes, while "workbench-", "workbench-07" and "workbench-7a" do not, so each
  // number has one spelling.
  return !number.empty() && number.front() != '0' &&
         std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool caller_is_owner(std::string_view webview_label, std::string_view window_label,
                     std::string_view page_origin, std::string_view node_origin) {
  return is_workbench_label(window_label) && webview_label == window_label &&
         !page_origin.empty() && page_origin == node_origin;
}

bool is_workbench_page_call(const shell::App& app, const shell::IpcCall& call) {
  auto windows = app.state<DesktopWindows>();
  if (!windows || !windows->chrome(call.window_label)) return false;
  auto sidecars = app.state<SidecarState>();
  if (!sidecars) return false;
  auto node = parse_url(sidecars->node_api_url());
  if (!node || call.origin.local) return false;
  auto page = parse_url(call.origin.url);
  if (!page) return false;
  if (node->scheme != "http" || node->host != "127.0.0.1") return false;
  return caller_is_owner(call.webview_label, call.window_label, page->origin(), node->origin());
}

bool install_workbench_page_gate(shell::App& app) {
  return app.manage(
      std::make_shared<WorkbenchPageGate>(WorkbenchPageGate{&is_workbench_page_call}));
}

}  // namespace vexo::desktop
