// The runtime intent: profile and intent rules as tables, the reader and the writer on real
// workspaces, reconciliation sequences and the credential variable map.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "package_center/intent_save.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center_test_support.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using Profile = PackageCenterRuntimeCredentialProfile;
using Text = std::optional<std::string>;

std::string check(std::string_view capability, const Profile& profile) {
  auto ok = validate_runtime_credential_profile(capability, profile);
  return ok ? std::string() : ok.error();
}

constexpr const char* kBearerText =
    "bearer runtime credentials require one valid variable and no custom header";
constexpr const char* kApiKeyText =
    "api_key runtime credentials require one valid variable and admitted header";

TEST(PackageCenterRuntimeIntentRules, ProfileTable) {
  struct Case {
    Profile profile;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{false, "none", {}, {}}, ""},
      {{false, "bearer", "TOKEN", {}},
       "an unreviewed runtime capability must not carry authentication"},
      {{false, "Bearer", {}, {}}, "an unreviewed runtime capability must not carry authentication"},
      {{true, "none", {}, {}}, ""},
      {{true, "none", {}, "x-api-key"},
       "public runtime capabilities must not carry credential fields"},
      {{true, "bearer", "TOKEN", {}}, ""},
      {{true, "bearer", "vexo_token", {}}, ""},
      {{true, "bearer", "VEXO", {}}, ""},
      {{true, "bearer", "TOKEN", "x-api-key"}, kBearerText},
      {{true, "bearer", "VEXO_RUNTIME_KEY", {}}, kBearerText},
      {{true, "bearer", "1TOKEN", {}}, kBearerText},
      {{true, "bearer", "", {}}, kBearerText},
      {{true, "bearer", {}, {}}, kBearerText},
      {{true, "bearer", std::string(128, 'T'), {}}, ""},
      {{true, "bearer", std::string(129, 'T'), {}}, kBearerText},
      {{true, "api_key", "KEY", "x-api-key"}, ""},
      {{true, "api_key", "KEY", "ocp-apim-subscription-key"}, ""},
      {{true, "api_key", "KEY", "X-API-Key"}, kApiKeyText},
      {{true, "api_key", "KEY", {}}, kApiKeyText},
      {{true, "Bearer", "KEY", {}},
       "runtime credential scheme must be `none`, `bearer`, or `api_key`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check("network:api.example.com", c.profile), c.failure)
        << c.profile.scheme << " " << c.profile.variable.value_or("-");
  }
  EXPECT_EQ(check("network:API.example.com", {}),
            "Package Center capability `network:API.example.com` must name one exact lowercase "
            "HTTPS host");
}

std::string capability(std::size_t i) {
  return fmt::format("network:h{}.example", i);
}

PackageCenterRuntimeIntentFile intent_with(std::size_t active, std::size_t retired) {
  PackageCenterRuntimeIntentFile intent;
  for (std::size_t i = 0; i < active; ++i) intent.credentials[capability(i)] = {};
  for (std::size_t i = 0; i < retired; ++i) intent.retired_credentials[capability(active + i)] = {};
  return intent;
}

TEST(PackageCenterRuntimeIntentRules, IntentTable) {
  auto validated = [](const PackageCenterRuntimeIntentFile& intent) {
    auto ok = validate_runtime_intent(intent);
    return ok ? std::string() : ok.error();
  };
  EXPECT_EQ(validated(intent_with(4096, 0)), "");
  EXPECT_EQ(validated(intent_with(2000, 2096)), "");
  EXPECT_EQ(validated(intent_with(4097, 0)),
            "extension runtime intent contains too many capabilities");
  EXPECT_EQ(validated(intent_with(1, 4096)),
            "extension runtime intent contains too many capabilities");
  auto schema = intent_with(0, 0);
  schema.schema_version = 2;
  EXPECT_EQ(validated(schema), "extension runtime intent schema 2 is unsupported");
  auto both = intent_with(1, 0);
  both.retired_credentials[capability(0)] = {};
  EXPECT_EQ(validated(both), "runtime capability cannot be both active and retired");
  // A profile failure of the retired decision comes first.
  both.retired_credentials[capability(0)] = {true, "bearer", {}, {}};
  EXPECT_EQ(validated(both), kBearerText);
}

class RuntimeIntentWorkspace : public ::testing::Test {
 public:
  fs::path file() const { return workspace / ".vexo" / "runtime" / "extensions.json"; }
  std::string read_failure() {
    auto read = read_runtime_intent(workspace);
    return read ? std::string() : read.error();
  }
  void write_raw(const std::string& text) {
    fs::create_directories(file().parent_path());
    desktop::testing::write_file(file(), text);
  }
  std::vector<std::string> runtime_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  vexo::test_support::TempDir dir{"vexo-intent"};
  fs::path workspace = fs::canonical(dir.path());
};

TEST_F(RuntimeIntentWorkspace, WriterKeyOrderFinalLineFeedAndRoundTrip) {
  PackageCenterRuntimeIntentFile intent;
  intent.catalog_digest = "sha256:00";
  intent.credentials["network:b.example"] = {true, "api_key", "B_KEY", "x-api-key"};
  intent.credentials["network:a.example"] = {};
  ASSERT_TRUE(write_runtime_intent(workspace, intent).has_value());
  EXPECT_EQ(desktop::testing::read_file(file()),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"catalogDigest\": \"sha256:00\",\n"
            "  \"credentials\": {\n"
            "    \"network:a.example\": {\n"
            "      \"reviewed\": false,\n"
            "      \"scheme\": \"none\"\n"
            "    },\n"
            "    \"network:b.example\": {\n"
            "      \"reviewed\": true,\n"
            "      \"scheme\": \"api_key\",\n"
            "      \"variable\": \"B_KEY\",\n"
            "      \"header\": \"x-api-key\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  auto read = read_runtime_intent(workspace);
  ASSERT_TRUE(read.has_value() && read->has_value()) << read_failure();
  EXPECT_EQ(**read, intent);
  EXPECT_EQ(runtime_entries(), std::vector<std::string>{"extensions.json"});
}

TEST_F(RuntimeIntentWorkspace, FailedWritesLeaveTheOldFileAndNoTemporary) {
  auto old = intent_with(1, 0);
  ASSERT_TRUE(write_runtime_intent(workspace, old).has_value());
  const std::string before = desktop::testing::read_file(file());

  auto invalid = intent_with(1, 0);
  invalid.credentials.begin()->second.scheme = "bearer";
  EXPECT_EQ(write_runtime_intent(workspace, invalid).error(),
            "an unreviewed runtime capability must not carry authentication");
  auto oversize = intent_with(0, 0);
  oversize.catalog_digest = std::string(kRuntimeIntentMaxBytes, 'd');
  EXPECT_EQ(write_runtime_intent(workspace, oversize).error(),
            "extension runtime intent exceeds the Package Center size limit");
  EXPECT_EQ(desktop::testing::read_file(file()), before);
  EXPECT_EQ(runtime_entries(), std::vector<std::string>{"extensions.json"});

  // A rename that fails after the temporary was written: the temporary is removed again.
  fs::remove(file());
  fs::create_directories(file() / "occupied");
  auto published = write_runtime_intent(workspace, old);
  ASSERT_FALSE(published.has_value());
  EXPECT_TRUE(published.error().starts_with("publish extension runtime intent: "))
      << published.error();
  EXPECT_EQ(runtime_entries(), std::vector<std::string>{"extensions.json"});
}

TEST_F(RuntimeIntentWorkspace, ReaderRefusesHostileFiles) {
  EXPECT_FALSE(read_runtime_intent(workspace)->has_value());
  EXPECT_FALSE(fs::exists(workspace / ".vexo"));  // reading creates nothing

  const std::string valid = R"({"schemaVersion":1,"catalogDigest":"","credentials":{}})";
  write_raw(valid);
  auto read = read_runtime_intent(workspace);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->retired_credentials.empty());

  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schemaVersion":2,"catalogDigest":"","credentials":{}})",
       "extension runtime intent schema 2 is unsupported"},
      {R"({"schemaVersion":1,"catalogDigest":"","credentials":{},"extra":1})",
       "decode extension runtime intent: unknown field `extra`"},
      {R"({"schemaVersion":1,"catalogDigest":"","credentials":{"network:a.example":)"
       R"({"reviewed":true,"scheme":"bearer","variable":"VEXO_RUNTIME_PRINCIPAL_KEY"}}})",
       kBearerText},
      {std::string(R"({"schemaVersion":1,"catalogDigest":"","credentials":{}})") +
           std::string(kRuntimeIntentMaxBytes - valid.size() + 1, ' '),
       "extension runtime intent exceeds the Package Center size limit"},
  };
  for (const auto& [text, failure] : cases) {
    write_raw(text);
    EXPECT_TRUE(read_failure().starts_with(failure)) << read_failure();
  }
  // Exactly the limit is read.
  write_raw(valid + std::string(kRuntimeIntentMaxBytes - valid.size(), ' '));
  EXPECT_EQ(read_failure(), "");

  // A link at the file, even to a valid intent, and a directory there are refused.
  write_raw(valid);
  fs::rename(file(), workspace / "elsewhere.json");
  fs::create_symlink(workspace / "elsewhere.json", file());
  EXPECT_EQ(read_failure(), "extension runtime intent must be an unsymlinked regular file");
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(read_failure(), "extension runtime intent must be an unsymlinked regular file");

  // A linked runtime folder cannot lead the reader out of the workspace.
  fs::remove_all(workspace / ".vexo");
  fs::create_directories(workspace / "outside");
  desktop::testing::write_file(workspace / "outside" / "extensions.json", valid);
  fs::create_directories(workspace / ".vexo");
  fs::create_directory_symlink(workspace / "outside", workspace / ".vexo" / "runtime");
  EXPECT_EQ(read_failure(),
            "Package Center runtime intent directory must be an unsymlinked directory");
  fs::remove_all(workspace / ".vexo");
  fs::create_directory_symlink(workspace / "outside", workspace / ".vexo");
  EXPECT_EQ(read_failure(),
            "Package Center workspace .vexo directory must be an unsymlinked directory");
}

std::string reconcile_text(const TextResult<ReconciledRuntimeIntent>& r) {
  if (!r) return "error: " + r.error();
  return (r->changed ? "changed " : "same ") + json::to_compact(r->intent);
}

TEST(PackageCenterRuntimeIntentReconcile, Sequences) {
  auto first = reconcile_runtime_intent(std::nullopt, "sha256:1", {});
  EXPECT_EQ(reconcile_text(first),
            R"(changed {"schemaVersion":1,"catalogDigest":"sha256:1","credentials":{}})");
  EXPECT_EQ(reconcile_text(reconcile_runtime_intent(first->intent, "sha256:1", {})),
            R"(same {"schemaVersion":1,"catalogDigest":"sha256:1","credentials":{}})");

  PackageCenterRuntimeIntentFile intent;
  intent.catalog_digest = "sha256:1";
  intent.credentials["network:a.example"] = {true, "bearer", "A_TOKEN", {}};
  intent.credentials["network:b.example"] = {};
  // A new digest alone changes the intent and keeps every decision.
  auto digest =
      reconcile_runtime_intent(intent, "sha256:2", {"network:a.example", "network:b.example"});
  ASSERT_TRUE(digest.has_value());
  EXPECT_TRUE(digest->changed);
  EXPECT_EQ(digest->intent.credentials, intent.credentials);
  // Retire, then return unchanged.
  auto retired = reconcile_runtime_intent(digest->intent, "sha256:3",
                                          {"network:b.example", "network:c.example"});
  EXPECT_EQ(reconcile_text(retired),
            R"(changed {"schemaVersion":1,"catalogDigest":"sha256:3","credentials":{)"
            R"("network:b.example":{"reviewed":false,"scheme":"none"},)"
            R"("network:c.example":{"reviewed":false,"scheme":"none"}},)"
            R"("retiredCredentials":{"network:a.example":{"reviewed":true,"scheme":"bearer",)"
            R"("variable":"A_TOKEN"}}})");
  auto returned = reconcile_runtime_intent(retired->intent, "sha256:3", {"network:a.example"});
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(returned->intent.credentials.at("network:a.example"),
            (Profile{true, "bearer", "A_TOKEN", {}}));
  EXPECT_EQ(returned->intent.retired_credentials.size(), 2u);

  std::set<std::string> many;
  for (std::size_t i = 0; i < 4096; ++i) many.insert(capability(i));
  EXPECT_TRUE(reconcile_runtime_intent(std::nullopt, "d", many).has_value());
  EXPECT_EQ(reconcile_text(reconcile_runtime_intent(retired->intent, "d", many)),
            "error: extension runtime intent contains too many capabilities");
  many.insert(capability(4096));
  EXPECT_EQ(reconcile_text(reconcile_runtime_intent(std::nullopt, "d", many)),
            "error: workspace contains too many network capabilities for runtime intent");
}

TEST(PackageCenterRuntimeIntentReconcile, CredentialVariableMap) {
  PackageCenterRuntimeIntentFile intent;
  intent.credentials["network:a.example"] = {true, "none", {}, {}};
  intent.credentials["network:b.example"] = {};
  EXPECT_TRUE(runtime_credential_variable_map(intent).empty());
  intent.credentials["network:c.example"] = {true, "api_key", "C_KEY", "api-key"};
  intent.credentials["network:d.example"] = {true, "bearer", "D_TOKEN", {}};
  intent.retired_credentials["network:e.example"] = {true, "bearer", "E_TOKEN", {}};
  EXPECT_EQ(credential_variable_map_json(runtime_credential_variable_map(intent)),
            R"({"network:c.example":{"header":"api-key","scheme":"api_key","variable":"C_KEY"},)"
            R"("network:d.example":{"scheme":"bearer","variable":"D_TOKEN"}})");
}

TEST_F(RuntimeIntentWorkspace, WorkspaceWithoutCatalogIsLeftAlone) {
  auto state = PackageCenterState::new_with_app_data({}, workspace / "app");
  shell::AsyncRuntime runtime{1, 1};
  EXPECT_TRUE(testing::await(runtime, reconcile_workspace_runtime_intent(*state, runtime.blocking(),
                                                                         workspace))
                  .has_value());
  EXPECT_FALSE(fs::exists(workspace / ".vexo" / "runtime"));
}

}  // namespace
}  // namespace vexo::desktop::package_center
