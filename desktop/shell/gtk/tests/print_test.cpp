// WebKitGTK's print operation as the shell uses it under the display (Xvfb when there is no
// desktop session): one sheet of a page's print layout comes back as a one-page PDF of the
// sheet's paper, and nothing is left in the temporary folder.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/tests/gtk_test_support.hpp"
#include "vexo/test_support/pdf_tools.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::shell::gtk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTwoSheets = R"js(
  document.body.innerHTML =
    '<style>@page { margin: 0 } body { margin: 0 } ' +
    '.sheet { break-after: page; font-size: 40px } ' +
    '.sheet:last-child { break-after: auto }</style>' +
    '<div class="sheet">Sheet one heading</div><div class="sheet">Sheet two heading</div>';
  true;
)js";

struct Printed {
  std::optional<PdfResult> result;
  bool timed_out = false;
};

std::size_t print_directories() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(g_get_tmp_dir())) {
    if (entry.path().filename().string().starts_with("vexo-print-")) ++count;
  }
  return count;
}

TEST(GtkPrint, OneSheetOfThePrintLayoutBecomesAOnePagePdf) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display and no xvfb-run";
  auto context = context::build_application_context({});
  ASSERT_TRUE(context) << context.error();
  const auto directories_before = print_directories();
  TestPage page;
  Printed run;
  App::Builder builder;
  builder.backend =
      make_gtk_backend({.content_security_policy = context::content_security_policy()});
  builder.context = std::move(*context).into_shell_context();
  builder.setup = [&run, &page](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.url = page.url();
    options.width = 640;
    options.height = 480;
    options.on_page_load = [app, &run](std::string_view) mutable {
      auto injected = app.backend().evaluate_script(
          "main", std::string(kTwoSheets),
          [app, &run](std::expected<std::string, std::string> value) mutable {
            if (!value) {
              run.result = std::unexpected(value.error());
              return app.exit(1);
            }
            auto started = app.backend().print_to_pdf("main", PdfSheet{1, 0, 1056, 816, 1056},
                                                      [app, &run](PdfResult result) mutable {
                                                        run.result = std::move(result);
                                                        app.exit(0);
                                                      });
            if (!started) {
              run.result = std::unexpected(started.error());
              app.exit(1);
            }
          });
      if (!injected) app.exit(1);
    };
    return app.create_window(options);
  };
  EXPECT_EQ(run_with_deadline(App::build(std::move(builder)), &run.timed_out), 0);
  ASSERT_FALSE(run.timed_out);
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result) << run.result->error();
  const auto& bytes = **run.result;
  EXPECT_TRUE(bytes.starts_with("%PDF-"));
  EXPECT_EQ(print_directories(), directories_before);

  if (!test_support::pdf_tools_installed()) return;
  test_support::TempDir temp("gtk-print");
  const auto file = (temp.path() / "sheet.pdf").string();
  std::ofstream(file, std::ios::binary) << bytes;
  EXPECT_EQ(test_support::pdf_page_count(file), 1);
  // 8.5 by 11 inches: the sheet's 816 by 1056 CSS pixels at 96 to the inch.
  EXPECT_EQ(test_support::pdf_page_sizes(file, 1), std::vector<std::string>{"612 x 792"});
  auto text = test_support::pdf_page_texts(file, 1);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_NE(text[0].find("Sheet two heading"), std::string::npos) << text[0];
  EXPECT_EQ(text[0].find("Sheet one heading"), std::string::npos) << text[0];
}

}  // namespace
}  // namespace vexo::shell::gtk
