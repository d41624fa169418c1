// The self-test's run record and its frame: the configuration, the recorder, the evidence file,
// the in-process calls, and the start-up hook with the owner window and the self-test task.

#include "browser/self_test/run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <cstdlib>

#include "browser/self_test/scenarios.hpp"
#include "browser/surfaces.hpp"
#include "support/desktop_log.hpp"
#include "support/one_shot.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::browser_surface_qa {
namespace fs = std::filesystem;
namespace {

using Receipt = Outcome<json::Value>;

// Both sides of the owner-load check come from here: the page-load hook passes the URL it was
// given and `wait_for_owner` the one the window was opened on.
json::Value receipt_for(std::string_view url) {
  return json::Value(json::Object{{"label", json::Value(kOwnerLabel)}, {"url", json::Value(url)}});
}

Status check_origin(const Url& origin) {
  bool loopback_root = origin.scheme == "http" && origin.host == "127.0.0.1" &&
                       origin.port.has_value() && origin.username.empty() &&
                       origin.password.empty() && origin.path == "/" && !origin.query &&
                       !origin.fragment;
  if (!loopback_root) {
    return refuse("Browser surface QA origin must be an http://127.0.0.1:<port>/ origin");
  }
  return {};
}

// An early check, made before a window opens. The file may still appear during the run, which is
// why `write_evidence` ends with a rename that refuses to replace.
Status check_evidence_path(const fs::path& path) {
  const auto& text = path.native();
  if (text.empty() || text.front() != '/') {
    return refuse("Browser surface QA evidence path must be absolute");
  }
  struct stat status {};
  if (::stat(text.c_str(), &status) == 0) {
    return refuse("Browser surface QA evidence path already exists");
  }
  // The parent of `/` is `/` itself, hence the comparison; `/x` has the parent `/` and passes.
  if (!path.has_parent_path() || path.parent_path() == path) {
    return refuse("Browser surface QA evidence path has no parent");
  }
  // `stat` follows symbolic links, so a parent that links to a directory is accepted.
  if (::stat(path.parent_path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return refuse("Browser surface QA evidence parent directory does not exist");
  }
  return {};
}

// What the task is handed when the start-up ends.
struct Run {
  // The task owns its copy of these values, because it goes on running after `setup_if_configured`
  // has returned.
  shell::App app;
  BrowserSurfaceQaConfig config;
  std::string owner_url;
  // The receiving end of the channel whose sender sits in the window's page-load hook; it is
  // awaited when `frontend_join` is set.
  std::shared_ptr<OneShot<Receipt>> owner_load;
  std::string digest;
  std::uint64_t started = 0;
};

// Both references point into the frame of `self_test_task`, which stays suspended, and so alive,
// until this wait ends.
asio::awaitable<Status> wait_for_owner(const Run& run, BrowserSurfaceQaRecorder& recorder) {
  auto waiting = receive_one<Receipt>(
      run.owner_load,
      WaitLimit<Receipt>{
          kOwnerLoadWait,
          Receipt(std::unexpected(std::string("QA frontend owner document load timed out")))});
  auto receipt = co_await std::move(waiting);
  // A timeout and an owner window that closed too early both arrive here as an error text, and no
  // assertion is recorded for them.
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
  co_return recorder.equal("frontend owner exact document finished loading", std::move(*receipt),
                           receipt_for(run.owner_url));
}

asio::awaitable<void> self_test_task(Run run) {
  BrowserSurfaceQaRecorder recorder;
  // A default `Status` is a success, so without `frontend_join` the scenarios start without
  // waiting for the owner page.
  Status outcome;
  if (run.config.frontend_join) {
    auto waiting = wait_for_owner(run, recorder);
    outcome = co_await std::move(waiting);
  }
  // A failed owner load skips the scenarios but still reaches the evidence below, which then
  // carries the error text.
  if (outcome) {
    auto running = run_browser_surface_qa(run.app, run.config, recorder);
    outcome = co_await std::move(running);
  }
  BrowserSurfaceQaEvidence evidence;
  evidence.passed = outcome.has_value();
  evidence.origin = run.config.origin.href();
  evidence.desktop_version = VEXO_VERSION;
  evidence.binary_sha256 = run.digest;
  evidence.started_at_unix_ms = run.started;
  evidence.finished_at_unix_ms = unix_ms_now();
  // A failed check is in this list too, since the recorder stores it before it returns the
  // failure.
  evidence.assertions = recorder.assertions();
  evidence.focus_diagnostics = recorder.focus_diagnostics();
  if (!outcome) evidence.error = outcome.error();
  // Unwritten evidence outranks the scenarios' outcome: a run that passed still exits with 2.
  if (auto written = write_evidence(run.config.evidence_path, evidence); !written) {
    emit_log(LogRecord{LogLevel::Error, kLogTarget, written.error()});
    run.app.exit(2);
    co_return;
  }
  // The exit comes after the evidence has its final name, so a process that waits for codes 0 or 1
  // can then read the file.
  run.app.exit(outcome ? 0 : 1);
}

}  // namespace

bool same_json(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& left = a.as_array();
    const auto& right = b.as_array();
    if (left.size() != right.size()) return false;
    // Order counts in arrays: [1, 2] and [2, 1] already differ at index 0.
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (!same_json(left[i], right[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of `a` in `b` proves that the key sets
    // match, so one direction is enough. {"x": 1} against {"x": 1, "y": 2} stops here.
    if (a.as_object().size() != b.as_object().size()) return false;
    for (const auto& [key, value] : a.as_object()) {
      const auto* other = b.find(key);
      // A missing key differs from a null member: {"x": null} against {"y": null} finds no `x` and
      // is unequal.
      if (!other || !same_json(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

Status BrowserSurfaceQaRecorder::equal(std::string_view name, json::Value observed,
                                       json::Value expected) {
  // The comparison has to come before the two moves below, which empty the arguments. The record
  // takes `expected` first, the reverse of the parameter order.
  bool passed = same_json(observed, expected);
  assertions_.push_back(BrowserSurfaceQaAssertion{std::string(name), passed, std::move(expected),
                                                  std::move(observed)});
  if (!passed) return refuse(fmt::format("Browser surface QA assertion failed: {}", name));
  return {};
}

Outcome<std::string> read_config(std::string_view path) {
  auto failed = [&](std::string reason) {
    return refuse(fmt::format("failed to read Browser surface QA config {}: {}", path, reason));
  };
  // Non-blocking, so that a FIFO named here cannot hold the start-up; only a regular file is read.
  files::Fd file(::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return failed(os_error_text(errno));
  // The type is read from the open descriptor, so it describes the very file that is read next,
  // even if the path is changed meanwhile.
  auto status = files::stat_fd(file);
  if (!status) return failed(status.error().message);
  if (!S_ISREG(status->st_mode)) return failed("not a regular file");
  auto bytes = files::read_to_bound(file, kMaxConfigBytes);
  if (!bytes) {
    // An oversized file gets the same text as in `parse_config`, so the refusal reads alike
    // whichever of the two finds it.
    if (bytes.error().kind == files::ErrorKind::TooLarge) {
      return refuse(fmt::format("Browser surface QA config exceeds {} bytes", kMaxConfigBytes));
    }
    return failed(bytes.error().message);
  }
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// The checks run in order and the first failure is returned, so a bad origin hides a bad evidence
// path. The file system is consulted last.
Outcome<BrowserSurfaceQaConfig> parse_config(std::string_view text) {
  // Callers may pass text that did not come through `read_config`, so the bound is tested again:
  // 16384 bytes pass, 16385 do not.
  if (text.size() > kMaxConfigBytes) {
    return refuse(fmt::format("Browser surface QA config exceeds {} bytes", kMaxConfigBytes));
  }
  auto file = json::read_document<BrowserSurfaceQaConfigFile>(text);
  if (!file) {
    return refuse(fmt::format("Browser surface QA config is invalid: {}", file.error().text()));
  }
  auto origin = parse_url(file->origin);
  if (!origin)
    return refuse(fmt::format("Browser surface QA origin is invalid: {}", origin.error()));
  if (auto valid = check_origin(*origin); !valid) return std::unexpected(valid.error());
  fs::path evidence(file->evidence_path);
  if (auto valid = check_evidence_path(evidence); !valid) return std::unexpected(valid.error());
  return BrowserSurfaceQaConfig{std::move(*origin), std::move(evidence),
                                file->frontend_join.value_or(false)};
}

Outcome<std::string> fixture_url(const Url& origin, std::string_view path) {
  auto url = parse_url(path, origin);
  if (!url) {
    return refuse(fmt::format("failed to construct Browser surface QA URL: {}", url.error()));
  }
  return url->href();
}

// Writes a temporary file beside the target, syncs it and then renames it, so a reader of the
// final name does not meet half-written JSON.
Status write_evidence(const fs::path& path, const BrowserSurfaceQaEvidence& evidence) {
  if (!path.has_parent_path() || !path.has_filename()) {
    return refuse("Browser surface QA evidence path has no parent");
  }
  auto create_failed = [](const std::string& reason) {
    return refuse(fmt::format("failed to create Browser surface QA evidence: {}", reason));
  };
  // Creation, rename and removal go through this one directory handle, which keeps them in the
  // same directory if the path is changed during the write.
  auto dir = files::open_directory(path.parent_path().native(), files::Links::TrustSystemAliases);
  if (!dir) return create_failed(dir.error().message);
  const std::string name = path.filename().native();
  auto temporary = files::create_temporary(*dir, name, 0644);
  if (!temporary) return create_failed(temporary.error().message);
  // The steps that can fail once the temporary file exists are gathered in one lambda, so a single
  // line after it handles the clean-up.
  auto written = [&]() -> Status {
    auto text = json::to_pretty(evidence);
    if (auto body = files::write_all(temporary->fd, as_bytes(text)); !body) {
      return refuse(
          fmt::format("failed to serialize Browser surface QA evidence: {}", body.error().message));
    }
    if (auto end = files::write_all(temporary->fd, as_bytes(std::string_view("\n"))); !end) {
      return refuse(
          fmt::format("failed to finish Browser surface QA evidence: {}", end.error().message));
    }
    // The sync precedes the rename so that the final name is not given to content still waiting to
    // be flushed.
    if (auto synced = files::sync(temporary->fd); !synced) {
      return refuse(
          fmt::format("failed to sync Browser surface QA evidence: {}", synced.error().message));
    }
    // A file that took the name since the configuration was checked is kept, and this run's
    // evidence fails instead.
    if (auto moved = files::rename_no_replace(*dir, temporary->name, name); !moved) {
      return refuse(fmt::format("failed to preserve Browser surface QA evidence {}: {}",
                                path.native(), moved.error().message));
    }
    return {};
  }();
  // After a successful rename the temporary name is gone, so removal belongs to the failure path.
  // Its own result is dropped to keep the first error.
  if (!written) (void)files::remove_entry(*dir, temporary->name);
  return written;
}

std::uint64_t unix_ms_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; cast to unsigned, -1 ms would become 18446744073709551615.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Outcome<std::string> executable_digest() {
  std::error_code error;
  // Linux appends " (deleted)" to this link's target once the running binary has been unlinked, in
  // which case the open below fails and ends the start-up.
  auto executable = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return refuse(
        fmt::format("failed to locate Browser surface QA executable: {}", error.message()));
  }
  files::Fd file(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return refuse(fmt::format("failed to open Browser surface QA executable {}: {}",
                              executable.native(), os_error_text(errno)));
  }
  // The largest possible limit, so the size of the executable does not stop the hash.
  auto digest = files::sha256_file(file, UINT64_MAX);
  if (!digest) {
    return refuse(fmt::format("failed to hash Browser surface QA executable {}: {}",
                              executable.native(), digest.error().message));
  }
  return hex_encode(ByteView(digest->sha256));
}

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions.
asio::awaitable<Outcome<json::Value>> call(shell::App app, std::string session_id,
                                           std::string method, json::Value args) {
  auto looking = commands::on_main_thread(app, [app]() -> Outcome<bool> {
    return browser_surfaces::contains_label(app.backend().window_labels(),
                                            std::string(kOwnerLabel));
  });
  auto owner = co_await std::move(looking);
  // A lookup that failed and a label that is not there give the same answer.
  if (!owner || !*owner) co_return refuse("QA window closed");
  // The QA window's own call: it takes its turns on the registry as a call without a caller.
  shell::IpcCall own;
  own.command = "call_browser_surface";
  own.window_label = own.webview_label = std::string(kOwnerLabel);
  browser_surfaces::BrowserCall request{std::string(kOwnerLabel), std::string(kOwnerLabel),
                                        std::move(session_id), std::move(method), std::move(args)};
  auto calling = browser_surfaces::run_browser_call(app, own, std::move(request));
  co_return co_await std::move(calling);
}

Outcome<bool> setup_if_configured(shell::App& app) {
  const char* variable = std::getenv(std::string(kConfigVariable).c_str());
  // An unset variable means a normal start-up, while one set to an empty string is refused below.
  if (!variable) return false;
  std::string_view path(variable);
  if (path.empty() || path.front() != '/') {
    return refuse(fmt::format("{} must name an absolute config path", kConfigVariable));
  }
  auto text = read_config(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = parse_config(*text);
  if (!config) return std::unexpected(std::move(config.error()));

  std::string owner_url = config->origin.href();
  if (config->frontend_join) {
    auto joined = fixture_url(config->origin, "frontend/");
    if (!joined) return std::unexpected(std::move(joined.error()));
    owner_url = std::move(*joined);
  }
  // The sender carries an error as its fallback, so a waiting task gets an answer even if the page
  // never loads.
  auto owner_load = std::make_shared<OneShot<Receipt>>();
  auto sender = std::make_shared<OneShotSender<Receipt>>(
      owner_load, std::unexpected(std::string("QA frontend owner closed before document load")));
  // The hook keeps the sending end until the owner's own document has loaded, so a window that
  // goes first closes the channel.
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<OneShotSender<Receipt>> sender;
  };
  auto slot = std::make_shared<Slot>();
  slot->sender = std::move(sender);
  shell::WindowOptions window;
  window.label = std::string(kOwnerLabel);
  window.url = owner_url;
  window.title = std::string(kOwnerTitle);
  window.width = kOwnerWidthPoints;
  window.height = kOwnerHeightPoints;
  window.on_page_load = [slot, owner_url](std::string_view url) {
    // The match is on the exact string, so loads of other documents leave the sender in place for
    // the owner's own page.
    if (url != owner_url) return;
    std::shared_ptr<OneShotSender<Receipt>> sender;
    {
      std::scoped_lock lock(slot->mutex);
      // Moving the sender out makes the first matching load the one that answers; a reload finds
      // null and does nothing. The send happens after the lock is released.
      sender = std::move(slot->sender);
    }
    if (sender) sender->send(receipt_for(url));
  };
  if (auto created = app.create_window(window); !created) {
    return refuse(fmt::format("failed to create Browser surface QA window: {}", created.error()));
  }
  // The digest is ready before the task is spawned, so evidence is not written without it; a
  // failure here fails the setup.
  auto digest = executable_digest();
  if (!digest) return std::unexpected(std::move(digest.error()));
  Run run{app,
          std::move(*config),
          std::move(owner_url),
          std::move(owner_load),
          std::move(*digest),
          unix_ms_now()};
  // Nobody awaits the detached task; it reports through the evidence file and the exit code.
  asio::co_spawn(app.runtime(), self_test_task(std::move(run)), asio::detached);
  return true;
}

}  // namespace vexo::desktop::browser_surface_qa
