#pragma once

// Jobs: every long package operation runs as a job that the front end follows by its snapshot
// and may ask to cancel. A job is a snapshot behind its own mutex and the sending side of a
// cancellation watch; the registry maps ids to jobs and admits a new one only past the
// relaunch flag, the conflict groups and the cap of 64.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

enum class PackageCenterJobOperation : std::uint8_t {
  Acquisition,
  SetupInstallation,
  RegistryArtifactInstallation,
  SourceDevelopment,
  SourceScaffolding,
  PublicationPreparation,
  RegistrySubmission,
  PublisherEnrollment,
  UpgradeCandidate,
  Promotion,
  Rollback,
  Recovery,
  PrunePreview,
  PruneApply,
};

// Values up to Pruning are active, the last three final.
enum class PackageCenterJobPhase : std::uint8_t {
  Queued,
  Acquiring,
  BuildingCandidate,
  Developing,
  PreparingPublication,
  PreservingPublication,
  SubmittingPublication,
  Verifying,
  Synchronizing,
  Promoting,
  RollingBack,
  Recovering,
  Pruning,
  Completed,
  Failed,
  Cancelled,
};

// "Acquisition", "SetupInstallation", ...: the names the relaunch refusal shows.
std::string_view display_name(PackageCenterJobOperation operation);
std::string_view display_name(PackageCenterJobPhase phase);
bool is_final(PackageCenterJobPhase phase);
// Both the operation and the phase must accept a cancellation request.
bool accepts_cancellation(PackageCenterJobOperation operation);
bool accepts_cancellation(PackageCenterJobPhase phase);
// The authoring-area operations that are signalled and awaited at exit.
bool signalled_at_exit(PackageCenterJobOperation operation);

inline constexpr std::size_t kJobLogMaxBytes = 262144;
inline constexpr std::size_t kMaxRegisteredJobs = 64;
inline constexpr std::string_view kRelaunchRefusalText =
    "Vexo is preparing to relaunch for an update; Package Center operations are no longer "
    "accepted in this process";
inline constexpr std::string_view kCancellationRequestedText = "Cancellation requested\u2026";
inline constexpr std::string_view kNotCancellableText =
    "This transaction phase cannot be cancelled safely; Vexo will finish it or leave a "
    "recoverable journal.";

// The decoded receipt of a lifecycle job, the snapshot's `lifecycleResult`: "kind" first, then
// "plan" (an upgrade candidate) or "result", each record in its own member order. It is written
// in the order it holds, where a free-form value would be written with its keys in byte order.
struct PackageCenterLifecycleResult : json::Value {
  using json::Value::Value;
  PackageCenterLifecycleResult(json::Value value) : json::Value(std::move(value)) {}
};

// The job as the front end sees it. The context members stay opaque values owned by their
// subsystems; only `sourceProject.root` is read here.
struct PackageCenterJobSnapshot {
  std::string id;
  PackageCenterJobOperation operation = PackageCenterJobOperation::Acquisition;
  PackageCenterJobPhase phase = PackageCenterJobPhase::Queued;
  std::uint8_t progress_percent = 0;
  std::string message;
  std::string log;
  bool cancellation_requested = false;
  std::optional<json::Value> result;
  std::optional<PackageCenterLifecycleResult> lifecycle_result;
  std::optional<json::Value> setup_result;
  std::optional<json::Value> source_project;
  std::optional<json::Value> publication;
  std::optional<json::Value> submission;
  std::optional<json::Value> publisher_enrollment;
  std::optional<std::string> error;

  bool operator==(const PackageCenterJobSnapshot&) const = default;
};

// --- The cancellation watch --------------------------------------------------------------------

// One boolean shared by a sender (the job) and a receiver (the job's task); true means
// "stop". Each send makes the receiver's descriptor readable, so a waiting run can watch it
// beside its pipes. A receiver whose sender is gone is never signalled again.
class CancelReceiver;
class CancelSender {
 public:
  struct Core;
  CancelSender() = default;
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&&) = delete;
  ~CancelSender();
  // Sets the value and wakes the receiver; nothing happens once the receiver is gone.
  void send(bool value) const;
  bool has_receiver() const;

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_channel();
  std::shared_ptr<Core> core_;
};

class CancelReceiver {
 public:
  CancelReceiver() = default;
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&&) = delete;
  ~CancelReceiver();
  bool requested() const;
  bool has_sender() const;
  // Readable after each send; -1 for a receiver made without a channel.
  int wake_fd() const;
  // Empties the wake descriptor after a send was seen.
  void acknowledge() const;

 private:
  friend std::pair<CancelSender, CancelReceiver> cancel_channel();
  std::shared_ptr<CancelSender::Core> core_;
};

std::pair<CancelSender, CancelReceiver> cancel_channel();

// --- Jobs ----------------------------------------------------------------------------------------

struct JobEntry {
  JobEntry(PackageCenterJobSnapshot initial, CancelSender cancellation);

  const std::string id;
  const CancelSender cancellation;

  PackageCenterJobSnapshot copy() const;
  // Runs `change` on the snapshot under the job's mutex.
  template <class F>
  decltype(auto) with_snapshot(F&& change) const {
    std::scoped_lock lock(mutex_);
    return change(snapshot_);
  }

 private:
  mutable std::mutex mutex_;
  mutable PackageCenterJobSnapshot snapshot_;
};

// A new job with a fresh cancellation channel; the task keeps the receiver.
std::pair<std::shared_ptr<JobEntry>, CancelReceiver> new_job(PackageCenterJobSnapshot initial);

// "{prefix}-{milliseconds}-{number}".
std::string job_id(std::string_view prefix, std::uint64_t unix_ms, std::uint64_t number);

void update_job(const JobEntry& job, PackageCenterJobPhase phase, std::uint8_t progress_percent,
                std::string message);
void fail_job(const JobEntry& job, std::string error);
// Cancelled, with the job's own text for the stop when it has one.
void cancel_job(const JobEntry& job, std::string message = "Package operation cancelled.");
// Standard output, then standard error, each skipped when blank, within the log's 256 KiB.
void append_log(const JobEntry& job, std::string_view stdout_text, std::string_view stderr_text);
// Removes the incomplete output of a tool run; its problems go into the log, past the cap.
void cleanup_acquired_output(const JobEntry& job, const std::filesystem::path& path);
// The same from a job's task, on the blocking pool: removing a tree waits on the disk.
asio::awaitable<void> cleanup_acquired_output_on(asio::any_io_executor pool, const JobEntry& job,
                                                 std::filesystem::path path);

// A step between a job's registration and the start of its task, such as writing the record it
// leaves behind; its failure fails the job, and nothing runs.
using BeforeJobStart = std::function<std::expected<void, std::string>()>;

// Registers a new job of `snapshot` with `state.insert_job`, whose refusal stands, and runs the
// task that `make_task(job, cancellation)` builds, detached on `runtime`: the caller follows it
// through the job. Answers the snapshot that the job started with.
template <class State, class MakeTask>
std::expected<PackageCenterJobSnapshot, std::string> start_job(
    State& state, const asio::any_io_executor& runtime, PackageCenterJobSnapshot snapshot,
    MakeTask&& make_task, const BeforeJobStart& before_start = nullptr) {
  auto [job, cancellation] = new_job(snapshot);
  if (auto inserted = state.insert_job(job); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  if (before_start) {
    if (auto ready = before_start(); !ready) {
      fail_job(*job, ready.error());
      return std::unexpected(std::move(ready.error()));
    }
  }
  asio::co_spawn(runtime,
                 std::forward<MakeTask>(make_task)(std::move(job), std::move(cancellation)),
                 asio::detached);
  return snapshot;
}

// The registry: ids in byte order. Its mutex comes before any job's.
class JobRegistry {
 public:
  // Refusals in order: the relaunch flag, the source project rule, the conflict groups, the cap
  // (which first evicts the final job with the smallest id).
  std::expected<void, std::string> insert(std::shared_ptr<JobEntry> job,
                                          const std::atomic<bool>& relaunch_flag);
  std::expected<PackageCenterJobSnapshot, std::string> status(std::string_view id) const;
  // Marks and signals the job when its operation and phase accept it; answers its snapshot.
  std::expected<PackageCenterJobSnapshot, std::string> cancel(std::string_view id) const;
  std::shared_ptr<JobEntry> find(std::string_view id) const;
  std::size_t size() const;
  // Runs `use` over the jobs in id order under the registry's mutex, held until it returns.
  template <class F>
  decltype(auto) with_jobs(F&& use) const {
    std::scoped_lock lock(mutex_);
    return std::forward<F>(use)(jobs_);
  }
  // A copy of the snapshot of the job of `operation` with the greatest id, walking the ids
  // downwards under the registry's mutex and each job's in turn.
  std::optional<PackageCenterJobSnapshot> newest(PackageCenterJobOperation operation) const;

 private:
  // `use` of the job named `id`, under the registry's mutex; "unknown Package Center job {}".
  template <class F>
  std::expected<PackageCenterJobSnapshot, std::string> with_job(std::string_view id,
                                                                F&& use) const {
    std::scoped_lock lock(mutex_);
    auto found = jobs_.find(id);
    if (found == jobs_.end()) {
      return std::unexpected("unknown Package Center job " + std::string(id));
    }
    return use(*found->second);
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<JobEntry>, std::less<>> jobs_;
};

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Enum<desktop::package_center::PackageCenterJobOperation> {
  using O = desktop::package_center::PackageCenterJobOperation;
  static constexpr std::array values = {
      std::pair{O::Acquisition, std::string_view{"acquisition"}},
      std::pair{O::SetupInstallation, std::string_view{"setupInstallation"}},
      std::pair{O::RegistryArtifactInstallation, std::string_view{"registryArtifactInstallation"}},
      std::pair{O::SourceDevelopment, std::string_view{"sourceDevelopment"}},
      std::pair{O::SourceScaffolding, std::string_view{"sourceScaffolding"}},
      std::pair{O::PublicationPreparation, std::string_view{"publicationPreparation"}},
      std::pair{O::RegistrySubmission, std::string_view{"registrySubmission"}},
      std::pair{O::PublisherEnrollment, std::string_view{"publisherEnrollment"}},
      std::pair{O::UpgradeCandidate, std::string_view{"upgradeCandidate"}},
      std::pair{O::Promotion, std::string_view{"promotion"}},
      std::pair{O::Rollback, std::string_view{"rollback"}},
      std::pair{O::Recovery, std::string_view{"recovery"}},
      std::pair{O::PrunePreview, std::string_view{"prunePreview"}},
      std::pair{O::PruneApply, std::string_view{"pruneApply"}},
  };
};

template <>
struct Enum<desktop::package_center::PackageCenterJobPhase> {
  using P = desktop::package_center::PackageCenterJobPhase;
  static constexpr std::array values = {
      std::pair{P::Queued, std::string_view{"queued"}},
      std::pair{P::Acquiring, std::string_view{"acquiring"}},
      std::pair{P::BuildingCandidate, std::string_view{"buildingCandidate"}},
      std::pair{P::Developing, std::string_view{"developing"}},
      std::pair{P::PreparingPublication, std::string_view{"preparingPublication"}},
      std::pair{P::PreservingPublication, std::string_view{"preservingPublication"}},
      std::pair{P::SubmittingPublication, std::string_view{"submittingPublication"}},
      std::pair{P::Verifying, std::string_view{"verifying"}},
      std::pair{P::Synchronizing, std::string_view{"synchronizing"}},
      std::pair{P::Promoting, std::string_view{"promoting"}},
      std::pair{P::RollingBack, std::string_view{"rollingBack"}},
      std::pair{P::Recovering, std::string_view{"recovering"}},
      std::pair{P::Pruning, std::string_view{"pruning"}},
      std::pair{P::Completed, std::string_view{"completed"}},
      std::pair{P::Failed, std::string_view{"failed"}},
      std::pair{P::Cancelled, std::string_view{"cancelled"}},
  };
};

template <>
struct Codec<desktop::package_center::PackageCenterLifecycleResult> {
  using T = desktop::package_center::PackageCenterLifecycleResult;
  static Result<T> read(Reader& r) {
    auto value = Codec<Value>::read(r);
    if (!value) return std::unexpected(std::move(value.error()));
    return T(std::move(*value));
  }
  static void write(Writer& w, const T& v) { w.value(v); }
  // The value writer's map form, as for any value.
  static Value to_value(const T& v) { return Codec<Value>::to_value(v); }
};

template <>
struct Record<desktop::package_center::PackageCenterJobSnapshot> {
  using S = desktop::package_center::PackageCenterJobSnapshot;
  static constexpr std::string_view expectation = "struct PackageCenterJobSnapshot";
  static constexpr auto fields = json::fields(
      required("id", &S::id), required("operation", &S::operation), required("phase", &S::phase),
      required("progressPercent", &S::progress_percent), required("message", &S::message),
      required("log", &S::log), required("cancellationRequested", &S::cancellation_requested),
      optional("result", &S::result), optional("lifecycleResult", &S::lifecycle_result),
      optional("setupResult", &S::setup_result), optional("sourceProject", &S::source_project),
      optional("publication", &S::publication), optional("submission", &S::submission),
      optional("publisherEnrollment", &S::publisher_enrollment), optional("error", &S::error));
};

}  // namespace vexo::json
