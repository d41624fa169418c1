// Runtime setups computed from installed packages and from acquisition plans, compared as
// golden JSON.

#include <gtest/gtest.h>

#include "package_center/runtime_setup.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using extension::EngineKind;
using extension::ExecutionClass;

// Flat form of one export, so that a test can write it as a braced list. The initializers below
// rely on the member order: name, artifact id, execution class, capabilities, budget.
struct ExportLine {
  std::string name;
  std::string artifact;
  ExecutionClass execution = ExecutionClass::Pure;
  std::set<std::string> capabilities;
  // Four numbers in the order fuel, timeout in ms, memory bytes, output bytes, as the golden
  // limits show. An empty list leaves the budget at its defaults.
  extension::ResourceBudget budget;
};

// Builds the package in memory and touches no disk, so the directory is just text that ends up in
// the setup. An export's artifact id is not checked against the artifacts here, which lets
// WorkspaceFailures describe a package whose export points at nothing.
InstalledRuntimePackage package(std::string directory,
                                std::vector<std::pair<std::string, EngineKind>> artifacts,
                                std::vector<ExportLine> exports) {
  InstalledRuntimePackage out;
  out.directory = std::move(directory);
  for (auto& [id, engine] : artifacts) {
    extension::ArtifactSpec artifact;
    artifact.id = id;
    artifact.engine = engine;
    out.manifest.artifacts.push_back(artifact);
  }
  for (auto& line : exports) {
    extension::ExportSpec spec;
    spec.name = line.name;
    spec.artifact = line.artifact;
    spec.execution = line.execution;
    spec.capabilities = line.capabilities;
    spec.budget = line.budget;
    out.manifest.exports.push_back(spec);
  }
  return out;
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both, and an unexpected
// error shows its text in the mismatch against the golden.
std::string setup_json(const TextResult<PackageCenterRuntimeSetup>& setup) {
  return setup ? json::to_compact(*setup) : "error: " + setup.error();
}

// The golden strings spell this path out, and the worker id in AcquisitionGolden is hashed from
// the same text, so a change here has to be repeated there.
const fs::path kWorkspace = "/home/ada/ws";

// The two packages differ in every merged value. Engines and capabilities come out as sorted
// unions, "native" before "wasm" although the Wasm package is listed first. Each limit is the
// largest of its field: fuel max(10, 3) = 10, timeout max(500, 900) = 900, memory max(100, 50) =
// 100, output max(7, 9) = 9. One effectful export makes the whole setup effectful.
TEST(PackageCenterRuntimeSetup, WorkspaceGolden) {
  std::vector<InstalledRuntimePackage> packages = {
      package(
          "/home/ada/ws/.vexo/packages/geo", {{"main", EngineKind::Wasm}},
          {{"near", "main", ExecutionClass::Pure, {"network:maps.example"}, {10, 500, 100, 7}}}),
      package("/home/ada/ws/.vexo/packages/net", {{"cap", EngineKind::Native}},
              {{"fetch",
                "cap",
                ExecutionClass::Effectful,
                {"network:api.example", "fs:read"},
                {3, 900, 50, 9}}}),
  };
  // The first entry has no header and its JSON leaves the "header" key out; the second has one and
  // keeps it. The entry for maps.example reaches the worker although the export that declares it
  // is pure, because the workspace as a whole is effectful.
  CredentialVariableMap credentials = {
      {"network:api.example", {std::nullopt, "bearer", "API_TOKEN"}},
      {"network:maps.example", {"x-api-key", "api_key", "MAPS_KEY"}},
  };
  // The comparison is of exact text, so key order counts. The adjacent raw strings are joined with
  // nothing between them, and the credential map is JSON held inside a JSON string, hence its
  // escaped quotes.
  EXPECT_EQ(
      setup_json(workspace_runtime_setup(kWorkspace, packages, credentials)),
      R"({"engines":["native","wasm"],)"
      R"("packageDirectories":["/home/ada/ws/.vexo/packages/geo","/home/ada/ws/.vexo/packages/net"],)"
      R"("lockfile":"/home/ada/ws/.vexo/vexo-extension.lock","effectful":true,)"
      R"("capabilities":["fs:read","network:api.example","network:maps.example"],)"
      R"("sharedEnvironment":{"VEXO_BACKBONE_JOBS_ENABLED":"1","VEXO_BACKBONE_MODE":"disk",)"
      R"("VEXO_BACKBONE_STATE_DIR":"/home/ada/ws/.vexo/runtime/backbone",)"
      R"("VEXO_EXTENSIONS":"1","VEXO_EXTENSION_CAPABILITIES":"fs:read,network:api.example,network:maps.example",)"
      R"("VEXO_EXTENSION_EFFECTFUL":"1","VEXO_EXTENSION_ENGINES":"native,wasm",)"
      R"("VEXO_EXTENSION_LOCKFILE":"/home/ada/ws/.vexo/vexo-extension.lock",)"
      R"("VEXO_EXTENSION_MAX_FUEL":"10","VEXO_EXTENSION_MAX_MEMORY_BYTES":"100",)"
      R"("VEXO_EXTENSION_MAX_OUTPUT_BYTES":"9","VEXO_EXTENSION_MAX_TIMEOUT_MS":"900",)"
      R"("VEXO_EXTENSION_PACKAGE_DIRS":"/home/ada/ws/.vexo/packages/geo:/home/ada/ws/.vexo/packages/net",)"
      R"("VEXO_EXTENSION_REQUIRE_LOCKFILE":"1"},)"
      R"("hostEnvironment":{"VEXO_EXTENSION_EFFECTFUL_BACKBONE":"1"},)"
      R"("workerEnvironment":{"VEXO_EXTENSION_HTTP_CREDENTIAL_ENV_MAP":)"
      R"("{\"network:api.example\":{\"scheme\":\"bearer\",\"variable\":\"API_TOKEN\"},)"
      R"(\"network:maps.example\":{\"header\":\"x-api-key\",\"scheme\":\"api_key\",\"variable\":\"MAPS_KEY\"}}"},)"
      R"("workerPreflightCommand":"vexo-runtime-host extension-worker --check"})");
}

// With no artifacts the engine variable is still present but empty. The backbone variables, the
// limits and the effectful flag are absent rather than zero, and the preflight command is left out
// of the JSON altogether.
TEST(PackageCenterRuntimeSetup, WorkspaceWithoutEffectsOrExports) {
  std::vector<InstalledRuntimePackage> empty = {package("/w/.vexo/packages/a", {}, {})};
  EXPECT_EQ(
      setup_json(workspace_runtime_setup("/w", empty, {})),
      R"({"engines":[],"packageDirectories":["/w/.vexo/packages/a"],)"
      R"("lockfile":"/w/.vexo/vexo-extension.lock","effectful":false,"capabilities":[],)"
      R"("sharedEnvironment":{"VEXO_EXTENSIONS":"1","VEXO_EXTENSION_ENGINES":"",)"
      R"("VEXO_EXTENSION_LOCKFILE":"/w/.vexo/vexo-extension.lock",)"
      R"("VEXO_EXTENSION_PACKAGE_DIRS":"/w/.vexo/packages/a",)"
      R"("VEXO_EXTENSION_REQUIRE_LOCKFILE":"1"},"hostEnvironment":{},"workerEnvironment":{}})");

  // Declared capabilities of a pure workspace are listed but not handed to the runtime, and a
  // credential map has no worker to go to.
  std::vector<InstalledRuntimePackage> pure = {
      package("/w/.vexo/packages/a", {{"m", EngineKind::Luau}},
              {{"f", "m", ExecutionClass::Pure, {"network:a.example"}, {}}})};
  // The credential names the very capability the export declares, so the empty worker environment
  // below comes from the missing effects and not from a name that fails to match.
  auto setup = workspace_runtime_setup("/w", pure, {{"network:a.example", {{}, "bearer", "T"}}});
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->capabilities, std::vector<std::string>{"network:a.example"});
  EXPECT_FALSE(setup->shared_environment.contains("VEXO_EXTENSION_CAPABILITIES"));
  EXPECT_TRUE(setup->worker_environment.empty());
  EXPECT_FALSE(setup->worker_preflight_command.has_value());
}

// Both failures are returned as text in place of a setup. In the first case a well-formed second
// package does not rescue the workspace: one broken export fails the whole computation.
TEST(PackageCenterRuntimeSetup, WorkspaceFailures) {
  // Package a has the artifact "main", but its export asks for "other".
  std::vector<InstalledRuntimePackage> absent = {
      package("/w/.vexo/packages/a", {{"main", EngineKind::Wasm}},
              {{"lost", "other", ExecutionClass::Pure, {}, {}}}),
      package("/w/.vexo/packages/b", {{"main", EngineKind::Wasm}},
              {{"fine", "main", ExecutionClass::Pure, {}, {}}})};
  EXPECT_EQ(setup_json(workspace_runtime_setup("/w", absent, {})),
            "error: installed export lost references an absent artifact");
  // The directories are joined with `:` in VEXO_EXTENSION_PACKAGE_DIRS, so "/w/.vexo/packages/a:b"
  // would read back as two paths. It is refused instead of being escaped.
  std::vector<InstalledRuntimePackage> colon = {
      package("/w/.vexo/packages/a:b", {{"main", EngineKind::Wasm}},
              {{"f", "main", ExecutionClass::Pure, {}, {}}})};
  EXPECT_EQ(setup_json(workspace_runtime_setup("/w", colon, {})),
            "error: encode package directory handoff: path segment contains separator `:`");
}

// An effectful request that varies only in its capabilities. It sets no limits, and execution is a
// string here, unlike the enum used for installed exports.
PackageCenterProjectionRequest action(std::vector<std::string> capabilities) {
  PackageCenterProjectionRequest p;
  p.upstream_export = "fetch";
  p.execution = "effectful";
  p.capabilities = std::move(capabilities);
  return p;
}

// Credentials and capabilities are given out of order and with a repeat: b.example appears in both
// actions, yet is listed once, after a.example. The ecosystem "nuget" leads to the native engine.
// The requests set no limits, so the golden also pins the values filled in without them: 536870912
// bytes (512 MiB) and 30000 ms, with no fuel or output limit.
TEST(PackageCenterRuntimeSetup, AcquisitionGolden) {
  std::vector<PackageCenterWorkerCredentialRequest> credentials = {
      {"network:b.example", "api_key", "B_KEY", "x-key"},
      {"network:a.example", "bearer", "A_TOKEN", std::nullopt}};
  // The final true brings in the lockfile path and VEXO_EXTENSION_REQUIRE_LOCKFILE; with false, as
  // in the npm test, both are absent.
  auto setup = package_center_runtime_setup(
      "nuget", {action({"network:b.example"}), action({"network:a.example", "network:b.example"})},
      credentials, kWorkspace, kWorkspace / ".vexo/packages/acme", true);
  // The worker id ends in part of the digest of the workspace path: substr(7, 16) skips seven
  // characters, the length of a "sha256:" prefix, and keeps the next sixteen. It is computed here
  // so that the golden needs no literal hash.
  EXPECT_EQ(
      setup_json(setup),
      R"({"engines":["native"],"packageDirectories":["/home/ada/ws/.vexo/packages/acme"],)"
      R"("lockfile":"/home/ada/ws/.vexo/vexo-extension.lock","effectful":true,)"
      R"("capabilities":["network:a.example","network:b.example"],)"
      R"("sharedEnvironment":{"VEXO_BACKBONE_JOBS_ENABLED":"1","VEXO_BACKBONE_MODE":"disk",)"
      R"("VEXO_BACKBONE_STATE_DIR":"/home/ada/ws/.vexo/runtime/backbone","VEXO_EXTENSIONS":"1",)"
      R"("VEXO_EXTENSION_CAPABILITIES":"network:a.example,network:b.example",)"
      R"("VEXO_EXTENSION_EFFECTFUL":"1","VEXO_EXTENSION_ENGINES":"native",)"
      R"("VEXO_EXTENSION_LOCKFILE":"/home/ada/ws/.vexo/vexo-extension.lock",)"
      R"("VEXO_EXTENSION_MAX_MEMORY_BYTES":"536870912","VEXO_EXTENSION_MAX_TIMEOUT_MS":"30000",)"
      R"("VEXO_EXTENSION_PACKAGE_DIRS":"/home/ada/ws/.vexo/packages/acme",)"
      R"("VEXO_EXTENSION_REQUIRE_LOCKFILE":"1"},)"
      R"("hostEnvironment":{"VEXO_EXTENSION_EFFECTFUL_BACKBONE":"1"},)"
      R"("workerEnvironment":{"VEXO_EXTENSION_HTTP_CREDENTIAL_ENV_MAP":)"
      R"("{\"network:a.example\":{\"scheme\":\"bearer\",\"variable\":\"A_TOKEN\"},)"
      R"(\"network:b.example\":{\"header\":\"x-key\",\"scheme\":\"api_key\",\"variable\":\"B_KEY\"}}",)"
      R"("VEXO_EXTENSION_WORKER_ID":"vexo-package-center-)" +
          extension::sha256_digest(std::string_view("/home/ada/ws")).substr(7, 16) +
          R"("},"workerPreflightCommand":"vexo-runtime-host extension-worker --check"})");

  // A second workspace must get a different worker id. It is effectful too, even without
  // capabilities or credentials, so the id is present for at() to find.
  auto other = package_center_runtime_setup("nuget", {action({})}, {}, "/home/ada/other",
                                            "/home/ada/other/.vexo/packages/acme", true);
  ASSERT_TRUE(other && setup);
  EXPECT_NE(other->worker_environment.at("VEXO_EXTENSION_WORKER_ID"),
            setup->worker_environment.at("VEXO_EXTENSION_WORKER_ID"));
}

// The execution field is left at its default, which counts as pure, so the worker and host
// environments stay empty. The ecosystem "npm" leads to the wasm engine.
TEST(PackageCenterRuntimeSetup, AcquisitionFromNpmWithoutSynchronization) {
  PackageCenterProjectionRequest pure;
  pure.upstream_export = "pad";
  EXPECT_EQ(
      setup_json(
          package_center_runtime_setup("npm", {pure}, {}, "/w", "/w/.vexo/packages/p", false)),
      R"({"engines":["wasm"],"packageDirectories":["/w/.vexo/packages/p"],)"
      R"("effectful":false,"capabilities":[],"sharedEnvironment":{"VEXO_EXTENSIONS":"1",)"
      R"("VEXO_EXTENSION_ENGINES":"wasm","VEXO_EXTENSION_PACKAGE_DIRS":"/w/.vexo/packages/p"},)"
      R"("hostEnvironment":{},"workerEnvironment":{}})");
  // A colon in the workspace path is carried into the package directory and meets the same refusal
  // as an installed package's directory.
  EXPECT_EQ(setup_json(package_center_runtime_setup("npm", {pure}, {}, "/w:x",
                                                    "/w:x/.vexo/packages/p", false)),
            "error: encode package directory handoff: path segment contains separator `:`");
}

}  // namespace
}  // namespace vexo::desktop::package_center
