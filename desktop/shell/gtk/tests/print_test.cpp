// WebKitGTK's print operation as the shell uses it under the display (Xvfb when there is no
// desktop session): a capture lays the page out once, its page breaks turned off, as one
// PDF sheet at 72 points to 96 CSS pixels, and leaves nothing in the temporary folder; and
// Print Studio's export of a packet of pages of mixed sizes and places, cut from that one
// capture, has one page per rectangle, of its size, showing what lies in it where the window
// shows it, also when the packet's layout depends on the window's width. A sheet that WebKit
// cannot print is answered once with its error, a page's scripts cannot lie about how wide the
// window lays it out, and a layout wider than a capture takes is refused. A capture whose window
// goes, or whose backend goes at the end of the run, is answered once with an error, and the
// page's late answer reaches nothing of what went.

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <asio/co_spawn.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "documents/print/print_commands.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/tests/gtk_test_support.hpp"
#include "vexo/test_support/pdf_tools.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::shell::gtk {
namespace {

namespace fs = std::filesystem;

// Two sheets that the page's print styles break apart.
constexpr std::string_view kTwoSheets = R"js(
  document.body.innerHTML =
    '<style>@page { margin: 0 } body { margin: 0 } ' +
    '.sheet { break-after: page; font-size: 40px; height: 1056px } ' +
    '.sheet:last-child { break-after: auto }</style>' +
    '<div class="sheet">Sheet one heading</div><div class="sheet">Sheet two heading</div>';
  true;
)js";

// A packet of a US Letter page, a landscape one under it, and a small card 200 pixels in,
// beside a note in the margin that belongs to no page.
constexpr std::string_view kMixedPacket = R"js(
  document.body.innerHTML =
    '<style>@page { size: letter; margin: 0.45in } body { margin: 0; position: relative } ' +
    'section { position: relative; box-sizing: border-box; break-after: page; ' +
    'font-size: 20px } section:last-of-type { break-after: auto } ' +
    '.mark { position: absolute; white-space: nowrap }</style>' +
    '<section style="width: 816px; height: 1056px">' +
    '<div class="mark" style="left: 40px; top: 40px">Portrait letter</div></section>' +
    '<section style="width: 1056px; height: 816px">' +
    '<div class="mark" style="left: 700px; top: 400px">Landscape letter</div></section>' +
    '<section style="width: 400px; height: 300px; margin-left: 200px">' +
    '<div class="mark" style="left: 40px; top: 40px">Small card</div></section>' +
    '<div class="mark" style="left: 10px; top: 1950px">Margin note</div>';
  true;
)js";

// A card 400 by 300 pixels with a blue 4-pixel border, centred in the window's width, with a
// mark 40 pixels into it; above it, a toolbar `toolbar` pixels high, and below it a strip
// `strip` pixels wide, that belong to no page.
std::string centred_card(int toolbar, int strip) {
  return fmt::format(R"js(
  document.body.innerHTML =
    '<style>body {{ margin: 0 }} .toolbar {{ height: {}px; font-size: 20px }} ' +
    '.card {{ position: relative; box-sizing: border-box; width: 400px; height: 300px; ' +
    'margin: 0 auto; border: 4px solid rgb(0, 0, 255); font-size: 20px }} ' +
    '.mark {{ position: absolute; left: 36px; top: 36px; white-space: nowrap }} ' +
    '.strip {{ width: {}px; height: 20px }}</style>' +
    '<div class="toolbar">{}</div><div class="card"><div class="mark">Centred card</div></div>' +
    '<div class="strip"></div>';
  true;
)js",
                     toolbar, strip, toolbar > 0 ? "Toolbar" : "");
}

// The card's and the mark's boxes as the window lays them out, from the layout's top left.
constexpr std::string_view kCardBoxes = R"js(
  [document.querySelector('.card'), document.querySelector('.mark')].map((element) => {
    const box = element.getBoundingClientRect();
    return [box.left + window.scrollX, box.top + window.scrollY, box.width, box.height];
  });
)js";

using Written = std::optional<std::expected<std::uint64_t, std::string>>;

// Exports `rects` of the window "main" to `destination`, then ends the application.
void export_and_exit(App app, std::vector<desktop::ExportPrintPdfPageRect> rects,
                     fs::path destination, Written& written) {
  asio::co_spawn(
      app.runtime(),
      desktop::export_webview_pdf_to_path(app, "main", std::move(rects), std::move(destination)),
      [app, &written](std::exception_ptr thrown,
                      std::expected<std::uint64_t, std::string> result) mutable {
        written = thrown ? std::unexpected(std::string("the export threw")) : std::move(result);
        app.exit(0);
      });
}

bool is_border_blue(const std::array<int, 3>& rgb) {
  return rgb[0] < 64 && rgb[1] < 64 && rgb[2] > 192;
}

std::size_t print_directories() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(g_get_tmp_dir())) {
    if (entry.path().filename().string().starts_with("vexo-print-")) ++count;
  }
  return count;
}

// An application whose window "main" (640 by 480) loads `page`, runs `script` in it, then hands
// the application to `act`, which ends it.
int run_page(const TestPage& page, std::string_view script, const std::function<void(App)>& act,
             std::string& failure) {
  auto context = context::build_application_context({});
  if (!context) {
    failure = context.error();
    return 1;
  }
  App::Builder builder;
  builder.backend =
      make_gtk_backend({.content_security_policy = context::content_security_policy()});
  builder.context = std::move(*context).into_shell_context();
  builder.setup = [&](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.url = page.url();
    options.width = 640;
    options.height = 480;
    options.on_page_load = [app, script, act, &failure](std::string_view) mutable {
      auto injected = app.backend().evaluate_script(
          "main", std::string(script),
          [app, act, &failure](std::expected<std::string, std::string> value) mutable {
            if (!value) {
              failure = value.error();
              return app.exit(1);
            }
            act(app);
          });
      if (!injected) app.exit(1);
    };
    return app.create_window(options);
  };
  return run_with_deadline(App::build(std::move(builder)));
}

int run_page(std::string_view script, const std::function<void(App)>& act, std::string& failure) {
  TestPage page;
  return run_page(page, script, act, failure);
}

struct Capture {
  int status = 0;
  std::string failure;
  std::optional<PdfResult> result;
  int answers = 0;
};

// Captures `sheet` of the page that `script` makes through the backend; the run ends at the
// first answer, and every answer until then is counted.
Capture capture_sheet(std::string_view script, PdfSheet sheet) {
  Capture capture;
  capture.status = run_page(
      script,
      [&capture, sheet](App app) {
        auto started =
            app.backend().print_to_pdf("main", sheet, [app, &capture](PdfResult printed) mutable {
              ++capture.answers;
              capture.result = std::move(printed);
              app.exit(0);
            });
        if (!started) {
          capture.result = std::unexpected(started.error());
          app.exit(1);
        }
      },
      capture.failure);
  return capture;
}

TEST(GtkPrint, TheLayoutIsCapturedOnceAsOneUnbrokenSheet) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  const auto directories_before = print_directories();
  auto capture = capture_sheet(kTwoSheets, PdfSheet{0, 0, 0, 816, 2112});
  ASSERT_EQ(capture.status, 0) << capture.failure;
  const auto& result = capture.result;
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error();
  const auto& bytes = (*result)->bytes;
  EXPECT_TRUE(bytes.starts_with("%PDF-"));
  // The sheet is wider than the window's layout, and the page stands for the sheet.
  EXPECT_EQ((*result)->width, 816);
  EXPECT_EQ(print_directories(), directories_before);

  if (!test_support::pdf_tools_installed()) return;
  test_support::TempDir temp("gtk-print");
  const auto file = (temp.path() / "layout.pdf").string();
  std::ofstream(file, std::ios::binary) << bytes;
  EXPECT_EQ(test_support::pdf_page_count(file), 1);
  // 816 by 2112 CSS pixels, laid out 816 wide at 0.8 points to the pixel (whole points).
  EXPECT_EQ(test_support::pdf_page_sizes(file, 1), std::vector<std::string>{"653 x 1690"});
  // Both sheets on the one page, the second where the screen shows it: 1056 pixels down.
  auto one = test_support::pdf_word_box(file, 1, "one");
  auto two = test_support::pdf_word_box(file, 1, "two");
  ASSERT_TRUE(one && two);
  EXPECT_NEAR(two->y_min - one->y_min, 1056 * 0.8, 1);
}

TEST(GtkPrint, APacketOfMixedPagesComesOutAsItsRectangles) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  if (!test_support::pdf_tools_installed()) GTEST_SKIP() << "qpdf or poppler-utils missing";
  test_support::TempDir temp("gtk-print-packet");
  const auto destination = temp.path() / "packet.pdf";
  Written written;
  std::string failure;
  const std::vector<desktop::ExportPrintPdfPageRect> rects = {
      {0, 0, 816, 1056}, {0, 1056, 1056, 816}, {200, 1872, 400, 300}};
  auto status = run_page(
      kMixedPacket, [&](App app) { export_and_exit(app, rects, destination, written); }, failure);
  ASSERT_EQ(status, 0) << failure;
  ASSERT_TRUE(written);
  ASSERT_TRUE(*written) << written->error();
  const auto path = destination.string();
  EXPECT_EQ(**written, fs::file_size(destination));
  EXPECT_TRUE(test_support::pdf_checks(path));
  EXPECT_EQ(test_support::pdf_page_count(path), 3);
  EXPECT_EQ(test_support::pdf_page_sizes(path, 3),
            (std::vector<std::string>{"816 x 1056", "1056 x 816", "400 x 300"}));
  auto texts = test_support::pdf_page_texts(path, 3);
  ASSERT_EQ(texts.size(), 3u);
  const std::vector<std::string> marks = {"Portrait letter", "Landscape letter", "Small card"};
  for (std::size_t page = 0; page < 3; ++page) {
    for (std::size_t mark = 0; mark < 3; ++mark) {
      EXPECT_EQ(texts[page].find(marks[mark]) != std::string::npos, page == mark)
          << marks[mark] << " on page " << page + 1 << ": " << texts[page];
    }
  }
  EXPECT_EQ(texts[2].find("Margin note"), std::string::npos) << texts[2];
  // At one point to the CSS pixel, each mark where its page has it.
  auto landscape = test_support::pdf_word_box(path, 2, "Landscape");
  auto card = test_support::pdf_word_box(path, 3, "Small");
  ASSERT_TRUE(landscape && card);
  EXPECT_NEAR(landscape->x_min, 700, 1);
  EXPECT_NEAR(card->x_min, 40, 1);
  EXPECT_NEAR(card->y_min, 40, 10);
}

// Exports the card of centred_card(toolbar, strip) as its window shows it and checks the page:
// the card's whole box and its whole mark, the mark as far into the page as into the card.
void expect_card_cut_where_shown(int toolbar, int strip) {
  test_support::TempDir temp("gtk-print-centred");
  const auto destination = temp.path() / "card.pdf";
  std::vector<desktop::ExportPrintPdfPageRect> boxes;
  Written written;
  std::string failure;
  auto status = run_page(
      centred_card(toolbar, strip),
      [&](App app) {
        auto measured = app.backend().evaluate_script(
            "main", std::string(kCardBoxes),
            [&, app](std::expected<std::string, std::string> value) mutable {
              if (!value) {
                failure = value.error();
                return app.exit(1);
              }
              auto read = json::read_document<std::vector<desktop::ExportPrintPdfPageRect>>(*value);
              if (!read || read->size() != 2) {
                failure = "the boxes cannot be read: " + *value;
                return app.exit(1);
              }
              boxes = std::move(*read);
              // In whole pixels, as the export command takes them.
              auto card = desktop::sanitize_page_rects(std::span(boxes).first(1));
              if (!card) {
                failure = card.error();
                return app.exit(1);
              }
              export_and_exit(app, std::move(*card), destination, written);
            });
        if (!measured) app.exit(1);
      },
      failure);
  ASSERT_EQ(status, 0) << failure;
  ASSERT_TRUE(written);
  ASSERT_TRUE(*written) << written->error();
  const auto& card = boxes[0];
  const auto& mark = boxes[1];
  // Centred in the window as laid out, whatever its width: 640 less any scroll bar.
  EXPECT_GT(card.x, 100);
  EXPECT_EQ(card.y, toolbar);
  const auto path = destination.string();
  EXPECT_EQ(test_support::pdf_page_count(path), 1);
  EXPECT_EQ(test_support::pdf_page_sizes(path, 1), std::vector<std::string>{"400 x 300"});
  auto texts = test_support::pdf_page_texts(path, 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("Centred card"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[0].find("Toolbar"), std::string::npos) << texts[0];
  auto word = test_support::pdf_word_box(path, 1, "Centred");
  ASSERT_TRUE(word) << texts[0];
  EXPECT_NEAR(word->x_min, mark.x - card.x, 1);
  EXPECT_NEAR(word->y_min, mark.y - card.y, 10);
  // The card's border along all four edges of the page, its inside white.
  auto pixels = test_support::pdf_page_pixels(path, 1);
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pixels->width, 400);
  ASSERT_EQ(pixels->height, 300);
  for (auto [x, y] : {std::pair{2, 150}, {397, 150}, {200, 2}, {200, 297}}) {
    EXPECT_TRUE(is_border_blue(pixels->at(x, y))) << "no border at " << x << ", " << y;
  }
  EXPECT_EQ(pixels->at(200, 150), (std::array<int, 3>{255, 255, 255}));
}

// A page is cut where the window shows its rectangle, although the card sits where the window's
// width puts it: with the card at the window's top; below a toolbar, lower than the window is
// high; and above a strip that reaches further right than the window is wide.
TEST(GtkPrint, ACentredCardIsCutWhereTheWindowShowsIt) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  if (!test_support::pdf_tools_installed()) GTEST_SKIP() << "qpdf or poppler-utils missing";
  struct Case {
    int toolbar = 0;
    int strip = 0;
  };
  for (const auto [toolbar, strip] : {Case{0, 0}, Case{600, 0}, Case{0, 1000}}) {
    SCOPED_TRACE(fmt::format("toolbar of {} pixels, strip of {} pixels", toolbar, strip));
    expect_card_cut_where_shown(toolbar, strip);
  }
}

// Pages that the window lays out but whose sheet WebKit cannot print: it reports the failure,
// then ends the operation twice.
TEST(GtkPrint, ASheetThatCannotBePrintedIsAnsweredOnceWithTheError) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  struct Case {
    std::string_view page;
    std::string_view script;
    std::size_t sheet = 0;
  };
  const Case cases[] = {
      {"an empty body", "document.body.style.margin = '0'; document.body.innerHTML = ''; true;"},
      {"print styles that hide the root element",
       "document.head.insertAdjacentHTML('beforeend',"
       " '<style>@media print { html { display: none } }</style>'); true;"},
      {"print styles that hide the body",
       "document.head.insertAdjacentHTML('beforeend',"
       " '<style>@media print { body { display: none } }</style>'); true;"},
      {"a sheet past the layout's one",
       "document.body.style.margin = '0'; document.body.innerHTML = '<p>One sheet</p>'; true;", 1},
  };
  const auto directories_before = print_directories();
  for (const auto& [page, script, sheet] : cases) {
    SCOPED_TRACE(page);
    auto capture = capture_sheet(script, PdfSheet{sheet, 0, 0, 816, 1056});
    ASSERT_EQ(capture.status, 0) << capture.failure;
    EXPECT_EQ(capture.answers, 1);
    ASSERT_TRUE(capture.result);
    ASSERT_FALSE(*capture.result) << (*capture.result)->bytes.size() << " bytes";
    EXPECT_FALSE(capture.result->error().empty());
    EXPECT_EQ(print_directories(), directories_before);
  }
}

// Print Studio's export of such a page ends with the capture's error and writes nothing.
TEST(GtkPrint, AnExportOfAPageThatCannotBePrintedEndsWithTheError) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  test_support::TempDir temp("gtk-print-unprintable");
  const auto destination = temp.path() / "hidden.pdf";
  Written written;
  std::string failure;
  auto status = run_page(
      "document.head.insertAdjacentHTML('beforeend',"
      " '<style>@media print { body { display: none } }</style>'); true;",
      [&](App app) {
        export_and_exit(app, {{0, 0, 816, 1056}}, destination, written);
      },
      failure);
  ASSERT_EQ(status, 0) << failure;
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written) << **written << " bytes written";
  EXPECT_TRUE(
      written->error().starts_with("failed to capture PDF page 1: WebKit PDF export failed: "))
      << written->error();
  EXPECT_FALSE(fs::exists(destination));
}

// A page whose scripts make its elements read as `scroll_width` wide to all that they lay out and
// its root element as `root_width` wide (both JavaScript expressions), with a heading that the
// window lays out within its own width.
std::string lying_page(std::string_view scroll_width, std::string_view root_width) {
  return fmt::format(R"js(
  document.body.innerHTML =
    '<style>body {{ margin: 0 }} h1 {{ font-size: 40px }}</style><h1>Honest heading</h1>';
  Object.defineProperty(Element.prototype, 'scrollWidth', {{ get() {{ return {0}; }} }});
  const box = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function () {{
    const rect = box.call(this);
    return new DOMRect(rect.x, rect.y, {1}, rect.height);
  }};
  const root = document.documentElement;
  if (!Object.is(root.scrollWidth, {0}) || !Object.is(root.getBoundingClientRect().width, {1})) {{
    throw new Error('the page does not lie');
  }}
  true;
)js",
                     scroll_width, root_width);
}

// Print Studio's export of a page that lies about both widths that a capture reads from it is
// its layout as the window shows it: its heading on a page of the rectangle's size.
TEST(GtkPrint, APageThatLiesAboutItsWidthsIsExportedAsLaidOut) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  if (!test_support::pdf_tools_installed()) GTEST_SKIP() << "qpdf or poppler-utils missing";
  struct Case {
    std::string_view scroll_width;
    std::string_view root_width;
  };
  for (const auto [scroll_width, root_width] : {Case{"1e9", "1e9"}, Case{"1e12", "1e12"},
                                                Case{"1e308", "1e308"}, Case{"Infinity", "NaN"}}) {
    SCOPED_TRACE(fmt::format("layout width {}, root width {}", scroll_width, root_width));
    test_support::TempDir temp("gtk-print-lying");
    const auto destination = temp.path() / "lying.pdf";
    Written written;
    std::string failure;
    auto status = run_page(
        lying_page(scroll_width, root_width),
        [&](App app) {
          export_and_exit(app, {{0, 0, 816, 1056}}, destination, written);
        },
        failure);
    ASSERT_EQ(status, 0) << failure;
    ASSERT_TRUE(written);
    ASSERT_TRUE(*written) << written->error();
    const auto path = destination.string();
    EXPECT_EQ(test_support::pdf_page_sizes(path, 1), std::vector<std::string>{"816 x 1056"});
    auto texts = test_support::pdf_page_texts(path, 1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("Honest heading"), std::string::npos) << texts[0];
  }
}

// A window that truly lays its page out wider than a capture takes, by an element or by its root
// element, is refused with the error that says so.
TEST(GtkPrint, ALayoutWiderThanACaptureTakesIsRefused) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  const auto too_wide = fmt::format("{}px", kMaxPrintLayoutPixels + 80'000);
  struct Case {
    std::string_view page;
    std::string script;
  };
  const Case cases[] = {
      {"a wide strip",
       fmt::format("document.body.innerHTML = '<p>Heading</p><div style=\"width: {}; height: "
                   "10px\"></div>'; true;",
                   too_wide)},
      {"a wide root element",
       fmt::format("document.documentElement.style.width = '{}'; true;", too_wide)},
  };
  for (const auto& [page, script] : cases) {
    SCOPED_TRACE(page);
    auto capture = capture_sheet(script, PdfSheet{0, 0, 0, 816, 1056});
    ASSERT_EQ(capture.status, 0) << capture.failure;
    ASSERT_TRUE(capture.result);
    ASSERT_FALSE(*capture.result) << (*capture.result)->bytes.size() << " bytes";
    EXPECT_TRUE(capture.result->error().starts_with("the window's layout cannot be printed: "))
        << capture.result->error();
  }
}

// Holds the page's thread in a synchronous request to "/hold", so that what is asked of the page
// after it waits until the test answers that request.
constexpr std::string_view kHeldPage =
    "const held = new XMLHttpRequest(); held.open('GET', '/hold', false); held.send(); true;";

// A capture that still waits for the window's layout when the window closes, or when the run
// ends and the backend goes with it, is answered once with an error. The page's answer, which
// comes later, reaches nothing of the capture, the window or the backend (under the sanitizers
// nothing freed is touched), and the next run captures as before.
TEST(GtkPrint, ACaptureWhoseWindowGoesIsAnsweredOnceWithAnError) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  struct Case {
    std::string_view name;
    bool close_window = false;
  };
  const auto directories_before = print_directories();
  for (const auto [name, close_window] :
       {Case{"the run ends", false}, Case{"the window closes", true}}) {
    SCOPED_TRACE(name);
    std::vector<PdfResult> answers;
    std::string failure;
    // "/hold" answers once the run has ended.
    std::promise<void> release;
    TestPage page([released = release.get_future().share()](httplib::Server& server) {
      server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(kTestPageHtml), "text/html");
      });
      server.Get("/hold", [released](const httplib::Request&, httplib::Response& res) {
        released.wait_for(kRunDeadline);
        res.set_content("released", "text/plain");
      });
    });
    auto status = run_page(
        page, "true;",
        [&answers, &failure, close_window](App app) {
          auto busy = app.backend().evaluate_script("main", std::string(kHeldPage), nullptr);
          auto started = app.backend().print_to_pdf(
              "main", PdfSheet{0, 0, 0, 816, 1056},
              [&answers](PdfResult printed) { answers.push_back(std::move(printed)); });
          if (!busy || !started) {
            failure = busy ? started.error() : busy.error();
            return app.exit(1);
          }
          // The last window: its end ends the run too, once the capture is answered.
          if (close_window) {
            (void)app.backend().destroy("main");
          } else {
            app.exit(0);
          }
        },
        failure);
    release.set_value();
    ASSERT_EQ(status, 0) << failure;
    // The page's answer comes while the next run serves the loop.
    auto next = capture_sheet(kTwoSheets, PdfSheet{0, 0, 0, 816, 2112});
    ASSERT_EQ(next.status, 0) << next.failure;
    ASSERT_TRUE(next.result);
    EXPECT_TRUE(*next.result) << next.result->error();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0]) << answers[0]->bytes.size() << " bytes";
    EXPECT_EQ(answers[0].error(), "the window `main` closed before its sheet was printed");
    EXPECT_EQ(print_directories(), directories_before);
  }
}

}  // namespace
}  // namespace vexo::shell::gtk
