#include "package_center/worker.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <thread>
#include <vector>

#include "desktop_log.hpp"

namespace vexo::desktop::package_center {

std::expected<void, std::string> stop_managed_worker_observable(std::optional<Child>& worker) {
  if (!worker || worker->exited()) return {};
  std::vector<std::string> notes;
  auto first = worker->try_wait();
  if (first && *first) return {};
  if (!first) notes.push_back(fmt::format("inspect managed extension worker: {}", first.error()));
  if (auto sent = worker->signal(SIGTERM); !sent) {
    notes.push_back(fmt::format("signal managed extension worker process group: {}", sent.error()));
  }
  // sleep_for resumes after an interrupting signal for the rest of the time.
  std::this_thread::sleep_for(kWorkerStopGrace);
  auto again = worker->try_wait();
  if (!again || !*again) {
    // The whole group: a member that ignores SIGTERM must not outlive the worker.
    if (auto sent = worker->signal(SIGKILL); !sent) {
      notes.push_back(fmt::format("force-stop managed extension worker: {}", sent.error()));
    }
  }
  worker->stdin_pipe.reset();
  if (!worker->exited()) {
    if (auto reaped = worker->wait(); !reaped) {
      notes.push_back(fmt::format("reap managed extension worker: {}", reaped.error()));
    }
  }
  if (notes.empty()) return {};
  std::string joined = notes.front();
  for (std::size_t i = 1; i < notes.size(); ++i) joined += "; " + notes[i];
  return std::unexpected(std::move(joined));
}

void stop_managed_worker(std::optional<Child>& worker) {
  if (auto stopped = stop_managed_worker_observable(worker); !stopped) {
    emit_log(
        LogRecord{LogLevel::Warning, kPackageCenterLogTarget,
                  fmt::format("failed to stop managed extension worker: {}", stopped.error())});
  }
}

}  // namespace vexo::desktop::package_center
