#pragma once

// What the registry artifact tests share: a headless desktop whose Package Center runs the
// vexoctl stand-in, calls through the dispatcher with the save dialog answered from the headless
// backend's queue, and the requests and installations those tests start from.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "commands/dispatch.hpp"
#include "headless_app.hpp"
#include "package_center/setup/artifacts.hpp"
#include "package_center/setup/registry.hpp"
#include "package_center/state.hpp"
#include "package_center_test_support.hpp"
#include "sidecars_test_support.hpp"

namespace vexo::desktop::artifact_testing {

namespace fs = std::filesystem;
namespace artifacts = package_center::setup::artifacts;
using package_center::PackageCenterJobPhase;
using package_center::PackageCenterJobSnapshot;
using package_center::PackageCenterState;
using testing::TempDir;

inline constexpr std::string_view kTemplateCoordinate = "template:acme/letters@1.2.0";
inline constexpr std::string_view kSolutionCoordinate = "domain-pack:acme/claims@1.2.0";

// The answer of a call: the resolved value's compact JSON, or the rejection's text.
using Answer = std::expected<std::string, std::string>;
inline Answer rejected(std::string_view text) {
  return std::unexpected(std::string(text));
}
inline Answer resolved(const json::Value& value) {
  return json::write_compact(value);
}

inline artifacts::Request request_for(std::string_view coordinate, const fs::path& destination) {
  return {std::string(coordinate), destination.string(), package_center::setup::default_registry()};
}

// A headless application with a "main" window whose Package Center runs the stand-in with
// `steps` (the scenario's "commands" member) and keeps its data in `data`.
class ArtifactDesktop {
 public:
  explicit ArtifactDesktop(std::string_view steps = "{}")
      : tool_dir_(data.path() / "tool"),
        stand_in_((fs::create_directories(tool_dir_), tool_dir_),
                  package_center::testing::scenario(steps)),
        state(PackageCenterState::new_with_app_data(stand_in_.command, data.path() / "app")) {
    fs::create_directories(data.path() / "app");
    fs::create_directories(data.path() / "picked");
    headless_.app().manage(state);
    headless_.start();
    headless_.open_main_window();
  }

  Answer invoke(std::string command, std::string arguments = "{}") {
    return headless_.invoke(std::move(command), json::parse(arguments).value());
  }

  // Picks `destination` through the save dialog; the picker's answer.
  Answer pick(const fs::path& destination) {
    headless_.backend().queue_file_dialog_answer(std::vector<std::string>{destination.string()});
    return invoke("choose_code_registry_destination");
  }

  // Picks a new folder below "picked" and starts the installation of `coordinate` into it.
  Answer install(std::string_view coordinate, std::string_view name = "project") {
    const auto destination = data.path() / "picked" / name;
    if (auto picked = pick(destination); !picked) return picked;
    json::Value args = json::Object{};
    args.set("request", json::to_value(request_for(coordinate, destination)));
    return invoke("start_code_registry_install", json::write_compact(args));
  }

  // The job once it is final (or as it is after a generous wait).
  PackageCenterJobSnapshot settled(const std::string& id) {
    std::optional<PackageCenterJobSnapshot> last;
    package_center::testing::eventually([&] {
      auto status = state->jobs().status(id);
      if (status) last = *status;
      return status && package_center::is_final(status->phase);
    });
    return last.value_or(PackageCenterJobSnapshot{});
  }

  fs::path app_data() const { return data.path() / "app"; }
  fs::path picked(std::string_view name = "project") const { return data.path() / "picked" / name; }
  shell::HeadlessBackend& backend() { return headless_.backend(); }
  const package_center::testing::StandIn& stand_in() const { return stand_in_; }

  TempDir data;

 private:
  fs::path tool_dir_;
  package_center::testing::StandIn stand_in_;

 public:
  std::shared_ptr<PackageCenterState> state;

 private:
  testing::HeadlessApp headless_;
};

// The id of a job record answered by a command.
inline std::string job_id_of(const Answer& answer) {
  if (!answer) return {};
  auto value = json::parse(*answer);
  if (!value || !value->find("id")) return {};
  return value->find("id")->as_string();
}

// An installation of `coordinate` that completed: its job id and its canonical folder.
struct Installed {
  std::string id;
  fs::path root;
};
inline Installed complete_install(ArtifactDesktop& desktop, std::string_view coordinate) {
  auto started = desktop.install(coordinate);
  EXPECT_TRUE(started) << (started ? "" : started.error());
  const auto id = job_id_of(started);
  auto job = desktop.settled(id);
  EXPECT_EQ(job.phase, PackageCenterJobPhase::Completed) << job.error.value_or("");
  return {id, fs::canonical(desktop.picked())};
}

// Writes `content` at `path`, with its missing parents.
inline void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, std::string(content));
}

}  // namespace vexo::desktop::artifact_testing
