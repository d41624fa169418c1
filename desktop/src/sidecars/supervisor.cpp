/*
 * Starts the runtime host, waits until its /healthz answers, then starts the node facade with the
 * host's URL and waits for the line that announces its address. Both children then move into a
 * SidecarState, whose watcher thread records an exit that happens while the desktop runs. The stop
 * goes the other way round: the facade is terminated, the open documents are closed over HTTP, and
 * the host is asked to shut down, with signals as the fallback. The child slots, the stop texts
 * and the recorded warnings are shared between the watcher and the callers under one mutex, and an
 * emptied slot tells either side that the other has taken the child.
 */
#include "sidecars/supervisor.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "sidecars/renderer_check.hpp"
#include "support/desktop_log.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/loopback.hpp"

namespace vexo::desktop {

// One entry of the document list; the id read here is sent back unchanged in the close request.
struct OpenDesktopDocument {
  std::string document_id;
};

struct OpenDesktopDocumentsResponse {
  std::vector<OpenDesktopDocument> documents;
};

struct CloseDocumentRequest {
  std::string document_id;
};

}  // namespace vexo::desktop

namespace vexo::json {

// The specialisations must stand in vexo::json, where the primary template lives, and before the
// functions below that read or write these types.
template <>
struct Record<desktop::OpenDesktopDocument> {
  static constexpr std::string_view expectation = "struct OpenDesktopDocument";
  // The host's list may carry further fields per document; refusing them would make the whole list
  // unreadable and leave its documents unclosed at exit.
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      std::make_tuple(required("documentId", &desktop::OpenDesktopDocument::document_id));
};

template <>
struct Record<desktop::OpenDesktopDocumentsResponse> {
  static constexpr std::string_view expectation = "struct OpenDesktopDocumentsResponse";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      std::make_tuple(required("documents", &desktop::OpenDesktopDocumentsResponse::documents));
};

// Used for writing here: a document with the id "d1" gives the body {"documentId":"d1"}.
template <>
struct Record<desktop::CloseDocumentRequest> {
  static constexpr std::string_view expectation = "struct CloseDocumentRequest";
  static constexpr auto fields =
      std::make_tuple(required("documentId", &desktop::CloseDocumentRequest::document_id));
};

}  // namespace vexo::json

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sidecar_text;

constexpr std::size_t kHealthReplyMaxBytes = 64 * 1024;
// Counts the first try too, so a document gets at most two retries.
constexpr int kCloseAttempts = 3;
constexpr Millis kHealthPollInterval = 100ms;
// Limits the connect and each single send or read of a health attempt; the attempt as a whole may
// take several of these.
constexpr Millis kHealthSocketTimeout = 250ms;
// By Sidecar: the names of the programs in the texts of a stopped sidecar.
constexpr std::array<std::string_view, 2> kSidecarNames = {"vexo-runtime-host", "vexo-node"};
constexpr Millis kExitCheckInterval = 250ms;
// "Connection: close" matters: the reply is read until the peer closes, so a connection kept alive
// would run into the timeout instead of giving an answer.
constexpr std::string_view kHealthRequest =
    "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// ---- Health attempts ------------------------------------------------------------------------

bool health_attempt(std::string_view address, SteadyClock::time_point limit_deadline,
                    const std::stop_token& stop) {
  // Whatever goes wrong in an attempt is simply "not ready yet"; the caller decides between
  // another try and giving up.
  auto parsed = loopback::parse_address(address);
  if (!parsed) return false;
  // The stop callback below uses this connection's raw descriptor. Being declared later, it is
  // destroyed first, and its destructor waits for a callback running on another thread, so the
  // shutdown cannot hit a descriptor number that was already released.
  auto connection = loopback::connect(*parsed, kHealthSocketTimeout);
  if (!connection) return false;
  // A stop request shuts the connection down, which ends a send or a receive at once.
  std::stop_callback cut(stop, [fd = connection->get()] { ::shutdown(fd, SHUT_RDWR); });
  // Sending and receiving share one deadline of 4 × 250 ms = 1 s, cut short when the overall limit
  // comes sooner: with 300 ms left, the attempt gets 300 ms.
  auto deadline = std::min(limit_deadline, SteadyClock::now() + 4 * kHealthSocketTimeout);
  if (!loopback::send_all(*connection, kHealthRequest, {deadline, kHealthSocketTimeout}))
    return false;
  auto reply =
      loopback::receive_to_end(*connection, kHealthReplyMaxBytes, {deadline, kHealthSocketTimeout});
  // The match is on the literal start of the reply, so another success status such as 204, or an
  // HTTP/1.0 status line, counts as not ready.
  return reply && reply->starts_with("HTTP/1.1 200");
}

// ---- Launches -------------------------------------------------------------------------------

struct StartedChild {
  // With StdoutCapture::Caller the standard output pipe is still inside this child, waiting for
  // the caller to take it.
  Child child;
  std::shared_ptr<BootLogTail> tail;
  std::optional<RotatingWriter> stdout_writer;  // when the caller reads standard output itself
};

// The runtime host's standard output is drained like its standard error; the node facade's is
// read by the caller for its listening line.
enum class StdoutCapture { Drain, Caller };

// Opens the two writers, starts the child and the drains of the streams that are pipes.
std::expected<StartedChild, std::string> start_captured(
    const Command& command, const DesktopLogging& logging, std::string_view log_base,
    std::string_view label_base, std::string_view spawn_what, StdoutCapture capture) {
  // Both writers are opened before the spawn, so a log file that cannot be opened returns early
  // with no child to stop.
  auto stderr_writer = logging.writer(fmt::format("{}.stderr.log", log_base));
  if (!stderr_writer) return std::unexpected(stderr_writer.error());
  auto stdout_writer = logging.writer(fmt::format("{}.stdout.log", log_base));
  if (!stdout_writer) return std::unexpected(stdout_writer.error());
  auto child = spawn(command);
  if (!child)
    return std::unexpected(fmt::format("failed to spawn {}: {}", spawn_what, child.error()));
  // One tail is shared by the drains of both streams, so an error text can show what came from
  // either.
  StartedChild started{std::move(*child), std::make_shared<BootLogTail>(), std::nullopt};
  // From here on a child is running, so a plain early return would leave it behind; every later
  // failure has to go through this helper, which stops it first.
  auto fail = [&](std::string text) -> std::expected<StartedChild, std::string> {
    ChildSlot slot(std::move(started.child));
    terminate(slot);
    return std::unexpected(std::move(text));
  };
  // The pipe moves into the drain, which reads it from then on. A stream that is not a pipe has no
  // drain.
  if (started.child.stderr_pipe) {
    auto drained = spawn_selected_drain(std::move(started.child.stderr_pipe),
                                        fmt::format("{}[stderr]", label_base), started.tail,
                                        std::move(*stderr_writer), logging.write_error());
    if (!drained) return fail(drained.error());
  }
  if (capture == StdoutCapture::Caller) {
    started.stdout_writer = std::move(*stdout_writer);
  } else if (started.child.stdout_pipe) {
    auto drained = spawn_selected_drain(std::move(started.child.stdout_pipe),
                                        fmt::format("{}[stdout]", label_base), started.tail,
                                        std::move(*stdout_writer), logging.write_error());
    if (!drained) return fail(drained.error());
  }
  return started;
}

std::expected<std::pair<Child, ZephHostAddresses>, std::string> spawn_zeph_host(
    const SidecarPaths& paths, const LaunchInputs& in, const SidecarLaunch& launch) {
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be examined is reported as
  // not found.
  if (!fs::exists(paths.runtime_host_bin, error))
    return std::unexpected(
        fmt::format("vexo-runtime-host binary not found at {}", paths.runtime_host_bin.string()));
  auto addresses = reserve_runtime_port();
  if (!addresses) return std::unexpected(addresses.error());
  if (auto made = create_runtime_host_dirs(paths.app_data_dir); !made)
    return std::unexpected(made.error());
  auto command = runtime_host_command(paths, in, *addresses, launch.crash_report);
  auto started = start_captured(command, *in.logging, "vexo-runtime-host", "vexo-runtime-host",
                                "vexo-runtime-host", StdoutCapture::Drain);
  if (!started) return std::unexpected(started.error());
  // Taken before the health wait so that the error path below can still use whatever is left of
  // the ready limit.
  const auto deadline = SteadyClock::now() + launch.timings.ready_limit;
  auto healthy = wait_for_http_health(addresses->loopback_addr, started->child,
                                      launch.timings.ready_limit, launch.stop, launch.pause.get());
  if (!healthy) {
    // It never said it was ready, so there is nothing to ask it: it is stopped by signals.
    ChildSlot slot(std::move(started->child));
    // Stopping the child comes before waiting for its output: while it runs it can hold its
    // streams open, and their end would not come.
    terminate(slot, launch.timings.terminate_grace);
    // A requested stop replaces the health error and skips the wait for output, so that an exit is
    // not held up for a text nobody needs. Otherwise the wait may use the rest of the ready limit:
    // a host that dies 2 s into a 20 s limit leaves up to 18 s, while one that timed out gets
    // kOutputAfterDeadline.
    if (launch.stop.stop_requested()) return std::unexpected(std::string(kLaunchStopped));
    // The error carries everything the child printed, up to the end of its streams.
    started->tail->wait_for_streams(std::max(deadline, SteadyClock::now() + kOutputAfterDeadline),
                                    launch.stop);
    return std::unexpected(healthy.error() + format_boot_log_tail(*started->tail));
  }
  return std::pair{std::move(started->child), std::move(*addresses)};
}

std::expected<std::pair<Child, std::string>, std::string> spawn_node_api(
    const SidecarPaths& paths, const LaunchInputs& in, std::string_view runtime_url,
    const std::optional<std::string>& lan_base_url, const SidecarLaunch& launch) {
  // A stop that came while the runtime host got ready starts no node facade.
  if (launch.stop.stop_requested()) return std::unexpected(std::string(kLaunchStopped));
  std::error_code error;
  if (!fs::exists(paths.node_entry, error))
    return std::unexpected(
        fmt::format("Node facade entrypoint not found at {} (run `npm run build:backend` first)",
                    paths.node_entry.string()));
  auto command = node_facade_command(paths, in, runtime_url, lan_base_url, launch.crash_report);
  // The launch has no expected input identity to give, so no renderer is selected today.
  auto renderer = selected_renderer(paths.resource_dir, std::nullopt);
  if (!renderer) return std::unexpected(renderer.error());
  if (*renderer) command.set_env("VEXO_PUBLICATION_TYPST_BIN", (*renderer)->string());
  auto started = start_captured(command, *in.logging, "vexo", "node-facade", "node facade",
                                StdoutCapture::Caller);
  if (!started) return std::unexpected(started.error());
  // The facade's standard output was not drained, so its log writer travels with the pipe to the
  // code that looks for the listening line. The tail is the one its standard error already feeds.
  ListeningCapture capture{.tail = started->tail,
                           .destination = in.logging->active().destination,
                           .writer = std::move(started->stdout_writer),
                           .slot = in.logging->write_error()};
  auto address = wait_for_listening_line(started->child, std::move(started->child.stdout_pipe),
                                         std::move(capture), launch.timings.ready_limit,
                                         launch.stop, launch.pause);
  // As with the runtime host, a facade that never announced its address is stopped by signals
  // before the error goes up; the runtime host is left to the caller.
  if (!address) {
    ChildSlot slot(std::move(started->child));
    terminate(slot, launch.timings.terminate_grace);
    return std::unexpected(address.error());
  }
  return std::pair{std::move(started->child), std::move(*address)};
}

// Guards the pointer alone; the state behind it has its own mutex.
std::mutex g_sidecars_mutex;
std::shared_ptr<SidecarState> g_sidecars;

}  // namespace

// ---- Readiness ------------------------------------------------------------------------------

std::expected<void, std::string> wait_for_http_health(std::string_view address, Child& process,
                                                      Millis limit, const std::stop_token& stop,
                                                      Pause* pause) {
  // One deadline covers all polls, so slow attempts do not stretch the limit.
  const auto deadline = SteadyClock::now() + limit;
  while (true) {
    if (stop.stop_requested()) return std::unexpected(std::string(kLaunchStopped));
    // Looked at before each attempt, so a child that died is reported at once with its exit status
    // instead of as a timeout when the limit runs out.
    auto state = process.try_wait();
    if (!state) return std::unexpected("failed to poll vexo-runtime-host status: " + state.error());
    if (*state)
      return std::unexpected("vexo-runtime-host exited before /healthz became ready: " +
                             (*state)->text());
    if (health_attempt(address, deadline, stop)) return {};
    // A stop cuts the attempt short and makes it look like a failed one; this check keeps it from
    // being reported as a timeout.
    if (stop.stop_requested()) return std::unexpected(std::string(kLaunchStopped));
    auto now = SteadyClock::now();
    if (now >= deadline)
      return std::unexpected(fmt::format(
          "vexo-runtime-host /healthz did not become ready within {}", limit_text(limit)));
    // The pause is clipped to the deadline: 40 ms before it, the wait is 40 ms rather than 100 ms,
    // and the loop goes round once more before the timeout is returned.
    pause_until(std::min(deadline, now + kHealthPollInterval), stop, pause);
  }
}

// ---- Stopping -------------------------------------------------------------------------------

std::optional<std::string> terminate_observable(ChildSlot& slot, Millis grace) {
  // An empty slot is no error, which lets several exit paths stop the same child one after
  // another.
  if (!slot) return std::nullopt;
  // Moving the value out leaves the optional engaged, so the reset is what makes the slot read as
  // empty. Both happen before the blocking termination.
  Child child = std::move(*slot);
  slot.reset();
  return child.terminate(grace);
}

// For callers that have no use for the text: the problem goes to the log and is not returned.
void terminate(ChildSlot& slot, Millis grace) {
  if (auto warning = terminate_observable(slot, grace))
    emit_log({LogLevel::Warning, kSidecarLogTarget,
              fmt::format("failed to stop child process: {}", *warning)});
}

bool wait_for_child_exit(Child& child, Millis limit) {
  return child.wait_for(limit);
}

SidecarState::SidecarState(std::shared_ptr<DesktopLogging> logging, std::string node_api_url,
                           std::string zeph_addr, std::string runtime_rpc_token,
                           ChildSlot runtime_host, ChildSlot node_facade, SidecarTimings timings)
    : logging_(std::move(logging)),
      node_api_url_(std::move(node_api_url)),
      zeph_addr_(std::move(zeph_addr)),
      runtime_rpc_token_(std::move(runtime_rpc_token)),
      runtime_host_(std::move(runtime_host)),
      node_facade_(std::move(node_facade)),
      timings_(timings) {
  // Without children there is nothing to watch: no thread is started, and the destructor returns
  // at once.
  if (!runtime_host_ && !node_facade_) return;
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without the wake descriptor the destructor could not end the thread, so the state goes
  // unwatched; the ordered stop works all the same.
  if (!wake_) return;
  // The watcher owns these descriptors itself, so its poll does not depend on a child that a stop
  // may move out of its slot meanwhile.
  std::array<UniqueFd, 2> exits;
  const std::array<bool, 2> watched = {runtime_host_.has_value(), node_facade_.has_value()};
  if (runtime_host_) exits[0] = runtime_host_->exit_descriptor();
  if (node_facade_) exits[1] = node_facade_->exit_descriptor();
  // Started last, because the thread uses the members through `this`.
  watcher_ = std::thread([this, watched, exits = std::move(exits)]() mutable {
    watch_exits(watched, std::move(exits));
  });
}

// Ends the watch, not the children: the ordered stop is shutdown(). The thread must be joined
// before the members it uses are destroyed.
SidecarState::~SidecarState() {
  if (!watcher_.joinable()) return;
  const std::uint64_t one = 1;
  // A fresh eventfd counter always takes one more.
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  watcher_.join();
}

std::optional<std::string> SidecarState::stopped(Sidecar which) const {
  std::lock_guard lock(inner_);
  return stopped_[static_cast<std::size_t>(which)];
}

// Runs on the watcher thread until both children are dealt with, the wake descriptor fires or poll
// fails. `watched` and `exits` belong to this thread, so they need no lock.
void SidecarState::watch_exits(std::array<bool, 2> watched, std::array<UniqueFd, 2> exits) {
  while (watched[0] || watched[1]) {
    std::array<pollfd, 3> fds{};
    bool without_descriptor = false;
    for (std::size_t i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor and leaves its revents at 0, so a child that is no
      // longer watched, or has no descriptor, raises no event.
      fds[i] = {watched[i] ? exits[i].get() : -1, POLLIN, 0};
      without_descriptor = without_descriptor || (watched[i] && !exits[i]);
    }
    fds[2] = {wake_.get(), POLLIN, 0};
    // Where the system gives no process descriptors the children are looked at in turns.
    const int timeout = without_descriptor ? static_cast<int>(kExitCheckInterval.count()) : -1;
    // After an interrupting signal the freshly zeroed revents still read as "no event", so the
    // round goes on harmlessly. Another error ends the watch.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    // The wake comes first: once the state is being destroyed, exits seen in the same round are no
    // longer collected.
    if (fds[2].revents != 0) return;
    for (std::size_t i = 0; i < 2; ++i) {
      // A child without a descriptor is tried in every round, since no event can announce its
      // exit.
      if (watched[i] && (!exits[i] || fds[i].revents != 0)) {
        watched[i] = !collect_exit(static_cast<Sidecar>(i));
      }
    }
  }
}

bool SidecarState::collect_exit(Sidecar which) {
  const auto index = static_cast<std::size_t>(which);
  const auto name = kSidecarNames[index];
  std::string status_text;
  {
    // The lock covers the look at the slot and the recording of the text, so a stop cannot take
    // the child in between. It is released before the log entry is written.
    std::lock_guard lock(inner_);
    ChildSlot& slot = which == Sidecar::RuntimeHost ? runtime_host_ : node_facade_;
    // An empty slot was emptied by a stop, which reaps the child itself.
    if (!slot) return true;
    // If the status cannot be read, the watch of this child ends and no stop is recorded, so
    // stopped() keeps answering nullopt for it.
    auto status = slot->try_wait();
    if (!status) return true;
    if (!*status) return false;
    status_text = (*status)->text();
    stopped_[index] =
        fmt::format("{} has stopped ({}); restart Vexo to start it again", name, status_text);
  }
  emit_log({LogLevel::Error, kSidecarLogTarget,
            fmt::format("{} exited while the desktop was running: {}", name, status_text)});
  return true;
}

// Returns a copy made under the lock, so the caller holds no reference into the state.
std::string SidecarState::node_api_url() const {
  std::lock_guard lock(inner_);
  return node_api_url_;
}

std::string SidecarState::zeph_addr() const {
  std::lock_guard lock(inner_);
  return zeph_addr_;
}

std::string SidecarState::runtime_rpc_token() const {
  std::lock_guard lock(inner_);
  return runtime_rpc_token_;
}

void SidecarState::shutdown() {
  // Only the warnings first met by this call: each distinct text is logged once, however many
  // exit paths stop the sidecars.
  for (auto& warning : shutdown_owned_processes(false))
    emit_log({LogLevel::Warning, kSidecarLogTarget, std::move(warning)});
}

std::vector<std::string> SidecarState::shutdown_owned_processes(bool include_all) {
  // Held for the whole stop, requests and waits included. A second caller blocks, then finds the
  // slots empty and has nothing left to stop; the watcher, woken by an exit this stop caused,
  // likewise finds an empty slot and logs no unexpected exit. The accessors wait as long too.
  std::lock_guard lock(inner_);
  std::vector<std::string> found;
  // The facade goes first, since it was started with the runtime host's URL and should not outlive
  // the host it talks to.
  if (auto text = terminate_observable(node_facade_, timings_.terminate_grace))
    found.push_back("failed to stop the Desktop Node facade: " + *text);
  // A failure here is only recorded; the host is asked to shut down in either case.
  if (runtime_host_) {
    if (auto text = close_open_documents())
      found.push_back("failed to close Desktop documents before runtime shutdown: " + *text);
  }
  if (runtime_host_) {
    if (auto text = stop_runtime_host()) found.push_back(*text);
  }
  // If the first call meets warnings A and B, it returns both. A later call with nothing new
  // returns an empty list, or A and B again with include_all.
  std::vector<std::string> fresh;
  for (auto& warning : found) {
    if (std::find(reported_warnings_.begin(), reported_warnings_.end(), warning) !=
        reported_warnings_.end())
      continue;
    reported_warnings_.push_back(warning);
    fresh.push_back(std::move(warning));
  }
  return include_all ? reported_warnings_ : fresh;
}

// Runs with inner_ already held by shutdown_owned_processes, so it reads the members directly;
// calling zeph_addr() or runtime_rpc_token() here would lock the same mutex twice. An empty list
// of documents counts as success.
std::optional<std::string> SidecarState::close_open_documents() {
  auto listed = runtime_http_request(zeph_addr_, runtime_rpc_token_, "GET", "/desktop/v1/documents",
                                     "", timings_.http);
  if (!listed) return listed.error();
  if (listed->status < 200 || listed->status > 299)
    return fmt::format("list open documents returned HTTP {}: {}", listed->status,
                       trimmed(listed->body));
  auto open = json::read_document<OpenDesktopDocumentsResponse>(listed->body);
  if (!open) return "invalid open-document response: " + open.error().text();
  // Documents are closed one by one in the listed order. The first that fails all its attempts
  // ends the loop with its error, and those after it get no close request.
  for (const auto& document : open->documents) {
    auto body = json::to_compact(CloseDocumentRequest{document.document_id});
    std::string last_failure;
    bool closed = false;
    // With the default timings a document whose requests all run to their 5 s deadline takes 3 × 5
    // s plus two pauses of 25 ms, about 15 s. The pause comes before a retry, so none follows the
    // last attempt, and the text of the last failure is the one reported.
    for (int attempt = 1; attempt <= kCloseAttempts && !closed; ++attempt) {
      if (attempt > 1) std::this_thread::sleep_for(timings_.close_retry_pause);
      auto reply = runtime_http_request(zeph_addr_, runtime_rpc_token_, "POST",
                                        "/desktop/v1/closeDocument", body, timings_.http);
      if (!reply) {
        last_failure = reply.error();
      } else if (reply->status < 200 || reply->status > 299) {
        last_failure = fmt::format("HTTP {}: {}", reply->status, trimmed(reply->body));
      } else {
        closed = true;
      }
    }
    if (!closed)
      return fmt::format("failed to close Desktop document {}: {}", document.document_id,
                         last_failure);
  }
  return std::nullopt;
}

// Needs inner_ held and runtime_host_ filled, both ensured by the caller. On every way out the
// slot is empty; nullopt means the host acknowledged the request and exited in time.
std::optional<std::string> SidecarState::stop_runtime_host() {
  auto reply = runtime_http_request(zeph_addr_, runtime_rpc_token_, "POST",
                                    "/internal/backbone/shutdown", "{}", timings_.http);
  // Only 202 counts as the acknowledgement; another success status such as 200 leads to
  // termination by signals as well.
  if (!reply || reply->status != 202) {
    auto cause = reply ? fmt::format("runtime shutdown returned HTTP {}: {}", reply->status,
                                     trimmed(reply->body))
                       : reply.error();
    // A fallback that works still returns a warning, because the host did not get its graceful
    // shutdown.
    if (auto fallback = terminate_observable(runtime_host_, timings_.terminate_grace))
      return fmt::format(
          "failed to request graceful runtime shutdown: {}; fallback termination also failed: {}",
          cause, *fallback);
    return "failed to request graceful runtime shutdown: " + cause;
  }
  // The child moves to a local slot and the member is reset, so the member already reads as
  // stopped whichever way the wait below ends.
  ChildSlot acknowledged(std::move(*runtime_host_));
  runtime_host_.reset();
  if (wait_for_child_exit(*acknowledged, timings_.runtime_exit_limit)) return std::nullopt;
  auto limit = seconds_text(timings_.runtime_exit_limit);
  if (auto fallback = terminate_observable(acknowledged, timings_.terminate_grace))
    return fmt::format(
        "runtime did not exit within {} seconds of its shutdown acknowledgement; fallback "
        "termination also failed: {}",
        limit, *fallback);
  return fmt::format("runtime did not exit within {} seconds of its shutdown acknowledgement",
                     limit);
}

// ---- The launch -----------------------------------------------------------------------------

std::expected<std::shared_ptr<SidecarState>, std::string> spawn_all(const SidecarPaths& paths,
                                                                    const SidecarLaunch& launch) {
  auto in = launch_inputs(paths);
  if (!in) return std::unexpected(in.error());
  // Checked before the first child is started, so a stop this early has nothing to clean up.
  if (launch.stop.stop_requested()) return std::unexpected(std::string(kLaunchStopped));
  auto runtime = spawn_zeph_host(paths, *in, launch);
  if (!runtime) return std::unexpected(runtime.error());
  // These names refer into `runtime`: moving from runtime_host below takes the child out of it,
  // and each path does so once.
  auto& [runtime_host, addresses] = *runtime;
  auto node = spawn_node_api(paths, *in, "http://" + addresses.loopback_addr,
                             addresses.lan_base_url, launch);
  if (!node) {
    // A temporary SidecarState with an empty facade slot reuses the ordered stop: open documents
    // are closed, the host is asked to shut down, and warnings are logged. Its destructor then
    // ends the watcher it started.
    if (launch.stop.stop_requested()) {
      // The desktop is exiting, not failing: the ready runtime host is stopped as at any exit.
      SidecarState(in->logging, "", addresses.loopback_addr, in->token, std::move(runtime_host),
                   std::nullopt, launch.timings)
          .shutdown();
      return std::unexpected(std::string(kLaunchStopped));
    }
    // A real failure of the facade takes the short way: the host is stopped by signals, without
    // document or shutdown requests, and the facade's error is returned.
    ChildSlot slot(std::move(runtime_host));
    terminate(slot, launch.timings.terminate_grace);
    return std::unexpected(node.error());
  }
  return std::make_shared<SidecarState>(in->logging, "http://" + node->second,
                                        addresses.loopback_addr, in->token, std::move(runtime_host),
                                        std::move(node->first), launch.timings);
}

// The first state stays: a later call returns false and its argument is dropped. Installing null
// returns true but leaves the slot open for another call.
bool install_sidecars(std::shared_ptr<SidecarState> state) {
  std::lock_guard lock(g_sidecars_mutex);
  if (g_sidecars) return false;
  g_sidecars = std::move(state);
  return true;
}

// Null until a state is installed. The returned pointer shares ownership, so the state stays alive
// while an exit path is using it.
std::shared_ptr<SidecarState> installed_sidecars() {
  std::lock_guard lock(g_sidecars_mutex);
  return g_sidecars;
}

}  // namespace vexo::desktop
