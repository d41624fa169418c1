// The acquisition plan: its checks as one table, both argument forms, the projection set file
// and its lifetime, the slot test that never follows a link, and the import alias.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "package_center/acquisition.hpp"
#include "package_center/field_rules.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using Request = PackageCenterAcquisitionRequest;
using Edit = std::function<void(Request&)>;

const std::string kBaseline(40, 'a');

PackageCenterProjectionRequest pure_export(std::string name) {
  PackageCenterProjectionRequest p;
  p.upstream_export = std::move(name);
  p.result_type = "string";
  return p;
}

// An effectful PyPI action reaching one host through an injected HTTPX client.
PackageCenterProjectionRequest network_action(std::string capability) {
  PackageCenterProjectionRequest p = pure_export("fetch");
  p.execution = "effectful";
  p.capabilities = {std::move(capability)};
  p.parameter_adapters = {"client:httpx_client"};
  return p;
}

// A PyPI request whose one action reaches api.example.com.
void pypi_action(Request& r) {
  r.ecosystem = "pypi";
  r.coordinate = "pypi:acme@1.0";
  r.exports = {network_action("network:api.example.com")};
}

PackageCenterWorkerCredentialRequest credential(std::string capability, std::string scheme,
                                                std::optional<std::string> header = {}) {
  return {std::move(capability), std::move(scheme), "ACME_TOKEN", std::move(header)};
}

class AcquisitionPlanTest : public ::testing::Test {
 protected:
  Request request(const Edit& edit = {}) const {
    Request r;
    r.workspace = dir_.string();
    r.ecosystem = "npm";
    r.coordinate = "npm:left-pad@1.3.0";
    r.slot = "left-pad";
    r.upstream_export = "leftPad";
    r.result_type = "string";
    if (edit) edit(r);
    return r;
  }
  std::string failure(const Edit& edit) const {
    auto plan = build_acquisition_plan(request(edit));
    return plan ? std::string("(passed)") : plan.error();
  }
  void catalog(std::string_view text) const {
    fs::create_directories(dir_.path() / ".vexo");
    desktop::testing::write_file(dir_.path() / ".vexo" / "vexo-package-catalog.json",
                                 std::string(text));
  }
  fs::path slot_path(std::string_view slot) const {
    return fs::canonical(dir_.path()) / ".vexo" / "packages" / slot;
  }

  test_support::TempDir dir_{"vexo-acquisition-plan"};
};

TEST_F(AcquisitionPlanTest, ChecksInOrder) {
  struct Case {
    std::string name;
    Edit edit;
    std::string failure;
  };
  const std::string vcpkg_headers = "vcpkg acquisition requires both Header and pkg-config library";
  auto vcpkg = [](Request& r) {
    r.ecosystem = "vcpkg";
    r.coordinate = "vcpkg:zlib@1.3.1";
    r.module = "zlib.h";
    r.library = "zlib";
    r.baseline = std::string(40, 'a');
    r.allow_build_scripts = true;
  };
  const std::vector<Case> cases = {
      {"advisories without policy", [](Request& r) { r.advisories_path = "/a.json"; },
       "a workspace advisory snapshot requires its reviewed package policy"},
      {"coordinate of another ecosystem", [](Request& r) { r.coordinate = "pypi:x@1"; }, ""},
      {"gem",
       [](Request& r) {
         r.ecosystem = "gem";
         r.coordinate = "gem:rake@13.0.0";
       },
       "RubyGems acquisition remains disabled while the private CRuby relocation and sandbox "
       "vertical is being certified; search and exact-release preflight remain available"},
      {"slot of 65", [](Request& r) { r.slot = std::string(65, 'a'); }, std::string(kSlotText)},
      {"slot with a leading dot", [](Request& r) { r.slot = ".a"; }, std::string(kSlotText)},
      {"slot with a leading dash", [](Request& r) { r.slot = "-a"; }, std::string(kSlotText)},
      {"65 exports",
       [](Request& r) {
         r.exports.assign(65, pure_export("x"));
         r.slot = ".bad";  // the slot fails first
       },
       std::string(kSlotText)},
      {"65 exports, good slot", [](Request& r) { r.exports.assign(65, pure_export("")); },
       "Package Center accepts 1..=64 projected exports per package"},
      {"blank export", [](Request& r) { r.upstream_export = " "; },
       "Package Center export is invalid"},
      {"17 credentials",
       [](Request& r) { r.worker_credentials.assign(17, credential("bad", "none")); },
       "Package Center accepts at most 16 worker credential profiles"},
      {"credential for an unrequested host",
       [](Request& r) {
         pypi_action(r);
         r.worker_credentials = {credential("network:other.example.com", "bearer")};
       },
       "worker credential capability `network:other.example.com` is not requested by a selected "
       "action"},
      {"repeated credential",
       [](Request& r) {
         pypi_action(r);
         r.worker_credentials = {credential("network:api.example.com", "bearer"),
                                 credential("network:api.example.com", "bearer")};
       },
       "worker credential capability `network:api.example.com` is repeated"},
      {"Vexo variable",
       [](Request& r) {
         pypi_action(r);
         r.worker_credentials = {credential("network:api.example.com", "bearer")};
         r.worker_credentials[0].variable = "VEXO_RUNTIME_PRINCIPAL_KEY";
       },
       "worker credential variable `VEXO_RUNTIME_PRINCIPAL_KEY` is not a valid non-Vexo "
       "environment-variable name"},
      {"bearer with a header",
       [](Request& r) {
         pypi_action(r);
         r.worker_credentials = {credential("network:api.example.com", "bearer", "x-api-key")};
       },
       "bearer worker credentials must not specify a header"},
      {"api key header in capitals",
       [](Request& r) {
         pypi_action(r);
         r.worker_credentials = {credential("network:api.example.com", "api_key", "X-Api-Key")};
       },
       "api_key worker credentials require an admitted API-key header"},
      {"unknown scheme",
       [](Request& r) {
         pypi_action(r);
         r.worker_credentials = {credential("network:api.example.com", "basic")};
       },
       "worker credential scheme must be `bearer` or `api_key`"},
      {"empty package name", [](Request& r) { r.package_name = ""; },
       "Package Center Vexo package name is invalid"},
      {"long baseline", [](Request& r) { r.baseline = std::string(129, 'a'); },
       "Package Center baseline is invalid"},
      {"nuget export without a module",
       [](Request& r) {
         r.ecosystem = "nuget";
         r.coordinate = "nuget:Acme@1.0.0";
         r.exports = {pure_export("A"), pure_export("B")};
         r.exports[0].module = "Acme.Tools";
       },
       "NuGet acquisition requires a fully-qualified type in Module"},
      {"maven without a module",
       [](Request& r) {
         r.ecosystem = "maven";
         r.coordinate = "maven:org.acme:tools@1.0";
       },
       "Maven acquisition requires a fully-qualified JVM class in Module"},
      {"vcpkg without a library", [&](Request& r) { vcpkg(r), r.library.reset(); }, vcpkg_headers},
      {"vcpkg upper-case baseline",
       [&](Request& r) { vcpkg(r), r.baseline = std::string(40, 'A'); },
       "vcpkg acquisition requires a lowercase 40-hex baseline"},
      {"vcpkg 39 digits", [&](Request& r) { vcpkg(r), r.baseline = std::string(39, 'a'); },
       "vcpkg acquisition requires a lowercase 40-hex baseline"},
      {"vcpkg without build authority",
       [&](Request& r) { vcpkg(r), r.allow_build_scripts = false; },
       "vcpkg acquisition requires explicit port-build authority"},
      {"npm with build authority", [](Request& r) { r.allow_build_scripts = true; },
       "build-script authority is available only for vcpkg"},
      {"64-byte slot", [](Request& r) { r.slot = std::string(64, 'a'); }, "(passed)"},
      {"mixed slot", [](Request& r) { r.slot = "a.b_c-9"; }, "(passed)"},
      {"vcpkg in order", vcpkg, "(passed)"},
  };
  for (const auto& c : cases) {
    if (c.failure.empty()) {
      EXPECT_NE(failure(c.edit), "(passed)") << c.name;
      continue;
    }
    EXPECT_EQ(failure(c.edit), c.failure) << c.name;
  }
}

TEST_F(AcquisitionPlanTest, Governance) {
  struct Case {
    std::string catalog;
    Edit edit;
    std::string failure;
  };
  const std::string policy =
      "this governed workspace requires its reviewed package policy before acquisition "
      "synchronization";
  const std::string advisory =
      "this advisory-bound workspace requires its reviewed advisory snapshot before acquisition "
      "synchronization";
  const std::vector<Case> cases = {
      {R"({"schemaVersion":2,"policyDigest":"sha256:1"})", {}, policy},
      {R"({"schemaVersion":2,"policyDigest":"sha256:1","advisoryDigest":"sha256:2"})", {}, policy},
      {R"({"schemaVersion":2,"policyDigest":"sha256:1","advisoryDigest":"sha256:2"})",
       [](Request& r) { r.policy_path = "/p.json"; }, advisory},
      {R"({"schemaVersion":2,"policyDigest":null})", {}, "(passed)"},
      {R"({"schemaVersion":2,"policyDigest":"sha256:1"})",
       [](Request& r) { r.synchronize_workspace = false; }, "(passed)"},
  };
  for (const auto& c : cases) {
    catalog(c.catalog);
    EXPECT_EQ(failure(c.edit), c.failure) << c.catalog;
  }
}

TEST_F(AcquisitionPlanTest, SingleExportArguments) {
  auto plan = build_acquisition_plan(request([](Request& r) {
    r.module = "left-pad";
    r.vexo_export = "pad";
    r.package_name = "Left pad";
    r.parameters = {"text:string", "width:int"};
    r.registry_url = "https://registry.example.com/";
  }));
  ASSERT_TRUE(plan) << plan.error();
  const std::string slot = slot_path("left-pad").string();
  EXPECT_EQ(plan->arguments,
            (std::vector<std::string>{"--json",      "package",
                                      "add",         "npm:left-pad@1.3.0",
                                      "--output",    slot,
                                      "--export",    "leftPad",
                                      "--result",    "string",
                                      "--name",      "Left pad",
                                      "--module",    "left-pad",
                                      "--as",        "pad",
                                      "--registry",  "https://registry.example.com/",
                                      "--parameter", "text:string",
                                      "--parameter", "width:int"}));
  EXPECT_FALSE(plan->projection_file);
  EXPECT_EQ(plan->package_directory, slot_path("left-pad"));
  EXPECT_EQ(plan->import_alias, "left_pad");
  EXPECT_FALSE(fs::exists(slot_path("left-pad")));
}

TEST_F(AcquisitionPlanTest, ExportListGoesThroughTheProjectionFile) {
  fs::path file;
  {
    auto plan = build_acquisition_plan(request([](Request& r) {
      r.ecosystem = "vcpkg";
      r.coordinate = "vcpkg:zlib@1.3.1";
      r.exports = {pure_export("crc32"), pure_export("adler32")};
      for (auto& e : r.exports) e.module = "zlib.h", e.library = "zlib";
      r.baseline = kBaseline;
      r.allow_build_scripts = true;
      r.module = "ignored.h";
      r.parameters = {"ignored:int"};
    }));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_TRUE(plan->projection_file);
    file = plan->projection_file->path();
    EXPECT_EQ(file.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(file.filename().string().starts_with(kProjectionFilePrefix));
    EXPECT_EQ(file.filename().string().size(), kProjectionFilePrefix.size() + 6 + 5);
    EXPECT_EQ(plan->arguments, (std::vector<std::string>{
                                   "--json", "package", "add", "vcpkg:zlib@1.3.1", "--output",
                                   slot_path("left-pad").string(), "--projections", file.string(),
                                   "--baseline", kBaseline, "--allow-build-scripts"}));
    auto text = desktop::testing::read_lines(file);
    std::string joined;
    for (const auto& line : text) joined += line + "\n";
    auto document = json::parse(joined);
    ASSERT_TRUE(document);
    ASSERT_TRUE(document->find("exports") && document->find("exports")->is_array());
    EXPECT_EQ(document->find("exports")->as_array().size(), 2u);
    EXPECT_EQ(json::write_compact(*document->find("schemaVersion")), "1");
    AcquisitionPlan moved = std::move(*plan);
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AcquisitionPlanTest, AnyEntryAtTheSlotIsTaken) {
  const fs::path packages = fs::canonical(dir_.path()) / ".vexo" / "packages";
  fs::create_directories(packages);
  desktop::testing::write_file(packages / "file", "x");
  fs::create_directory(packages / "dir");
  fs::create_symlink(dir_.path() / "nowhere", packages / "dangling");
  for (std::string slot : {"file", "dir", "dangling"}) {
    EXPECT_EQ(failure([&](Request& r) { r.slot = slot; }),
              "package slot " + slot + " already exists");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

TEST_F(AcquisitionPlanTest, FailedPlanLeavesNoProjectionFile) {
  auto count = [] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      n += e.path().filename().string().starts_with(kProjectionFilePrefix) ? 1 : 0;
    }
    return n;
  };
  const std::size_t before = count();
  // Value types are converted only for a projection with an optional parameter; one whose
  // result type does not convert fails in the file writer's first step.
  EXPECT_EQ(failure([](Request& r) {
              r.exports = {pure_export("a")};
              r.exports[0].parameters = {"x:number"};
              r.exports[0].optional_parameters = {true};
              r.exports[0].result_type = "map<";
            }),
            "Package Center discovered unsupported value type `map<`");
  EXPECT_EQ(count(), before);
}

TEST(AcquisitionImportAlias, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.b", "a_b"},
      {"a-b", "a_b"},
      {"a_b", "a_b"},
      {"9lives", "package_9lives"},
      {"geo-kit.v2", "geo_kit_v2"},
      {"", ""},
  };
  for (const auto& [slot, alias] : cases) EXPECT_EQ(import_alias(slot), alias) << slot;
}

}  // namespace
}  // namespace vexo::desktop::package_center
