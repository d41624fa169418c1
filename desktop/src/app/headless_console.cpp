#include "app/headless_console.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/page_bridge_script.hpp"
#include "app/page_server.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/random.hpp"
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
// The answer of a call refused unrun, as the page's bridge reads answers.
std::string refusal_answer(std::string_view text) {
  return fmt::format(R"({{"resolved":false,"value":{}}})", json_text(text));
}

// The console queues more dialogs than the server lets calls wait at once, so that the server's
// bound is the one its callers meet.
static_assert(kQueuedDialogsAtMost > kSetAsideWaitsAtMost);

// The browser address carries this many random bytes, and no request without them is served:
// other accounts on the machine reach 127.0.0.1 as well as its owner does.
constexpr std::size_t kSecretBytes = 32;

// A refusal of the bridge's own: its status and a line that says why.
struct Refusal {
  int status;
  std::string_view reason;
};
void refuse(httplib::Response& res, const Refusal& refusal) {
  res.status = refusal.status;
  res.set_content(fmt::format("{}\n", refusal.reason), "text/plain; charset=utf-8");
}
// A call refused before its command runs, answered as the page's bridge reads answers.
void refuse_unrun(httplib::Response& res, std::string_view reason) {
  res.status = 503;
  res.set_header("Retry-After", "1");
  res.set_content(refusal_answer(reason), "application/json");
}
// The answer of a call refused because as many calls as the server runs at once already run.
constexpr std::string_view kTooManyRunningText = "too many calls are running; ask again later";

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
        refuse(res, *refused);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Every path begins with the secret, which the server has checked.
    routes.Get(R"(/[^/]+/)",
               [this](const httplib::Request&, httplib::Response& res) { list(res); });
    routes.Get(R"(/[^/]+/([^/]+)/__vexo/events)",
               [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    // The application outlives the serving: the bridge stops before the loop returns.
    routes.Post(R"(/[^/]+/([^/]+)/__vexo/invoke)",
                [this, app](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& content) {
                  auto body = read_body(content);
                  if (!body) return refuse(res, body.error());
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
  // What refuses a request before its handler runs, if anything. Only this run's pages: the
  // server serves only requests whose first path segment is the secret, and the Host must name
  // the bridge (no rebinding); a call is a plain JSON body from the bridge's own origin (no other
  // site can post one), within the bound the server holds every body to.
  std::optional<Refusal> refusal(const httplib::Request& req) const {
    auto path = std::string_view(req.path);
    if (req.get_header_value("Host") != origin().substr(7)) {
      return Refusal{403, "the request's Host is not this bridge's address"};
    }
    if (req.method == "GET") {
      if (!has_body(req)) return std::nullopt;
      return Refusal{400, "a GET request takes no body"};
    }
    if (req.method != "POST")
      return Refusal{405, "this address takes only GET, and POST for calls"};
    if (!path.ends_with("/__vexo/invoke")) return Refusal{404, "calls are posted to __vexo/invoke"};
    if (req.has_header("Content-Encoding")) {
      return Refusal{415, "a call's body is taken only as it is, without a Content-Encoding"};
    }
    if (!req.get_header_value("Content-Type").starts_with("application/json")) {
      return Refusal{403, "a call's Content-Type must be application/json"};
    }
    auto origin_header = req.get_header_value("Origin");
    if (!(origin_header.empty() || origin_header == origin())) {
      return Refusal{403, "calls are taken only from this bridge's own pages"};
    }
    return std::nullopt;
  }

  // The body of a call, which the server has held to its bound; why it is refused otherwise
  // (httplib reads chunks more narrowly than the server frames them: trailers, for one).
  static std::expected<std::string, Refusal> read_body(const httplib::ContentReader& content) {
    std::string body;
    bool read = content([&](const char* data, std::size_t size) {
      body.append(data, size);
      return true;
    });
    if (!read) return std::unexpected(Refusal{400, "the call's body did not arrive whole"});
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
    if (!window) return refuse(res, {404, "no window of this desktop has this label"});
    if (!bytes) return refuse(res, {404, "the page has no such file"});
    if (asset->mime_type == "text/html") {
      std::string scripts;
      for (const auto& script : window->options.initialization_scripts) scripts += script + "\n";
      scripts += fmt::format("window.__VEXO_FIRST_EVENT__ = {};\n",
                             window->events_before + window->events.size());
      auto injected =
          "<script>" + inline_script(scripts + std::string(kPageBridgeScript)) + "</script>";
      auto head = bytes->find("<head>");
      bytes->insert(head == std::string::npos ? 0 : head + 6, injected);
    }
    res.set_content(*bytes, std::string(asset->mime_type));
  }

  void events(const httplib::Request& req, httplib::Response& res) const {
    std::size_t after = 0;
    if (req.has_param("after")) {
      const auto text = req.get_param_value("after");
      const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), after);
      if (failed != std::errc() || end != text.data() + text.size()) {
        return refuse(res, {400, "\"after\" is not the number of an event"});
      }
    }
    auto from = windows_.events_after(req.matches[1].str(), after);
    if (!from) return refuse(res, {404, "no window of this desktop has this label"});
    json::Array list;
    for (auto& [event, payload] : from->events) {
      auto value = json::parse(payload);
      list.push_back(json::Array{json::Value(event), value ? std::move(*value) : json::Value()});
    }
    json::Object answer{{"events", std::move(list)}, {"next", json::Value(from->next)}};
    res.set_content(json::write_compact(json::Value(std::move(answer))), "application/json");
  }

  void invoke(shell::App& app, const httplib::Request& req, std::string_view body,
              httplib::Response& res) const {
    std::string label = req.matches[1].str();
    auto request = json::parse(body);
    if (!request || !request->is_object()) {
      return refuse(res, {400, "a call is a JSON object: {\"command\": ..., \"args\": {...}}"});
    }
    const json::Value* command = request->find("command");
    if (!command || !command->is_string()) {
      return refuse(res, {400, "the call names no command: its \"command\" is not a text"});
    }
    auto window = windows_.window_state(label);
    if (!window) return refuse(res, {400, "the call names no window of this desktop"});
    // Every call runs within a place of the server's, taken before anything of it runs; one
    // whose command waits for a person trades it at its admission for a place among those waits.
    auto admission = std::make_shared<Admission>();
    admission->place = server_->take_call_place();
    if (!admission->place) {
      if (server_->stopping()) return stopping(res);
      return refuse_unrun(res, kTooManyRunningText);
    }
    const json::Value* args = request->find("args");
    auto answer = std::make_shared<CallAnswer>();
    shell::IpcCall call;
    call.command = command->as_string();
    call.arguments = args ? *args : json::Value(json::Object{});
    call.window_label = label;
    call.webview_label = label;
    call.origin = shown_page(*window);
    // The connection is the caller: once it closes, what waits for a person on the call's
    // behalf (a file dialog) is withdrawn, and a path typed for it is taken only while the
    // connection is looked at and found there. A call whose command may wait for one takes a
    // place among the waits the server allows before its command runs, or is refused unrun; the
    // dispatcher asks on this thread, within handle_ipc. A call whose operation waits for its
    // turn on a queue that bounds its own waiting (a store's) trades its place for one among those
    // waits, or is refused by its queue, and leaves its serving thread at once; one that may wait
    // for a person keeps its place among those.
    auto caller = std::make_shared<shell::CallerPresence>(
        [server = server_.get(), admitted = std::weak_ptr<Admission>(admission)] {
          auto held = admitted.lock();
          if (!held) return false;
          auto place = server->take_wait_place();
          if (!place) return false;
          std::scoped_lock lock(held->mutex);
          held->place = std::move(place);
          return true;
        },
        server_->peer_look(),
        [server = server_.get(), answer, admission] {
          // One that may wait for a person keeps its place among those waits, which bounds it
          // and which its dialog needs once its turn comes; its thread is set aside already.
          if (admission->kind() == PageServer::PlaceKind::Person) return true;
          auto place = server->take_turn_place();
          if (!place) return false;
          {
            std::scoped_lock lock(admission->mutex);
            admission->place = std::move(place);
          }
          answer->waits_for_turn();
          return true;
        });
    call.caller = caller;
    // The place is the command's until it has answered, or been dropped unanswered, whatever
    // its caller does meanwhile: a caller that leaves does not give it back.
    call.responder =
        std::make_shared<shell::Responder>([answer, admission](bool resolved, std::string json) {
          answer->give(fmt::format(R"({{"resolved":{},"value":{}}})", resolved, json));
          admission->give_back();
        });
    app.handle_ipc(std::move(call));
    if (caller->wait() == shell::CallerPresence::Wait::Refused) {
      if (server_->stopping()) return stopping(res);
      return refuse_unrun(res, shell::kTooManyWaitingText);
    }
    // As a window's call, it waits as long as its command takes: one that waits for a person (a
    // file dialog) is answered with what the person gave, whenever that is, and leaves its
    // serving thread to the page at once; another leaves it once it has run a while.
    const auto ended = server_->wait_for(
        [&](std::chrono::milliseconds interval) { return answer->ready(interval); },
        admission->kind());
    switch (ended) {
      case PageServer::WaitEnd::Ready:
        // A queue that refused the call before it ran answers it as the server does its own.
        if (caller->refused_unrun()) {
          res.status = 503;
          res.set_header("Retry-After", "1");
        }
        res.set_content(answer->take(), "application/json");
        return;
      case PageServer::WaitEnd::Stopping:
        return stopping(res);
      case PageServer::WaitEnd::PeerGone:
        caller->leave();
        return;
    }
  }

  static void stopping(httplib::Response& res) {
    res.status = 504;
    res.set_content(std::string(kStoppingAnswer), "application/json");
  }

  // The answer of a call, once its command gives it; any thread. Its serving thread waits for it
  // (ready), and leaves the serving threads at once, not after its first look, when the call's
  // operation begins to wait for its turn.
  class CallAnswer {
   public:
    void give(std::string json) {
      {
        std::scoped_lock lock(mutex_);
        answer_ = std::move(json);
      }
      changed_.notify_all();
    }
    void waits_for_turn() {
      {
        std::scoped_lock lock(mutex_);
        turn_waits_ = true;
      }
      changed_.notify_all();
    }
    // Whether the answer is there, waiting up to `interval` for it; once only, the wait ends
    // without it as soon as the operation waits for its turn.
    bool ready(std::chrono::milliseconds interval) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, interval,
                        [this] { return answer_.has_value() || (turn_waits_ && !turn_seen_); });
      if (answer_) return true;
      turn_seen_ = turn_waits_;
      return false;
    }
    // Once ready.
    std::string take() {
      std::scoped_lock lock(mutex_);
      return std::move(answer_).value_or(std::string());
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> answer_;
    bool turn_waits_ = false;
    bool turn_seen_ = false;
  };

  // The place a call took before it ran, held until its command has ended.
  struct Admission {
    std::mutex mutex;
    std::optional<PageServer::WaitPlace> place;

    // The kind of the place held, that of a call's own once given back.
    PageServer::PlaceKind kind() {
      std::scoped_lock lock(mutex);
      return place ? place->kind() : PageServer::PlaceKind::Call;
    }
    void give_back() {
      std::optional<PageServer::WaitPlace> held;
      std::scoped_lock lock(mutex);
      held.swap(place);
    }
  };

  shell::HeadlessBackend& windows_;
  std::string secret_;
  std::unique_ptr<PageServer> server_;
  int port_ = -1;
};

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

void HeadlessConsoleBackend::show_file_dialog(
    shell::FileDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) {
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

shell::Status HeadlessConsoleBackend::unminimize(std::string_view label) {
  return brought_forward(label, inner_.unminimize(label));
}

shell::Status HeadlessConsoleBackend::show(std::string_view label) {
  return brought_forward(label, inner_.show(label));
}

shell::Status HeadlessConsoleBackend::set_focus(std::string_view label) {
  return brought_forward(label, inner_.set_focus(label));
}

// The report waits behind the main thread's current task, in which the calls that bring a
// window forward follow one another, so that they make one line; once the loop has stopped
// taking tasks, it is made at once.
shell::Status HeadlessConsoleBackend::brought_forward(std::string_view label, shell::Status done) {
  if (!done) return done;
  {
    std::scoped_lock lock(shown_mutex_);
    if (!shown_pending_.emplace(label).second) return done;
  }
  if (!inner_.post([this, shown = std::string(label)] { report_shown(shown); })) {
    report_shown(std::string(label));
  }
  return done;
}

void HeadlessConsoleBackend::report_shown(const std::string& label) {
  {
    std::scoped_lock lock(shown_mutex_);
    shown_pending_.erase(label);
  }
  // A window closed meanwhile has been reported closed.
  if (!inner_.window_state(label)) return;
  if (bridge_->bound()) {
    report_(fmt::format("window shown: {} (in a browser: {})", label, bridge_->page_url(label)));
  } else {
    report_(fmt::format("window shown: {}", label));
  }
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
