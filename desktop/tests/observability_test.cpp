#include "app/crash_reporting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace vexo::desktop::observability {
namespace {

// Sets the given variables (nullptr unsets) for one test and restores them afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment()
      : ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>>{}) {}
  explicit ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : kAll) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) {
      if (value) ::setenv(name, value, 1);
    }
  }
  ~ScopedEnvironment() {
    for (const char* name : kAll) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kAll[] = {"VEXO_DESKTOP_SENTRY_NATIVE_DSN",
                                         "VEXO_DESKTOP_SENTRY_DSN",
                                         "SENTRY_DSN",
                                         "VEXO_RELEASE",
                                         "VEXO_DESKTOP_SENTRY_ENVIRONMENT",
                                         "SENTRY_ENVIRONMENT",
                                         "NODE_ENV",
                                         "VEXO_DESKTOP_SENTRY_TRACES_SAMPLE_RATE",
                                         "SENTRY_TRACES_SAMPLE_RATE"};
  std::map<std::string, std::string> saved_;
};

TEST(Observability, BlankOrNonUtf8VariablesFallThroughToTheNextName) {
  ScopedEnvironment env({{"VEXO_DESKTOP_SENTRY_NATIVE_DSN", "   "},
                         {"VEXO_DESKTOP_SENTRY_DSN", "\xff\xfe"},
                         {"SENTRY_DSN", " https://key@errors.example/42 "}});
  auto config = crash_report_config();
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->dsn.public_key, "key");
  EXPECT_EQ((*config)->dsn.envelope_url(), "https://errors.example/api/42/envelope/");
}

TEST(Observability, NoDsnMeansNoClient) {
  ScopedEnvironment env({{"VEXO_RELEASE", "r"}, {"SENTRY_ENVIRONMENT", "e"}});
  auto config = crash_report_config();
  ASSERT_TRUE(config);
  EXPECT_FALSE(*config);
}

TEST(Observability, InvalidDsnIsTheOneConfigurationError) {
  ScopedEnvironment env({{"SENTRY_DSN", "not a dsn"}});
  auto config = crash_report_config();
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("invalid value for DSN: ")) << config.error();
}

TEST(Observability, EnvironmentAndSampleRate) {
  {
    ScopedEnvironment env({{"NODE_ENV", "development"}});
    EXPECT_EQ(sentry_environment(), "development");
    EXPECT_EQ(sentry_traces_sample_rate(sentry_environment()), 1.0f);
  }
  {
    ScopedEnvironment env;
    EXPECT_EQ(sentry_environment(), "production");
    EXPECT_EQ(sentry_traces_sample_rate("production"), 0.1f);
  }
  const std::pair<const char*, float> rates[] = {{" 0.25 ", 0.25f}, {"0", 0.0f},    {"1", 1.0f},
                                                 {"1.5", 0.1f},     {"-0.1", 0.1f}, {"abc", 0.1f},
                                                 {"nan", 0.1f},     {"0.5x", 0.1f}};
  for (auto [text, expected] : rates) {
    ScopedEnvironment env({{"SENTRY_TRACES_SAMPLE_RATE", text}});
    EXPECT_EQ(sentry_traces_sample_rate("production"), expected) << text;
  }
  ScopedEnvironment env({{"SENTRY_TRACES_SAMPLE_RATE", "2"}});
  EXPECT_EQ(sentry_traces_sample_rate("Production"), 1.0f);
}

TEST(Observability, ReleaseFromEnvironmentOrBuild) {
  {
    ScopedEnvironment env({{"VEXO_RELEASE", "  custom@1  "}});
    EXPECT_EQ(sentry_release(), "custom@1");
  }
  ScopedEnvironment env;
  EXPECT_TRUE(sentry_release().starts_with("vexo-desktop@" + package_version()));
}

TEST(Observability, DsnForms) {
  auto dsn = parse_dsn("http://public:secret@127.0.0.1:9000/base/path/7");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->secret_key, "secret");
  EXPECT_EQ(dsn->port, 9000);
  EXPECT_EQ(dsn->envelope_url(), "http://127.0.0.1:9000/base/path/api/7/envelope/");
  for (const char* bad : {"ftp://k@h/1", "https://h/1", "https://k@h", "https://k@h/",
                          "https://k@h:0/1", "https://k@:80/1", "https://k@h/abc"}) {
    EXPECT_FALSE(parse_dsn(bad)) << bad;
  }
}

}  // namespace
}  // namespace vexo::desktop::observability
