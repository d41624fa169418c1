#include "package_center/setup/artifacts.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "support/native_dialog.hpp"
#include "package_center/runner.hpp"
#include "package_center/setup/setup_files.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::setup::artifacts {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kHistoryDirectoryMode = 0700;

// The non-empty, non-"." components of a path text, in order.
std::vector<std::string_view> plain_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    auto part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

SavedPhase saved_phase(PackageCenterJobPhase phase) {
  switch (phase) {
    case PackageCenterJobPhase::Completed:
      return SavedPhase::Completed;
    case PackageCenterJobPhase::Failed:
      return SavedPhase::Failed;
    case PackageCenterJobPhase::Cancelled:
      return SavedPhase::Cancelled;
    default:
      return SavedPhase::InFlight;
  }
}

json::Value setup_result(const Request& request) {
  json::Value result = json::Object{};
  result.set("coordinate", request.coordinate);
  result.set("request", json::to_value(request));
  result.set("workspace", json::Value());
  return result;
}

// Sets member `key` of an object, keeping the members in byte order of their keys.
void set_sorted(json::Value& object, std::string key, json::Value value) {
  object.set(std::move(key), std::move(value));
  json::Object& members = object.as_object();
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

TextResult<fs::path> new_destination(std::string_view path) {
  if (path.empty() || path.front() != '/') return failure(kAbsoluteText);
  const auto parts = plain_components(path);
  if (parts.empty()) return failure(kNoParentText);
  std::string parent = "/";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    parent += std::string(parts[i]) + (i + 2 < parts.size() ? "/" : "");
  }
  if (auto checked = reject_symlinked_package_parent(parent, "installation parent"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto canonical = resolve_real_path(parent);
  if (!canonical) return failure(kParentUnavailableText);
  struct stat status {};
  if (::stat(canonical->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return failure(kParentNotFolderText);
  }
  const auto name = parts.back();
  if (!files::is_entry_name(name)) return failure(kFolderNameText);
  fs::path candidate = *canonical / std::string(name);
  if (::lstat(candidate.c_str(), &status) == 0 || errno != ENOENT) return failure(kExistsText);
  return candidate;
}

asio::awaitable<TextResult<std::optional<std::string>>> choose_destination(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    PackageCenterState& state) {
  if (state.relaunch_requested()) co_return failure(kRelaunchRefusalText);
  shell::FileDialog dialog;
  if (app.window(window_label)) dialog.parent_window = window_label;
  dialog.caller = std::move(caller);
  dialog.mode = shell::FileDialog::Mode::Save;
  dialog.title = std::string(kPickerTitle);
  dialog.default_path = std::string(kSuggestedName);
  auto showing = show_native_file_dialog(app, std::move(dialog));
  auto picked = co_await std::move(showing);
  if (!picked) co_return std::optional<std::string>();
  if (picked->size() != 1 || picked->front().empty()) co_return failure(kLocalDestinationText);
  auto granting = shell::run_blocking(
      app.blocking(),
      [&state, path = std::move(picked->front())]() -> TextResult<std::optional<std::string>> {
        auto candidate = new_destination(path);
        if (!candidate) return std::unexpected(std::move(candidate.error()));
        if (auto granted = state.registry_destination_grants().approve(*candidate); !granted) {
          return std::unexpected(std::move(granted.error()));
        }
        return path_text(*candidate);
      });
  co_return co_await std::move(granting);
}

TextResult<fs::path> admit(PackageCenterState& state, const Request& request) {
  if (state.relaunch_requested()) return failure(kRelaunchRefusalText);
  if (auto checked = kind(request.coordinate); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto selected = read_registry(state.app_data_dir());
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (auto same = ensure_selected_registry(*selected, request.registry); !same) {
    return std::unexpected(std::move(same.error()));
  }
  auto candidate = new_destination(request.destination);
  if (!candidate) return candidate;
  if (!state.registry_destination_grants().contains(*candidate)) return failure(kNotGrantedText);
  return candidate;
}

std::vector<std::string> install_arguments(const fs::path& app_data, const Request& request,
                                           std::string_view kind) {
  return {"--json",
          std::string(kind),
          "install",
          request.coordinate,
          kind == kTemplateKind ? "--destination" : "--output",
          request.destination,
          "--ns",
          request.registry.origin,
          "--ns-pin",
          request.registry.pinned_fingerprint,
          "--ns-state",
          path_text(registry_state_path(app_data, request.registry, kind))};
}

TextResult<json::Value> validate_receipt(const Request& request, const fs::path& destination,
                                         std::string_view stdout_text) {
  auto receipt = decode_receipt(request.coordinate, request.destination, stdout_text);
  if (!receipt) return receipt;
  if (auto checked = reject_symlinked_package_parent(destination, "installed artifact"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  struct stat status {};
  if (::lstat(destination.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return failure(kNoDirectoryText);
  }
  return std::move(*receipt);
}

TextResult<void> save(const fs::path& app_data, const PackageCenterJobSnapshot& job) {
  if (auto checked = reject_symlinked_package_parent(app_data, "app profile"); !checked) {
    return checked;
  }
  const fs::path history = app_data / kHistoryDirectory;
  if (auto checked = reject_symlinked_package_parent(history, "installation history"); !checked) {
    return checked;
  }
  auto dir = files::create_directories(history.string(), kHistoryDirectoryMode);
  if (!dir) return std::unexpected(files_error_text(dir.error()));
  if (!job.setup_result) return failure(kMissingContextText);
  const json::Value* request_value = job.setup_result->find("request");
  if (!request_value) return failure(kInvalidContextText);
  auto request = json::from_value<Request>(*request_value);
  if (!request) return failure(kInvalidContextText);
  Stored stored;
  stored.id = job.id;
  stored.request = std::move(*request);
  stored.phase = saved_phase(job.phase);
  stored.message = job.message;
  if (const json::Value* receipt = job.setup_result->find("receipt")) stored.receipt = *receipt;
  stored.error = job.error;
  auto pending = PendingFile::write(*dir, kSavedRecordFile, json::to_compact(stored));
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (auto persisted = pending->persist(); !persisted) return persisted;
  if (auto synced = files::sync(*dir); !synced) {
    return std::unexpected(files_error_text(synced.error()));
  }
  return {};
}

void finish(const PackageCenterState& state, const JobEntry& job, PackageCenterJobPhase phase,
            std::string_view message, std::optional<json::Value> receipt,
            std::optional<std::string> error) {
  PackageCenterJobSnapshot copy = job.copy();
  copy.phase = phase;
  copy.progress_percent = phase == PackageCenterJobPhase::Completed ? 100 : 0;
  copy.message = std::string(message);
  copy.error = std::move(error);
  if (receipt) {
    if (!copy.setup_result || !copy.setup_result->is_object()) copy.setup_result = json::Object{};
    set_sorted(*copy.setup_result, "receipt", std::move(*receipt));
  }
  if (auto saved = save(state.app_data_dir(), copy); !saved) {
    copy.error = fmt::format(fmt::runtime(kUnpreservedText), saved.error());
  }
  job.with_snapshot([&copy](PackageCenterJobSnapshot& s) {
    // The log kept growing while the record was saved; it stays the job's.
    copy.log = std::move(s.log);
    copy.cancellation_requested = s.cancellation_requested;
    s = std::move(copy);
  });
}

namespace {

// How a run ended, before it is saved and shown.
struct Ending {
  PackageCenterJobPhase phase = PackageCenterJobPhase::Failed;
  std::string_view message = kCouldNotStartText;
  std::optional<json::Value> receipt;
  std::optional<std::string> error;
};

// Admits the request again, runs the tool and checks its receipt.
asio::awaitable<Ending> install(const Request& request, std::vector<std::string> args,
                                const std::shared_ptr<PackageCenterState>& state,
                                const std::shared_ptr<JobEntry>& job,
                                const CancelReceiver& cancellation, asio::any_io_executor pool) {
  auto admitting = shell::run_blocking(
      pool, [&]() -> TextResult<TextResult<fs::path>> { return admit(*state, request); });
  auto admitted = co_await std::move(admitting);
  if (admitted && !*admitted) admitted = std::unexpected(std::move(admitted->error()));
  if (!admitted) {
    Ending refused;
    refused.error = std::move(admitted.error());
    co_return refused;
  }
  const fs::path destination = **admitted;
  update_job(*job, PackageCenterJobPhase::Acquiring, 0,
             fmt::format(fmt::runtime(kAcquiringText), request.coordinate));
  auto running = run_vexoctl_observed(pool, state->vexoctl(), std::move(args),
                                      destination.parent_path(), cancellation, job);
  auto outcome = co_await std::move(running);
  if (!outcome) {
    if (outcome.error().kind == ProcessFailure::Kind::Cancelled) {
      co_return Ending{PackageCenterJobPhase::Cancelled, kStoppedText, {}, {}};
    }
    co_return Ending{
        PackageCenterJobPhase::Failed, kFailedText, {}, std::move(outcome.error().message)};
  }
  auto checking = shell::run_blocking(pool, [&]() -> TextResult<TextResult<json::Value>> {
    return validate_receipt(request, destination, outcome->stdout_text);
  });
  auto receipt = co_await std::move(checking);
  if (receipt && !*receipt) receipt = std::unexpected(std::move(receipt->error()));
  if (!receipt) {
    co_return Ending{
        PackageCenterJobPhase::Failed, kUnverifiedText, {}, std::move(receipt.error())};
  }
  co_return Ending{PackageCenterJobPhase::Completed, kCompletedText, std::move(**receipt), {}};
}

// The job's task; it reports only through the job and the saved record, and holds its share of
// the operation gate until the end is saved.
asio::awaitable<void> run_installation(Request request, std::vector<std::string> args,
                                       std::shared_ptr<PackageCenterState> state,
                                       std::shared_ptr<JobEntry> job, CancelReceiver cancellation,
                                       asio::any_io_executor pool) {
  auto beginning = state->begin_process_operation();
  auto gate = co_await std::move(beginning);
  Ending ending;
  if (!gate) {
    ending.error = std::move(gate.error());
  } else {
    auto installing = install(request, std::move(args), state, job, cancellation, pool);
    ending = co_await std::move(installing);
  }
  auto finishing = shell::run_blocking(pool, [&]() -> TextResult<void> {
    finish(*state, *job, ending.phase, ending.message, std::move(ending.receipt),
           std::move(ending.error));
    return {};
  });
  (void)co_await std::move(finishing);
}

}  // namespace

TextResult<PackageCenterJobSnapshot> start(std::shared_ptr<PackageCenterState> state,
                                           asio::any_io_executor runtime,
                                           asio::any_io_executor pool, const Clock& clock,
                                           Request request) {
  auto admitted = admit(*state, request);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  request.destination = path_text(*admitted);
  auto artifact_kind = kind(request.coordinate);
  if (!artifact_kind) return std::unexpected(std::move(artifact_kind.error()));
  auto args = install_arguments(state->app_data_dir(), request, *artifact_kind);
  PackageCenterJobSnapshot snapshot;
  snapshot.id =
      fmt::format("{}-{:020}-{:020}", kJobPrefix, clock.now_ms(), state->take_job_number());
  snapshot.operation = PackageCenterJobOperation::RegistryArtifactInstallation;
  snapshot.phase = PackageCenterJobPhase::Queued;
  snapshot.message = std::string(kQueuedText);
  snapshot.setup_result = setup_result(request);
  return start_job(
      *state, runtime, snapshot,
      [&](auto job, auto cancellation) {
        return run_installation(std::move(request), std::move(args), std::move(state),
                                std::move(job), std::move(cancellation), std::move(pool));
      },
      [&] { return save(state->app_data_dir(), snapshot); });
}

namespace {

TextResult<std::optional<Stored>> read_saved(const fs::path& app_data) {
  const fs::path history = app_data / kHistoryDirectory;
  auto bytes = read_setup_file(history / kSavedRecordFile, kSavedRecordMaxBytes);
  if (!bytes) {
    switch (bytes.error().problem) {
      case SetupFileProblem::Missing:
        return std::optional<Stored>();
      case SetupFileProblem::NotRegular:
        return failure(kNotBoundedText);
      case SetupFileProblem::Unreadable:
        break;
    }
  }
  if (auto checked = reject_symlinked_package_parent(history, "installation record parent");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  auto stored = json::read_document<Stored>(*bytes);
  if (!stored) return failure(kUnreadableSavedText);
  if (stored->schema_version != kSavedSchemaVersion) return failure(kUnsupportedSavedText);
  return std::optional<Stored>(std::move(*stored));
}

TextResult<PackageCenterJobSnapshot> reopened(Stored stored) {
  if (auto checked = kind(stored.request.coordinate); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = validate_registry(stored.request.registry); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!stored.request.destination.starts_with('/')) return failure(kSavedDestinationText);
  if (stored.phase == SavedPhase::Completed) {
    if (!stored.receipt) return failure(kNoReceiptText);
    if (auto identity = validate_receipt_identity(stored.request.coordinate,
                                                  stored.request.destination, *stored.receipt);
        !identity) {
      return std::unexpected(std::move(identity.error()));
    }
  }
  PackageCenterJobSnapshot job;
  job.id = std::move(stored.id);
  job.operation = PackageCenterJobOperation::RegistryArtifactInstallation;
  job.error = std::move(stored.error);
  json::Value result = json::Object{};
  result.set("coordinate", stored.request.coordinate);
  result.set("receipt", stored.receipt ? std::move(*stored.receipt) : json::Value());
  result.set("reopened", true);
  result.set("request", json::to_value(stored.request));
  result.set("workspace", json::Value());
  job.setup_result = std::move(result);
  const std::string saved_message = fmt::format(fmt::runtime(kSavedMessage), stored.message);
  switch (stored.phase) {
    case SavedPhase::Completed:
      job.phase = PackageCenterJobPhase::Completed;
      job.progress_percent = 100;
      job.message = saved_message;
      break;
    case SavedPhase::Failed:
      job.phase = PackageCenterJobPhase::Failed;
      job.message = saved_message;
      break;
    case SavedPhase::Cancelled:
      job.phase = PackageCenterJobPhase::Cancelled;
      job.message = saved_message;
      break;
    case SavedPhase::InFlight:
      job.phase = PackageCenterJobPhase::Cancelled;
      job.message = std::string(kInFlightAfterRestartText);
      break;
  }
  return job;
}

}  // namespace

TextResult<std::optional<PackageCenterJobSnapshot>> latest(const PackageCenterState& state) {
  if (auto newest = state.jobs().newest(PackageCenterJobOperation::RegistryArtifactInstallation)) {
    return newest;
  }
  auto stored = read_saved(state.app_data_dir());
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<PackageCenterJobSnapshot>();
  auto job = reopened(std::move(**stored));
  if (!job) return std::unexpected(std::move(job.error()));
  return std::optional<PackageCenterJobSnapshot>(std::move(*job));
}

}  // namespace vexo::desktop::package_center::setup::artifacts
