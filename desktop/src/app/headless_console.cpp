#include "app/headless_console.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/page_server.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/line_reader.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/secrets.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/frontend/assets.hpp"

namespace vexo::desktop {
namespace {

void report_on_stderr(std::string_view line) {
  auto text = fmt::format("[headless] {}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string_view kind_name(shell::MessageKind kind) {
  switch (kind) {
    case shell::MessageKind::Info:
      return "info";
    case shell::MessageKind::Warning:
      return "warning";
    case shell::MessageKind::Error:
      return "error";
  }
  return "info";
}

std::string json_text(std::string_view text) {
  return json::write_compact(json::Value(text));
}

// The answer of a call still waiting when the desktop stops, as the page's bridge reads answers.
constexpr std::string_view kStoppingAnswer =
    R"({"resolved":false,"value":"the desktop is stopping"})";

// The browser address carries this many random bytes, and no request without them is served:
// other accounts on the machine reach 127.0.0.1 as well as its owner does.
constexpr std::size_t kSecretBytes = 32;
// How often the console's waits on the terminal look whether it is stopping.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);

// The page side of the bridge: the IPC object and a poll of the window's events. The first
// path segment of the page's address is the run's secret; every request carries it.
constexpr std::string_view kPageBridgeScript = R"(
(() => {
  const secret = location.pathname.split("/")[1];
  const base = "/" + secret + "/" + encodeURIComponent(window.__VEXO_WINDOW_ID__) + "/__vexo/";
  const listeners = [];
  let seen = 0;
  window.__VEXO_IPC__ = {
    async invoke(command, args) {
      const reply = await fetch(base + "invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ command, args: args || {} }),
      });
      const answer = await reply.json();
      if (answer.resolved) return answer.value;
      throw answer.value;
    },
    listen(name, handler) { listeners.push([name, handler]); },
  };
  setInterval(async () => {
    const reply = await fetch(base + "events?after=" + seen);
    for (const [name, payload] of await reply.json()) {
      seen += 1;
      for (const [wanted, handler] of listeners) if (wanted === name) handler(payload);
    }
  }, 1000);
})();)";

// Inline script text must not close its element early.
std::string inline_script(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') out += '\\';
  }
  return out;
}

// A fresh secret for the browser address; nullopt when the entropy source fails.
std::optional<std::string> new_secret() {
  auto bytes = random_bytes(kSecretBytes);
  if (!bytes) return std::nullopt;
  return base64url_encode(*bytes);
}

// The page a headless window shows, as its calls carry it. The browser's view of a window is
// that window's page: only holders of the run's secret reach it, the person who started the
// run, so its calls are the window's own and pass wherever the window's page passes.
shell::PageOrigin shown_page(const shell::HeadlessWindow& window) {
  const auto& url = window.popup_options ? window.popup_url : window.options.url;
  if (url.empty()) return shell::PageOrigin::local_page();
  return shell::PageOrigin::remote_page(url);
}

bool has_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         req.get_header_value<std::uint64_t>("Content-Length") > 0;
}

}  // namespace

class BrowserBridge {
 public:
  explicit BrowserBridge(shell::HeadlessBackend& windows) : windows_(windows) {
    if (auto secret = new_secret()) {
      secret_ = std::move(*secret);
      server_ = std::make_unique<PageServer>(secret_);
      port_ = server_->bind_loopback();
    }
  }
  ~BrowserBridge() { stop(); }

  bool bound() const { return port_ > 0; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // The address a person opens: it carries the run's secret.
  std::string page_url(std::string_view label) const {
    return fmt::format("{}/{}/{}/", origin(), secret_, label);
  }

  void serve(shell::App* app) {
    if (!bound()) return;
    auto& routes = server_->routes();
    routes.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (auto refused = refusal(req)) {
        res.status = *refused;
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Every path begins with the secret, which the pre-routing handler has checked.
    routes.Get(R"(/[^/]+/)",
               [this](const httplib::Request&, httplib::Response& res) { list(res); });
    routes.Get(R"(/[^/]+/([^/]+)/__vexo/events)",
               [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    // The application outlives the serving: the bridge stops before the loop returns.
    routes.Post(R"(/[^/]+/([^/]+)/__vexo/invoke)",
                [this, app](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& content) {
                  auto body = read_body(content);
                  if (!body) {
                    res.status = body.error();
                    return;
                  }
                  invoke(*app, req, *body, res);
                });
    routes.Get(R"(/[^/]+/([^/]+)/(.*))",
               [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
    server_->start();
  }

  void stop() {
    if (server_) server_->stop();
  }

 private:
  // The status that refuses a request before its body is read, if any. Only this run's
  // pages: the first path segment is the secret and the Host names the bridge (no
  // rebinding); a call is a bounded, plain JSON body from the bridge's own origin (no other
  // site can post one).
  std::optional<int> refusal(const httplib::Request& req) const {
    auto path = std::string_view(req.path);
    if (!path.starts_with('/')) return 403;
    auto end = path.find('/', 1);
    auto given = path.substr(1, end == std::string_view::npos ? path.npos : end - 1);
    if (!same_secret(given, secret_)) return 403;
    if (req.get_header_value("Host") != origin().substr(7)) return 403;
    if (req.method == "GET") return has_body(req) ? std::optional(400) : std::nullopt;
    if (req.method != "POST") return 405;
    if (!path.ends_with("/__vexo/invoke")) return 404;
    if (req.has_header("Content-Encoding")) return 415;
    if (req.get_header_value<std::uint64_t>("Content-Length") > kRequestBodyCapBytes) return 413;
    auto origin_header = req.get_header_value("Origin");
    if (!req.get_header_value("Content-Type").starts_with("application/json") ||
        !(origin_header.empty() || origin_header == origin())) {
      return 403;
    }
    return std::nullopt;
  }

  // The body of a call, read up to its cap; the refusing status otherwise.
  static std::expected<std::string, int> read_body(const httplib::ContentReader& content) {
    std::string body;
    bool too_large = false;
    bool read = content([&](const char* data, std::size_t size) {
      too_large = body.size() + size > kRequestBodyCapBytes;
      if (!too_large) body.append(data, size);
      return !too_large;
    });
    if (too_large) return std::unexpected(413);
    if (!read) return std::unexpected(400);
    return body;
  }

  void list(httplib::Response& res) const {
    std::string body = "<!doctype html><meta charset=\"utf-8\"><title>Vexo windows</title><ul>";
    for (const auto& label : windows_.window_labels()) {
      body += fmt::format(R"(<li><a href="{0}/">{0}</a></li>)", label);
    }
    res.set_content(body + "</ul>", "text/html; charset=utf-8");
  }

  void page(const httplib::Request& req, httplib::Response& res) const {
    auto window = windows_.window_state(req.matches[1].str());
    std::string path = "/" + req.matches[2].str();
    if (path == "/") path = "/index.html";
    const auto* asset = frontend::embedded_asset_set().find(path);
    auto bytes = asset ? frontend::decompress(*asset) : std::nullopt;
    if (!window || !bytes) {
      res.status = 404;
      return;
    }
    if (asset->mime_type == "text/html") {
      std::string scripts;
      for (const auto& script : window->options.initialization_scripts) scripts += script + "\n";
      auto injected =
          "<script>" + inline_script(scripts + std::string(kPageBridgeScript)) + "</script>";
      auto head = bytes->find("<head>");
      bytes->insert(head == std::string::npos ? 0 : head + 6, injected);
    }
    res.set_content(*bytes, std::string(asset->mime_type));
  }

  void events(const httplib::Request& req, httplib::Response& res) const {
    auto window = windows_.window_state(req.matches[1].str());
    if (!window) {
      res.status = 404;
      return;
    }
    std::size_t after = 0;
    if (req.has_param("after"))
      after = std::strtoull(req.get_param_value("after").c_str(), nullptr, 10);
    json::Array list;
    for (std::size_t i = after; i < window->events.size(); ++i) {
      const auto& [event, payload] = window->events[i];
      auto value = json::parse(payload);
      list.push_back(json::Array{json::Value(event), value ? std::move(*value) : json::Value()});
    }
    res.set_content(json::write_compact(json::Value(std::move(list))), "application/json");
  }

  void invoke(shell::App& app, const httplib::Request& req, std::string_view body,
              httplib::Response& res) const {
    std::string label = req.matches[1].str();
    auto request = json::parse(body);
    const json::Value* command =
        request && request->is_object() ? request->find("command") : nullptr;
    auto window = windows_.window_state(label);
    if (!window || !command || !command->is_string()) {
      res.status = 400;
      return;
    }
    const json::Value* args = request->find("args");
    auto answered = std::make_shared<std::promise<std::string>>();
    auto answer = answered->get_future();
    shell::IpcCall call;
    call.command = command->as_string();
    call.arguments = args ? *args : json::Value(json::Object{});
    call.window_label = label;
    call.webview_label = label;
    call.origin = shown_page(*window);
    call.responder =
        std::make_shared<shell::Responder>([answered](bool resolved, std::string json) {
          answered->set_value(fmt::format(R"({{"resolved":{},"value":{}}})", resolved, json));
        });
    app.handle_ipc(std::move(call));
    // As a window's call, it waits as long as its command takes: one that waits for a person (a
    // file dialog) is answered with what the person gave, whenever that is.
    const auto ended = server_->wait_for([&](std::chrono::milliseconds interval) {
      return answer.wait_for(interval) == std::future_status::ready;
    });
    switch (ended) {
      case PageServer::WaitEnd::Ready:
        res.set_content(answer.get(), "application/json");
        return;
      case PageServer::WaitEnd::Stopping:
        res.status = 504;
        res.set_content(std::string(kStoppingAnswer), "application/json");
        return;
      case PageServer::WaitEnd::PeerGone:
        return;
    }
  }

  shell::HeadlessBackend& windows_;
  std::string secret_;
  std::unique_ptr<PageServer> server_;
  int port_ = -1;
};

namespace {

constexpr char kAnswersVariable[] = "VEXO_HEADLESS_FILE_ANSWERS";
// An answer is one path, at most as long as the system's own limit for one.
constexpr std::size_t kAnswerMaxBytes = 4096;
// The answers file is read whole for each dialog, up to this size (256 answers of the longest
// path).
constexpr std::size_t kAnswersFileMaxBytes = 256 * kAnswerMaxBytes;

using Picked = std::optional<std::vector<std::string>>;
using FileDialogDone = std::function<void(Picked)>;

std::string_view kind_name(shell::FileDialog::Mode mode) {
  switch (mode) {
    case shell::FileDialog::Mode::OpenFile:
      return "open-file";
    case shell::FileDialog::Mode::OpenFiles:
      return "open-files";
    case shell::FileDialog::Mode::OpenFolder:
      return "open-folder";
    case shell::FileDialog::Mode::Save:
      return "save-file";
  }
  return "open-file";
}

// The start of a file dialog's line, before what answered it.
std::string dialog_line(const shell::FileDialog& dialog) {
  return fmt::format("file dialog: {} {} {}", kind_name(dialog.mode), json_text(dialog.title),
                     json_text(dialog.default_path));
}

std::string longer_than_a_path() {
  return fmt::format("is longer than {} bytes", kAnswerMaxBytes);
}

// Why a non-empty line is no path, if it is not one.
std::optional<std::string> not_a_path(std::string_view line) {
  if (line.size() > kAnswerMaxBytes) return longer_than_a_path();
  if (line.contains('\0')) return std::string("holds a NUL byte");
  return std::nullopt;
}

// A person at a console means a relative path from the desktop's working directory; a picker
// answers absolute paths.
std::string absolute_path(std::string_view line) {
  std::error_code error;
  auto path = std::filesystem::absolute(std::filesystem::path(std::string(line)), error);
  return error ? std::string(line) : path.string();
}

// The answers file as it was read: its text and what identifies this state of it.
struct AnswersText {
  std::string text;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
};

// The answers file, or why it cannot be had. Opened without blocking and read only when it is a
// regular file, so that a FIFO named here cannot hold the dialog for ever.
std::expected<AnswersText, std::string> read_answers(const std::string& path) {
  files::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(fmt::format("cannot read {}: {}", path, os_error_text(errno)));
  auto status = files::stat_fd(file);
  if (!status) {
    return std::unexpected(fmt::format("cannot read {}: {}", path, status.error().message));
  }
  if (!S_ISREG(status->st_mode)) {
    return std::unexpected(fmt::format("cannot read {}: not a regular file", path));
  }
  auto bytes = files::read_to_bound(file, kAnswersFileMaxBytes);
  if (!bytes && bytes.error().kind == files::ErrorKind::TooLarge) {
    return std::unexpected(fmt::format("{} is larger than {} bytes", path, kAnswersFileMaxBytes));
  }
  if (!bytes) {
    return std::unexpected(fmt::format("cannot read {}: {}", path, bytes.error().message));
  }
  return AnswersText{std::string(as_text(*bytes)), status->st_dev, status->st_ino, status->st_mtim};
}

// One line of a text: its bytes without the line feed and carriage returns, and where the next
// line begins.
struct TextLine {
  std::string_view line;
  std::size_t next = 0;
};

// The line of `text` that begins at `at`; a last line without a line feed counts.
std::optional<TextLine> line_from(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const auto feed = text.find('\n', at);
  const auto end = feed == std::string_view::npos ? text.size() : feed;
  auto line = text.substr(at, end - at);
  while (line.ends_with('\r')) line.remove_suffix(1);
  return TextLine{line, feed == std::string_view::npos ? text.size() : feed + 1};
}

// What earlier dialogs used of the answers file: the lines they took, as bytes, and the state
// of the file they were read from. The file read next goes on from there when it still begins
// with those lines and either holds more or is that same file untouched; any other file, one
// replaced or written again, starts at its first line.
class AnswersUsed {
 public:
  // Where the next answer begins in `read`, and the number of the line it is (from 1).
  std::pair<std::size_t, std::size_t> next_in(const AnswersText& read) {
    if (!continues_in(read)) {
      used_.clear();
      lines_ = 0;
    }
    device_ = read.device;
    inode_ = read.inode;
    modified_ = read.modified;
    auto at = used_.size();
    // The last line used had no line feed, and the file now gives it one.
    if (!used_.empty() && !used_.ends_with('\n') && read.text.size() > at &&
        read.text[at] == '\n') {
      ++at;
    }
    return {at, lines_ + 1};
  }
  // The line that ends at `end` of `read` has been taken.
  void take(const AnswersText& read, std::size_t end) {
    used_.assign(read.text, 0, end);
    ++lines_;
  }

 private:
  bool continues_in(const AnswersText& read) const {
    if (!std::string_view(read.text).starts_with(used_)) return false;
    if (read.text.size() > used_.size()) return true;
    return read.device == device_ && read.inode == inode_ &&
           read.modified.tv_sec == modified_.tv_sec && read.modified.tv_nsec == modified_.tv_nsec;
  }

  std::string used_;
  std::size_t lines_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  timespec modified_{};
};

// Whether another process group of this session has the terminal: a read would stop the whole
// process (SIGTTIN) until it is in the foreground again.
bool in_background(int terminal) {
  const pid_t foreground = ::tcgetpgrp(terminal);
  return foreground > 0 && foreground != ::getpgrp();
}

}  // namespace

// The file dialogs of the console, answered one after another on a thread of its own. The
// completions stay with the main thread: the answering thread hands back a dialog's number and
// answer, and the main thread calls the completion it kept, so no completion (nor what it
// holds, such as the application) is ever released on the answering thread.
class FileDialogConsole {
 public:
  FileDialogConsole(const HeadlessConsoleBackend::Report& report, ConsoleAnswers answers,
                    shell::Backend& loop)
      : report_(report), answers_(std::move(answers)), loop_(loop) {}
  ~FileDialogConsole() { stop(); }

  // Main.
  void ask(shell::FileDialog dialog, FileDialogDone done) {
    if (answers_.terminal < 0 && answers_.answers_file.empty()) {
      report_(
          fmt::format("{}: cancelled: standard input is no terminal and {} names no file of "
                      "answers",
                      dialog_line(dialog), kAnswersVariable));
      if (done) done(std::nullopt);
      return;
    }
    {
      std::scoped_lock lock(mutex_);
      if (stopping_) return;
      const auto number = next_number_++;
      waiting_.emplace(number, std::move(done));
      queue_.push_back({number, std::move(dialog)});
      if (!worker_.joinable()) worker_ = std::thread([this] { serve(); });
    }
    wake_.notify_all();
  }

  // Ends the answering thread, cutting short a terminal read; the completions still waiting
  // are released uncalled, on the calling thread. Idempotent.
  void stop() {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::map<std::uint64_t, FileDialogDone> released;
    {
      std::scoped_lock lock(mutex_);
      released.swap(waiting_);
      queue_.clear();
    }
  }

 private:
  struct Asked {
    std::uint64_t number = 0;
    shell::FileDialog dialog;
  };

  void serve() {
    for (;;) {
      Asked asked;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        asked = std::move(queue_.front());
        queue_.pop_front();
      }
      auto picked = answers_.answers_file.empty() ? typed(asked.dialog)
                                                  : std::optional<Picked>(listed(asked.dialog));
      if (!picked) return;  // stopping
      // Once, on the main thread; a loop that has ended drops the task, and stop() then
      // releases the completion.
      (void)loop_.post([this, number = asked.number, picked = std::move(*picked)]() mutable {
        complete(number, std::move(picked));
      });
    }
  }

  // Main.
  void complete(std::uint64_t number, Picked picked) {
    FileDialogDone done;
    {
      std::scoped_lock lock(mutex_);
      auto found = waiting_.find(number);
      if (found == waiting_.end()) return;
      done = std::move(found->second);
      waiting_.erase(found);
    }
    if (done) done(std::move(picked));
  }

  bool stopping() {
    std::scoped_lock lock(mutex_);
    return stopping_;
  }

  // The next line of the answers file; reported on the dialog's line.
  Picked listed(const shell::FileDialog& dialog) {
    const auto& path = answers_.answers_file;
    auto [picked, outcome] = [&]() -> std::pair<Picked, std::string> {
      auto read = read_answers(path);
      if (!read) return {std::nullopt, "cancelled: " + read.error()};
      const auto [at, number] = used_.next_in(*read);
      auto found = line_from(read->text, at);
      if (!found) return {std::nullopt, fmt::format("cancelled: {} has no line {}", path, number)};
      used_.take(*read, found->next);
      const auto line = found->line;
      if (line.empty()) {
        return {std::nullopt, fmt::format("cancelled by the empty line {} of {}", number, path)};
      }
      if (auto refused = not_a_path(line)) {
        return {std::nullopt, fmt::format("cancelled: line {} of {} {}", number, path, *refused)};
      }
      auto chosen = absolute_path(line);
      auto said = fmt::format("answered {} by line {} of {}", json_text(chosen), number, path);
      return {std::vector<std::string>{std::move(chosen)}, std::move(said)};
    }();
    report_(fmt::format("{}: {}", dialog_line(dialog), outcome));
    return picked;
  }

  // A path typed on the terminal after the dialog's prompt; nullopt when the console stops
  // first.
  std::optional<Picked> typed(const shell::FileDialog& dialog) {
    std::optional<std::string> failure;
    if (!terminal_) {
      files::Fd copy(::fcntl(answers_.terminal, F_DUPFD_CLOEXEC, 0));
      if (copy) {
        // One byte over the longest answer marks a line cut into pieces.
        terminal_.emplace(std::move(copy), kAnswerMaxBytes + 1);
      } else {
        failure = "standard input: " + os_error_text(errno);
      }
    }
    // Only what is typed after the prompt answers it; what came before (a line meant for an
    // earlier dialog or none, a stray Enter) is dropped. A terminal that another process group
    // has is dropped from once this one has it back.
    const bool dropped = terminal_ && drop_typed_ahead();
    report_(dialog_line(dialog) + ": type a path and press Enter; an empty line cancels");
    auto line = failure ? std::optional(std::expected<std::string, std::string>(
                              std::unexpected(std::move(*failure))))
                        : typed_line(dropped);
    if (!line) {
      report_("file dialog cancelled: the desktop is stopping");
      return std::nullopt;
    }
    if (!*line) {
      report_("file dialog cancelled: " + line->error());
      return Picked();
    }
    if ((*line)->empty()) {
      report_("file dialog cancelled");
      return Picked();
    }
    auto chosen = absolute_path(**line);
    report_("file dialog answered: " + json_text(chosen));
    return Picked(std::vector<std::string>{std::move(chosen)});
  }

  // Drops the input pending on the terminal and in the reader; false when the terminal is
  // another process group's, whose flush would stop this process (SIGTTOU).
  bool drop_typed_ahead() {
    if (in_background(terminal_->fd())) return false;
    (void)::tcflush(terminal_->fd(), TCIFLUSH);
    terminal_->discard_buffered();
    return true;
  }

  // The next line typed, or why it is no answer; nullopt when the console stops first. The
  // terminal is watched in short waits so that a stop is seen at once.
  std::optional<std::expected<std::string, std::string>> typed_line(bool dropped) {
    bool too_long = false;
    for (;;) {
      if (stopping()) return std::nullopt;
      if (in_background(terminal_->fd())) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, kStopCheckInterval, [this] { return stopping_; });
        continue;
      }
      if (!dropped) dropped = drop_typed_ahead();
      auto piece = terminal_->next_line_until(SteadyClock::now() + kStopCheckInterval);
      if (!piece) continue;
      if (!*piece) {
        const auto& failure = terminal_->failure();
        return std::unexpected(failure ? "standard input: " + *failure
                                       : std::string("standard input has ended"));
      }
      // The pieces of an over-long line are passed over up to its last one.
      if ((*piece)->size() > kAnswerMaxBytes) {
        too_long = true;
        continue;
      }
      if (too_long) return std::unexpected("the line " + longer_than_a_path());
      if (auto refused = not_a_path(**piece)) return std::unexpected("the line " + *refused);
      return std::move(**piece);
    }
  }

  const HeadlessConsoleBackend::Report& report_;
  const ConsoleAnswers answers_;
  shell::Backend& loop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t next_number_ = 0;
  std::deque<Asked> queue_;
  std::map<std::uint64_t, FileDialogDone> waiting_;
  std::thread worker_;
  // The answering thread's own.
  std::optional<LineReader> terminal_;
  AnswersUsed used_;
};

ConsoleAnswers ConsoleAnswers::from_environment() {
  ConsoleAnswers answers;
  // A file the user named answers even when standard input is a terminal: the setting is made
  // on purpose, the terminal is only where the desktop happens to run.
  if (const char* file = std::getenv(kAnswersVariable); file && *file) {
    answers.answers_file = file;
  } else if (::isatty(STDIN_FILENO)) {
    answers.terminal = STDIN_FILENO;
  }
  return answers;
}

HeadlessConsoleBackend::HeadlessConsoleBackend(Report report, ConsoleAnswers answers)
    : report_(report ? std::move(report) : Report(report_on_stderr)),
      bridge_(std::make_unique<BrowserBridge>(inner_)),
      file_dialogs_(std::make_unique<FileDialogConsole>(report_, std::move(answers), inner_)) {}

HeadlessConsoleBackend::~HeadlessConsoleBackend() = default;

int HeadlessConsoleBackend::run(shell::App& app) {
  bridge_->serve(&app);
  auto status = inner_.run(app);
  bridge_->stop();
  file_dialogs_->stop();
  return status;
}

void HeadlessConsoleBackend::show_file_dialog(shell::FileDialog dialog,
                                              std::function<void(Picked)> done) {
  file_dialogs_->ask(std::move(dialog), std::move(done));
}

void HeadlessConsoleBackend::show_message(shell::MessageDialog dialog,
                                          std::function<void(shell::DialogOutcome)> done) {
  report_(fmt::format("dialog: {} {} {}", kind_name(dialog.kind), json_text(dialog.title),
                      json_text(dialog.message)));
  inner_.show_message(std::move(dialog), std::move(done));
  (void)inner_.close_dialog(inner_.dialogs().size() - 1, shell::DialogOutcome::Dismissed);
}

shell::Status HeadlessConsoleBackend::create_window(const shell::WindowOptions& options) {
  auto created = inner_.create_window(options);
  if (!created) return created;
  if (bridge_->bound()) {
    report_(fmt::format("window opened: {} {} (in a browser: {})", options.label, options.url,
                        bridge_->page_url(options.label)));
  } else {
    report_(fmt::format("window opened: {} {}", options.label, options.url));
  }
  return created;
}

shell::Status HeadlessConsoleBackend::close(std::string_view label) {
  auto closed = inner_.close(label);
  if (closed) report_(fmt::format("window closed: {}", label));
  return closed;
}

shell::Status HeadlessConsoleBackend::destroy(std::string_view label) {
  auto destroyed = inner_.destroy(label);
  if (destroyed) report_(fmt::format("window closed: {}", label));
  return destroyed;
}

shell::Status HeadlessConsoleBackend::emit_to(std::string_view label, std::string_view event,
                                              std::string payload_json) {
  report_(fmt::format("event: {} {} {}", label, event, payload_json));
  return inner_.emit_to(label, event, std::move(payload_json));
}

}  // namespace vexo::desktop
