/*
 * Routes two abnormal endings, a termination signal and a failed start, through the hooks in
 * ExitPaths and on to app.exit. The signal path subscribes synchronously, then moves the signal
 * set, application handle and hooks into a detached coroutine that owns them. The failure path
 * runs in its caller and leaves the exit to the dialog's callback. An empty hook is skipped.
 */
#include "app/shutdown.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <memory>

namespace vexo::desktop {
namespace {

// Completions as (error, value...) tuples: failures stay values inside the coroutines.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

void log(const ExitPaths& paths, LogLevel level, std::string text) {
  if (paths.log) paths.log({level, kLogTarget, std::move(text)});
}

// Both subscriptions are in place before the task starts, so a signal that arrives once
// start-up has finished is never lost to the default action.
std::unique_ptr<asio::signal_set> subscribe(asio::any_io_executor executor,
                                            const ExitPaths& paths) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  asio::error_code error;
  signals->add(SIGINT, error);
  if (error) {
    log(paths, LogLevel::Warning,
        fmt::format("failed to install SIGINT listener: {}", error.message()));
    // Returning here destroys the set and with it the SIGINT registration made above, so this
    // listener takes both signals or neither.
    return nullptr;
  }
  signals->add(SIGTERM, error);
  if (error) {
    log(paths, LogLevel::Warning,
        fmt::format("failed to install SIGTERM listener: {}", error.message()));
    return nullptr;
  }
  return signals;
}

asio::awaitable<void> wait_for_shutdown(std::unique_ptr<asio::signal_set> signals, shell::App app,
                                        ExitPaths paths) {
  // The coroutine frame owns the set because destroying it would cancel this wait.
  auto [waited, number] = co_await signals->async_wait(kNoThrow);
  // The runtime shutting down ends the wait without a signal.
  if (waited) co_return;
  log(paths, LogLevel::Info,
      fmt::format("received {}, shutting down", number == SIGINT ? "SIGINT" : "SIGTERM"));
  asio::error_code ignored;
  // Dropping the registrations restores the default action unless another set holds these signals,
  // so a second Ctrl+C can end the process while stop_sidecars is still running.
  signals->clear(ignored);
  if (paths.stop_sidecars) paths.stop_sidecars();
  app.exit(kExitAfterSignal);
}

}  // namespace

void spawn_shutdown_listener(shell::App app, ExitPaths paths) {
  auto executor = app.runtime();
  auto signals = subscribe(executor, paths);
  if (!signals) return;
  asio::co_spawn(executor, wait_for_shutdown(std::move(signals), std::move(app), std::move(paths)),
                 asio::detached);
}

void report_desktop_setup_failure(shell::App& app, std::string_view error, const ExitPaths& paths) {
  if (paths.stop_sidecars) paths.stop_sidecars();
  log(paths, LogLevel::Error, fmt::format("failed to start Vexo desktop: {}", error));
  if (paths.crash_report_error) {
    paths.crash_report_error(fmt::format("Vexo desktop setup failed: {}", error));
  }
  // The callback holds its own copy of the handle, so it doesn't depend on the caller's reference
  // if it runs after this function returns.
  app.show_message({shell::MessageKind::Error, "Vexo failed to start",
                    fmt::format("Vexo could not finish starting.\n\n{}", error)},
                   [app](shell::DialogOutcome) { app.exit(kExitAfterFailureDialog); });
}

}  // namespace vexo::desktop
