// PDF output and printing through WebKitGTK's print operation. A capture lays the page out for
// print once with its page breaks turned off (a user style sheet, present while the capture
// runs), so that the layout runs on as on screen, and prints only the sheet asked for, laid out
// as wide as the sheet and on paper that stands for the sheet's size, without margins, to a
// PDF file in a private directory of its own, which is read back and removed. A sheet that
// starts at the layout's top left and holds all pages is the whole packet.

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "shell/gtk/gtk_internal.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::shell::gtk {
namespace {

namespace fs = std::filesystem;

// WebKit lays a printed page out 1.25 times as wide as its paper is in points (its least
// shrink): paper of W/90 inches is laid out W CSS pixels wide, at 0.8 points to the pixel.
constexpr double kLayoutPixelsPerInch = 90;
// Breaks that the page's print styles ask for would move what follows onto other sheets; the
// capture keeps one sheet in the layout of the screen.
constexpr const char* kUnbrokenLayout =
    "@media print { *, *::before, *::after { break-before: auto !important;"
    " break-after: auto !important; break-inside: auto !important; } }";
// A printed sheet larger than this is not read back.
constexpr std::size_t kMaxSheetBytes = 67'108'864;

struct PendingSheet {
  PdfDone done;
  fs::path directory;
  fs::path file;
  std::string failure;
  WebKitUserContentManager* styles = nullptr;  // a reference of its own
  WebKitUserStyleSheet* unbroken = nullptr;
  ~PendingSheet() {
    if (!styles) return;
    webkit_user_content_manager_remove_style_sheet(styles, unbroken);
    webkit_user_style_sheet_unref(unbroken);
    g_object_unref(styles);
  }
};

// The sheet's bytes, read once the print job is finished.
PdfResult read_sheet(const PendingSheet& pending) {
  auto file = files::open_regular(pending.file.string());
  if (!file) return std::unexpected("the printed sheet cannot be read: " + file.error().message);
  auto bytes = files::read_to_bound(*file, kMaxSheetBytes);
  if (!bytes) return std::unexpected("the printed sheet cannot be read: " + bytes.error().message);
  return std::string(as_text(*bytes));
}

void sheet_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  static_cast<PendingSheet*>(data)->failure = error ? error->message : "printing failed";
}

void sheet_finished(WebKitPrintOperation* operation, gpointer data) {
  std::unique_ptr<PendingSheet> pending(static_cast<PendingSheet*>(data));
  auto result = pending->failure.empty() ? read_sheet(*pending)
                                         : PdfResult(std::unexpected(pending->failure));
  std::error_code ignored;
  fs::remove_all(pending->directory, ignored);
  g_object_unref(operation);
  auto done = std::move(pending->done);
  pending.reset();
  done(std::move(result));
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

void print_operation_finished(WebKitPrintOperation* operation, gpointer) {
  g_object_unref(operation);
}

}  // namespace

Status GtkBackend::print_to_pdf(std::string_view label, PdfSheet sheet, PdfDone done) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  const double width = std::max(sheet.width, 1.0);
  const double height = std::max(sheet.height, 1.0);
  // mkdtemp makes the directory readable by its owner alone.
  std::string directory = (fs::path(g_get_tmp_dir()) / "vexo-print-XXXXXX").string();
  if (::mkdtemp(directory.data()) == nullptr) {
    return std::unexpected("cannot create a directory for the printed sheet: " +
                           os_error_description(errno));
  }
  auto pending = std::make_unique<PendingSheet>();
  pending->done = std::move(done);
  pending->directory = directory;
  pending->file = pending->directory / "sheet.pdf";
  gchar* uri = g_filename_to_uri(pending->file.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    std::error_code ignored;
    fs::remove_all(pending->directory, ignored);
    return std::unexpected(std::string("the printed sheet's path has no file URI"));
  }

  std::unique_ptr<GtkPrintSettings, Unref> settings(gtk_print_settings_new());
  gtk_print_settings_set_printer(settings.get(), "Print to File");
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  g_free(uri);
  gtk_print_settings_set_print_pages(settings.get(), GTK_PRINT_PAGES_RANGES);
  GtkPageRange range{static_cast<int>(sheet.index), static_cast<int>(sheet.index)};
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

  pending->styles = webkit_web_view_get_user_content_manager(slot->view);
  g_object_ref(pending->styles);
  pending->unbroken =
      webkit_user_style_sheet_new(kUnbrokenLayout, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(pending->styles, pending->unbroken);

  WebKitPrintOperation* operation = webkit_print_operation_new(slot->view);
  webkit_print_operation_set_print_settings(operation, settings.get());
  webkit_print_operation_set_page_setup(operation, setup.get());
  auto* data = pending.release();
  g_signal_connect(operation, "failed", G_CALLBACK(sheet_failed), data);
  g_signal_connect(operation, "finished", G_CALLBACK(sheet_finished), data);
  webkit_print_operation_print(operation);
  return {};
}

Status GtkBackend::open_print_dialog(std::string_view label) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  if (slot->window == nullptr) return std::unexpected(no_window(label));
  WebKitPrintOperation* operation = webkit_print_operation_new(slot->view);
  // Until the job ends when the user prints; at once when they cancel.
  g_signal_connect(operation, "finished", G_CALLBACK(print_operation_finished), nullptr);
  auto response = webkit_print_operation_run_dialog(operation, GTK_WINDOW(slot->window));
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    g_signal_handlers_disconnect_by_func(
        operation, reinterpret_cast<gpointer>(print_operation_finished), nullptr);
    g_object_unref(operation);
  }
  return {};
}

}  // namespace vexo::shell::gtk
