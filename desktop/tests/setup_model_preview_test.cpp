// The verified model preview against the stand-in registry: its public model resolution and
// object store, each of its tamperings with the text the user reads, selection on this
// computer's capabilities and the disk figures.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <limits>
#include <thread>

#include "package_center/setup/capabilities.hpp"
#include "package_center/setup/disk_space.hpp"
#include "package_center/setup/model_preview.hpp"
#include "setup_test_support.hpp"
#include "vexo/model_core/json.hpp"
#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/validate.hpp"
#include "vexo/test_support/serving.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
namespace setup = package_center::setup;
using stand_in::ModelFault;
using testing::TempDir;

constexpr std::string_view kPreviewModel = "model:acme/tiny-llm@1.2.0";

model::ModelManifest golden_manifest() {
  const auto golden = setup_testing::golden_manifest_path();
  return model::ModelManifest::deserialize(testing::read_file(golden)).value();
}

// The golden manifest with one more variant that this computer's stand-in AI core can run: an
// ONNX model of 1,000 bytes in all.
model::ModelManifest runnable_manifest() {
  auto manifest = golden_manifest();
  model::ModelVariant variant;
  variant.id = "cpu";
  variant.format = model::ModelFormat::Onnx;
  variant.runtime = "onnx-cpu";
  variant.backend = "onnx";
  variant.artifact = {"model.onnx", sha256_digest(std::string_view("model.onnx")), 1000};
  variant.accelerators = {"cpu"};
  variant.minimum_memory_bytes = 1024;
  variant.parameter_names = {"prompt"};
  variant.parameter_types = {"string"};
  manifest.variants.push_back(std::move(variant));
  return manifest;
}

// The golden manifest without its CPU variant: each variant left needs an accelerator (Metal,
// CUDA) that the stand-in AI core does not report.
model::ModelManifest accelerated_manifest() {
  auto manifest = golden_manifest();
  std::erase_if(manifest.variants, [](const auto& variant) { return variant.id == "q8-chunked"; });
  return manifest;
}

json::Value arguments(std::string_view coordinate,
                      std::optional<setup::SetupRegistry> expected = std::nullopt) {
  json::Value value = json::Object{};
  value.set("coordinate", json::Value(coordinate));
  if (expected) value.set("expectedRegistry", json::to_value(*expected));
  return value;
}

// A desktop whose selected registry is the stand-in, publishing `manifest`, with the stand-in
// AI core and a node state directory that does not exist yet.
class Preview {
 public:
  explicit Preview(const model::ModelManifest& manifest) : desktop(tool_in(resources.path())) {
    env.set(std::string(setup::kAiCoreVariable),
            (testing::stand_in_resource_dir() / "bin" / "vexo-ai-core").string());
    env.unset("VEXO_AI_CORE_FAULT");
    env.set("VEXO_NODE_STATE", (desktop.data.path() / "node" / "state").string());
    EXPECT_TRUE(setup::write_saved_registry(desktop.data.path(), desktop.served.registry()));
    desktop.served.server.publish_model(manifest.serialize());
  }

  setup_testing::Answer preview(std::string_view coordinate = kPreviewModel) {
    return desktop.invoke("preview_setup_model", arguments(coordinate));
  }

  // The AI core runs in the package tool's resource directory.
  static package_center::VexoctlCommand tool_in(const fs::path& resources) {
    package_center::VexoctlCommand tool;
    tool.working_directory = resources;
    return tool;
  }

  TempDir resources{"vexo-setup-preview-resources"};
  testing::EnvGuard env;
  setup_testing::SetupDesktop desktop;
};

TEST(SetupModelPreview, AnswersTheVerifiedManifestTheChosenVariantAndItsFigures) {
  const auto manifest = runnable_manifest();
  Preview preview(manifest);
  auto answer = preview.preview();
  ASSERT_TRUE(answer) << answer.error();
  auto reply = json::parse(*answer).value();

  EXPECT_EQ(json::to_compact(*reply.find("manifest")), json::to_compact(json::to_value(manifest)));
  EXPECT_EQ(json::to_compact(*reply.find("variant")),
            json::to_compact(json::to_value(manifest.variants.back())));
  EXPECT_TRUE(reply.find("incompatibleReason")->is_null());
  EXPECT_EQ(reply.find("requiredMemoryBytes")->as_u64(), 1024u);
  EXPECT_EQ(reply.find("downloadBytes")->as_u64(), 1000u);
  EXPECT_EQ(reply.find("requiredDiskBytes")->as_u64(), 67'108'864u + 2000u);
  // The node state directory is not there yet: its nearest existing ancestor answers.
  EXPECT_TRUE(reply.find("availableDiskBytes")->is_u64());
  EXPECT_EQ(reply.find("capabilities")->find("protocol")->as_string(),
            "vexo-node-model-capabilities/1");
  // Keys in byte order; only the descriptor, the release and the manifest were fetched.
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"availableDiskBytes", "capabilities", "downloadBytes",
                                            "incompatibleReason", "manifest", "requiredDiskBytes",
                                            "requiredMemoryBytes", "variant"}));
  EXPECT_EQ(preview.desktop.served.server.object_requests().size(), 3u);
  // The resolver's anti-rollback record is all a preview leaves behind.
  EXPECT_TRUE(fs::exists(setup::registry_state_path(preview.desktop.data.path(),
                                                    preview.desktop.served.registry(), "models")));
  EXPECT_FALSE(fs::exists(preview.desktop.data.path() / "node"));
}

TEST(SetupModelPreview, AModelThisComputerCannotRunIsStillPreviewedWithItsReason) {
  const auto manifest = accelerated_manifest();
  Preview preview(manifest);
  auto reply = json::parse(preview.preview().value()).value();
  EXPECT_EQ(reply.find("incompatibleReason")->as_string(),
            "model is incompatible with this node: Update Vexo or choose a model for an installed "
            "AI runtime and format.");
  for (auto key : {"variant", "requiredMemoryBytes", "downloadBytes", "requiredDiskBytes"}) {
    EXPECT_TRUE(reply.find(key)->is_null()) << key;
  }
  EXPECT_EQ(json::to_compact(*reply.find("manifest")), json::to_compact(json::to_value(manifest)));
}

TEST(SetupModelPreview, EveryTamperingIsRefusedWithItsText) {
  struct Case {
    ModelFault fault;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ModelFault::ObjectElsewhere, std::string(setup::kObjectDigestMismatchText)},
      {ModelFault::NotCanonical, std::string(setup::kRegistryModelMismatchText)},
      {ModelFault::OtherSigner, std::string(setup::kPublisherMismatchText)},
      // The model library holds release and manifest objects to this order.
      {ModelFault::ManifestFirst,
       "invalid model release: model publication objects are not in canonical order"},
      {ModelFault::WrongLength,
       "package object Content-Length does not match its signed descriptor"},
  };
  Preview preview(runnable_manifest());
  for (const auto& c : cases) {
    preview.desktop.served.server.set_model_fault(c.fault);
    EXPECT_EQ(preview.preview(), std::unexpected(c.text)) << static_cast<int>(c.fault);
  }
  preview.desktop.served.server.set_model_fault(ModelFault::None);
  EXPECT_TRUE(preview.preview());
}

TEST(SetupModelPreview, RefusalsBeforeAnyDownload) {
  Preview preview(runnable_manifest());
  for (std::string_view coordinate : {"acme/tiny-llm@1.2.0", "model:acme/tiny-llm@01.2.0"}) {
    EXPECT_EQ(preview.preview(coordinate),
              std::unexpected(model::ModelCoordinate::parse(coordinate).error().text()));
  }
  // An unpublished coordinate: the name service's own answer.
  EXPECT_FALSE(preview.preview("model:acme/other@1.0.0"));
  EXPECT_TRUE(preview.desktop.served.server.object_requests().empty());

  // A registry changed since the front end showed the entry is refused before the probe.
  preview.env.set(std::string(setup::kAiCoreVariable),
                  (preview.desktop.data.path() / "no-core").string());
  auto other = preview.desktop.served.registry("Elsewhere");
  other.origin = "https://registry.example";
  EXPECT_EQ(preview.desktop.invoke("preview_setup_model", arguments(kPreviewModel, other)),
            std::unexpected(std::string(setup::kRegistryChangedText)));
  EXPECT_EQ(preview.preview(), std::unexpected(std::string(setup::kMissingAiRuntimeText)));
}

// One release object over plain HTTP on loopback, counting the requests that reach it.
class PlainObjectServer {
 public:
  PlainObjectServer() {
    server_.Get("/object", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_content(std::string(kObject), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test_support::serve_in_background(server_);
  }
  ~PlainObjectServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/object"; }

  static constexpr std::string_view kObject = "release object";
  std::atomic<int> requests = 0;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(SetupModelPreview, PlainHttpObjectsOnlyBesideALoopbackRegistry) {
  PlainObjectServer server;
  const auto size = PlainObjectServer::kObject.size();
  for (std::string origin : {"https://127.0.0.1:8443", "https://[::1]:8443", "https://localhost"}) {
    auto transport =
        setup::preview_object_transport(setup_testing::registry_named("Local", origin));
    EXPECT_EQ(transport.fetch(server.url(), size, setup::kPreviewObjectMaxBytes),
              std::string(PlainObjectServer::kObject))
        << origin;
  }
  EXPECT_EQ(server.requests, 3);
  // A remote registry may not send the desktop to a plain address on this computer.
  for (std::string origin : {"https://registry.example", "https://127.0.0.1.example"}) {
    auto transport =
        setup::preview_object_transport(setup_testing::registry_named("Remote", origin));
    auto fetched = transport.fetch(server.url(), size, setup::kPreviewObjectMaxBytes);
    ASSERT_FALSE(fetched) << origin;
    EXPECT_EQ(fetched.error().message,
              "package object URL must use HTTPS without credentials, query, or fragment");
  }
  EXPECT_EQ(server.requests, 3);
}

TEST(SetupModelPreview, RequiredDiskSaturates) {
  EXPECT_EQ(setup::required_disk_bytes(0), 67'108'864u);
  EXPECT_EQ(setup::required_disk_bytes(std::numeric_limits<std::uint64_t>::max() / 2),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace vexo::desktop
