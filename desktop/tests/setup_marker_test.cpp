// The interrupted-install marker: written whole, deleted quietly, and offered back only for a
// model of the selected registry that is not installed.

#include <gtest/gtest.h>

#include "package_center/setup/marker.hpp"
#include "setup_test_support.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
namespace setup = package_center::setup;
using setup::SetupRegistry;
using setup_testing::registry_named;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Writes markers into a temporary data directory and checks when `read_interrupted_install` turns
// one back into a cancelled job. The fixture points the node state into the same directory, so a
// test controls which models count as installed; at first that directory does not exist, which
// reads as none. Some tests write through Setup's own function, others put raw bytes or a link in
// the file's place to reach states that function would not produce. An offer needs a readable
// marker, a matching registry and a model discovery that succeeds.
class SetupMarker : public ::testing::Test {
 protected:
  SetupMarker() { env.set("VEXO_NODE_STATE", (data.path() / "node").string()); }

  static json::Value marker(std::string coordinate, const SetupRegistry& registry) {
    return json::to_value(setup::InstallMarker{std::move(coordinate), registry, std::nullopt});
  }
  fs::path file() const { return data.path() / setup::kMarkerFile; }
  bool offered() const {
    return setup::read_interrupted_install(data.path(), selected).has_value();
  }

  TempDir data{"vexo-setup-marker"};
  testing::EnvGuard env;
  SetupRegistry selected = registry_named("Work", "https://r.test");
};

TEST_F(SetupMarker, AModelMarkerOfTheSelectedRegistryIsOfferedAsAnInterruptedJob) {
  const auto value = marker("model:acme/tiny@1.0.0", selected);
  ASSERT_TRUE(setup::write_install_marker(data.path(), value));
  EXPECT_EQ(read_file(file()), R"({"coordinate":"model:acme/tiny@1.0.0","registry":)" +
                                   json::to_compact(selected) + R"(,"workspace":null})");
  auto job = setup::read_interrupted_install(data.path(), selected);
  ASSERT_TRUE(job);
  // The job is made up from the marker alone: a fixed id, the cancelled phase and zero progress,
  // with the marker's value as its `setupResult`. The front end can thus show it like any other
  // job.
  EXPECT_EQ(json::to_compact(*job),
            R"({"id":"setup-interrupted","operation":"setupInstallation","phase":"cancelled",)"
            R"("progressPercent":0,"message":"An earlier download was interrupted. Resume when )"
            "you\u2019re ready.\","
            R"("log":"","cancellationRequested":false,"setupResult":)" +
                json::write_compact(value) + "}");
  // Another registry, or the same origin and fingerprint under another name: nothing.
  EXPECT_FALSE(
      setup::read_interrupted_install(data.path(), registry_named("Work", "https://q.test")));
  EXPECT_FALSE(
      setup::read_interrupted_install(data.path(), registry_named("Home", "https://r.test")));
  // A later installation replaces the marker; a successful one deletes it.
  ASSERT_TRUE(setup::write_install_marker(data.path(), marker("model:acme/other@2.0.0", selected)));
  EXPECT_EQ(setup::read_interrupted_install(data.path(), selected)
                ->setup_result->find("coordinate")
                ->as_string(),
            "model:acme/other@2.0.0");
  setup::delete_install_marker(data.path());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(offered());
  setup::delete_install_marker(data.path());  // nothing to delete: no failure
}

TEST_F(SetupMarker, MarkersThatAreNotOffered) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const auto registry = json::to_compact(selected);
  // The extension and bad model cases carry the selected registry, so a mismatch there cannot be
  // what refuses them. The oversized case is a good marker followed by spaces, which JSON allows
  // after a value, so its length is what counts.
  const std::vector<Case> cases = {
      {"extension", R"({"coordinate":"vexo:acme/tool@1.0.0","registry":)" + registry + "}"},
      {"bad model", R"({"coordinate":"model:Acme/tiny@1.0.0","registry":)" + registry + "}"},
      {"no coordinate", R"({"registry":)" + registry + "}"},
      {"number", R"({"coordinate":7,"registry":)" + registry + "}"},
      {"no registry", R"({"coordinate":"model:acme/tiny@1.0.0"})"},
      {"not json", "{"},
      {"oversized",
       json::write_compact(marker("model:acme/tiny@1.0.0", selected)) + std::string(16385, ' ')},
  };
  // The bytes are written directly here, so the marker's directory has to be made first.
  fs::create_directories(file().parent_path());
  for (const auto& c : cases) {
    write_file(file(), c.bytes);
    EXPECT_FALSE(offered()) << c.what;
  }
  // At the bound it is still read.
  auto bytes = json::write_compact(marker("model:acme/tiny@1.0.0", selected));
  // Padding brings the file to exactly `kMarkerMaxBytes`; the next write is one byte longer and is
  // refused.
  write_file(file(), bytes + std::string(setup::kMarkerMaxBytes - bytes.size(), ' '));
  EXPECT_TRUE(offered());
  write_file(file(), bytes + std::string(setup::kMarkerMaxBytes + 1 - bytes.size(), ' '));
  EXPECT_FALSE(offered());
  // A link to a good marker is not the marker.
  write_file(data.path() / "elsewhere.json", bytes);
  // The old file must go first, as a symbolic link cannot be created over an existing path.
  fs::remove(file());
  fs::create_symlink(data.path() / "elsewhere.json", file());
  EXPECT_FALSE(offered());
}

TEST_F(SetupMarker, AFailingModelDiscoveryOffersNothing) {
  ASSERT_TRUE(setup::write_install_marker(data.path(), marker("model:acme/tiny@1.0.0", selected)));
  // Being offered first shows that the directory added below is what withdraws the offer.
  EXPECT_TRUE(offered());
  // A version directory without a verified model fails the discovery, and with it the offer.
  fs::create_directories(data.path() / "node" / "models" / "tiny" / "1.0.0");
  EXPECT_FALSE(offered());
}

TEST_F(SetupMarker, AWriteIntoAFileWhereTheDirectoryShouldBeFails) {
  // The marker belongs in a directory named `setup`, which cannot be created while a plain file
  // has that name.
  write_file(data.path() / "setup", "not a directory");
  auto written =
      setup::write_install_marker(data.path(), marker("model:acme/tiny@1.0.0", selected));
  ASSERT_FALSE(written);
  // The error must say something, but its wording is left open.
  EXPECT_FALSE(written.error().empty());
}

}  // namespace
}  // namespace vexo::desktop
