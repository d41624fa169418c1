#pragma once

// The self-test's scenarios, run one after another by the self-test task.

#include "browser_surface_qa.hpp"

namespace vexo::desktop::browser_surface_qa {

inline constexpr std::string_view kSessionId = "vexo-browser-surface-qa";
inline constexpr std::string_view kLocalKey = "vexo.browser.fixture.local";
inline constexpr std::string_view kSessionKey = "vexo.browser.fixture.session";
inline constexpr std::size_t kResidentSurfaces = 8;
inline constexpr std::chrono::seconds kHealthTimeout{15};
inline constexpr std::size_t kMaxHealthBodyBytes = 64 * 1024;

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

}  // namespace vexo::desktop::browser_surface_qa
