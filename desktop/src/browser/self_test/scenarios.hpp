#pragma once

// The self-test's scenarios, run one after another by the self-test task.

#include "browser/self_test/run.hpp"

namespace vexo::desktop::browser_surface_qa {

inline constexpr std::string_view kSessionId = "vexo-browser-surface-qa";
inline constexpr std::string_view kLocalKey = "vexo.browser.fixture.local";
inline constexpr std::string_view kSessionKey = "vexo.browser.fixture.session";
inline constexpr std::size_t kResidentSurfaces = 8;
inline constexpr std::chrono::seconds kHealthTimeout{15};
inline constexpr std::size_t kMaxHealthBodyBytes = 64 * 1024;

inline std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

inline json::Value object(std::initializer_list<json::Member> members) {
  return json::Value(json::Object(members));
}

// A member of a call's result; missing is null.
inline json::Value member_of(const json::Value& value, std::string_view key) {
  const auto* found = value.find(key);
  return found ? *found : json::Value();
}

// Awaits one step of a scenario; its failure ends the scenario with its text.
#define VEXO_QA_AWAIT(result, operation)           \
  auto result##_step = (operation);                \
  auto result = co_await std::move(result##_step); \
  if (!result) co_return std::unexpected(std::move(result.error()))
// Records one check of a scenario in its `recorder_`; a failed one ends the scenario.
#define VEXO_QA_EQUAL(name, observed, expected) \
  if (auto checked = recorder_.equal(name, observed, expected); !checked) co_return checked

// The fixture's health, then the pane and surface checks, or the front-end join run.
asio::awaitable<Status> run_browser_surface_qa(shell::App app, const BrowserSurfaceQaConfig& config,
                                               BrowserSurfaceQaRecorder& recorder);

// The pane scenario, and the front-end join scenario that replaces the surface checks when the
// configuration asks for it.
asio::awaitable<Status> run_browser_pane_qa(shell::App app, const BrowserSurfaceQaConfig& config,
                                            BrowserSurfaceQaRecorder& recorder);
asio::awaitable<Status> run_frontend_join_qa(shell::App app, const BrowserSurfaceQaConfig& config,
                                             BrowserSurfaceQaRecorder& recorder);

// The fixture's health check: the assertion "fixture health" or the request's failure.
asio::awaitable<Status> check_fixture_health(shell::App app, const BrowserSurfaceQaConfig& config,
                                             BrowserSurfaceQaRecorder& recorder);

// The webview of the owner window's surface for `session_id`, looked up on the main thread.
asio::awaitable<Outcome<std::string>> session_webview(shell::App app, std::string owner,
                                                      std::string session_id);
// The pane's state as the owner window sees it: "hidden" (its native view or an ancestor is
// hidden), "focused" (the page's document.hasFocus()) and "bounds" (its place in the page area
// and its size, logical).
asio::awaitable<Outcome<json::Value>> pane_state(shell::App app, std::string owner,
                                                 std::string session_id);
// "applicationActive" (one of the process's windows is active), "ownerWindowFocused" and
// "child" (the page's document focus and its recorded trusted focus event, or null).
asio::awaitable<Outcome<json::Value>> native_focus_diagnostic(shell::App app, std::string owner,
                                                              std::string page);

}  // namespace vexo::desktop::browser_surface_qa
