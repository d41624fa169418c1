/*
 * Checks the gtk backend's text functions by giving them strings and comparing what comes back, so
 * no window, page or display is needed. Each test stands alone and shares no state with the
 * others.
 */
#include <gtest/gtest.h>

#include "shell/gtk/gtk_backend.hpp"

namespace vexo::shell::gtk {
namespace {

TEST(GtkBridge, PolicyGainsThePageHashesInItsScriptDirective) {
  std::vector<std::string_view> hashes = {"'sha256-a'", "'sha256-b'"};
  EXPECT_EQ(
      policy_with_hashes("default-src 'self'; script-src 'self' blob:; style-src 'self'", hashes),
      "default-src 'self'; script-src 'self' blob: 'sha256-a' 'sha256-b'; style-src 'self'");
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  // "script-src-elem" is another directive; without script-src one is added.
  EXPECT_EQ(policy_with_hashes("script-src-elem 'self'", hashes),
            "script-src-elem 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  // With no hashes the policy comes back as it was: no script-src is added, though this one lacks
  // it.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", {}), "default-src 'self'");
}

TEST(GtkBridge, AcceleratorsInGtkForm) {
  struct Case {
    std::string_view given;
    std::string_view expected;
  };
  // Modifiers become bracketed names and a letter key turns lower case, while F11 stays as it is.
  // An unknown modifier such as Hyper empties the whole result instead of leaving a bare "q".
  for (auto [given, expected] : std::initializer_list<Case>{
           {"CmdOrCtrl+Q", "<Control>q"},
           {"CmdOrCtrl+Shift+N", "<Control><Shift>n"},
           {"CmdOrCtrl+Shift+Z", "<Control><Shift>z"},
           {"F11", "F11"},
           {"", ""},
           {"Hyper+Q", ""},
       }) {
    EXPECT_EQ(gtk_accelerator(given), expected) << given;
  }
}

TEST(GtkBridge, OnlyTheAssetOriginIsLocal) {
  EXPECT_TRUE(page_origin("vexo://localhost/index.html").local);
  for (auto uri : {"vexo://localhost.evil/index.html", "vexo://localhost@evil/", "vexo://other/",
                   "http://127.0.0.1:4000/", "file:///tmp/page.html", ""}) {
    auto origin = page_origin(uri);
    EXPECT_FALSE(origin.local) << uri;
    EXPECT_EQ(origin.url, uri);
  }
}

TEST(GtkBridge, ScriptCarriesTheTokenAsAJsonString) {
  // The quote inside the token must arrive escaped, or it would end the script's string literal
  // early.
  auto script = bridge_script("ab\"c");
  EXPECT_NE(script.find(R"(const token = "ab\"c";)"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers.vexoIpc"), std::string::npos);
}

}  // namespace
}  // namespace vexo::shell::gtk
