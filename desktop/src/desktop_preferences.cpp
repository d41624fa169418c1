#include "desktop_preferences.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "context/configuration.hpp"
#include "desktop_windows.hpp"
#include "sidecars.hpp"
#include "vexo/foundation/url.hpp"

namespace vexo::desktop {
namespace {

bool is_workbench_label(std::string_view label) {
  if (label == kFirstWindowLabel) return true;
  if (!label.starts_with(kWorkbenchLabelPrefix)) return false;
  auto number = label.substr(kWorkbenchLabelPrefix.size());
  return !number.empty() && number.front() != '0' &&
         std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<void, std::string> refuse() {
  return std::unexpected(std::string(kNotOwnerText));
}

std::expected<void, std::string> check_owner(const shell::App& app, const shell::IpcCall& call) {
  auto windows = app.state<DesktopWindows>();
  if (!windows || !windows->chrome(call.window_label)) return refuse();
  auto sidecars = app.state<SidecarState>();
  if (!sidecars) return refuse();
  auto node = parse_url(sidecars->node_api_url());
  if (!node || call.origin.local) return refuse();
  auto page = parse_url(call.origin.url);
  if (!page) return refuse();
  if (node->scheme != "http" || node->host != "127.0.0.1") return refuse();
  if (!caller_is_owner(call.webview_label, call.window_label, page->origin(), node->origin())) {
    return refuse();
  }
  return {};
}

}  // namespace

bool caller_is_owner(std::string_view webview_label, std::string_view window_label,
                     std::string_view page_origin, std::string_view node_origin) {
  return is_workbench_label(window_label) && webview_label == window_label &&
         !page_origin.empty() && page_origin == node_origin;
}

std::expected<std::filesystem::path, std::string> owned_preferences_directory(
    const shell::App& app, const shell::IpcCall& call) {
  if (auto owner = check_owner(app, call); !owner) return std::unexpected(owner.error());
  auto directory = context::app_data_directory();
  if (!directory) {
    return std::unexpected(
        fmt::format("Desktop preferences could not locate their storage: {}", directory.error()));
  }
  return std::filesystem::path(*directory);
}

}  // namespace vexo::desktop
