// Stand-in runtime host: "http --addr HOST:PORT" serves the health check, the open-document
// list and close, the shutdown request and the runtime RPC entry point on loopback HTTP/1.1;
// "extension-worker" is the managed extension worker and its readiness check
// (extension_worker.cpp).
// It keeps ordinary documents in memory: "openDocument" opens (or creates) one at a folder,
// "runtime/document" names its owner, "saveDocument" saves it, and "runtime/readDraft",
// "runtime/draft" and "runtime/create" keep its model drafts; every open one is listed for the
// shutdown's close.
//
// Test controls (environment):
//   VEXO_RUNTIME_HOST_FAULT       exit-early, never-healthy, http10-health, refuse-shutdown,
//                                 linger, ignore-sigterm, non-utf8, long-line, flood=N
//   VEXO_STAND_IN_OPEN_DOCUMENTS  comma-separated ids of the documents held open at start
//   VEXO_STAND_IN_CLOSE_FAILURES  "id:n,...": the first n closes of that document answer 500
//   VEXO_STAND_IN_RECORD          file that receives the launch and every request, one a line
//   VEXO_STAND_IN_RECORD_ENV      comma-separated names of the variables to record
//   VEXO_STAND_IN_FRAME_DIR       where display frame lease files go (default: a private
//                                 directory under the temporary folder, made for the first
//                                 lease and removed when the host ends, on SIGTERM too)
//
// Display frame leases: "startDisplayFrameLease" writes a frame file (capacity 64) and answers
// its lease, or 500 with the reason when the file cannot be made; "stopDisplayFrameLease"
// removes the files of the model's region; both record "rpc <method> <model> <region>".
// The model id picks a fault: fault-capacity (byteLength off by one), fault-length (file one
// byte long), fault-other-model, fault-other-region (the lease names other ids), fault-fifo
// (the path is a FIFO), fault-404 (404 whose error has no message), fault-not-json,
// fault-silence (no answer for a minute), fault-slow (the answer after a second); stops of a
// model starting with "refuse-stop" answer 500.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/loopback.hpp"
#include "vexo/foundation/system_error.hpp"

int extension_worker_main(int argc, char** argv);

namespace {

struct Options {
  std::string host;
  int port = 0;
};

constexpr int kUsageExit = 2;

std::optional<Options> parse_options(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[1]) != "http" || std::string_view(argv[2]) != "--addr")
    return std::nullopt;
  std::string addr = argv[3];
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  for (int i = 4; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option != "--document-copy-recovery" &&
        !option.starts_with("--connected-lifecycle-origin-config=") &&
        !option.starts_with("--commercial-recovery-config="))
      return std::nullopt;
  }
  return Options{addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1)};
}

std::vector<std::string> split_list(const char* text) {
  std::vector<std::string> items;
  std::string value = text ? text : "";
  std::size_t start = 0;
  while (start < value.size()) {
    auto end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    if (end > start) items.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

void error_reply(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(R"({"error":{"message":")" + standin::json_escape(message) + "\"}}",
                  "application/json");
}

namespace json = vexo::json;

struct Draft {
  std::string source;
  std::uint64_t revision = 0;
};

// An ordinary document opened at a folder: its owner and its model drafts.
struct Opened {
  std::string root;
  std::string incarnation;
  std::uint64_t saves = 0;
  std::map<std::string, Draft> drafts;
};

class Documents {
 public:
  Documents() {
    open_ = split_list(std::getenv("VEXO_STAND_IN_OPEN_DOCUMENTS"));
    for (const auto& item : split_list(std::getenv("VEXO_STAND_IN_CLOSE_FAILURES"))) {
      auto colon = item.rfind(':');
      if (colon != std::string::npos)
        failures_[item.substr(0, colon)] = std::atoi(item.c_str() + colon + 1);
    }
  }

  std::string list() {
    std::lock_guard lock(mutex_);
    std::string body = R"({"documents":[)";
    for (std::size_t i = 0; i < open_.size(); ++i) {
      if (i) body += ',';
      body += R"({"documentId":")" + standin::json_escape(open_[i]) + "\"}";
    }
    return body + "]}";
  }

  // A document answer: {status, body}.
  using Answer = std::pair<int, json::Value>;

  Answer open(const json::Value& request) {
    const auto* root = request.find("rootPath");
    if (!root || !root->is_string() || root->as_string().empty()) {
      return refused(400, "expected {\"createIfMissing\", \"rootPath\"}");
    }
    std::lock_guard lock(mutex_);
    for (const auto& [id, opened] : opened_) {
      if (opened.root == root->as_string()) return {200, ordinary(id, opened)};
    }
    auto id = "doc-" + std::to_string(++sequence_);
    auto& opened = opened_[id];
    opened.root = root->as_string();
    opened.incarnation = incarnation(sequence_);
    open_.push_back(id);
    return {200, ordinary(id, opened)};
  }

  Answer owner(const json::Value& request) {
    std::lock_guard lock(mutex_);
    auto* opened = find(request.find("documentId"));
    if (!opened) return refused(404, "document not open");
    return {200, ordinary(opened->first, opened->second)};
  }

  Answer save(const json::Value& request) {
    std::lock_guard lock(mutex_);
    auto* opened = find(request.find("documentId"));
    if (!opened) return refused(404, "document not open");
    ++opened->second.saves;
    return {200, json::Object{{"documentId", json::Value(opened->first)},
                              {"rootPath", json::Value(opened->second.root)},
                              {"saved", json::Value(true)},
                              {"saves", json::Value(opened->second.saves)}}};
  }

  // "runtime/readDraft", "runtime/draft" and "runtime/create".
  Answer draft(const json::Value& request, std::string_view method) {
    std::lock_guard lock(mutex_);
    const auto* owner = request.find("documentOwner");
    auto* opened = owner ? find(owner->find("documentId")) : nullptr;
    const auto* incarnation = owner ? owner->find("incarnation") : nullptr;
    if (!opened || !incarnation || !incarnation->is_string() ||
        incarnation->as_string() != opened->second.incarnation) {
      return refused(409, "document owner changed");
    }
    const auto* locator = request.find("modelLocator");
    if (!locator || !locator->is_string()) return refused(400, "expected a model locator");
    auto& drafts = opened->second.drafts;
    auto found = drafts.find(locator->as_string());
    auto answer = ordinary(opened->first, opened->second);
    if (method == "runtime/readDraft") {
      if (found == drafts.end()) return refused(404, "no such model");
      answer.set("draft", draft_value(found->first, found->second));
      return {200, std::move(answer)};
    }
    const auto* source = request.find("source");
    const auto* operation = request.find("operationId");
    if (!source || !source->is_string() || !operation || !operation->is_string()) {
      return refused(400, "expected a source and an operation");
    }
    if ((method == "runtime/create") == (found != drafts.end())) {
      return refused(409, method == "runtime/create" ? "model exists" : "no such model");
    }
    if (found == drafts.end()) found = drafts.emplace(locator->as_string(), Draft{}).first;
    found->second.source = source->as_string();
    ++found->second.revision;
    answer.set("draft", draft_value(found->first, found->second));
    answer.set("committedOperationId", *operation);
    answer.set("committedSourceHash", json::Value(vexo::sha256_hex(found->second.source)));
    answer.set("committedRevision", json::Value(found->second.revision));
    return {200, std::move(answer)};
  }

  // The status of one close: 200 closed, 404 not open, 500 an injected failure.
  int close(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.find(id); failure != failures_.end() && failure->second > 0) {
      --failure->second;
      return 500;
    }
    auto it = std::find(open_.begin(), open_.end(), id);
    if (it == open_.end()) return 404;
    open_.erase(it);
    opened_.erase(id);
    return 200;
  }

 private:
  static Answer refused(int status, std::string message) {
    return {status, json::Object{{"error", json::Object{{"message", json::Value(message)}}}}};
  }
  // A canonical UUID text made from the sequence number.
  static std::string incarnation(std::uint64_t n) {
    auto hex = vexo::sha256_hex("incarnation-" + std::to_string(n));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
  }
  static json::Value ordinary(const std::string& id, const Opened& opened) {
    return json::Object{
        {"document",
         json::Object{{"documentId", json::Value(id)}, {"rootPath", json::Value(opened.root)}}},
        {"documentOwner", json::Object{{"documentId", json::Value(id)},
                                       {"incarnation", json::Value(opened.incarnation)}}},
        {"ownerKind", json::Value("ordinary")}};
  }
  static json::Value draft_value(const std::string& locator, const Draft& draft) {
    return json::Object{{"modelLocator", json::Value(locator)},
                        {"source", json::Value(draft.source)},
                        {"sourceHash", json::Value(vexo::sha256_hex(draft.source))},
                        {"workingRevision", json::Value(draft.revision)}};
  }
  std::pair<const std::string, Opened>* find(const json::Value* id) {
    if (!id || !id->is_string()) return nullptr;
    auto found = opened_.find(id->as_string());
    return found == opened_.end() ? nullptr : &*found;
  }

  std::map<std::string, Opened> opened_;
  std::uint64_t sequence_ = 0;
  std::mutex mutex_;
  std::vector<std::string> open_;
  std::map<std::string, int> failures_;
};

// Request bodies are read with the bounded JSON reader, never matched with a regular
// expression: std::regex recurses once per character, so a long body would overflow the stack.
std::optional<std::string> document_id_of(const std::string& body) {
  auto request = json::parse(body);
  if (!request || !request->is_object() || request->as_object().size() != 1) return std::nullopt;
  const auto* id = request->find("documentId");
  if (!id || !id->is_string()) return std::nullopt;
  return id->as_string();
}

// Answers every request with an HTTP/1.0 status line, which the desktop must not take for
// a ready runtime host.
[[noreturn]] void serve_http10(const Options& options) {
  namespace loopback = vexo::loopback;
  auto listener = loopback::Listener::bind(static_cast<std::uint16_t>(options.port), 16);
  if (!listener) {
    std::fprintf(stderr, "vexo-runtime-host: bind: %s\n", listener.error().message.c_str());
    std::exit(1);
  }
  constexpr std::string_view kReply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  while (true) {
    auto connection = listener->accept(vexo::SteadyClock::time_point::max());
    if (!connection) continue;
    auto soon = vexo::SteadyClock::now() + std::chrono::seconds(5);
    (void)loopback::receive_line(*connection, 1024, soon);
    (void)loopback::send_all(*connection, kReply, soon);
  }
}

// The managed-extension methods: each call answered with a "result" and recorded as
// "rpc <method> <body>", unless the fault file (VEXO_STAND_IN_RPC_FAULTS, read on every call)
// has a line "<method> <n> <fault>" for this call (n counts the method's calls from 1; "*"
// is every call). Faults: error (409, error.message "refused by the stand-in"), not-text (500
// whose error.message is a number), html (502 with an HTML page), not-json (200, plain text),
// silence (no answer for a minute), huge (200 with a body of 17 MiB), move-workspace (answered,
// after the activation's workspace folder was renamed to "<folder>.moved").
class ManagedExtensions {
 public:
  void handle(const std::string& method, const std::string& body, httplib::Response& res) {
    std::uint64_t call;
    {
      std::scoped_lock lock(mutex_);
      call = ++calls_[method];
    }
    standin::record("rpc " + method + " " + body);
    auto fault = fault_for(method, call);
    if (fault == "error") return error_reply(res, 409, "refused by the stand-in");
    if (fault == "not-text") {
      res.status = 500;
      return res.set_content(R"({"error":{"message":7}})", "application/json");
    }
    if (fault == "html") {
      res.status = 502;
      return res.set_content("<html><body>Bad Gateway</body></html>", "text/html");
    }
    if (fault == "not-json") return res.set_content("activated", "text/plain");
    if (fault == "silence") std::this_thread::sleep_for(std::chrono::minutes(1));
    if (fault == "huge") {
      return res.set_content(R"({"result":")" + std::string(17 << 20, 'x') + "\"}",
                             "application/json");
    }
    json::Value result = json::Object{};
    auto request = json::parse(body);
    const auto* args = request && request->is_object() ? request->find("args") : nullptr;
    if (fault == "move-workspace" && args && args->is_array() && !args->as_array().empty()) {
      // The activation is accepted, but its workspace is gone before the worker can start.
      if (const auto* id = args->as_array().front().find("activationId"); id && id->is_string()) {
        std::error_code ignored;
        std::filesystem::rename(id->as_string(), id->as_string() + ".moved", ignored);
      }
    }
    if (method == "systemRuntimeLinks" && args && args->is_array() && !args->as_array().empty()) {
      result.set("request", args->as_array().front());
    } else {
      result.set(method == "deactivateManagedExtensions" ? "deactivated" : "activated", true);
    }
    json::Value answer = json::Object{};
    answer.set("result", std::move(result));
    res.set_content(json::write_compact(answer), "application/json");
  }

 private:
  static std::string fault_for(const std::string& method, std::uint64_t call) {
    const char* file = std::getenv("VEXO_STAND_IN_RPC_FAULTS");
    if (!file || !*file) return {};
    std::ifstream in(file);
    std::string name, which, fault;
    while (in >> name >> which >> fault) {
      if (name == method && (which == "*" || which == std::to_string(call))) return fault;
    }
    return {};
  }

  std::mutex mutex_;
  std::map<std::string, std::uint64_t> calls_;
};

}  // namespace

// The frame files of display frame leases, in one directory of their own.
class FrameLeases {
 public:
  static constexpr std::uint32_t kCapacity = 64;

  FrameLeases() {
    const char* dir = std::getenv("VEXO_STAND_IN_FRAME_DIR");
    if (dir && *dir) dir_ = dir;
  }

  void handle(std::string_view method, const std::string& body, httplib::Response& res) {
    auto request = json::parse(body);
    const auto* args = request && request->is_object() && request->as_object().size() == 1
                           ? request->find("args")
                           : nullptr;
    if (!args || !args->is_array() || args->as_array().size() != 2 ||
        !args->as_array()[0].is_string() || !args->as_array()[1].is_u64()) {
      return error_reply(res, 400, "expected {\"args\": [model id, region id]}");
    }
    std::string model = args->as_array()[0].as_string();
    std::uint64_t region = args->as_array()[1].as_u64();
    standin::record("rpc " + std::string(method) + " " + model + " " + std::to_string(region));
    if (method == "stopDisplayFrameLease") return stop(model, region, res);
    start(model, region, res);
  }

 private:
  void start(const std::string& model, std::uint64_t region, httplib::Response& res) {
    if (model == "fault-404") {
      res.status = 404;
      return res.set_content(R"({"error":{}})", "application/json");
    }
    if (model == "fault-not-json") return res.set_content("lease ready", "text/plain");
    if (model == "fault-silence") std::this_thread::sleep_for(std::chrono::minutes(1));
    if (model == "fault-slow") std::this_thread::sleep_for(std::chrono::seconds(1));
    std::uint64_t generation;
    {
      std::scoped_lock lock(mutex_);
      generation = ++generation_;
    }
    auto make = [&](const std::string& path) -> std::expected<void, std::string> {
      if (model == "fault-fifo") {
        if (::mkfifo(path.c_str(), 0600) == 0) return {};
        return std::unexpected(vexo::os_error_description(errno));
      }
      return write_frame_file(path, generation, model == "fault-length");
    };
    auto name = "lease-" + std::to_string(generation) + ".frame";
    std::expected<std::string, std::string> path = dir_ + "/" + name;
    if (dir_.empty()) {
      path = standin::make_in_own_directory("vexo-runtime-frames-", name, make);
    } else if (auto made = make(*path); !made) {
      path = std::unexpected(made.error());
    }
    if (!path) return error_reply(res, 500, "cannot make the frame file: " + path.error());
    {
      std::scoped_lock lock(mutex_);
      files_[{model, region}].push_back(*path);
    }
    std::uint64_t byte_length = kCapacity + (model == "fault-capacity" ? 1 : 0);
    std::string named_model = model == "fault-other-model" ? model + "-other" : model;
    std::uint64_t named_region = region + (model == "fault-other-region" ? 1 : 0);
    res.set_content(R"({"result":{"modelId":")" + standin::json_escape(named_model) +
                        R"(","renderRegionId":)" + std::to_string(named_region) + R"(,"path":")" +
                        standin::json_escape(*path) + R"(","byteLength":)" +
                        std::to_string(byte_length) + R"(,"generation":)" +
                        std::to_string(generation) +
                        R"(,"output":{"kind":"texture_rgba8","width":4,"height":4}}})",
                    "application/json");
  }

  // The region's lease ends with its files, every start's since the last stop: a reader still
  // mapping one keeps its pages, and no file outlives the lease that named it.
  void stop(const std::string& model, std::uint64_t region, httplib::Response& res) {
    if (model.starts_with("refuse-stop")) return error_reply(res, 500, "stop refused");
    std::vector<std::string> paths;
    {
      std::scoped_lock lock(mutex_);
      if (auto found = files_.find({model, region}); found != files_.end()) {
        paths = std::move(found->second);
        files_.erase(found);
      }
    }
    for (const auto& path : paths) ::unlink(path.c_str());
    res.set_content(R"({"result":null})", "application/json");
  }

  // The frame file as the renderer lays it out: a 128-byte header, then 64 + 2 x capacity
  // bytes of frame area.
  static std::expected<void, std::string> write_frame_file(const std::string& path,
                                                           std::uint64_t generation,
                                                           bool short_by_one) {
    std::string content(128 + 64 + 2 * kCapacity - (short_by_one ? 1 : 0), '\0');
    std::string_view magic("VEXOFRM\0", 8);
    std::copy(magic.begin(), magic.end(), content.begin());
    auto put = [&](std::size_t at, std::uint64_t value, std::size_t width) {
      for (std::size_t i = 0; i < width; ++i) content[at + i] = static_cast<char>(value >> (8 * i));
    };
    put(8, 1, 2);
    put(10, 128, 2);
    put(12, kCapacity, 4);
    put(16, generation, 8);
    vexo::files::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(vexo::os_error_description(errno));
    if (auto written = vexo::files::write_all(file, vexo::as_bytes(content)); !written) {
      ::unlink(path.c_str());
      return std::unexpected(written.error().message);
    }
    return {};
  }

  std::mutex mutex_;
  std::string dir_;
  std::uint64_t generation_ = 0;
  // The files of each model's region, until its lease stops.
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::string>> files_;
};

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "extension-worker") {
    return extension_worker_main(argc, argv);
  }
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: vexo-runtime-host http --addr HOST:PORT [options]\n");
    return kUsageExit;
  }
  auto faults = standin::read_faults("VEXO_RUNTIME_HOST_FAULT");
  standin::record_launch(argc, argv);
  standin::print_noise(STDERR_FILENO, faults, "vexo-runtime-host");
  if (faults.has("exit-early")) {
    std::fprintf(stderr, "vexo-runtime-host: stopping before serving, as asked\n");
    return 3;
  }
  if (faults.has("ignore-sigterm")) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    standin::tidy_on_sigterm();
  }
  const char* token_value = std::getenv("VEXO_RUNTIME_RPC_TOKEN");
  const std::string token = token_value ? token_value : "";
  if (token.empty()) {
    std::fprintf(stderr, "vexo-runtime-host: VEXO_RUNTIME_RPC_TOKEN is required\n");
    return kUsageExit;
  }

  httplib::Server server;
  // The desktop is gone: nothing is left to serve or to flush.
  if (!faults.has("linger")) standin::watch_parent([] { standin::end_process(0); });
  if (faults.has("http10-health")) serve_http10(*options);

  Documents documents;
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    standin::record("request " + req.method + " " + req.path);
    if (req.path == "/healthz") return httplib::Server::HandlerResponse::Unhandled;
    if (req.get_header_value("Authorization") != "Bearer " + token) {
      error_reply(res, 401, "missing or invalid bearer token");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    if (faults.has("never-healthy")) return error_reply(res, 503, "starting");
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Get("/desktop/v1/documents", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(documents.list(), "application/json");
  });
  server.Post("/desktop/v1/closeDocument",
              [&](const httplib::Request& req, httplib::Response& res) {
                auto id = document_id_of(req.body);
                if (!id) return error_reply(res, 400, "expected {\"documentId\": text}");
                standin::record("close " + *id);
                int status = documents.close(*id);
                if (status != 200) return error_reply(res, status, "document not closed: " + *id);
                res.set_content(R"({"closed":true})", "application/json");
              });
  // The document methods answer JSON bodies only.
  auto document_method = [&](const std::string& method, auto&& handle) {
    server.Post("/desktop/v1/" + method,
                [&, method, handle](const httplib::Request& req, httplib::Response& res) {
                  auto request = json::parse(req.body);
                  if (!request || !request->is_object())
                    return error_reply(res, 400, "expected a JSON object");
                  auto [status, body] = handle(*request, method);
                  res.status = status;
                  res.set_content(json::write_compact(body), "application/json");
                });
  };
  document_method("openDocument",
                  [&](const json::Value& r, const std::string&) { return documents.open(r); });
  document_method("runtime/document",
                  [&](const json::Value& r, const std::string&) { return documents.owner(r); });
  document_method("saveDocument",
                  [&](const json::Value& r, const std::string&) { return documents.save(r); });
  for (const char* method : {"runtime/readDraft", "runtime/draft", "runtime/create"}) {
    document_method(
        method, [&](const json::Value& r, const std::string& m) { return documents.draft(r, m); });
  }
  server.Post("/internal/backbone/shutdown", [&](const httplib::Request&, httplib::Response& res) {
    if (faults.has("refuse-shutdown")) {
      res.set_content(R"({"shutdown":false})", "application/json");
      return;
    }
    res.status = 202;
    res.set_content("{}", "application/json");
    if (!faults.has("linger")) server.stop();
  });
  FrameLeases frame_leases;
  for (std::string_view method : {"startDisplayFrameLease", "stopDisplayFrameLease"}) {
    server.Post("/internal/runtime/rpc/" + std::string(method),
                [&frame_leases, method](const httplib::Request& req, httplib::Response& res) {
                  frame_leases.handle(method, req.body, res);
                });
  }
  ManagedExtensions managed;
  for (std::string method :
       {"activateManagedExtensions", "deactivateManagedExtensions", "systemRuntimeLinks"}) {
    server.Post("/internal/runtime/rpc/" + method,
                [&managed, method](const httplib::Request& req, httplib::Response& res) {
                  managed.handle(method, req.body, res);
                });
  }
  // Unknown methods (no route, so no answer yet) are named from the path as it is, with no
  // pattern matched over it.
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    constexpr std::string_view kRpcPrefix = "/internal/runtime/rpc/";
    if (res.status == 404 && res.body.empty() && req.method == "POST" &&
        req.path.starts_with(kRpcPrefix) && req.path.size() > kRpcPrefix.size()) {
      error_reply(res, 404, "unknown method: " + req.path.substr(kRpcPrefix.size()));
    }
  });

  std::printf("vexo-runtime-host listening on %s:%d\n", options->host.c_str(), options->port);
  std::fflush(stdout);
  if (!server.listen(options->host, options->port)) {
    std::fprintf(stderr, "vexo-runtime-host: cannot listen on %s:%d\n", options->host.c_str(),
                 options->port);
    standin::end_process(1);
  }
  standin::end_process(0);
}
