#include "app/headless_console.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>

#include "app/page_bridge_script.hpp"
#include "app/page_server.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/url.hpp"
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
  // The methods the address takes, for a 405 (RFC 9110, 15.5.6).
  std::string_view allow = {};
};
PageAnswer refused(const Refusal& refusal) {
  PageAnswer answer{
      refusal.status, "text/plain; charset=utf-8", {}, fmt::format("{}\n", refusal.reason)};
  if (!refusal.allow.empty()) answer.headers.emplace_back("Allow", refusal.allow);
  return answer;
}
// A call refused before its command runs, answered as the page's bridge reads answers.
PageAnswer refused_unrun(std::string_view reason) {
  return PageAnswer{503, "application/json", {{"Retry-After", "1"}}, refusal_answer(reason)};
}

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

// The methods the page and its files take, and those the calls' address takes.
constexpr std::string_view kPageMethods = "GET, HEAD";
constexpr std::string_view kCallMethods = "POST";
constexpr std::string_view kInvokeSegment = "__vexo/invoke";
constexpr std::string_view kEventsSegment = "__vexo/events";

// The segments of `path` ("/a/b/" is "a", "b", ""), percent-decoded as a browser writes them.
std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.starts_with('/')) return segments;
  path.remove_prefix(1);
  for (;;) {
    const auto end = path.find('/');
    segments.push_back(percent_decode(path.substr(0, end)));
    if (end == std::string_view::npos) return segments;
    path.remove_prefix(end + 1);
  }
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
    // The application outlives the serving: the bridge stops before the loop returns.
    server_->handle([this, app](const PageRequest& request, PageServer::Reply& reply) {
      route(*app, request, reply);
    });
    server_->start();
  }

  void stop() {
    if (server_) server_->stop();
  }

 private:
  // What an address of the bridge names, each below the secret (which the server has checked):
  // the list of windows ("/<secret>/"), a window's events ("/<secret>/<label>/__vexo/events"),
  // its calls ("/<secret>/<label>/__vexo/invoke") and its page with its files
  // ("/<secret>/<label>/<file>").
  struct Addressed {
    enum class Kind { List, Events, Calls, Page } kind;
    std::string label;
    std::string file;
  };

  // Every address is looked up before its method (RFC 9110): one that names nothing is 404,
  // whatever the method; one that names something takes its own methods, and answers another
  // 405 with those in its Allow. HEAD is answered as GET is, without the body.
  void route(shell::App& app, const PageRequest& request, const PageServer::Reply& reply) const {
    // Only this run's pages: the Host must name the bridge (no rebinding).
    if (request.host != origin().substr(7)) {
      return reply.answer(refused({403, "the request's Host is not this bridge's address"}));
    }
    auto addressed = addressed_by(request.path);
    if (!addressed) return reply.answer(refused(addressed.error()));
    if (auto refusal = refusal_of(request, *addressed)) return reply.answer(refused(*refusal));
    switch (addressed->kind) {
      case Addressed::Kind::List:
        return reply.answer(list());
      case Addressed::Kind::Events:
        return reply.answer(events(addressed->label, request.query));
      case Addressed::Kind::Calls:
        return invoke(app, addressed->label, request.body, reply);
      case Addressed::Kind::Page:
        return reply.answer(page(addressed->label, addressed->file));
    }
  }

  // What `path` names, or why it names nothing.
  std::expected<Addressed, Refusal> addressed_by(std::string_view path) const {
    const auto segments = segments_of(path);
    if (segments.size() == 2 && segments[1].empty())
      return Addressed{Addressed::Kind::List, {}, {}};
    if (segments.size() < 3 || segments[1].empty()) {
      return std::unexpected(Refusal{404, "there is nothing at this address"});
    }
    const auto& label = segments[1];
    if (!windows_.window_state(label)) {
      return std::unexpected(Refusal{404, "no window of this desktop has this label"});
    }
    std::string rest = segments[2];
    for (std::size_t i = 3; i < segments.size(); ++i) rest += "/" + segments[i];
    if (rest == kInvokeSegment) return Addressed{Addressed::Kind::Calls, label, {}};
    if (rest == kEventsSegment) return Addressed{Addressed::Kind::Events, label, {}};
    if (!page_file(rest)) return std::unexpected(Refusal{404, "the page has no such file"});
    return Addressed{Addressed::Kind::Page, label, std::move(rest)};
  }

  // What refuses a request to an address that names something, if anything: a method the
  // address does not take; a body where none is taken; and a call that is not a plain JSON body
  // from the bridge's own origin (no other site can post one), within the bound the server holds
  // every body to.
  std::optional<Refusal> refusal_of(const PageRequest& request, const Addressed& addressed) const {
    const bool calls = addressed.kind == Addressed::Kind::Calls;
    const bool read = request.method == "GET" || request.method == "HEAD";
    if (calls && request.method != "POST") {
      return Refusal{405, "this address takes only POST, for calls", kCallMethods};
    }
    if (!calls && !read) {
      if (request.method == "POST") {
        return Refusal{405, "calls are posted to __vexo/invoke", kPageMethods};
      }
      return Refusal{405,
                     "this address takes only GET and HEAD, and POST for calls to __vexo/invoke",
                     kPageMethods};
    }
    if (read) {
      if (!request.framed_body) return std::nullopt;
      return request.method == "GET" ? Refusal{400, "a GET request takes no body"}
                                     : Refusal{400, "a HEAD request takes no body"};
    }
    if (auto coding = request.field("Content-Encoding"); coding && !coding->empty()) {
      return Refusal{415, "a call's body is taken only as it is, without a Content-Encoding"};
    }
    if (!request.field("Content-Type").value_or("").starts_with("application/json")) {
      return Refusal{403, "a call's Content-Type must be application/json"};
    }
    const auto origin_field = request.field("Origin").value_or("");
    if (!(origin_field.empty() || origin_field == origin())) {
      return Refusal{403, "calls are taken only from this bridge's own pages"};
    }
    return std::nullopt;
  }

  PageAnswer list() const {
    std::string body = "<!doctype html><meta charset=\"utf-8\"><title>Vexo windows</title><ul>";
    for (const auto& label : windows_.window_labels()) {
      body += fmt::format(R"(<li><a href="{0}/">{0}</a></li>)", label);
    }
    return PageAnswer{200, "text/html; charset=utf-8", {}, body + "</ul>"};
  }

  // The page's file that `file` names ("" for its index), if it has one.
  static const frontend::Asset* page_file(std::string_view file) {
    return frontend::embedded_asset_set().find(file.empty() ? std::string("/index.html")
                                                            : fmt::format("/{}", file));
  }

  PageAnswer page(const std::string& label, std::string_view file) const {
    auto window = windows_.window_state(label);
    const auto* asset = page_file(file);
    auto bytes = asset ? frontend::decompress(*asset) : std::nullopt;
    if (!window) return refused({404, "no window of this desktop has this label"});
    if (!bytes) return refused({404, "the page has no such file"});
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
    return PageAnswer{200, std::string(asset->mime_type), {}, std::move(*bytes)};
  }

  PageAnswer events(const std::string& label, std::string_view query) const {
    std::size_t after = 0;
    if (const auto text = query_value(query, "after")) {
      const auto [end, failed] = std::from_chars(text->data(), text->data() + text->size(), after);
      if (failed != std::errc() || end != text->data() + text->size()) {
        return refused({400, "\"after\" is not the number of an event"});
      }
    }
    auto from = windows_.events_after(label, after);
    if (!from) return refused({404, "no window of this desktop has this label"});
    json::Array list;
    for (auto& [event, payload] : from->events) {
      auto value = json::parse(payload);
      list.push_back(json::Array{json::Value(event), value ? std::move(*value) : json::Value()});
    }
    json::Object answer{{"events", std::move(list)}, {"next", json::Value(from->next)}};
    return PageAnswer{
        200, "application/json", {}, json::write_compact(json::Value(std::move(answer)))};
  }

  void invoke(shell::App& app, const std::string& label, std::string_view body,
              const PageServer::Reply& reply) const {
    auto request = json::parse(body);
    if (!request || !request->is_object()) {
      return reply.answer(
          refused({400, "a call is a JSON object: {\"command\": ..., \"args\": {...}}"}));
    }
    const json::Value* command = request->find("command");
    if (!command || !command->is_string()) {
      return reply.answer(
          refused({400, "the call names no command: its \"command\" is not a text"}));
    }
    // Every call runs within a place of the server's, taken before anything of it runs, and waits
    // for one where every place is taken: it holds its connection meanwhile, and no thread.
    const json::Value* args = request->find("args");
    shell::IpcCall call;
    call.command = command->as_string();
    call.arguments = args ? *args : json::Value(json::Object{});
    call.window_label = label;
    call.webview_label = label;
    server_->with_call_place(
        reply, PageServer::Waiting{false, {}, stopping()},
        [this, &app, call = std::move(call)](PageServer::WaitPlace place,
                                             const PageServer::Reply& reply) mutable {
          run(app, std::move(call), std::move(place), reply);
        });
  }

  // Runs `call` within `place`, which is its command's until that has ended.
  void run(shell::App& app, shell::IpcCall call, PageServer::WaitPlace place,
           const PageServer::Reply& reply) const {
    // The window may have closed since the call came.
    auto window = windows_.window_state(call.window_label);
    if (!window) return reply.answer(refused({404, "no window of this desktop has this label"}));
    call.origin = shown_page(*window);
    // One whose command waits for a person trades its place at its admission for a place among
    // those waits.
    auto admission = std::make_shared<Admission>();
    admission->place = std::move(place);
    // The connection is the caller: once it closes, what waits for a person on the call's
    // behalf (a file dialog) is withdrawn, and a path typed for it is taken only while the
    // connection is looked at and found there. A call whose command may wait for one takes a
    // place among the waits the server allows before its command runs, or is refused unrun; the
    // dispatcher asks on this thread, within handle_ipc. A call whose operation waits for its
    // turn on a queue that bounds its own waiting (a store's) gives back its place meanwhile,
    // bounded by its queue alone; one that may wait for a person keeps its place among those.
    auto caller = std::make_shared<shell::CallerPresence>(
        [server = server_.get(), admitted = std::weak_ptr<Admission>(admission)] {
          auto held = admitted.lock();
          if (!held) return false;
          auto place = server->take_wait_place();
          if (!place) return false;
          held->trade(std::move(*place));
          return true;
        },
        reply.peer_look(),
        [admission] {
          // One that may wait for a person keeps its place among those waits, which bounds it
          // and which its dialog needs once its turn comes.
          if (admission->kind() != PageServer::PlaceKind::Person) admission->give_back();
        });
    call.caller = caller;
    // The place is the command's until it has answered, or been dropped unanswered, whatever
    // its caller does meanwhile: a caller that leaves does not give it back. A call refused
    // before it ran (its queue full, or no more waits for a person allowed) is answered as the
    // server answers a busy request.
    call.responder = std::make_shared<shell::Responder>(
        [reply, admission, caller](bool resolved, std::string json) {
          PageAnswer answer{200,
                            "application/json",
                            {},
                            fmt::format(R"({{"resolved":{},"value":{}}})", resolved, json)};
          if (caller->refused_unrun() || caller->wait() == shell::CallerPresence::Wait::Refused) {
            answer.status = 503;
            answer.headers.emplace_back("Retry-After", "1");
          }
          reply.answer(std::move(answer));
          admission->give_back();
        });
    app.handle_ipc(std::move(call));
    if (caller->wait() == shell::CallerPresence::Wait::Refused) {
      if (server_->stopping()) return reply.answer(stopping());
      return reply.answer(refused_unrun(shell::kTooManyWaitingText));
    }
    // As a window's call, it waits as long as its command takes: one that waits for a person (a
    // file dialog) is answered with what the person gave, whenever that is. Meanwhile it holds
    // no serving thread.
    reply.wait(PageServer::Waiting{admission->kind() == PageServer::PlaceKind::Person,
                                   [presence = std::weak_ptr<shell::CallerPresence>(caller)] {
                                     if (auto caller = presence.lock()) caller->leave();
                                   },
                                   stopping()});
  }

  static PageAnswer stopping() {
    return PageAnswer{504, "application/json", {}, std::string(kStoppingAnswer)};
  }

  // The place a call took before it ran, held until its command has ended.
  struct Admission {
    std::mutex mutex;
    std::optional<PageServer::WaitPlace> place;

    // The kind of the place held, that of a call's own once given back.
    PageServer::PlaceKind kind() {
      std::scoped_lock lock(mutex);
      return place ? place->kind() : PageServer::PlaceKind::Call;
    }
    // The place held goes back once the mutex is let go: giving it back may pass it to a call
    // that waits for one.
    void give_back() {
      std::optional<PageServer::WaitPlace> held;
      std::scoped_lock lock(mutex);
      held.swap(place);
    }
    void trade(PageServer::WaitPlace other) {
      std::optional<PageServer::WaitPlace> held(std::move(other));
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
