// The package tool stand-in's search over the default scenario's catalog, run as the desktop
// runs it: the receipt echoes the query and lists the releases whose name or description holds
// it, whatever the case of its letters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexo/foundation/json.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace vexo::desktop::stand_in_vexoctl_test {
namespace {

using namespace std::chrono_literals;

struct Searched {
  std::string query;
  std::vector<std::string> coordinates;
};

// The default scenario's answer to a search for `query`, as the desktop asks for one.
std::optional<Searched> search(const std::string& query) {
  const auto resources = test_support::stand_in_resource_dir();
  Command command((resources / "bin" / "vexoctl").string());
  command.args = {"--scenario", (resources / "vexoctl-default-scenario.json").string(),
                  "--json",     "--timeout-ms",
                  "12000",      "package",
                  "search",     query,
                  "--limit",    "8"};
  command.remove_env("VEXOCTL_STANDIN_SCENARIO");
  auto run = run_captured(std::move(command), 60s, 1 << 20);
  if (!run || !run->status || !run->status->success()) {
    ADD_FAILURE() << query << ": " << (run ? run->stderr_bytes : run.error());
    return std::nullopt;
  }
  auto receipt = json::parse(run->stdout_bytes);
  const json::Value* echoed = receipt ? receipt->find("query") : nullptr;
  const json::Value* results = receipt ? receipt->find("results") : nullptr;
  if (!echoed || !echoed->is_string() || !results || !results->is_array()) {
    ADD_FAILURE() << query << ": " << run->stdout_bytes;
    return std::nullopt;
  }
  Searched searched{echoed->as_string(), {}};
  for (const auto& release : results->as_array()) {
    const json::Value* coordinate = release.find("coordinate");
    searched.coordinates.push_back(coordinate && coordinate->is_string() ? coordinate->as_string()
                                                                         : "?");
  }
  return searched;
}

TEST(StandInVexoctl, ASearchListsTheReleasesWhoseNameOrDescriptionHoldsTheQuery) {
  const std::vector<std::string> all = {"npm:left-pad@1.3.0", "npm:slugify@1.6.6",
                                        "pypi:humanize@4.9.0", "cargo:heck@0.5.0",
                                        "nuget:Humanizer.Core@2.14.1"};
  struct Case {
    std::string query;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"humanize", {"pypi:humanize@4.9.0", "nuget:Humanizer.Core@2.14.1"}},
      {"HuMaNiZe", {"pypi:humanize@4.9.0", "nuget:Humanizer.Core@2.14.1"}},
      {"left-pad", {"npm:left-pad@1.3.0"}},
      // Found by its description ("heck is a case conversion library.") only.
      {"case conversion", {"cargo:heck@0.5.0"}},
      // "String left pad" and "Slugifies a string".
      {"string", {"npm:left-pad@1.3.0", "npm:slugify@1.6.6"}},
      {"no such release", {}},
      {"", all},
  };
  for (const auto& [query, found] : cases) {
    SCOPED_TRACE(query);
    auto searched = search(query);
    ASSERT_TRUE(searched);
    EXPECT_EQ(searched->query, query);
    EXPECT_EQ(searched->coordinates, found);
  }
}

}  // namespace
}  // namespace vexo::desktop::stand_in_vexoctl_test
