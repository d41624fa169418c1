/*
 * Derives the activation status of one workspace from the supervisor's memory: a remembered
 * failure of that workspace comes first, then the active activation and the health of its worker.
 * The call is more than a read, because polling the worker can record its exit, which later calls
 * then reuse.
 */
#include "package_center/activation.hpp"

#include <fmt/format.h>

#include "package_center/workspace.hpp"

namespace vexo::desktop::package_center {
namespace {

// A failed wait counts as running: only an exit actually seen ends the worker.
bool worker_running(std::optional<Child>& worker) {
  if (!worker) return false;
  // An exit already recorded is final; the child is not waited for a second time.
  if (worker->exited()) return false;
  auto waited = worker->try_wait();
  return !waited || !waited->has_value();
}

// Code 3 without a signal reads "exited with status 3."; a missing worker, an unrecorded exit or a
// death by signal gets the general text.
std::string worker_stopped_text(const std::optional<Child>& worker) {
  if (worker && worker->status() && worker->status()->signal == 0) {
    return fmt::format("The isolated extension worker exited with status {}.",
                       worker->status()->code);
  }
  return std::string(kWorkerNotRunningText);
}

}  // namespace

PackageCenterActivationStatus PackageCenterActivationSupervisor::status(
    const std::filesystem::path& workspace, const std::optional<std::string>& current_digest) {
  if (failure && failure->workspace == workspace) {
    PackageCenterActivationStatus remembered;
    remembered.state = failure->state;
    remembered.active_workspace = path_text(failure->workspace);
    remembered.catalog_digest = failure->catalog_digest;
    remembered.message = failure->message;
    return remembered;
  }
  if (!active) return PackageCenterActivationStatus::inactive();
  PackageCenterActivationStatus status;
  status.active_workspace = path_text(active->workspace);
  status.catalog_digest = active->catalog_digest;
  status.effectful = active->effectful;
  if (active->worker) status.worker_pid = static_cast<std::uint32_t>(active->worker->pid());
  // Polled before the branches, so an exit is noticed whichever state is reported, and the failed
  // branch can read its code.
  const bool running = worker_running(active->worker);
  status.worker_running = active->effectful && running;
  if (active->workspace != workspace) {
    status.state = "blocked";
    status.message = std::string(kActivationBlockedText);
  } else if (current_digest && *current_digest != active->catalog_digest) {
    status.state = "stale";
    status.message = std::string(kActivationStaleText);
  } else if (active->effectful && !running) {
    status.state = "failed";
    status.message = worker_stopped_text(active->worker);
  } else {
    status.state = "active";
  }
  return status;
}

}  // namespace vexo::desktop::package_center
