#pragma once

// What the package tool query tests share: a granted workspace with one installed extension
// (its catalog written by the stand-in's synchronization), the stand-in with a scenario of
// receipts, a Package Center state over both, and one query run to its answer.

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "package_center/query_frame.hpp"
#include "package_center/state.hpp"
#include "package_center_test_support.hpp"
#include "vexo/extension/manifest.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop::package_center::testing {

// Two exports on two artifacts, with documentation, capabilities, an effect result and a
// language profile, so that every compared field has a value to differ from.
inline std::string fixture_manifest(std::string_view name = "acme/stats",
                                    std::string_view version = "1.0.0") {
  auto manifest = extension::PackageManifest::from_json(fmt::format(
      R"({{"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"{}","version":"{}",)"
      R"("artifacts":[{{"id":"main","engine":"wasm","path":"main.wasm","digest":)"
      R"("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}},)"
      R"({{"id":"net","engine":"wasm","path":"net.wasm","digest":)"
      R"("sha256:fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"}}],)"
      R"("exports":[{{"name":"mean","artifact":"main","entrypoint":"mean","invocation":"scalar",)"
      R"("execution":"pure","determinism":"exact","documentation":"The arithmetic mean.",)"
      R"("signature":{{"parameters":[{{"name":"x",)"
      R"("value":{{"kind":"scalar","scalar":"number"}}}}],"result":{{"kind":"scalar",)"
      R"("scalar":"number"}}}}}},{{"name":"fetch","artifact":"net","entrypoint":"fetch",)"
      R"("invocation":"scalar","execution":"effectful","determinism":"exact",)"
      R"("capabilities":["network:api.example.com","fs:read"],)"
      R"("effectResult":{{"kind":"scalar","scalar":"string"}},)"
      R"("signature":{{"parameters":[],"result":{{"kind":"handle","handle_kind":"async_ticket"}}}}}}]}})",
      name, version));
  if (!manifest) throw std::runtime_error("fixture manifest: " + manifest.error().display());
  return manifest->to_compact_json();
}

// Runs the stand-in's built-in "package workspace sync" over `workspace`, writing its catalog;
// its scenario (beside the workspace) has no steps and records nothing.
inline void synchronize(const VexoctlCommand& tool, const std::filesystem::path& workspace) {
  const auto scenario = workspace.parent_path() / "sync-scenario.json";
  desktop::testing::write_file(scenario, "{}");
  Command command(tool.program.string());
  command.args = {"--scenario", scenario.string()};
  for (const char* word : {"--json", "package", "workspace", "sync", "--workspace"}) {
    command.arg(word);
  }
  command.arg(workspace.string());
  command.stdout_mode = Stdio::Null;
  auto child = spawn(command);
  if (!child) throw std::runtime_error("sync: " + child.error());
  auto status = child->wait();
  if (!status || !status->success()) throw std::runtime_error("sync failed");
}

class QueryBench {
 public:
  // `commands` maps the tool's command words to scenario steps (stand-ins/vexoctl.md).
  explicit QueryBench(std::string_view commands = "{}")
      : tool_dir(make_dir(dir.path() / "tool")),
        workspace(make_dir(std::filesystem::canonical(dir.path()) / "ws")),
        tool(tool_dir, scenario(commands)),
        state(tool.command, dir.path() / "data") {
    install("stats", fixture_manifest());
    synchronize(tool.command, workspace);
    if (!state.approve_workspace(workspace)) throw std::runtime_error("approve");
  }

  void install(std::string_view slot, const std::string& manifest) {
    auto slot_dir = workspace / ".vexo" / "packages" / slot;
    std::filesystem::create_directories(slot_dir);
    desktop::testing::write_file(slot_dir / "vexo-extension.json", manifest);
  }

  // The arguments of each run after the stand-in's base arguments, and its directory.
  std::vector<std::pair<std::vector<std::string>, std::string>> runs() const {
    std::vector<std::pair<std::vector<std::string>, std::string>> out;
    for (const auto& line : tool.records()) {
      const json::Value* argv = line.find("argv");
      if (!argv) continue;
      std::vector<std::string> args;
      const auto& all = argv->as_array();
      for (std::size_t i = 1 + tool.command.args.size(); i < all.size(); ++i) {
        args.push_back(all[i].as_string());
      }
      out.emplace_back(std::move(args), line.find("cwd")->as_string());
    }
    return out;
  }

  template <class T>
  std::expected<T, std::string> run(
      QueryKind kind, QueryPlan plan, RunLimits limits = {},
      std::function<std::expected<void, std::string>(T&)> finish = nullptr) {
    return await(runtime, run_query<T>(state, runtime.blocking(), kind, std::move(plan), limits,
                                       std::move(finish)));
  }

  desktop::testing::TempDir dir;
  std::filesystem::path tool_dir;
  std::filesystem::path workspace;
  StandIn tool;
  PackageCenterState state;
  shell::AsyncRuntime runtime{2, 4};

 private:
  static std::filesystem::path make_dir(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    return path;
  }
};

}  // namespace vexo::desktop::package_center::testing
