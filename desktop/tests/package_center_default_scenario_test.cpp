// The package tool stand-in's default scenario, which a desktop run uses when the user names no
// other (stand-ins/vexoctl.md): through the page's calls on a headless desktop, the Package
// Center lists its ecosystems and searches, then explores, preflights and acquires every release
// the search finds into an empty workspace granted through the folder picker.

#include <gtest/gtest.h>

#include <algorithm>

#include "headless_app.hpp"
#include "package_center/acquisition.hpp"
#include "package_center/callables.hpp"
#include "package_center/discovery.hpp"
#include "package_center/jobs.hpp"
#include "package_center/state.hpp"
#include "package_center_test_support.hpp"
#include "vexo/extension/manifest.hpp"
#include "vexo/test_support/build_paths.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = desktop::testing::HeadlessApp::Answer;

// The answer of one call as its record; a rejection or an answer of another shape fails.
template <class T>
std::optional<T> record_of(const Answer& answer, std::string_view call) {
  if (!answer) {
    ADD_FAILURE() << call << " rejected: " << answer.error();
    return std::nullopt;
  }
  auto record = json::read_document<T>(*answer);
  if (!record) {
    ADD_FAILURE() << call << " answered " << *answer << ": " << record.error().text();
    return std::nullopt;
  }
  return std::move(*record);
}

json::Value with_request(const json::Value& request) {
  json::Value arguments = json::Object{};
  arguments.set("request", request);
  return arguments;
}

class DefaultScenario : public ::testing::Test {
 protected:
  // The tool as the desktop finds it in its resource directory, given the default scenario as a
  // run's environment gives it.
  DefaultScenario() {
    auto command = VexoctlCommand::for_resource_root(test_support::stand_in_resource_dir());
    command.args = {"--scenario", scenario_.string()};
    state_ = PackageCenterState::new_with_app_data(std::move(command), dir_.path() / "data");
    fs::create_directories(workspace_);
    app_.app().manage(state_);
    app_.start();
    app_.open_main_window();
  }

  Answer invoke(std::string command, json::Value arguments = json::Object{}) {
    return app_.invoke(std::move(command), std::move(arguments));
  }

  // The acquisition job of `request`, once it is final.
  std::optional<PackageCenterJobSnapshot> acquire(const PackageCenterAcquisitionRequest& request) {
    auto started = record_of<PackageCenterJobSnapshot>(
        invoke("start_package_center_acquisition", with_request(json::to_value(request))),
        "start_package_center_acquisition");
    if (!started) return std::nullopt;
    json::Value id = json::Object{};
    id.set("id", started->id);
    std::optional<PackageCenterJobSnapshot> status;
    const bool final = testing::eventually(
        [&] {
          status = record_of<PackageCenterJobSnapshot>(invoke("package_center_job_status", id),
                                                       "package_center_job_status");
          return !status || is_final(status->phase);
        },
        30s);
    EXPECT_TRUE(final) << "the acquisition of " << request.coordinate << " did not end";
    return status;
  }

  const fs::path scenario_ =
      test_support::stand_in_resource_dir() / "vexoctl-default-scenario.json";
  test_support::TempDir dir_{"vexo-default-scenario"};
  const fs::path workspace_ = fs::canonical(dir_.path()) / "workspace";
  std::shared_ptr<PackageCenterState> state_;
  desktop::testing::HeadlessApp app_;
};

TEST_F(DefaultScenario, ListsSearchesPreflightsAndAcquiresFromAFreshWorkspace) {
  ASSERT_TRUE(fs::is_regular_file(scenario_)) << "the build lays out " << scenario_;

  auto catalog = record_of<PackageCenterEcosystemCatalog>(invoke("list_package_center_ecosystems"),
                                                          "list_package_center_ecosystems");
  ASSERT_TRUE(catalog);
  std::vector<std::string> ids;
  for (const auto& ecosystem : catalog->ecosystems) {
    ids.push_back(ecosystem.id);
    EXPECT_TRUE(ecosystem.acquisition_ready) << ecosystem.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"npm", "pypi", "cargo", "nuget"}));

  json::Value query = json::Object{};
  query.set("query", "pad");
  auto found = record_of<PackageCenterSearchResult>(
      invoke("search_package_center", with_request(query)), "search_package_center");
  ASSERT_TRUE(found);
  std::vector<std::string> coordinates;
  for (const auto& item : found->results) coordinates.push_back(item.coordinate);
  EXPECT_NE(std::ranges::find(coordinates, "npm:left-pad@1.3.0"), coordinates.end());

  // Nothing is installed: the workspace the user picks is an empty folder.
  app_.backend().queue_file_dialog_answer(std::vector<std::string>{workspace_.string()});
  ASSERT_EQ(invoke("choose_package_center_workspace"), json::write_compact(workspace_.string()));

  std::vector<std::string> references;
  // Each release found goes the way a person takes it: its callables, the preflight of the one
  // chosen, and the acquisition with the preflight's defaults.
  for (const auto& item : found->results) {
    SCOPED_TRACE(item.coordinate);
    json::Value coordinate = json::Object{};
    coordinate.set("coordinate", item.coordinate);
    auto callables = record_of<PackageCenterCallableReport>(
        invoke("explore_package_center_callables", with_request(coordinate)),
        "explore_package_center_callables");
    ASSERT_TRUE(callables);
    ASSERT_FALSE(callables->callables.empty());
    const PackageCenterCallable& callable = callables->callables.front();
    EXPECT_TRUE(callable.selectable);

    json::Value preflight_request = coordinate;
    preflight_request.set("selectedExport", callable.name);
    auto preflight = record_of<PackageCenterPreflightReport>(
        invoke("preflight_package_center", with_request(preflight_request)),
        "preflight_package_center");
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->coordinate, item.coordinate);
    EXPECT_EQ(preflight->status, "ready");

    auto request = testing::acquisition_request(workspace_.string(), item, callable, *preflight);
    references.push_back("pkg:" + preflight->defaults.package_name + "@" + item.version);
    auto done = acquire(request);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->phase, PackageCenterJobPhase::Completed) << done->error.value_or("") << "\n"
                                                             << done->log;
    auto result = json::from_value<PackageCenterAcquisitionResult>(done->result.value());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->package_reference, references.back());
    EXPECT_EQ(result->package_path, (workspace_ / ".vexo" / "packages" / request.slot).string());
    EXPECT_TRUE(result->workspace_synchronized);
    auto manifest = extension::PackageManifest::from_json(
        desktop::testing::read_file(fs::path(result->package_path) / "vexo-extension.json"));
    EXPECT_TRUE(manifest) << manifest.error().display();
  }

  // The workspace's catalog now lists every release acquired.
  auto written =
      json::parse(desktop::testing::read_file(workspace_ / ".vexo" / "vexo-package-catalog.json"));
  ASSERT_TRUE(written);
  std::vector<std::string> listed;
  for (const auto& package : written->find("packages")->as_array()) {
    listed.push_back(package.find("packageReference")->as_string());
  }
  std::ranges::sort(listed);
  std::ranges::sort(references);
  EXPECT_EQ(listed, references);
}

}  // namespace
}  // namespace vexo::desktop::package_center
