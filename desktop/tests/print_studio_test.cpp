// Print Studio's PDF: the page rectangles in both JSON forms and at their bounds, the file name
// and destination rules, the in-memory cut of a test-made layout into pages as Poppler and qpdf
// read it, and the commands on the headless shell, whose platform hands over test-made layouts.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include "app/desktop_process.hpp"
#include "commands/dispatch.hpp"
#include "context/application_context.hpp"
#include "documents/print/pdf_join.hpp"
#include "documents/print/print_commands.hpp"
#include "headless_app.hpp"
#include "shell/headless.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/test_support/files.hpp"
#include "vexo/test_support/outcome.hpp"
#include "vexo/test_support/pdf_pages.hpp"
#include "vexo/test_support/pdf_tools.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Rect = ExportPrintPdfPageRect;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Expected for an empty list and also when the command's arguments hold no pageRects at all, so a
// missing list and an empty one end the same way.
const std::string kNoPages = "No printable pages were available for native PDF export.";
// 512 rectangles are still accepted; the 513th brings this refusal.
const std::string kTooMany =
    "Native PDF export supports at most 512 pages. Split this print packet.";

// `page` counts from 1, as the message shows it: a bad second rectangle in a list is reported as
// page 2.
std::string out_of_bounds(int page) {
  return fmt::format(
      "Page {} exceeds native PDF capture bounds. Use a smaller page or split the print packet.",
      page);
}

using test_support::error_of;

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed before
// the function returns and the code under test sees the whole file.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using test_support::text_page;

// Names directly inside `dir`, without descending. Directory iteration has no set order, so the
// names are sorted to compare equal to a literal list. The cut tests use this to show that nothing
// is left beside the target.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// Accepted rectangles have their origin rounded down and their size rounded up: 0.9, 1056.5,
// 19'999.2, 0.1 becomes 0, 1056, 20'000, 1. The origin may run from 0 to 1'000'000 on each axis,
// the size from above 0 to 20'000; NaN and infinity are refused like any other value out of range.
TEST(PrintStudioRects, BoundsAndNormalisation) {
  struct Case {
    std::vector<Rect> rects;
    std::string error;  // empty: accepted
    std::vector<Rect> normalised{};
  };
  const std::vector<Case> cases = {
      {{}, kNoPages},
      {{{0, 0, 816, 1056}}, "", {{0, 0, 816, 1056}}},
      {{{0.9, 1056.5, 19'999.2, 0.1}}, "", {{0, 1056, 20'000, 1}}},
      {{{1'000'000, 1'000'000, 20'000, 20'000}}, "", {{1'000'000, 1'000'000, 20'000, 20'000}}},
      {{{0, 0, 1, 1}, {0, 0, 0, 10}}, out_of_bounds(2)},
      {{{-0.5, 0, 10, 10}}, out_of_bounds(1)},
      {{{0, 1'000'001, 10, 10}}, out_of_bounds(1)},
      {{{0, 0, 10, 20'000.5}}, out_of_bounds(1)},
      {{{0, 0, -1, 10}}, out_of_bounds(1)},
      {{{std::nan(""), 0, 10, 10}}, out_of_bounds(1)},
      {{{0, 0, kInf, 10}}, out_of_bounds(1)},
      {std::vector<Rect>(512, {0, 0, 1, 1}), "", std::vector<Rect>(512, {0, 0, 1, 1})},
      {std::vector<Rect>(513, {0, 0, 1, 1}), kTooMany},
      // The count is judged before any rectangle.
      {std::vector<Rect>(513, {-1, 0, 1, 1}), kTooMany},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto got = sanitize_page_rects(c.rects);
    // This catches a wrong verdict either way: an accepted case that fails brings a message where
    // "" is expected, and a refused case that passes brings "" where a message is expected. EXPECT
    // lets the rest of the table run, and the index tells the cases apart.
    EXPECT_EQ(error_of(got), c.error) << "case " << i;
    if (got) {
      EXPECT_EQ(*got, c.normalised) << "case " << i;
    }
  }
}

// Both forms give the same Rect. In an object the keys may come in any order and unknown ones are
// ignored; an array is read strictly as x, y, width, height.
TEST(PrintStudioRects, ObjectAndArrayForms) {
  auto object =
      json::read_document<Rect>(R"({"height":4,"x":1,"extra":"kept out","y":2,"width":3.5})");
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(*object, (Rect{1, 2, 3.5, 4}));
  auto array = json::read_document<Rect>("[1, 2, 3.5, 4]");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, (Rect{1, 2, 3.5, 4}));
  // A repeated key is refused even when both values agree. The lines after it refuse a missing
  // height, an array of three, and a number given as a string.
  EXPECT_FALSE(json::read_document<Rect>(R"({"x":1,"x":1,"y":2,"width":3,"height":4})"));
  EXPECT_FALSE(json::read_document<Rect>(R"({"x":1,"y":2,"width":3})"));
  EXPECT_FALSE(json::read_document<Rect>("[1, 2, 3]"));
  EXPECT_FALSE(json::read_document<Rect>(R"({"x":"1","y":2,"width":3,"height":4})"));
}

// Slash, backslash, colon and NUL each turn into a dash, runs of white space shrink to one space,
// and the ends are trimmed. Then .pdf is added unless the name already ends with it in any letter
// case. A name with nothing left stays empty and gets no extension, which leaves the caller free
// to use a default.
TEST(PrintStudioNames, TheSuggestedFileName) {
  // The NUL case passes its length of 3, since a string built from the bare literal would end at
  // the NUL and hold only "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Q3/Board: packet\\draft", "Q3-Board- packet-draft.pdf"},
      {std::string("a\0b", 3), "a-b.pdf"},
      {"  Packet \t\n  final  ", "Packet final.pdf"},
      // U+3000 and U+00A0 are white space too.
      {"\u3000Board\u00a0\u00a0pack\u3000", "Board pack.pdf"},
      {" \t\u2028 ", ""},
      {"", ""},
      {"Report.PDF", "Report.PDF"},
      {"Report.pdf.txt", "Report.pdf.txt.pdf"},
      {".pdf", ".pdf"},
  };
  for (const auto& [suggested, expected] : cases) {
    EXPECT_EQ(sanitize_pdf_file_name(suggested), expected) << suggested;
  }
}

// A path that already ends in .pdf is taken as answered, even if the file exists, because the
// dialog has named exactly that file. When the extension is added or changed, the result is a name
// the user never saw, so an existing file there is a refusal: "taken" and "taken.PDF" both lead to
// taken.pdf and are turned down.
TEST(PrintStudioNames, TheDestinationOfTheDialogsAnswer) {
  test_support::TempDir temp("print-destination");
  const auto dir = temp.path();
  put(dir / "taken.pdf", "old");
  const std::string taken =
      "A file named taken.pdf already exists. Choose it in the save dialog to replace it.";
  struct Case {
    std::string answer;
    std::string path;  // empty when refused
    std::string error{};
  };
  // Several answers lead to the same packet.pdf, which works only because resolving a destination
  // creates no file; otherwise "packet" would collide with the result of the case before it. A
  // leading dot does not count as an extension, so .hidden gains .pdf where packet.txt has its
  // ending replaced.
  const std::vector<Case> cases = {
      {(dir / "packet.pdf").string(), (dir / "packet.pdf").string()},
      {(dir / "taken.pdf").string(), (dir / "taken.pdf").string()},
      {(dir / "packet").string(), (dir / "packet.pdf").string()},
      {(dir / "packet.PDF").string(), (dir / "packet.pdf").string()},
      {(dir / "packet.txt").string(), (dir / "packet.pdf").string()},
      {(dir / ".hidden").string(), (dir / ".hidden.pdf").string()},
      {"file://" + (dir / "with%20space.pdf").string(), (dir / "with space.pdf").string()},
      {(dir / "taken").string(), "", taken},
      {(dir / "taken.PDF").string(), "", taken},
  };
  for (const auto& c : cases) {
    auto got = print_destination(c.answer);
    EXPECT_EQ(error_of(got), c.error) << c.answer;
    if (got) {
      EXPECT_EQ(got->string(), c.path) << c.answer;
    }
  }
  // Of URLs, the table accepts the file scheme, percent-decoded; an https address has no local
  // path. The next check joins an empty name, which leaves a path ending in a separator and so
  // without a file name.
  EXPECT_TRUE(error_of(print_destination("https://example.test/a.pdf"))
                  .starts_with("could not resolve PDF destination: "));
  EXPECT_TRUE(error_of(print_destination((dir / "").string()))
                  .starts_with("could not resolve PDF destination: "));
  EXPECT_EQ(test_support::read_file(dir / "taken.pdf"), "old");
}

TEST(PrintStudioCut, EachRectangleBecomesAPageOfItsSizeAndPlace) {
  if (!test_support::pdf_tools_installed()) GTEST_SKIP() << "qpdf or poppler-utils missing";
  test_support::TempDir temp("print-cut");
  // 1088 by 1500 CSS pixels, wider than the rectangles reach (a window wider than its packet),
  // at 0.75 points to the pixel; the texts' places in points.
  const auto layout = test_support::placed_text_page(816, 1125,
                                                     {{15, 30, "Alpha heading"},
                                                      {7.5, 825, "Outside left"},
                                                      {90, 825, "Bravo heading"},
                                                      {90, 1050, "Below bravo"}});
  // The second page starts 100 pixels in and 1056 down; the third is a sliver.
  const std::vector<Rect> rects = {{0, 0, 816, 1056}, {100, 1056, 300, 200}, {0, 1300, 0.25, 0.5}};
  const auto out = temp.path() / "packet.pdf";
  // An older file stands at the target, so the checks below also show that a successful cut
  // replaces it.
  put(out, "previous");
  // 1088 is the layout's width in CSS pixels. Set against the PDF's 816 points it gives the scale,
  // 816 / 1088 = 0.75 points to the pixel, by which the rectangles are placed on the layout.
  ASSERT_EQ(error_of(cut_pdf_pages_to_path(layout, 1088, rects, out)), "");
  EXPECT_TRUE(test_support::pdf_checks(out.string()));
  EXPECT_EQ(test_support::pdf_page_count(out.string()), 3);
  // The sizes are at one point to the pixel, not at the layout's 0.75. The sliver of 0.25 by 0.5
  // still comes out as a page of 1 x 1.
  EXPECT_EQ(test_support::pdf_page_sizes(out.string(), 3),
            (std::vector<std::string>{"816 x 1056", "300 x 200", "1 x 1"}));
  auto texts = test_support::pdf_page_texts(out.string(), 3);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("Alpha heading"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[0].find("Bravo heading"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("Bravo heading"), std::string::npos) << texts[1];
  // Each of these lies outside the second rectangle, which spans 100 to 400 across and 1056 to
  // 1256 down. In pixels, Alpha is at 30 / 0.75 = 40 down, Outside left at 7.5 / 0.75 = 10 across,
  // and Below bravo at 1050 / 0.75 = 1400 down. The text must be gone from what is extracted, not
  // just hidden from view.
  for (auto elsewhere : {"Alpha heading", "Outside left", "Below bravo"}) {
    EXPECT_EQ(texts[1].find(elsewhere), std::string::npos) << elsewhere << ": " << texts[1];
  }
  // At one point to the pixel: Bravo's left edge, 120 pixels into the layout, is 20 points into
  // the second page, and its baseline, 1100 pixels down, 44 points down.
  auto bravo = test_support::pdf_word_box(out.string(), 2, "Bravo");
  ASSERT_TRUE(bravo);
  // The left edge can be checked closely. The top and bottom of a word's box depend on the font's
  // metrics, so for the height it is enough that the box spans the baseline at 44.
  EXPECT_NEAR(bravo->x_min, 20, 0.01);
  EXPECT_LT(bravo->y_min, 44);
  EXPECT_GT(bravo->y_max, 44);
  // No working file may stay behind next to the finished one.
  EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"packet.pdf"}));
}

TEST(PrintStudioCut, AFailedCutKeepsTheOldFile) {
  test_support::TempDir temp("print-cut-fail");
  const auto out = temp.path() / "packet.pdf";
  put(out, "previous");
  const std::vector<Rect> rects = {{0, 0, 10, 10}, {0, 10, 10, 10}};
  // The bytes start like a PDF but cannot be read as one, so the cut fails while reading its
  // input, before it touches the target.
  auto broken = cut_pdf_pages_to_path("%PDF-1.7 not really", 10, rects, out);
  EXPECT_TRUE(error_of(broken).starts_with("failed to read captured PDF: ")) << error_of(broken);
  EXPECT_EQ(test_support::read_file(out), "previous");
  EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"packet.pdf"}));
  // The folder "none" does not exist: the write reports an error and does not create the folder.
  EXPECT_TRUE(error_of(write_pdf(temp.path() / "none" / "x.pdf", "%PDF-"))
                  .starts_with("failed to write PDF: "));
}

// What a command answered: `json` holds the result when `resolved` is true, and otherwise the
// error as a JSON string. Without an answer in time it holds "(no answer)", which has no quotes
// and so matches no expected error.
struct StudioAnswer {
  bool resolved = false;
  std::string json;
};

// A desktop with one workbench window "main" on the headless shell.
class PrintDesktop {
 public:
  // The shared state is handed to the app before the start, and the window is opened last, since
  // the commands of the tests are called in the name of "main". A failure is an EXPECT because
  // gtest's ASSERT macros cannot be used in a constructor.
  PrintDesktop() {
    app().manage(std::make_shared<DesktopWindows>());
    app().manage(std::make_shared<SidecarState>(nullptr, std::string(kNodeUrl), "", "",
                                                std::nullopt, std::nullopt, SidecarTimings{}));
    desktop_.start();
    EXPECT_TRUE(invoke("new_desktop_window").resolved);
  }

  shell::App& app() { return desktop_.app(); }
  shell::HeadlessBackend& backend() { return desktop_.backend(); }
  const fs::path& dir() const { return temp_.path(); }

  // Sends one call as the page in "main" and blocks until it is answered, for at most 15 s.
  // Anything the command will ask of the backend, such as a dialog's answer or a PDF, has to be
  // queued before this is called.
  StudioAnswer invoke(std::string command, std::string arguments = "{}") {
    // Shared with the responder, so an answer that comes after the wait has given up still finds a
    // live promise.
    auto answer = std::make_shared<std::promise<StudioAnswer>>();
    auto future = answer->get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    // Arguments that do not parse become a default value and still reach the command; a typo in a
    // test's JSON shows up as the command's answer, not as a parse error here.
    call.arguments = json::parse(arguments).value_or(json::Value());
    call.window_label = "main";
    call.webview_label = "main";
    call.origin = shell::PageOrigin::remote_page(std::string(kNodeUrl) + "/index.html");
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string json) {
      answer->set_value({ok, std::move(json)});
    });
    app().handle_ipc(std::move(call));
    if (future.wait_for(15s) != std::future_status::ready) return {false, "(no answer)"};
    return future.get();
  }

 private:
  // The order of the members below matters: the directory is made first and removed last, so the
  // data home points into it for as long as the app lives, and the app is gone before its files
  // are.
  static constexpr std::string_view kNodeUrl = "http://127.0.0.1:4815";
  test_support::TempDir temp_{"print-commands"};
  testing::DataHomeOverride data_home_{temp_.path()};
  testing::HeadlessApp desktop_;
};

std::string text_json(std::string_view text) {
  return json::write_compact(json::Value(text));
}

TEST(PrintStudioCommands, ExportsThePagesToTheChosenFile) {
  PrintDesktop desktop;
  auto& backend = desktop.backend();
  const auto chosen = desktop.dir() / "Board packet";
  backend.queue_file_dialog_answer(std::vector<std::string>{chosen.string()});
  // The layout of two US Letter pages, one under the other, at 0.75 points to the pixel.
  backend.queue_pdf_answer(
      shell::PdfPicture{test_support::placed_text_page(
                            612, 1584, {{10, 30, "First sheet"}, {10, 822, "Second sheet"}}),
                        816});
  // The two rectangles use both JSON forms in one list. The first starts at 0.5 and is rounded
  // down to 0, so the capture asked for is 816 wide; taken as given, its right edge would lie at
  // 816.5.
  auto answer = desktop.invoke(
      "export_print_studio_pdf",
      R"({"suggestedFileName":"Board: packet","pageRects":[[0.5,0,816,1056],{"x":0,"y":1056,"width":816,"height":1056}]})");
  const auto written = desktop.dir() / "Board packet.pdf";
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(answer.json, fmt::format(R"({{"cancelled":false,"path":{},"byteCount":{}}})",
                                     text_json(written.string()), fs::file_size(written)));
  auto dialogs = backend.file_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  // The suggested name only fills in the dialog. The file goes where the user chose, here "Board
  // packet" with .pdf added.
  EXPECT_EQ(dialogs[0].default_path, "Board- packet.pdf");
  EXPECT_EQ(dialogs[0].filters.size(), 1u);
  // One capture of the layout that the pages cover, whatever their number.
  auto requests = backend.pdf_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "main");
  EXPECT_EQ(requests[0].second.width, 816);
  EXPECT_EQ(requests[0].second.height, 2112);
  if (test_support::pdf_tools_installed()) {
    EXPECT_EQ(test_support::pdf_page_sizes(written.string(), 2),
              (std::vector<std::string>{"816 x 1056", "816 x 1056"}));
    auto texts = test_support::pdf_page_texts(written.string(), 2);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("First sheet"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("Second sheet"), std::string::npos) << texts[1];
  }

  // One page has its rectangle's size too, and its place: the layout's corner from 20, 30 on.
  backend.queue_file_dialog_answer(std::vector<std::string>{(desktop.dir() / "one.pdf").string()});
  // The capture always starts at the layout's corner, so it must reach the rectangle's far edges:
  // 20 + 40 = 60 wide and 30 + 10 = 40 high.
  backend.queue_pdf_answer(shell::PdfPicture{text_page(100, 100, "Only"), 60});
  EXPECT_TRUE(
      desktop.invoke("export_print_studio_pdf", R"({"pageRects":[[20,30,40,10]]})").resolved);
  EXPECT_EQ(backend.pdf_requests().back().second.width, 60);
  EXPECT_EQ(backend.pdf_requests().back().second.height, 40);
  if (test_support::pdf_tools_installed()) {
    EXPECT_EQ(test_support::pdf_page_sizes((desktop.dir() / "one.pdf").string(), 1),
              std::vector<std::string>{"40 x 10"});
  }
  // Without a suggestedFileName the dialog opens with this default.
  EXPECT_EQ(backend.file_dialogs().back().default_path, "Vexo print packet.pdf");
}

TEST(PrintStudioCommands, DismissalsRefusalsAndFailedCaptures) {
  PrintDesktop desktop;
  auto& backend = desktop.backend();
  const auto target = desktop.dir() / "packet.pdf";
  put(target, "previous");
  auto run = [&](std::string arguments) {
    return desktop.invoke("export_print_studio_pdf", std::move(arguments));
  };

  // Dismissed: the rectangles are never looked at.
  backend.queue_file_dialog_answer(std::nullopt);
  // This rectangle would be refused as out of bounds, so a resolved answer shows that the dialog
  // comes before the check.
  auto dismissed = run(R"({"pageRects":[[-1,0,0,0]]})");
  EXPECT_TRUE(dismissed.resolved);
  EXPECT_EQ(dismissed.json, R"({"cancelled":true,"path":null,"byteCount":0})");

  // `pages` holds the backend's answers to captures: a picture, an error, or nullopt for a capture
  // that never completes. `error` is the start of the expected message, as some end in detail from
  // the PDF library.
  struct Case {
    std::string arguments;
    std::vector<std::optional<shell::PdfResult>> pages;
    std::string error;
  };
  // The first two cases queue no capture, since the rectangles are refused before one is needed. A
  // failed capture is reported as page 1 even for two rectangles, because one capture serves them
  // all.
  const std::vector<Case> cases = {
      {"{}", {}, kNoPages},
      {R"({"pageRects":[[0,0,10,10],[0,0,10,20001]]})", {}, out_of_bounds(2)},
      {R"({"pageRects":[[0,0,10,10],[0,10,10,10]]})",
       {shell::PdfResult(std::unexpected(std::string("no printer")))},
       "failed to capture PDF page 1: WebKit PDF export failed: no printer"},
      {R"({"pageRects":[[0,0,10,10]]})",
       {shell::PdfResult(shell::PdfPicture{"", 10})},
       "failed to capture PDF page 1: WebKit PDF export returned an empty PDF."},
      {R"({"pageRects":[[0,0,10,10]]})",
       {std::nullopt},
       "failed to capture PDF page 1: WebKit PDF export did not complete."},
      {R"({"pageRects":[[0,0,10,10],[0,10,10,10]]})",
       {shell::PdfResult(shell::PdfPicture{"%PDF-1.4 broken", 10})},
       "failed to read captured PDF: "},
  };
  for (const auto& c : cases) {
    backend.queue_file_dialog_answer(std::vector<std::string>{target.string()});
    for (const auto& page : c.pages) backend.queue_pdf_answer(page);
    auto answer = run(c.arguments);
    EXPECT_FALSE(answer.resolved) << c.arguments;
    // Cutting at the text's length plus one keeps the opening quote and drops the closing one, so
    // the expected text can be a prefix: for "ab" the JSON has four characters and the first three
    // are compared.
    EXPECT_TRUE(answer.json.starts_with(text_json(c.error).substr(0, c.error.size() + 1)))
        << c.arguments << " " << answer.json;
    EXPECT_EQ(test_support::read_file(target), "previous") << c.arguments;
  }
  // The directory is also the app's data home and may hold other files, so only names of temporary
  // files are ruled out, not the whole listing compared.
  for (const auto& name : entries(desktop.dir())) EXPECT_FALSE(name.starts_with(".tmp")) << name;

  // An extension added after the dialog never replaces a file the user did not choose.
  backend.queue_file_dialog_answer(std::vector<std::string>{(desktop.dir() / "packet").string()});
  // packet.pdf is still there from the start of the test, as none of the failures above removed
  // it.
  EXPECT_EQ(run(R"({"pageRects":[[0,0,10,10]]})").json,
            text_json("A file named packet.pdf already exists. Choose it in the save dialog to "
                      "replace it."));
  // A path that could not be reported is refused before any capture.
  const auto captures = backend.pdf_requests().size();
  // The byte 0xFF never occurs in UTF-8, so this path could not be put into the JSON answer. The
  // unchanged count of captures below shows that it is turned down early.
  backend.queue_file_dialog_answer(
      std::vector<std::string>{(desktop.dir() / "bad\xff.pdf").string()});
  EXPECT_EQ(run(R"({"pageRects":[[0,0,10,10]]})").json, text_json("PDF path is not valid UTF-8"));
  EXPECT_EQ(backend.pdf_requests().size(), captures);
}

TEST(PrintStudioCommands, PrintingOpensTheDialogOfTheCallingWindow) {
  PrintDesktop desktop;
  auto answer = desktop.invoke("print_print_studio");
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.json, "null");
  // The request is waited for because the command's answer does not by itself show that the
  // backend has already recorded it.
  EXPECT_TRUE(desktop.backend().wait_until(
      [](const shell::HeadlessBackend& backend) { return backend.print_requests().size() == 1; }));
  EXPECT_EQ(desktop.backend().print_requests(), std::vector<std::string>{"main"});
}

TEST(PrintStudioSmoke, TheFixtureAndTheRectangles) {
  auto script = pdf_smoke_fixture_script();
  for (std::string_view needle :
       {"vexo-pdf-smoke-style", "vexo-pdf-smoke-root", "vexo-print-root", ".app-shell",
        "vexo-native-pdf-export", "Native PDF Export Smoke", "Executive Packet Layout",
        "Generated by Vexo desktop native PDF smoke export.", "vexo-print-page--surface"}) {
    EXPECT_NE(script.find(needle), std::string::npos) << needle;
  }
  // Two US Letter pages at 96 pixels to the inch, 8.5 x 96 = 816 by 11 x 96 = 1056, the second
  // starting exactly where the first ends.
  EXPECT_EQ(pdf_smoke_page_rects(), (std::vector<Rect>{{0, 0, 816, 1056}, {0, 1056, 816, 1056}}));
}

}  // namespace
}  // namespace vexo::desktop
