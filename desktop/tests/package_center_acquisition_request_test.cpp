// The acquisition request record and the registry checks shared by every command that accepts
// a custom registry.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "package_center/acquisition_request.hpp"

namespace vexo::desktop::package_center {
namespace {

using Text = std::optional<std::string>;

// The members of a valid request without the enclosing braces, so that request_with can close the
// object after whatever it appends. There is no trailing comma here.
constexpr const char* kRequired =
    R"("workspace":"/w","ecosystem":"npm","coordinate":"npm:left-pad@1.3.0","slot":"left-pad")";

// The doubled braces are fmt's escapes for literal ones, so the result is one brace, kRequired,
// extra and the closing brace. Because kRequired ends without a comma, extra has to begin with its
// own: passing ,"slot":"again" gives an object that holds slot twice.
std::string request_with(std::string_view extra) {
  return fmt::format("{{{}{}}}", kRequired, extra);
}

TEST(PackageCenterAcquisitionRequestRecord, RequiredKeysAloneTakeTheDefaults) {
  // A null packageName counts as absent, because that field is optional. RefusesBadKeysAndNulls
  // shows the contrast: null is refused for synchronizeWorkspace and exports, which have defaults
  // but are not optional.
  auto read =
      json::read_document<PackageCenterAcquisitionRequest>(request_with(R"(,"packageName":null)"));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_TRUE(read->synchronize_workspace);
  EXPECT_FALSE(read->allow_build_scripts);
  EXPECT_EQ(read->call_style, "static");
  EXPECT_TRUE(read->upstream_export.empty() && read->result_type.empty());
  EXPECT_TRUE(read->parameters.empty() && read->exports.empty() &&
              read->worker_credentials.empty());
  // None of the optional fields may hold a value, not even an empty string, since an engaged
  // optional would already make this condition true.
  EXPECT_FALSE(read->package_name || read->module || read->library || read->vexo_export ||
               read->baseline || read->policy_path || read->advisories_path || read->registry_url ||
               read->registry_credential_env || read->registry_username);
}

TEST(PackageCenterAcquisitionRequestRecord, ReadsNestedRecords) {
  // The adjacent raw literals join into one text before the call, so the extra part spans both
  // arrays and the URL and still starts with its comma.
  auto read = json::read_document<PackageCenterAcquisitionRequest>(request_with(
      R"(,"exports":[{"upstreamExport":"pad","resultType":"string"}],)"
      R"("workerCredentials":[{"capability":"network:a.example","scheme":"api_key",)"
      R"("variable":"A_KEY","header":"x-api-key"}],"registryUrl":"https://r.example/")"));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // The size is asserted fatally because the next line indexes element 0, which would be out of
  // bounds on an empty list.
  ASSERT_EQ(read->exports.size(), 1u);
  EXPECT_EQ(read->exports[0].upstream_export, "pad");
  ASSERT_EQ(read->worker_credentials.size(), 1u);
  EXPECT_EQ(read->worker_credentials[0].header, Text("x-api-key"));
  EXPECT_EQ(read->registry_url, Text("https://r.example/"));
}

TEST(PackageCenterAcquisitionRequestRecord, RefusesBadKeysAndNulls) {
  // Each pair is a whole document and a fragment of the message it must produce. The case without
  // slot is written out in full because request_with would supply one, and the last three cases
  // show that nested records are held to the same rules on missing and unknown keys.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {request_with(R"(,"synchronizeWorkspace":null)"), "invalid type"},
      {request_with(R"(,"exports":null)"), "invalid type"},
      {request_with(R"(,"allowBuildScripts":"yes")"), "invalid type"},
      {request_with(R"(,"registry":"https://r.example")"), "unknown field `registry`"},
      {request_with(R"(,"slot":"again")"), "duplicate field `slot`"},
      {R"({"workspace":"/w","ecosystem":"npm","coordinate":"c"})", "missing field `slot`"},
      {request_with(R"(,"exports":[{"upstreamExport":"f"}])"), "missing field `resultType`"},
      {request_with(R"(,"workerCredentials":[{"capability":"c","scheme":"bearer"}])"),
       "missing field `variable`"},
      {request_with(R"(,"workerCredentials":[{"capability":"c","scheme":"bearer",)"
                    R"("variable":"V","value":"secret"}])"),
       "unknown field `value`"},
  };
  // The text is streamed on failure because the cases share one assertion and would otherwise be
  // indistinguishable.
  for (const auto& [text, fragment] : cases) {
    auto read = json::read_document<PackageCenterAcquisitionRequest>(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_NE(read.error().message.find(fragment), std::string::npos) << read.error().message;
  }
}

// The checks look credential variables up in the process environment, so each test gets a known
// set: one filled, one empty, one absent and one under the VEXO_ prefix.
class PackageCenterRegistryChecks : public ::testing::Test {
 protected:
  // Both non-empty values contain the word secret, which RegistryRequestTable relies on when it
  // searches the error texts for a leaked value. The unset call guards against a variable
  // inherited from the calling shell.
  void SetUp() override {
    ::setenv("PC_REGISTRY_TOKEN", "secret-value", 1);
    ::setenv("PC_REGISTRY_EMPTY", "", 1);
    ::unsetenv("PC_REGISTRY_UNSET");
    ::setenv("VEXO_PC_TEST_KEY", "desktop-secret", 1);
  }
  // PC_REGISTRY_UNSET needs no cleanup, as SetUp already left it absent.
  void TearDown() override {
    ::unsetenv("PC_REGISTRY_TOKEN");
    ::unsetenv("PC_REGISTRY_EMPTY");
    ::unsetenv("VEXO_PC_TEST_KEY");
  }
};

constexpr const char* kHttpsText =
    "registry URL must use HTTPS and cannot contain credentials, query, or fragment";

TEST_F(PackageCenterRegistryChecks, RegistryRequestTable) {
  // An empty failure means that the request is accepted.
  struct Case {
    Text url, env, user;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, ""},
      {"https://", {}, {}, ""},
      {"https://registry.example/npm/", "PC_REGISTRY_TOKEN", "ci-bot", ""},
      {"http://localhost", {}, {}, ""},
      {"http://127.0.0.1:4873/path", {}, {}, ""},
      {"http://[::1]/", {}, {}, ""},
      {"http://localhost.example.com", {}, {}, kHttpsText},
      {"http://127.0.0.10", {}, {}, kHttpsText},
      {"http://registry.example", {}, {}, kHttpsText},
      {"HTTPS://registry.example", {}, {}, kHttpsText},
      {"https://user@registry.example", {}, {}, kHttpsText},
      {"https://registry.example/?q=1", {}, {}, kHttpsText},
      {"https://registry.example/#top", {}, {}, kHttpsText},
      {" ", {}, {}, "Package Center registry URL is invalid"},
      {"https://" + std::string(2041, 'a'), {}, {}, "Package Center registry URL is invalid"},
      {{}, "PC_REGISTRY_TOKEN", {}, "a registry credential requires an explicit registry URL"},
      {{}, {}, "ci-bot", "a registry username requires a credential environment variable"},
      {"https://r.example",
       {},
       "ci-bot",
       "a registry username requires a credential environment variable"},
      {"https://r.example", "1TOKEN", {}, "credential environment-variable name is invalid"},
      {"https://r.example", "PC-TOKEN", {}, "credential environment-variable name is invalid"},
      // The desktop's own secrets never go to a registry named by a request.
      {"https://r.example",
       "VEXO_PC_TEST_KEY",
       {},
       "credential environment-variable name is invalid"},
      {"https://r.example",
       std::string(129, 'A'),
       {},
       "Package Center credential environment variable is invalid"},
      {"https://r.example",
       "PC_REGISTRY_UNSET",
       {},
       "credential environment variable `PC_REGISTRY_UNSET` is not available to Vexo desktop"},
      {"https://r.example",
       "PC_REGISTRY_EMPTY",
       {},
       "credential environment variable `PC_REGISTRY_EMPTY` is not available to Vexo desktop"},
      {"https://r.example", "PC_REGISTRY_TOKEN", "ci bot", "registry username is invalid"},
      {"https://r.example", "PC_REGISTRY_TOKEN",
       "ci\x7f"
       "bot",
       "Package Center registry username is invalid"},
      {"https://r.example", "PC_REGISTRY_TOKEN", std::string(257, 'u'),
       "Package Center registry username is invalid"},
  };
  for (const auto& c : cases) {
    auto checked = validate_registry_request(c.url, c.env, c.user);
    // Success is mapped to an empty string so that one comparison covers accepted and refused
    // cases alike.
    std::string got = checked ? std::string() : checked.error();
    EXPECT_EQ(got, c.failure) << c.url.value_or("(none)") << " " << c.env.value_or("(none)");
    // No input or expected text in the table contains this word, so a match could come only from
    // an environment value copied into the message.
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
}

TEST_F(PackageCenterRegistryChecks, CredentialAloneSkipsTheUrl) {
  // The same token without a URL is refused by validate_registry_request, which demands an
  // explicit registry URL. This entry point checks just the variable and the user name.
  EXPECT_TRUE(validate_registry_credential("PC_REGISTRY_TOKEN", "ci-bot").has_value());
  // With neither a variable nor a user name there is nothing to check, and the call succeeds.
  EXPECT_TRUE(validate_registry_credential({}, {}).has_value());
  EXPECT_EQ(validate_registry_credential("VEXO_PC_TEST_KEY", {}).error(),
            "credential environment-variable name is invalid");
}

}  // namespace
}  // namespace vexo::desktop::package_center
