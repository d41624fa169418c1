#pragma once

// What the Package Center tests share: waiting for a condition, awaiting a task on a runtime,
// the vexoctl stand-in with a scenario written for one test, and the acquisition a person asks
// for from a preflight.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "package_center/acquisition_request.hpp"
#include "package_center/callables.hpp"
#include "package_center/discovery.hpp"
#include "package_center/state.hpp"
#include "shell/runtime.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop::package_center::testing {

// Polls every 5 ms until `done` holds or the generous limit passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

template <class T>
T await(shell::AsyncRuntime& runtime, asio::awaitable<T> task) {
  auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    throw std::runtime_error("the task did not finish");
  }
  return future.get();
}

// The stand-in started with `--scenario FILE` as its base arguments; the scenario is written
// into `dir`, with its record file beside it.
struct StandIn {
  explicit StandIn(const std::filesystem::path& dir, json::Value scenario)
      : record(dir / "record.jsonl") {
    scenario.set("record", record.string());
    auto file = dir / "scenario.json";
    desktop::testing::write_file(file, json::write_compact(scenario));
    command.program = desktop::testing::stand_in_resource_dir() / "bin" / "vexoctl";
    command.args = {"--scenario", file.string()};
    command.working_directory = dir;
  }
  // The record lines of the runs so far.
  std::vector<json::Value> records() const {
    std::vector<json::Value> lines;
    for (const auto& line : desktop::testing::read_lines(record)) {
      if (auto value = json::parse(line)) lines.push_back(std::move(*value));
    }
    return lines;
  }

  std::filesystem::path record;
  VexoctlCommand command;
};

// A scenario whose "commands" member maps the command words to the steps given as JSON text.
inline json::Value scenario(std::string_view commands_json) {
  json::Value value = json::Object{};
  auto commands = json::parse(commands_json);
  if (!commands) throw std::runtime_error("bad scenario in a test");
  value.set("commands", std::move(*commands));
  return value;
}

// Runs the stand-in's "package workspace sync" on `workspace`, which writes its catalog and
// lockfile; the stand-in's scenario goes into `tool_dir`. Empty on success, else what failed.
inline std::string sync_workspace(const std::filesystem::path& tool_dir,
                                  const std::filesystem::path& workspace) {
  std::filesystem::create_directories(tool_dir);
  StandIn stand_in(tool_dir, scenario("{}"));
  Command command(stand_in.command.program.string());
  command.args = stand_in.command.args;
  for (const char* word : {"--json", "package", "workspace", "sync", "--workspace"}) {
    command.arg(word);
  }
  command.arg(workspace.string());
  command.stdout_mode = Stdio::Null;
  auto child = spawn(command);
  if (!child) return child.error();
  auto status = child->wait();
  if (!status) return status.error();
  return status->success() ? std::string() : status->text();
}

// The acquisition of a found release into `workspace` as a person asks for it: the callable
// chosen, and the preflight's defaults for the rest.
inline PackageCenterAcquisitionRequest acquisition_request(
    std::string workspace, const PackageCenterSearchItem& release,
    const PackageCenterCallable& callable, const PackageCenterPreflightReport& preflight) {
  PackageCenterAcquisitionRequest request;
  request.workspace = std::move(workspace);
  request.ecosystem = release.ecosystem;
  request.coordinate = release.coordinate;
  request.slot = preflight.defaults.slot;
  request.package_name = preflight.defaults.package_name;
  request.module = preflight.defaults.module;
  request.upstream_export = callable.name;
  for (const auto& parameter : callable.parameters) {
    request.parameters.push_back(parameter.name + ":" + parameter.value_type.value_or(""));
  }
  request.result_type = preflight.defaults.result_type;
  return request;
}

}  // namespace vexo::desktop::package_center::testing
