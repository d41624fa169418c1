// The desktop executable's PDF smoke export on the gtk backend: with the smoke variable set, its
// workbench window lays the two fixture pages into its page and writes them as one PDF, which
// qpdf and Poppler read as two US Letter pages at one point to the CSS pixel.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "vexo/foundation/process.hpp"
#include "vexo/test_support/pdf_tools.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path build_dir() {
  const char* build = std::getenv("VEXO_BUILD_DIR");
  return build ? fs::path(build) : fs::path(".");
}

TEST(GtkPdfSmokeExport, TheDesktopWritesTheFixtureAsATwoPagePdf) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display and no xvfb-run";
  if (!test_support::pdf_tools_installed()) GTEST_SKIP() << "qpdf or poppler-utils missing";
  auto executable = build_dir() / "vexo-desktop";
  if (!fs::exists(executable)) GTEST_SKIP() << "no desktop executable in this build";
  test_support::TempDir home("vexo-pdf-smoke");
  // The export makes the missing folders of the path.
  const auto output = home.path() / "exports" / "smoke.pdf";

  Command command(executable.string());
  command.set_env("VEXO_SHELL_BACKEND", "gtk")
      .set_env("VEXO_SHELL_SMOKE_PDF_EXPORT_PATH", output.string())
      .set_env("XDG_DATA_HOME", (home.path() / "data").string())
      .set_env("VEXO_STAND_IN_RECORD", (home.path() / "record").string())
      .remove_env("SENTRY_DSN")
      .remove_env("VEXO_DESKTOP_SENTRY_DSN")
      .remove_env("VEXO_DESKTOP_SENTRY_NATIVE_DSN");
  command.stderr_mode = Stdio::Null;
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error();
  // The file appears whole (it is renamed into place), so its presence means it is written.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(output) && std::chrono::steady_clock::now() < deadline &&
         !child->try_wait().value_or(std::nullopt)) {
    std::this_thread::sleep_for(100ms);
  }
  const bool written = fs::exists(output);
  ASSERT_TRUE(child->signal(SIGTERM));
  ASSERT_TRUE(child->wait_for(30s));
  ASSERT_TRUE(written) << "no PDF at " << output;

  const auto path = output.string();
  EXPECT_TRUE(test_support::pdf_checks(path));
  EXPECT_EQ(test_support::pdf_page_count(path), 2);
  EXPECT_EQ(test_support::pdf_page_sizes(path, 2),
            (std::vector<std::string>{"816 x 1056", "816 x 1056"}));
  auto texts = test_support::pdf_page_texts(path, 2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("Native PDF Export Smoke"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("Executive Packet Layout"), std::string::npos) << texts[1];
  for (const auto& entry : fs::directory_iterator(output.parent_path())) {
    EXPECT_EQ(entry.path(), output);
  }
}

}  // namespace
}  // namespace vexo
