#include "app/headless_console.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/loopback.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/secrets.hpp"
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

// Long enough for the slowest command that waits for a person.
constexpr auto kInvokeLimit = std::chrono::seconds(130);
constexpr std::size_t kMaxInvokeBodyBytes = 1 << 20;

// The browser address carries this many random bytes, and no request without them is served:
// other accounts on the machine reach 127.0.0.1 as well as its owner does.
constexpr std::size_t kSecretBytes = 32;
// A fixed set of threads serves the connections and a few more wait for one. A connection
// beyond them is answered 503 with a Retry-After at once, so the server holds at most
// kServingThreads + kWaitingConnections + 1 connections however many peers come, leaves the
// process's descriptors to the rest of it (the single-instance activation listener above all),
// and a burst of calls gets an answer for every call, never a reset.
constexpr std::size_t kServingThreads = 16;
constexpr std::size_t kWaitingConnections = 16;
// A whole request (line, headers and body) must arrive within this time of a serving thread
// beginning to read it: a per-read time-out alone lets a peer that sends a byte now and then hold
// a thread for ever. Time spent waiting for a thread does not count.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// A response must be taken within this time of its first byte.
constexpr auto kResponseDeadline = std::chrono::seconds(10);
// The request line and headers; then the body with the chunk-size lines of a chunked one.
constexpr std::size_t kRequestHeadCapBytes = 32 * 1024;
constexpr std::size_t kChunkFramingCapBytes = 64 * 1024;
constexpr std::size_t kReadBufferBytes = 4096;
// The answer to a connection beyond them.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
// After a 503 the peer's request is read and dropped for up to this long: closing with unread
// bytes would reset the connection, and the peer could lose the answer with it.
constexpr auto kBusyDrain = std::chrono::milliseconds(500);
// How often waits that have no descriptor to watch look whether the server is stopping.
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

// httplib hands each accepted connection to the task queue as an opaque task; a full queue runs
// the task at once on the accept loop with this set, and the server answers the connection 503.
thread_local bool refusing_current_connection = false;

// One connection as the request parser reads it: a deadline over the whole request instead of
// httplib's per-read time-out, a budget of bytes for the head and then for the body (whatever
// the framing, chunked included), and an early end when the server stops.
class ConnectionStream final : public httplib::Stream {
 public:
  // The request's deadline starts now, when a thread begins to read it.
  ConnectionStream(int fd, int stop_fd, SteadyClock::duration read_for = kRequestDeadline)
      : fd_(fd), stop_fd_(stop_fd), read_deadline_(SteadyClock::now() + read_for) {}

  // The head has been read; what follows is the body.
  void begin_body() { budget_ = kMaxInvokeBodyBytes + kChunkFramingCapBytes; }

  bool is_readable() const override { return start_ < end_ || wait_for(POLLIN, read_deadline_); }
  bool is_writable() const override { return wait_for(POLLOUT, write_deadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0) return -1;
    if (start_ == end_) {
      if (!wait_for(POLLIN, read_deadline_)) return -1;
      auto got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (got <= 0) return got == 0 ? 0 : -1;
      start_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    auto n = std::min({size, end_ - start_, budget_});
    std::memcpy(ptr, buffer_.data() + start_, n);
    start_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  // Writes everything or fails: httplib does not retry a short write of its headers.
  ssize_t write(const char* ptr, size_t size) override {
    if (!write_deadline_) write_deadline_ = SteadyClock::now() + kResponseDeadline;
    std::size_t sent = 0;
    while (sent < size) {
      if (!wait_for(POLLOUT, *write_deadline_)) return -1;
      auto n = ::send(fd_, ptr + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  SteadyClock::time_point write_deadline() const {
    return write_deadline_.value_or(SteadyClock::now() + kResponseDeadline);
  }

  // True when `events` are ready on the connection before `deadline`; false at the deadline
  // and when the server stops.
  bool wait_for(short events, SteadyClock::time_point deadline) const {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      std::array<pollfd, 2> fds{{{fd_, events, 0}, {stop_fd_, POLLIN, 0}}};
      int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      // An error or hang-up on the connection counts as ready: the next call reports it.
      if (fds[1].revents == 0) return fds[0].revents != 0;
      // Stopping: a read ends at once, and a response goes out only as far as the connection
      // takes it now.
      return events == POLLOUT && fds[0].revents != 0;
    }
  }

  template <class Lookup>
  void address_of(Lookup lookup, std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (lookup(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
      return;
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size())) ip = text.data();
    port = ntohs(address.sin_port);
  }

  int fd_;
  int stop_fd_;
  SteadyClock::time_point read_deadline_;
  std::optional<SteadyClock::time_point> write_deadline_;
  std::size_t budget_ = kRequestHeadCapBytes;
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// httplib's accept loop gives every connection to its task queue at once, and its own queue
// grows without bound. This one serves with a fixed set of threads and has the connections that
// find kWaitingConnections already waiting for a thread refused at once.
class BoundedServing final : public httplib::TaskQueue {
 public:
  explicit BoundedServing(const std::atomic<bool>& stopping) : stopping_(stopping) {
    for (std::size_t i = 0; i < kServingThreads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BoundedServing() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    {
      std::scoped_lock lock(mutex_);
      // Once stopping, the task still runs: it closes its connection unserved.
      if (waiting_.size() < kWaitingConnections || stopping_) {
        waiting_.push_back(std::move(task));
        work_.notify_one();
        return;
      }
    }
    refusing_current_connection = true;
    task();
    refusing_current_connection = false;
  }

  void shutdown() override {
    {
      std::scoped_lock lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      next();
    }
  }

  const std::atomic<bool>& stopping_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> waiting_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// httplib's server with each connection read through a ConnectionStream and served through
// BoundedServing: one request per connection, then the connection closes.
class PageServer final : public httplib::Server {
 public:
  PageServer() : stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // httplib owns the queue it asks for and deletes it when its accept loop ends.
    new_task_queue = [this] { return new BoundedServing(stopping_); };
    // The last socket httplib makes for listening is the one it listens on.
    set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      listening_ = sock;
    });
    set_payload_max_length(kMaxInvokeBodyBytes);
    set_default_headers({{"Referrer-Policy", "no-referrer"}, {"Cache-Control", "no-store"}});
  }

  // False when the descriptor that ends the waits could not be made: nothing is served then.
  bool usable() const { return stop_event_.valid(); }

  // Listens on a free loopback port; the port, or -1. httplib listens with a backlog of five,
  // and a burst of peers beyond it had their handshakes dropped and retried seconds later, or
  // never answered: the backlog is widened to the system's limit (connections waiting there
  // hold none of the process's descriptors). Should that fail, httplib's stays.
  int bind_loopback() {
    const int port = bind_to_any_port("127.0.0.1");
    if (port > 0) (void)loopback::set_backlog(listening_);
    return port;
  }

  bool stopping() const { return stopping_; }

  // Ends the waits of the connections being served and the accept loop.
  void stop_serving() {
    stopping_ = true;
    if (stop_event_) {
      std::uint64_t one = 1;
      (void)!::write(stop_event_.get(), &one, sizeof one);
    }
    stop();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    files::Fd connection(sock);
    if (stopping_) return false;
    if (refusing_current_connection) {
      answer_busy(sock);
      return false;
    }
    ConnectionStream stream(sock, stop_event_.get());
    bool closed = false;
    auto served = process_request(stream, true, closed,
                                  [&stream](httplib::Request&) { stream.begin_body(); });
    ::shutdown(sock, SHUT_RDWR);
    return served;
  }

  // A 503 with a Retry-After, then what the peer sent is read and dropped until it closes, for a
  // moment at most, so that the answer is not lost to a reset.
  void answer_busy(int sock) const {
    ConnectionStream stream(sock, stop_event_.get(), kBusyDrain);
    if (stream.write(kBusyAnswer.data(), kBusyAnswer.size()) < 0) return;
    ::shutdown(sock, SHUT_WR);
    stream.begin_body();
    std::array<char, kReadBufferBytes> sink{};
    while (stream.read(sink.data(), sink.size()) > 0) {
    }
  }

  std::atomic<bool> stopping_ = false;
  files::Fd stop_event_;
  socket_t listening_ = -1;
};

bool has_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         req.get_header_value<std::uint64_t>("Content-Length") > 0;
}

}  // namespace

class BrowserBridge {
 public:
  explicit BrowserBridge(shell::HeadlessBackend& windows) : windows_(windows) {
    if (auto secret = new_secret(); secret && server_.usable()) {
      secret_ = std::move(*secret);
      port_ = server_.bind_loopback();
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
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (auto refused = refusal(req)) {
        res.status = *refused;
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Every path begins with the secret, which the pre-routing handler has checked.
    server_.Get(R"(/[^/]+/)",
                [this](const httplib::Request&, httplib::Response& res) { list(res); });
    server_.Get(R"(/[^/]+/([^/]+)/__vexo/events)",
                [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    // The application outlives the serving: the bridge stops before the loop returns.
    server_.Post(R"(/[^/]+/([^/]+)/__vexo/invoke)",
                 [this, app](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& content) {
                   auto body = read_body(content);
                   if (!body) {
                     res.status = body.error();
                     return;
                   }
                   invoke(*app, req, *body, res);
                 });
    server_.Get(R"(/[^/]+/([^/]+)/(.*))",
                [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      listen_returned_ = true;
    });
  }

  void stop() {
    if (thread_.joinable()) {
      // httplib's stop does nothing before its accept loop has begun.
      while (!server_.is_running() && !listen_returned_) std::this_thread::yield();
    }
    server_.stop_serving();
    if (thread_.joinable()) thread_.join();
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
    if (req.get_header_value<std::uint64_t>("Content-Length") > kMaxInvokeBodyBytes) return 413;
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
      too_large = body.size() + size > kMaxInvokeBodyBytes;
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
    if (!windows_.window_state(label) || !command || !command->is_string()) {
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
    // The page's address without the run's secret, which no module past this one needs.
    call.origin = shell::PageOrigin::remote_page(fmt::format("{}/{}/", origin(), label));
    call.responder =
        std::make_shared<shell::Responder>([answered](bool resolved, std::string json) {
          answered->set_value(fmt::format(R"({{"resolved":{},"value":{}}})", resolved, json));
        });
    app.handle_ipc(std::move(call));
    const auto give_up = SteadyClock::now() + kInvokeLimit;
    while (answer.wait_for(kStopCheckInterval) != std::future_status::ready) {
      if (server_.stopping() || SteadyClock::now() >= give_up) {
        res.status = 504;
        return;
      }
    }
    res.set_content(answer.get(), "application/json");
  }

  shell::HeadlessBackend& windows_;
  std::string secret_;
  PageServer server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> listen_returned_ = false;
};

HeadlessConsoleBackend::HeadlessConsoleBackend(Report report)
    : report_(report ? std::move(report) : Report(report_on_stderr)),
      bridge_(std::make_unique<BrowserBridge>(inner_)) {}

HeadlessConsoleBackend::~HeadlessConsoleBackend() = default;

int HeadlessConsoleBackend::run(shell::App& app) {
  bridge_->serve(&app);
  auto status = inner_.run(app);
  bridge_->stop();
  return status;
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
