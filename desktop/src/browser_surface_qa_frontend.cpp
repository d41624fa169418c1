// The front-end join scenario. Not built yet: a run that reaches it fails with a text that says
// so, rather than passing without its checks.

#include "browser_surface_qa_scenarios.hpp"

namespace vexo::desktop::browser_surface_qa {

asio::awaitable<Status> run_frontend_join_qa(shell::App, const BrowserSurfaceQaConfig&,
                                             BrowserSurfaceQaRecorder&) {
  co_return std::unexpected(std::string("Browser surface QA front-end join scenario is not built"));
}

}  // namespace vexo::desktop::browser_surface_qa
