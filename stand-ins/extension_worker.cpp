// The runtime host stand-in's "extension-worker" (runs until stopped) and
// "extension-worker --check" (prints one readiness report). The desktop starts both from an
// empty environment, so their behaviour comes from "stand-in-worker.json" in their working
// directory (the workspace), every member optional:
//   exitCode        the worker exits with it at once; the check exits with it after its report
//   ignoreSigterm   SIGTERM is ignored (also by the grandchild)
//   grandchild      a second process in the group, which sleeps; its pid is recorded
//   ready           the report's "ready" (default true); blockers: the report's "blockers"
//   stderr          a text written to standard error
//   hang            the check sleeps for good after its report
//   flood           this many spaces after the report (a report past the desktop's cap)
//   notJson         the check prints a text that is not JSON instead of a report
// Each start writes "stand-in-worker-record.json" or "stand-in-check-record.json" beside it:
// the arguments, the directory, the process id, the grandchild's and the whole environment.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common.hpp"
#include "vexo/foundation/json.hpp"

extern char** environ;

namespace {

namespace json = vexo::json;
namespace fs = std::filesystem;

constexpr std::string_view kBehaviourFile = "stand-in-worker.json";

json::Value read_behaviour() {
  std::ifstream in{std::string(kBehaviourFile)};
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto value = json::parse(text);
  return value && value->is_object() ? std::move(*value) : json::Value(json::Object{});
}

bool flag(const json::Value& behaviour, std::string_view key) {
  const auto* value = behaviour.find(key);
  return value && value->is_bool() && value->as_bool();
}

// Written whole and renamed into place, so that a test never reads half a record.
void write_record(std::string_view name, int argc, char** argv, pid_t grandchild) {
  json::Array args;
  for (int i = 0; i < argc; ++i) args.emplace_back(std::string(argv[i]));
  json::Object environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace_back(std::string(text.substr(0, equals)),
                             json::Value(text.substr(equals + 1)));
  }
  json::Value record = json::Object{};
  record.set("argv", json::Value(std::move(args)));
  record.set("directory", fs::current_path().string());
  record.set("pid", static_cast<std::int64_t>(::getpid()));
  record.set("grandchild", static_cast<std::int64_t>(grandchild));
  record.set("environment", json::Value(std::move(environment)));
  std::string part = std::string(name) + ".part";
  std::ofstream(part) << json::write_compact(record);
  fs::rename(part, name);
}

pid_t start_grandchild(bool ignore_sigterm) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
    standin::park();
  }
  return pid;
}

int run_check(const json::Value& behaviour) {
  if (const auto* text = behaviour.find("stderr"); text && text->is_string()) {
    std::fprintf(stderr, "%s\n", std::string(text->as_string()).c_str());
  }
  if (flag(behaviour, "notJson")) {
    std::printf("worker readiness unknown\n");
  } else {
    json::Value report = json::Object{};
    const auto* ready = behaviour.find("ready");
    report.set("ready", ready ? *ready : json::Value(true));
    if (const auto* blockers = behaviour.find("blockers")) report.set("blockers", *blockers);
    std::printf("%s", json::write_compact(report).c_str());
  }
  if (const auto* flood = behaviour.find("flood"); flood && flood->is_number()) {
    std::string spaces(8192, ' ');
    for (double left = flood->as_f64(); left > 0; left -= static_cast<double>(spaces.size())) {
      std::fwrite(spaces.data(), 1, spaces.size(), stdout);
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (flag(behaviour, "hang")) standin::park();
  const auto* code = behaviour.find("exitCode");
  return code && code->is_number() ? static_cast<int>(code->as_f64()) : 0;
}

}  // namespace

int extension_worker_main(int argc, char** argv) {
  bool check = argc >= 3 && std::string_view(argv[2]) == "--check";
  auto behaviour = read_behaviour();
  bool ignore_sigterm = flag(behaviour, "ignoreSigterm");
  if (ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
  pid_t grandchild = flag(behaviour, "grandchild") ? start_grandchild(ignore_sigterm) : 0;
  write_record(check ? "stand-in-check-record.json" : "stand-in-worker-record.json", argc, argv,
               grandchild);
  if (check) return run_check(behaviour);
  if (const auto* code = behaviour.find("exitCode"); code && code->is_number()) {
    return static_cast<int>(code->as_f64());
  }
  standin::park();
}
