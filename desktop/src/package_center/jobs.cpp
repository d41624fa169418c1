/*
 * Keeps the state of long package operations: which may run side by side, how their snapshots
 * change and how a stop request reaches the running task. A job enters through
 * JobRegistry::insert, its task then reports through the update, fail, cancel and log functions,
 * and readers get copies of the snapshot. A cancel request marks the snapshot and signals through
 * a channel whose two ends share one Core. Locks are taken in one order, the registry's mutex
 * before a job's, and code running under a job's mutex must not call back into the registry.
 */
#include "package_center/jobs.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

using Operation = PackageCenterJobOperation;
using Phase = PackageCenterJobPhase;

// Operations of one group exclude each other while one of them is active. None stands for no group
// rule, not for a group of its own.
enum class ConflictGroup : std::uint8_t {
  None,
  Installations,
  Scaffolding,
  PublicationPreparation,
  RegistryOperations
};

struct OperationRow {
  std::string_view display;
  ConflictGroup group;
  // Only half of the answer: the job's phase must accept the request too.
  bool cancellable;
  bool signalled_at_exit;
};

// Indexed by the operation's value.
constexpr std::array<OperationRow, 14> kOperations = {{
    {"Acquisition", ConflictGroup::None, true, false},
    {"SetupInstallation", ConflictGroup::Installations, true, false},
    {"RegistryArtifactInstallation", ConflictGroup::Installations, true, true},
    {"SourceDevelopment", ConflictGroup::None, true, true},
    {"SourceScaffolding", ConflictGroup::Scaffolding, true, true},
    {"PublicationPreparation", ConflictGroup::PublicationPreparation, true, true},
    {"RegistrySubmission", ConflictGroup::RegistryOperations, true, true},
    {"PublisherEnrollment", ConflictGroup::RegistryOperations, true, true},
    {"UpgradeCandidate", ConflictGroup::None, true, false},
    {"Promotion", ConflictGroup::None, false, false},
    {"Rollback", ConflictGroup::None, false, false},
    {"Recovery", ConflictGroup::None, false, false},
    {"PrunePreview", ConflictGroup::None, false, false},
    {"PruneApply", ConflictGroup::None, false, false},
}};

// Indexed by the phase's value, so the names must stay in the order of the enum.
constexpr std::array<std::string_view, 16> kPhaseNames = {"Queued",
                                                          "Acquiring",
                                                          "BuildingCandidate",
                                                          "Developing",
                                                          "PreparingPublication",
                                                          "PreservingPublication",
                                                          "SubmittingPublication",
                                                          "Verifying",
                                                          "Synchronizing",
                                                          "Promoting",
                                                          "RollingBack",
                                                          "Recovering",
                                                          "Pruning",
                                                          "Completed",
                                                          "Failed",
                                                          "Cancelled"};

// The index is not checked: a new operation needs its row in kOperations at the same position as
// in the enum.
const OperationRow& row(Operation operation) {
  return kOperations[static_cast<std::size_t>(operation)];
}

// The refusal of a conflict group, checked against one active registered job.
std::string_view conflict_text(ConflictGroup group) {
  switch (group) {
    case ConflictGroup::Installations:
      return "An installation is already in progress. Wait for it to finish or cancel it first.";
    case ConflictGroup::Scaffolding:
      return "A source project is already being created. Recover its session before starting "
             "another.";
    case ConflictGroup::PublicationPreparation:
      return "A publication preparation is already running. Recover its session to inspect or "
             "stop it.";
    case ConflictGroup::RegistryOperations:
      return "A Registry operation is already running. Recover its session to inspect or stop "
             "it.";
    case ConflictGroup::None:
      break;
  }
  return {};
}

// Null when there is no source project, no `root` or a `root` that is not a string. The pointer
// leads into the snapshot, so it may be used only under the job's mutex; insert copies the string
// before letting go.
const std::string* source_root(const PackageCenterJobSnapshot& snapshot) {
  if (!snapshot.source_project) return nullptr;
  const json::Value* root = snapshot.source_project->find("root");
  return root && root->is_string() ? &root->as_string() : nullptr;
}

// Appends a line that must be kept even past the log's cap.
void append_log_line(const JobEntry& job, const std::string& line) {
  job.with_snapshot([&](PackageCenterJobSnapshot& snapshot) {
    if (!snapshot.log.empty()) snapshot.log.push_back('\n');
    snapshot.log += line;
  });
}

void append_capped(std::string& log, std::string_view text) {
  // append_log_line can push the log past the cap, and this check then drops tool output
  // altogether.
  if (is_blank(text) || log.size() >= kJobLogMaxBytes) return;
  if (!log.empty()) log.push_back('\n');
  // The line break counts towards the cap: at 262140 bytes the break makes 262141, and at most 3
  // bytes of the text still fit.
  log += utf8_prefix(text, kJobLogMaxBytes - std::min(log.size(), kJobLogMaxBytes));
}

}  // namespace

std::string_view display_name(Operation operation) {
  return row(operation).display;
}
std::string_view display_name(Phase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}
bool is_final(Phase phase) {
  // Relies on the enum's order: Completed, Failed and Cancelled must stay last, and a new active
  // phase must go before them.
  return phase >= Phase::Completed;
}
bool accepts_cancellation(Operation operation) {
  return row(operation).cancellable;
}
bool accepts_cancellation(Phase phase) {
  // Also by enum order: Queued to Verifying accept a request, Synchronizing and everything after
  // it do not.
  return phase <= Phase::Verifying;
}
bool signalled_at_exit(Operation operation) {
  return row(operation).signalled_at_exit;
}

// --- The cancellation watch ----------------------------------------------------------------------

struct CancelSender::Core {
  // Guards the three flags below. The Core is shared by both ends and lives until the last of them
  // is gone.
  std::mutex mutex;
  bool value = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  // Non-blocking, so that acknowledge returns at once when nothing is pending; close-on-exec, so
  // that programs the process starts do not inherit it.
  files::Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

std::pair<CancelSender, CancelReceiver> cancel_channel() {
  auto core = std::make_shared<CancelSender::Core>();
  CancelSender sender;
  CancelReceiver receiver;
  sender.core_ = core;
  receiver.core_ = std::move(core);
  return {std::move(sender), std::move(receiver)};
}

CancelSender::~CancelSender() {
  // A moved-from sender has no core, so destroying it does not report the channel's sender as
  // gone.
  if (!core_) return;
  std::scoped_lock lock(core_->mutex);
  core_->sender_alive = false;
}

void CancelSender::send(bool value) const {
  if (!core_) return;
  std::scoped_lock lock(core_->mutex);
  if (!core_->receiver_alive) return;
  // The value is set before the descriptor is written, so a receiver woken by it finds the new
  // value in requested().
  core_->value = value;
  // The eventfd adds up its writes: two sends before an acknowledge leave a count of 2, and one
  // read brings it back to 0.
  const std::uint64_t one = 1;
  if (core_->wake && ::write(core_->wake.get(), &one, sizeof one) < 0) {
    // A saturated counter is still readable; nothing is lost.
  }
}

bool CancelSender::has_receiver() const {
  if (!core_) return false;
  std::scoped_lock lock(core_->mutex);
  return core_->receiver_alive;
}

CancelReceiver::~CancelReceiver() {
  if (!core_) return;
  std::scoped_lock lock(core_->mutex);
  core_->receiver_alive = false;
}

bool CancelReceiver::requested() const {
  if (!core_) return false;
  std::scoped_lock lock(core_->mutex);
  // The value stays as last sent; acknowledge empties the descriptor but does not take the request
  // back.
  return core_->value;
}

bool CancelReceiver::has_sender() const {
  if (!core_) return false;
  std::scoped_lock lock(core_->mutex);
  return core_->sender_alive;
}

int CancelReceiver::wake_fd() const {
  return core_ ? core_->wake.get() : -1;
}

void CancelReceiver::acknowledge() const {
  std::uint64_t count = 0;
  // Until this read the descriptor stays readable, and a poll on it would return at once each
  // time.
  if (core_ && ::read(core_->wake.get(), &count, sizeof count) < 0) {
    // Nothing was pending.
  }
}

// --- Jobs
// ------------------------------------------------------------------------------------------

JobEntry::JobEntry(PackageCenterJobSnapshot initial, CancelSender sender)
    : id(initial.id), cancellation(std::move(sender)), snapshot_(std::move(initial)) {}

PackageCenterJobSnapshot JobEntry::copy() const {
  std::scoped_lock lock(mutex_);
  return snapshot_;
}

std::pair<std::shared_ptr<JobEntry>, CancelReceiver> new_job(PackageCenterJobSnapshot initial) {
  auto [sender, receiver] = cancel_channel();
  // Both ends can only be moved: the sender goes into the entry and lives as long as the job, the
  // receiver goes to the caller.
  return {std::make_shared<JobEntry>(std::move(initial), std::move(sender)), std::move(receiver)};
}

std::string job_id(std::string_view prefix, std::uint64_t unix_ms, std::uint64_t number) {
  // For example, prefix "setup", time 1700000000000 and number 3 give "setup-1700000000000-3". The
  // registry orders jobs by this text, so the prefix weighs before the time.
  return fmt::format("{}-{}-{}", prefix, unix_ms, number);
}

void update_job(const JobEntry& job, Phase phase, std::uint8_t progress_percent,
                std::string message) {
  // The three fields change under one lock, so a reader never sees a new phase with an old
  // message. Log, error and the cancellation mark are left as they are.
  job.with_snapshot([&](PackageCenterJobSnapshot& snapshot) {
    snapshot.phase = phase;
    snapshot.progress_percent = progress_percent;
    snapshot.message = std::move(message);
  });
}

void fail_job(const JobEntry& job, std::string error) {
  // The progress stays where the job stopped, and the detailed cause goes into `error`, apart from
  // the general message.
  job.with_snapshot([&](PackageCenterJobSnapshot& snapshot) {
    snapshot.phase = Phase::Failed;
    snapshot.message = "Package operation failed.";
    snapshot.error = std::move(error);
  });
}

void cancel_job(const JobEntry& job, std::string message) {
  job.with_snapshot([&](PackageCenterJobSnapshot& snapshot) {
    snapshot.phase = Phase::Cancelled;
    snapshot.message = std::move(message);
    // A cancelled job carries no error, even if one had been recorded before.
    snapshot.error.reset();
  });
}

void append_log(const JobEntry& job, std::string_view stdout_text, std::string_view stderr_text) {
  // One lock covers both texts, so no other writer's lines can come between them.
  job.with_snapshot([&](PackageCenterJobSnapshot& snapshot) {
    append_capped(snapshot.log, stdout_text);
    append_capped(snapshot.log, stderr_text);
  });
}

void cleanup_acquired_output(const JobEntry& job, const fs::path& path) {
  struct stat status {};
  // lstat looks at the path itself: a link to a directory is not taken for a directory, and below
  // only the link is removed.
  if (::lstat(path.c_str(), &status) != 0) {
    // The tool may have produced nothing; that counts as already clean and logs nothing.
    if (errno == ENOENT) return;
    append_log_line(job, fmt::format("Package Center could not inspect incomplete output {}: {}",
                                     path_text(path), os_error_text(errno)));
    return;
  }
  // remove_all unlinks links inside the tree rather than following them.
  std::error_code error;
  if (S_ISDIR(status.st_mode)) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
  if (error) {
    append_log_line(job, fmt::format("Package Center could not remove incomplete output {}: {}",
                                     path_text(path), os_error_text(error.value())));
  }
}

asio::awaitable<void> cleanup_acquired_output_on(asio::any_io_executor pool, const JobEntry& job,
                                                 fs::path path) {
  // The lambda refers to `job` and `path`: the path lives in this coroutine's frame, but the
  // caller must keep the job alive until the await ends. Problems are already in the job's log, so
  // the lambda reports success and the result is dropped.
  auto cleaning = shell::run_blocking(std::move(pool), [&]() -> std::expected<void, std::string> {
    cleanup_acquired_output(job, path);
    return {};
  });
  co_await std::move(cleaning);
}

// --- The registry --------------------------------------------------------------------------------

std::expected<void, std::string> JobRegistry::insert(std::shared_ptr<JobEntry> job,
                                                     const std::atomic<bool>& relaunch_flag) {
  // Held from the first check to the insertion, so two conflicting jobs that arrive together
  // cannot both pass.
  std::scoped_lock lock(mutex_);
  if (relaunch_flag.load(std::memory_order_acquire)) {
    return std::unexpected(std::string(kRelaunchRefusalText));
  }
  auto [operation, root] = job->with_snapshot([](const PackageCenterJobSnapshot& snapshot) {
    const std::string* found = source_root(snapshot);
    return std::pair{snapshot.operation, found ? std::optional<std::string>(*found) : std::nullopt};
  });
  // Just what the rules need, copied out under the job's mutex, which spares copying a whole
  // snapshot with its log.
  struct Seen {
    Operation operation;
    Phase phase;
    std::optional<std::string> root;
  };
  auto seen = [](const JobEntry& entry) {
    return entry.with_snapshot([](const PackageCenterJobSnapshot& snapshot) {
      const std::string* found = source_root(snapshot);
      return Seen{snapshot.operation, snapshot.phase,
                  found ? std::optional<std::string>(*found) : std::nullopt};
    });
  };
  // Applies to any operation whose snapshot names a source root, not only to SourceDevelopment.
  // Roots are compared as plain text, so two spellings of one directory count as different.
  if (root) {
    for (const auto& [id, entry] : jobs_) {
      auto other = seen(*entry);
      if (!is_final(other.phase) && other.root == root) {
        return std::unexpected(std::string(
            "This source project already has an active development session. Reopen it to see or "
            "stop that session."));
      }
    }
  }
  // For example, an active RegistrySubmission refuses a PublisherEnrollment, as both are
  // RegistryOperations; once it is final it no longer counts.
  if (auto group = row(operation).group; group != ConflictGroup::None) {
    for (const auto& [id, entry] : jobs_) {
      auto other = seen(*entry);
      if (!is_final(other.phase) && row(other.operation).group == group) {
        return std::unexpected(std::string(conflict_text(group)));
      }
    }
  }
  // Finished jobs stay registered and count towards the cap until their place is needed. This
  // comes after the other rules, so a job they refuse evicts nothing.
  if (jobs_.size() >= kMaxRegisteredJobs) {
    auto evicted = std::ranges::find_if(
        jobs_, [&](const auto& entry) { return is_final(seen(*entry.second).phase); });
    if (evicted == jobs_.end()) {
      return std::unexpected(std::string("Package Center already has too many active jobs"));
    }
    // Only the registry's share goes; whoever still holds the entry can go on using it.
    jobs_.erase(evicted);
  }
  auto id = job->id;
  // An entry with the same id would be replaced, so ids must be unique.
  jobs_.insert_or_assign(std::move(id), std::move(job));
  return {};
}

std::shared_ptr<JobEntry> JobRegistry::find(std::string_view id) const {
  std::scoped_lock lock(mutex_);
  auto found = jobs_.find(id);
  // The caller shares ownership, so the job outlives a later eviction.
  return found == jobs_.end() ? nullptr : found->second;
}

std::optional<PackageCenterJobSnapshot> JobRegistry::newest(
    PackageCenterJobOperation operation) const {
  std::scoped_lock lock(mutex_);
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    auto snapshot = it->second->copy();
    if (snapshot.operation == operation) return snapshot;
  }
  return std::nullopt;
}

std::size_t JobRegistry::size() const {
  std::scoped_lock lock(mutex_);
  // Counts finished jobs as well as active ones.
  return jobs_.size();
}

std::expected<PackageCenterJobSnapshot, std::string> JobRegistry::status(
    std::string_view id) const {
  return with_job(id, [](const JobEntry& job) { return job.copy(); });
}

std::expected<PackageCenterJobSnapshot, std::string> JobRegistry::cancel(
    std::string_view id) const {
  return with_job(id, [](const JobEntry& job) {
    // The phase is tested and the request marked under one lock, so the job cannot move on to a
    // phase that refuses in between.
    bool signal = job.with_snapshot([](PackageCenterJobSnapshot& snapshot) {
      if (is_final(snapshot.phase)) return false;
      // A SetupInstallation in Acquiring is marked and signalled; in Promoting it only gets the
      // refusal message, and a Promotion gets that in every active phase.
      if (accepts_cancellation(snapshot.operation) && accepts_cancellation(snapshot.phase)) {
        snapshot.cancellation_requested = true;
        snapshot.message = std::string(kCancellationRequestedText);
        return true;
      }
      snapshot.message = std::string(kNotCancellableText);
      return false;
    });
    // Sent after the job's mutex is released. The phase is not changed here: it becomes Cancelled
    // through cancel_job.
    if (signal) job.cancellation.send(true);
    // Copied under a new lock, so the answer may already show what the task did since the request.
    return job.copy();
  });
}

}  // namespace vexo::desktop::package_center
