// The AI capability probe against the stand-in core: where the core is looked for, and each
// outcome of its one run.

#include <gtest/gtest.h>

#include "package_center/setup/capabilities.hpp"
#include "setup_test_support.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
namespace setup = package_center::setup;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

fs::path stand_in_core() {
  return testing::stand_in_resource_dir() / "bin" / "vexo-ai-core";
}

class SetupCapabilities : public ::testing::Test {
 protected:
  SetupCapabilities() { env.unset("VEXO_AI_CORE_FAULT"); }

  std::string probe(std::chrono::milliseconds limit = setup::kCapabilitiesLimit) {
    auto report = tasks.await(setup::capabilities(tasks.pool(), *state, limit));
    return report ? json::to_compact(*report) : report.error();
  }

  TempDir data{"vexo-setup-capabilities"};
  testing::EnvGuard env;
  setup_testing::Tasks tasks;
  // The runtime host of the stand-in resources, so the core is found beside it.
  std::shared_ptr<package_center::PackageCenterState> state =
      package_center::PackageCenterState::new_with_app_data(
          package_center::VexoctlCommand::for_resource_root(testing::stand_in_resource_dir()),
          data.path());
};

TEST_F(SetupCapabilities, TheCoreBesideTheRuntimeHostAnswersItsReport) {
  env.unset(std::string(setup::kAiCoreVariable));
  ASSERT_EQ(state->runtime_host_executable().parent_path(), stand_in_core().parent_path());
  EXPECT_EQ(
      probe(),
      R"({"protocol":"vexo-node-model-capabilities/1","targetTriple":"x86_64-unknown-linux-gnu",)"
      R"("availableMemoryBytes":17179869184,"runtimes":["llm-cpu","onnx-cpu"],)"
      R"("formats":["onnx","gguf"],"accelerators":["cpu"]})");
}

TEST_F(SetupCapabilities, LocatingTheCore) {
  const std::string missing(setup::kMissingAiRuntimeText);
  const fs::path resources = data.path() / "resources";
  fs::create_directories(resources);
  write_file(resources / "vexo-ai-core", "");
  env.unset(std::string(setup::kAiCoreVariable));
  // Beside the host; a bare host name looks in the working directory; a host without any parent
  // falls back to the resources.
  EXPECT_EQ(setup::locate_ai_core("/opt/vexo/bin/vexo-runtime-host", resources).error(), missing);
  EXPECT_EQ(setup::locate_ai_core(resources / "vexo-runtime-host", "/nowhere").value(),
            resources / "vexo-ai-core");
  EXPECT_EQ(setup::locate_ai_core("vexo-runtime-host", resources).error(), missing);
  EXPECT_EQ(setup::locate_ai_core("", resources).value(), resources / "vexo-ai-core");
  EXPECT_EQ(setup::locate_ai_core("/", resources).value(), resources / "vexo-ai-core");
  // The override is one path, whatever it holds; a directory, a missing file and an empty value
  // are no core.
  for (const std::string& value :
       {data.path().string(), (data.path() / "absent").string(), std::string()}) {
    env.set(std::string(setup::kAiCoreVariable), value);
    EXPECT_EQ(setup::locate_ai_core(resources / "vexo-runtime-host", resources).error(), missing)
        << value;
    EXPECT_EQ(probe(), missing) << value;
  }
  env.set(std::string(setup::kAiCoreVariable), (resources / "vexo-ai-core").string());
  EXPECT_EQ(setup::locate_ai_core("/opt/vexo/bin/vexo-runtime-host", "/nowhere").value(),
            resources / "vexo-ai-core");
}

TEST_F(SetupCapabilities, OutcomesOfTheRun) {
  env.set(std::string(setup::kAiCoreVariable), stand_in_core().string());
  const std::string could_not = "Package Center could not check this computer's AI capabilities: ";
  const std::string decode =
      "Package Center could not decode check this computer's AI capabilities result: ";
  struct Case {
    const char* fault;
    std::string expected;  // the whole text, or its beginning when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"blank-lines", "{\"protocol\":\"vexo-node-model-capabilities/1\""},
      {"stderr-exit", could_not + "no usable accelerator driver"},
      {"silent-exit", could_not + "Package operation failed: vexoctl package operation failed"},
      {"two-records", decode},
      {"oversized", decode},
      {"wrong-protocol", "invalid model release: unsupported node capability protocol"},
  };
  for (const auto& c : cases) {
    env.set("VEXO_AI_CORE_FAULT", c.fault);
    EXPECT_TRUE(probe().starts_with(c.expected)) << c.fault << ": " << probe();
  }
  env.set("VEXO_AI_CORE_FAULT", "endless");
  EXPECT_EQ(probe(300ms),
            "Package Center timed out while trying to check this computer's AI capabilities");
}

}  // namespace
}  // namespace vexo::desktop
