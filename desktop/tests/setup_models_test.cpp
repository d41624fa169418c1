// The installed models of the Setup screen: the listing over node state trees that the model
// library itself signs and receipts, the bounded metadata reads, and removal with its guards.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <functional>

#include "package_center/setup/capabilities.hpp"
#include "package_center/setup/disk_space.hpp"
#include "package_center/setup/installed_models.hpp"
#include "setup_test_support.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/model_core/installed.hpp"
#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/release.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
namespace setup = package_center::setup;
using package_center::PackageCenterJobOperation;
using package_center::PackageCenterJobPhase;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kTruncated = "{\n  \"models\": [";
constexpr std::string_view kBf16Variant = R"({"models":[{"metadata":{"variant":"bf16"}}]})";

model::ModelManifest manifest_at(std::string_view version) {
  const auto golden = setup_testing::golden_manifest_path();
  auto manifest = model::ModelManifest::deserialize(read_file(golden)).value();
  manifest.coordinate = "model:acme/tiny-llm@" + std::string(version);
  return manifest;
}

void write_new(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// A node state directory with models installed the way the package tool leaves them: the
// manifest, its signed release, the runtime integration manifest and the install receipt.
class NodeState {
 public:
  fs::path root() const { return dir_.path() / "node"; }
  fs::path family() const { return root() / "models" / "acme--tiny-llm"; }

  fs::path install(std::string_view version, std::string_view ai_manifest = kBf16Variant) {
    const auto manifest = manifest_at(version);
    const auto dir = family() / std::string(version);
    const auto bytes = manifest.serialize();
    const auto release = json::to_compact(*model::sign_model_release(bytes, key_.to_pem()));
    write_new(dir / model::kManifestFileName, bytes);
    write_new(dir / "vexo-model-release.json", release);
    write_new(dir / model::kAiManifestFileName, std::string(ai_manifest));
    const model::ModelInstallTrustReceipt receipt{
        std::string(model::kInstallTrustProtocol),
        manifest.coordinate,
        manifest.variants[0].id,
        sha256_digest(release),
        sha256_digest(bytes),
        "acme",
        sha256_digest(ByteView(key_.public_key().bytes())),
        key_.public_key().to_pem()};
    write_new(root() / "models" / model::kInstallTrustDirectory /
                  model::model_install_trust_file_name(manifest.coordinate),
              json::to_compact(receipt));
    return dir;
  }

  std::string listing() const {
    auto listed = setup::installed_setup_models(root());
    return listed ? json::to_compact(*listed) : listed.error();
  }

 private:
  TempDir dir_{"vexo-setup-models"};
  ed25519::PrivateKey key_ = [] {
    std::array<std::byte, 32> seed{};
    seed.fill(std::byte{7});
    return std::move(*ed25519::PrivateKey::from_seed(seed));
  }();
};

std::string entry_of(const fs::path& dir, std::string_view version, std::string_view variant) {
  const std::string coordinate = "model:acme/tiny-llm@" + std::string(version);
  return R"({"aiManifest":")" + (dir / "vexo-ai-model.json").string() + "\"," +
         std::string(variant) + R"("coordinate":")" + coordinate + R"(","destination":")" +
         dir.string() +
         R"(","displayName":"Tiny LLM","inputs":[{"description":"The prompt","kind":"text",)"
         R"("name":"prompt","shape":[]}],)" +
         (variant.empty() ? "" : R"("runtime":"llm-cuda",)") + R"("runtimeId":")" + coordinate +
         "\"," + (variant.empty() ? "" : R"("sizeBytes":5120,)") + R"("task":"text_generation"})";
}

TEST(SetupModels, ListsEachInstalledModelWithItsInstalledVariantWhenTheRuntimeManifestNamesOne) {
  NodeState node;
  EXPECT_EQ(node.listing(), "[]");  // no node state at all
  fs::create_directories(node.root());
  EXPECT_EQ(node.listing(), "[]");  // no "models"

  const auto named = node.install("1.2.0");
  const auto empty = node.install("1.10.0", R"({"models":[]})");
  const auto unknown = node.install("1.3.0", R"({"models":[{"metadata":{"variant":"fp4"}}]})");
  // A leftover of a removal is no model.
  fs::create_directories(node.family() / ".removed-17");
  EXPECT_EQ(node.listing(), "[" + entry_of(empty, "1.10.0", "") + "," +
                                entry_of(named, "1.2.0", R"("backend":"llm",)") + "," +
                                entry_of(unknown, "1.3.0", "") + "]");
}

TEST(SetupModels, AnyUnreadableOrMalformedFileFailsTheWholeListing) {
  const std::string unbounded(setup::kUnboundedMetadataText);
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"runtime manifest over 2 MiB",
       [](const fs::path& dir) {
         write_file(dir / "vexo-ai-model.json", std::string(2'097'153, ' '));
       },
       unbounded},
      {"runtime manifest a link",
       [](const fs::path& dir) {
         fs::rename(dir / "vexo-ai-model.json", dir / "elsewhere.json");
         fs::create_symlink(dir / "elsewhere.json", dir / "vexo-ai-model.json");
       },
       // Discovery already judges the file through the link; the metadata read does not.
       unbounded},
      {"runtime manifest not JSON",
       [](const fs::path& dir) { write_file(dir / "vexo-ai-model.json", std::string(kTruncated)); },
       json::parse(kTruncated).error().text()},
  };
  for (const auto& c : cases) {
    NodeState node;
    node.install("1.0.0");
    c.change(node.family() / "1.0.0");
    EXPECT_EQ(node.listing(), c.text) << c.name;
  }
  // A version directory that holds no verified model fails the discovery.
  NodeState node;
  node.install("1.0.0");
  fs::create_directories(node.family() / "2.0.0");
  auto discovered = model::discover_installed_models(node.root());
  ASSERT_FALSE(discovered);
  EXPECT_EQ(node.listing(), discovered.error().text());
}

TEST(SetupModels, MetadataIsReadWholeUpToTwoMebibytes) {
  TempDir dir{"vexo-setup-metadata"};
  const auto file = dir.path() / "vexo-model.json";
  write_file(file, std::string(2'097'152, 'x'));
  EXPECT_EQ(setup::read_setup_metadata(file).value().size(), 2'097'152U);
  write_file(file, "");
  EXPECT_EQ(setup::read_setup_metadata(file).value(), "");
  EXPECT_EQ(setup::read_setup_metadata(dir.path() / "absent.json").error(), os_error_text(ENOENT));
  EXPECT_EQ(setup::read_setup_metadata(dir.path()).error(), setup::kUnboundedMetadataText);
}

TEST(SetupModels, RemovalRenamesThenDeletesAndSweepsEarlierLeftovers) {
  NodeState node;
  const auto kept = node.install("1.0.0");
  const auto removed = node.install("2.0.0");
  write_new(node.family() / ".removed-5" / "weights" / "part", "left by a failed delete");

  ASSERT_TRUE(setup::remove_installed_model(node.root(), "model:acme/tiny-llm@2.0.0"));
  EXPECT_FALSE(fs::exists(removed));
  std::vector<std::string> family;
  for (const auto& entry : fs::directory_iterator(node.family())) {
    family.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(family, std::vector<std::string>{"1.0.0"});
  // The receipt stays; the other version is untouched and still listed.
  EXPECT_FALSE(fs::is_empty(node.root() / "models" / ".installation-trust-v1"));
  EXPECT_EQ(node.listing(), "[" + entry_of(kept, "1.0.0", R"("backend":"llm",)") + "]");

  EXPECT_EQ(setup::remove_installed_model(node.root(), "model:acme/tiny-llm@2.0.0").error(),
            setup::kNotInstalledText);
  // Matched byte for byte: a spelling that names no installed model is not installed.
  EXPECT_EQ(setup::remove_installed_model(node.root(), "model:acme/tiny-llm@1.0").error(),
            setup::kNotInstalledText);
}

TEST(SetupModels, AnInstallationCannotRegisterWhileARemovalIsUnderway) {
  TempDir data{"vexo-setup-removal"};
  auto state = package_center::PackageCenterState::new_with_app_data({}, data.path());
  auto job_of = [](std::string id, PackageCenterJobOperation operation,
                   PackageCenterJobPhase phase) {
    package_center::PackageCenterJobSnapshot snapshot;
    snapshot.id = std::move(id);
    snapshot.operation = operation;
    snapshot.phase = phase;
    return package_center::new_job(std::move(snapshot)).first;
  };
  // Final jobs of any operation do not hold a removal back; an active one of any does.
  ASSERT_TRUE(state->insert_job(
      job_of("a-1", PackageCenterJobOperation::SetupInstallation, PackageCenterJobPhase::Failed)));
  ASSERT_TRUE(state->insert_job(
      job_of("a-2", PackageCenterJobOperation::Acquisition, PackageCenterJobPhase::Cancelled)));
  ASSERT_TRUE(state->begin_model_removal());
  auto install = job_of("setup-1", PackageCenterJobOperation::SetupInstallation,
                        PackageCenterJobPhase::Queued);
  EXPECT_EQ(state->insert_job(install).error(), package_center::kInstallationDuringRemovalText);
  // Other operations are the removal's own check's business, not the mark's.
  ASSERT_TRUE(state->insert_job(
      job_of("a-3", PackageCenterJobOperation::Acquisition, PackageCenterJobPhase::Acquiring)));
  state->end_model_removal();
  EXPECT_EQ(state->begin_model_removal().error(), package_center::kActivePackageOperationText);
  EXPECT_TRUE(state->insert_job(install));
}

TEST(SetupModels, CommandsAnswerTheListingAndRemoveUnderTheOperationGate) {
  setup_testing::SetupDesktop desktop;
  testing::EnvGuard env;
  NodeState node;
  env.set("VEXO_NODE_STATE", node.root().string());
  env.set(std::string(setup::kAiCoreVariable), (node.root() / "no-core").string());
  const auto dir = node.install("1.0.0");

  const auto disk = setup::available_disk(node.root() / "models" / "not-yet" / "here");
  ASSERT_TRUE(disk);
  auto listed = json::parse(desktop.invoke("read_setup_models").value()).value();
  EXPECT_TRUE(listed.find("availableDiskBytes")->is_u64());
  EXPECT_TRUE(listed.find("capabilities")->is_null());
  EXPECT_EQ(listed.find("unavailableReason")->as_string(), setup::kMissingAiRuntimeText);
  EXPECT_EQ(json::to_compact(*listed.find("installed")),
            "[" + entry_of(dir, "1.0.0", R"("backend":"llm",)") + "]");

  auto remove = [&](std::string coordinate) {
    json::Value arguments = json::Object{};
    arguments.set("coordinate", json::Value(std::move(coordinate)));
    return desktop.invoke("remove_setup_model", arguments);
  };
  EXPECT_EQ(remove("model:Acme/tiny-llm@1.0.0").error(),
            model::ModelCoordinate::parse("model:Acme/tiny-llm@1.0.0").error().text());
  package_center::PackageCenterJobSnapshot running;
  running.id = "setup-1-1";
  running.phase = PackageCenterJobPhase::Acquiring;
  auto [job, receiver] = package_center::new_job(running);
  ASSERT_TRUE(desktop.state->insert_job(job));
  EXPECT_EQ(remove("model:acme/tiny-llm@1.0.0").error(),
            package_center::kActivePackageOperationText);
  EXPECT_TRUE(fs::exists(dir));
  package_center::update_job(*job, PackageCenterJobPhase::Completed, 100, "Done.");
  EXPECT_EQ(remove("model:acme/tiny-llm@1.0.0"), "null");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(remove("model:acme/tiny-llm@1.0.0").error(), setup::kNotInstalledText);
  // The removal's mark is gone with it.
  auto install = package_center::new_job([] {
                   package_center::PackageCenterJobSnapshot snapshot;
                   snapshot.id = "setup-1-2";
                   snapshot.operation = PackageCenterJobOperation::SetupInstallation;
                   return snapshot;
                 }())
                     .first;
  EXPECT_TRUE(desktop.state->insert_job(install));
}

TEST(SetupModels, AvailableDiskAsksTheNearestExistingAncestor) {
  TempDir dir{"vexo-setup-disk"};
  const auto here = setup::available_disk(dir.path());
  ASSERT_TRUE(here);
  EXPECT_TRUE(setup::available_disk(dir.path() / "a" / "b" / "c"));
  EXPECT_FALSE(setup::available_disk("relative/and/absent"));
}

}  // namespace
}  // namespace vexo::desktop
