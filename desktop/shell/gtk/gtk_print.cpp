// PDF output and printing through WebKitGTK's print operation. A capture first reads from the
// page how the window lays it out: its root element's width and the width of all that it lays
// out, in a script world of its own, so that the page's scripts cannot change what the DOM
// answers; a width that is not finite or lies beyond the widest layout is refused. It then lays
// the page out for print once, as in the window: its page breaks turned off and its root element
// as wide as in the window (a user style sheet, present while the capture runs), on paper as
// wide as the sheet or the window's layout, whichever is wider, so that nothing is shrunk to
// fit. It prints only the sheet asked for, without margins, to a PDF file in a private directory
// of its own, which is read back and removed. A sheet that starts at the layout's top left and
// holds all pages is the whole packet.

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>

#include "shell/gtk/gtk_internal.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::shell::gtk {
namespace {

namespace fs = std::filesystem;

// WebKit lays a printed page out 1.25 times as wide as its paper is in points (its least
// shrink): paper of W/90 inches is laid out W CSS pixels wide, at 0.8 points to the pixel.
constexpr double kLayoutPixelsPerInch = 90;
// The window's layout: the width of the root element's border box and the width of all that
// the page lays out from its left edge, the window's own width at least.
constexpr std::string_view kWindowLayout = R"js((() => {
  const root = document.documentElement;
  return [root.getBoundingClientRect().width, (document.scrollingElement || root).scrollWidth];
})())js";
// The script world in which it runs: the page's own scripts share its DOM, not their prototypes.
constexpr const char* kLayoutWorld = "vexo-print-layout";
// A printed sheet larger than this is not read back.
constexpr std::size_t kMaxSheetBytes = 67'108'864;

// The print layout kept to the window's: breaks that the page's print styles ask for would move
// what follows onto other sheets, and the root element, laid out on paper as wide as the layout
// it stands for, would otherwise be as wide as the paper.
std::string window_layout_styles(double root_width) {
  return fmt::format(
      "@media print {{ *, *::before, *::after {{ break-before: auto !important;"
      " break-after: auto !important; break-inside: auto !important; }}"
      " html {{ box-sizing: border-box !important; width: {:.3f}px !important; }} }}",
      root_width);
}

}  // namespace

// One capture in progress. The backend holds it until it is answered or its window goes, and
// WebKit's answers reach it through weak references: one that comes after it went reaches
// nothing, neither it nor the backend.
struct PendingSheet {
  GtkBackend* backend = nullptr;  // the owner, which outlives what it holds
  std::uint64_t slot_id = 0;
  std::string label;
  PdfSheet sheet;
  PdfDone done;
  fs::path directory;
  fs::path file;
  std::string uri;
  double width = 0;  // of the layout that the paper stands for
  std::string failure;
  WebKitUserContentManager* styles = nullptr;  // a reference of its own
  WebKitUserStyleSheet* window_layout = nullptr;
  // While the sheet prints: the operation, a reference of its own, and the handlers on it.
  WebKitPrintOperation* operation = nullptr;
  std::array<gulong, 2> handlers{};
  ~PendingSheet() {
    // WebKit may end an operation more than once (a sheet it cannot print ends twice after
    // failing): nothing reaches the capture after its first end.
    if (operation) {
      for (auto handler : handlers) g_signal_handler_disconnect(operation, handler);
      g_object_unref(operation);
    }
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    if (!styles) return;
    webkit_user_content_manager_remove_style_sheet(styles, window_layout);
    webkit_user_style_sheet_unref(window_layout);
    g_object_unref(styles);
  }
};

namespace {

// What WebKit's callbacks are given: the capture, if it is still there.
using WeakSheet = std::weak_ptr<PendingSheet>;

void delete_weak_sheet(gpointer data, GClosure*) {
  delete static_cast<WeakSheet*>(data);
}

// Hands `result` on once the backend holds the capture no more and its directory, style sheet
// and operation are gone.
void finish(std::shared_ptr<PendingSheet> pending, PdfResult result) {
  auto done = std::move(pending->done);
  pending->backend->forget_sheet(*pending);
  pending.reset();
  if (done) done(std::move(result));
}

// The sheet's bytes, read once the print job is finished.
std::expected<std::string, std::string> read_sheet(const PendingSheet& pending) {
  auto file = files::open_regular(pending.file.string());
  if (!file) return std::unexpected("the printed sheet cannot be read: " + file.error().message);
  auto bytes = files::read_to_bound(*file, kMaxSheetBytes);
  if (!bytes) return std::unexpected("the printed sheet cannot be read: " + bytes.error().message);
  return std::string(as_text(*bytes));
}

void sheet_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  if (auto pending = static_cast<WeakSheet*>(data)->lock()) {
    pending->failure = error ? error->message : "printing failed";
  }
}

// Lets the operation of the print dialog go at its first end.
void end_once(WebKitPrintOperation* operation, gpointer data) {
  g_signal_handlers_disconnect_by_data(operation, data);
  g_object_unref(operation);
}

void sheet_finished(WebKitPrintOperation*, gpointer data) {
  auto pending = static_cast<WeakSheet*>(data)->lock();
  if (!pending) return;
  if (!pending->failure.empty()) {
    auto failure = std::move(pending->failure);
    return finish(std::move(pending), std::unexpected(std::move(failure)));
  }
  auto bytes = read_sheet(*pending);
  if (!bytes) return finish(std::move(pending), std::unexpected(std::move(bytes.error())));
  const double width = pending->width;
  finish(std::move(pending), PdfPicture{std::move(*bytes), width});
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Prints the sheet of the window's page on paper as wide as `width` pixels of the layout, the
// root element as wide as `root_width`.
void print_sheet(const std::shared_ptr<PendingSheet>& pending, WebKitWebView* view,
                 double root_width) {
  const double width = pending->width;
  const double height = std::max(pending->sheet.height, 1.0);
  std::unique_ptr<GtkPrintSettings, Unref> settings(gtk_print_settings_new());
  gtk_print_settings_set_printer(settings.get(), "Print to File");
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, pending->uri.c_str());
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set_print_pages(settings.get(), GTK_PRINT_PAGES_RANGES);
  GtkPageRange range{static_cast<int>(pending->sheet.index),
                     static_cast<int>(pending->sheet.index)};
  gtk_print_settings_set_page_ranges(settings.get(), &range, 1);

  GtkPaperSize* paper =
      gtk_paper_size_new_custom("vexo-sheet", "Sheet", width / kLayoutPixelsPerInch,
                                height / kLayoutPixelsPerInch, GTK_UNIT_INCH);
  std::unique_ptr<GtkPageSetup, Unref> setup(gtk_page_setup_new());
  gtk_page_setup_set_orientation(setup.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_paper_size(setup.get(), paper);
  gtk_paper_size_free(paper);
  gtk_page_setup_set_top_margin(setup.get(), 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(setup.get(), 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(setup.get(), 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(setup.get(), 0, GTK_UNIT_POINTS);

  pending->styles = webkit_web_view_get_user_content_manager(view);
  g_object_ref(pending->styles);
  pending->window_layout = webkit_user_style_sheet_new(
      window_layout_styles(root_width).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(pending->styles, pending->window_layout);

  auto* operation = pending->operation = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(operation, settings.get());
  webkit_print_operation_set_page_setup(operation, setup.get());
  pending->handlers = {
      g_signal_connect_data(operation, "failed", G_CALLBACK(sheet_failed), new WeakSheet(pending),
                            delete_weak_sheet, G_CONNECT_DEFAULT),
      g_signal_connect_data(operation, "finished", G_CALLBACK(sheet_finished),
                            new WeakSheet(pending), delete_weak_sheet, G_CONNECT_DEFAULT)};
  webkit_print_operation_print(operation);
}

// A width read from the page that a capture lays out: finite and within the widest layout.
bool printable_width(double width) {
  return std::isfinite(width) && width >= 0 && width <= kMaxPrintLayoutPixels;
}

// The answer of the layout script as JSON text, or its error.
std::expected<std::string, std::string> layout_answer(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string reason = error ? error->message : "the script did not run";
    if (error) g_error_free(error);
    return std::unexpected(std::move(reason));
  }
  char* text = jsc_value_to_json(value, 0);
  g_object_unref(value);
  std::string answer = text ? text : "null";
  g_free(text);
  return answer;
}

// The window's layout is read: the sheet is printed, unless the capture went with its window.
void window_layout_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WeakSheet> weak(static_cast<WeakSheet*>(data));
  auto answer = layout_answer(source, result);
  auto pending = weak->lock();
  if (!pending) return;
  if (!answer) {
    return finish(std::move(pending),
                  std::unexpected("the window's layout cannot be read: " + answer.error()));
  }
  auto widths = json::read_document<std::array<double, 2>>(*answer);
  if (!widths) {
    return finish(std::move(pending),
                  std::unexpected("the window's layout cannot be read: " + widths.error().text()));
  }
  const auto [root_width, layout_width] = *widths;
  if (!printable_width(root_width) || !printable_width(layout_width)) {
    return finish(std::move(pending),
                  std::unexpected(fmt::format(
                      "the window's layout cannot be printed: its width ({} pixels) or its root "
                      "element's ({} pixels) is not a width from 0 to {} pixels",
                      layout_width, root_width, kMaxPrintLayoutPixels)));
  }
  pending->width = std::max({pending->sheet.width, layout_width, 1.0});
  print_sheet(pending, WEBKIT_WEB_VIEW(source), root_width);
}

}  // namespace

void GtkBackend::forget_sheet(const PendingSheet& sheet) {
  std::erase_if(sheets_, [&](const auto& held) { return held.get() == &sheet; });
}

void GtkBackend::cancel_sheets(std::uint64_t slot_id) {
  std::vector<std::shared_ptr<PendingSheet>> cancelled;
  for (auto& sheet : sheets_) {
    if (sheet->slot_id == slot_id) cancelled.push_back(sheet);
  }
  for (auto& sheet : cancelled) {
    auto text = fmt::format("the window `{}` closed before its sheet was printed", sheet->label);
    finish(std::move(sheet), std::unexpected(std::move(text)));
  }
}

Status GtkBackend::print_to_pdf(std::string_view label, PdfSheet sheet, PdfDone done) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  // mkdtemp makes the directory readable by its owner alone.
  std::string directory = (fs::path(g_get_tmp_dir()) / "vexo-print-XXXXXX").string();
  if (::mkdtemp(directory.data()) == nullptr) {
    return std::unexpected("cannot create a directory for the printed sheet: " +
                           os_error_description(errno));
  }
  auto pending = std::make_shared<PendingSheet>();
  pending->backend = this;
  pending->slot_id = slot->id;
  pending->label = slot->label;
  pending->sheet = sheet;
  pending->done = std::move(done);
  pending->directory = directory;
  pending->file = pending->directory / "sheet.pdf";
  gchar* uri = g_filename_to_uri(pending->file.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    return std::unexpected(std::string("the printed sheet's path has no file URI"));
  }
  pending->uri = uri;
  g_free(uri);
  sheets_.push_back(pending);
  webkit_web_view_evaluate_javascript(slot->view, kWindowLayout.data(),
                                      static_cast<gssize>(kWindowLayout.size()), kLayoutWorld,
                                      nullptr, nullptr, window_layout_read, new WeakSheet(pending));
  return {};
}

Status GtkBackend::open_print_dialog(std::string_view label) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  if (slot->window == nullptr) return std::unexpected(no_window(label));
  WebKitPrintOperation* operation = webkit_print_operation_new(slot->view);
  // Until the job ends when the user prints; at once when they cancel. The operation is its own
  // handler's data.
  g_signal_connect(operation, "finished", G_CALLBACK(end_once), operation);
  auto response = webkit_print_operation_run_dialog(operation, GTK_WINDOW(slot->window));
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) end_once(operation, operation);
  return {};
}

}  // namespace vexo::shell::gtk
