/*
 * Exports a workbench window's pages as a PDF, opens the platform's print panel, and runs a
 * scripted export as a smoke test. Both exports meet in `export_webview_pdf_to_path`, which has
 * the webview printed once on the main thread and then cuts and writes the result through
 * `run_blocking`. The command puts a save dialog and its argument checks in front of that path;
 * the smoke run puts a fixture script and two waits there. Failures travel as text in
 * `std::expected`: the command returns them to its caller, while the smoke run is detached and can
 * only log them.
 */
#include "documents/print/print_commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "shell/runtime.hpp"
#include "support/desktop_log.hpp"
#include "support/native_dialog.hpp"
#include "support/one_shot.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {
namespace {

using PageResult = std::expected<shell::PdfPicture, std::string>;

// The layout of a packet, as far right as its pages may reach, is one that the shell prints.
static_assert(kMaxPageOriginPixels + kMaxPageSidePixels <= shell::kMaxPrintLayoutPixels);

void log(LogLevel level, std::string_view target, std::string text) {
  emit_log(LogRecord{level, target, std::move(text)});
}

}  // namespace

// The backend answers through a callback, so a one-shot sender carries the picture or the error
// from the main thread to the awaiting coroutine.
asio::awaitable<std::expected<shell::PdfPicture, std::string>> capture_webview_pdf_layout(
    shell::App app, std::string label, ExportPrintPdfPageRect extent) {
  // Only the width and height of `extent` are used. Its origin is ignored, so an area that starts
  // away from the layout's corner has to be passed as `layout_extent` does it, measured from that
  // corner.
  const shell::PdfSheet sheet{0, 0, 0, extent.width, extent.height};
  auto capture = from_main_thread<PageResult>(
      app,
      {std::unexpected(std::string("WebKit PDF export did not complete.")),
       [](std::string reason) -> PageResult {
         return std::unexpected("failed to access native webview: " + reason);
       },
       std::nullopt},
      [app, label, sheet](const std::shared_ptr<OneShotSender<PageResult>>& sender) mutable {
        // The callback holds its own reference to the sender, because the print may finish after
        // the enclosing lambda has returned.
        auto started = app.backend().print_to_pdf(label, sheet, [sender](shell::PdfResult result) {
          if (!result) {
            return sender->send(std::unexpected("WebKit PDF export failed: " + result.error()));
          }
          if (result->bytes.empty()) {
            return sender->send(
                std::unexpected(std::string("WebKit PDF export returned an empty PDF.")));
          }
          sender->send(std::move(*result));
        });
        if (!started) {
          sender->send(std::unexpected("failed to access native webview: " + started.error()));
        }
      });
  co_return co_await std::move(capture);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> export_webview_pdf_to_path(
    shell::App app, std::string label, std::vector<ExportPrintPdfPageRect> rects,
    std::filesystem::path destination) {
  using Result = std::expected<std::uint64_t, std::string>;
  // One capture holds every page, so its failure is the first page's.
  auto capture = capture_webview_pdf_layout(app, label, layout_extent(rects));
  auto layout = co_await std::move(capture);
  if (!layout) co_return std::unexpected("failed to capture PDF page 1: " + layout.error());
  // `rects` is moved only now because `layout_extent` reads it first. The lambda owns all that it
  // uses, so the blocking work touches nothing in the coroutine's frame.
  auto writing = shell::run_blocking(
      app.blocking(),
      [layout = std::move(*layout), rects = std::move(rects), destination]() -> Result {
        // An exception from the cut or the write, a failed allocation for instance, becomes an
        // error value here and does not leave the lambda.
        try {
          auto written = cut_pdf_pages_to_path(layout.bytes, layout.width, rects, destination);
          if (!written) return std::unexpected(std::move(written.error()));
          // The cut returns no size, so the count is read from the finished file.
          struct stat status {};
          if (::stat(destination.c_str(), &status) != 0) {
            return std::unexpected("failed to inspect exported PDF: " +
                                   os_error_description(errno));
          }
          return static_cast<std::uint64_t>(status.st_size);
        } catch (...) {
          return std::unexpected(std::string("background task failed"));
        }
      });
  co_return co_await std::move(writing);
}

// The arguments are references that are read again after the dialog's suspension, so they must
// outlive the coroutine. The rectangles are checked only once a destination is chosen: a cancelled
// dialog is reported as cancelled even if they are invalid.
asio::awaitable<commands::Outcome<ExportPrintPdfResult>> export_print_studio_pdf(
    const ExportPrintStudioPdfArgs& args, commands::Invocation& invocation,
    const commands::DialogCaller& caller) {
  using Result = commands::Outcome<ExportPrintPdfResult>;
  auto app = invocation.app();
  std::string name;
  if (args.suggested_file_name) name = sanitize_pdf_file_name(*args.suggested_file_name);
  // Catches both a missing suggestion and one that the sanitiser reduced to nothing.
  if (name.empty()) name = kDefaultPrintFileName;

  shell::FileDialog dialog;
  dialog.mode = shell::FileDialog::Mode::Save;
  dialog.default_path = std::move(name);
  dialog.filters = {{"PDF", {"*.pdf"}}};
  dialog.caller = caller.presence();
  auto showing = show_native_file_dialog(app, std::move(dialog));
  auto answer = co_await std::move(showing);
  // No answer and an empty list both count as a cancelled export, which is a successful outcome
  // without a path and not an error.
  if (!answer || answer->empty()) co_return ExportPrintPdfResult{true, std::nullopt, 0};
  if (answer->size() != 1) {
    co_return std::unexpected(
        std::string("could not resolve PDF destination: the dialog chose several files"));
  }
  auto destination = print_destination(answer->front());
  if (!destination) co_return std::unexpected(std::move(destination.error()));

  // With a static empty vector both arms of the conditional are lvalues of one type, so the
  // caller's rectangles are not copied. A missing list is treated like an empty one.
  static const std::vector<ExportPrintPdfPageRect> kNone;
  auto rects = sanitize_page_rects(args.page_rects ? *args.page_rects : kNone);
  if (!rects) co_return std::unexpected(std::move(rects.error()));
  // Checked before any page is captured, so that a path that cannot be reported writes nothing.
  auto path = destination->string();
  if (!is_valid_utf8(path)) co_return std::unexpected(std::string("PDF path is not valid UTF-8"));

  auto exporting = export_webview_pdf_to_path(app, invocation.window_label(), std::move(*rects),
                                              std::move(*destination));
  auto written = co_await std::move(exporting);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // `path` was taken before `destination` was moved into the export, so the reply can still name
  // the file.
  co_return Result(ExportPrintPdfResult{false, std::move(path), *written});
}

// Success means only that the task was posted to the main thread. Whether the panel opened is
// known later, when this command may have returned, and so goes to the log.
commands::Outcome<void> print_print_studio(const commands::NoArguments&,
                                           commands::Invocation& invocation) {
  auto posted = invocation.app().run_on_main_thread(
      [app = invocation.app(), label = invocation.window_label()]() {
        auto opened = app.backend().open_print_dialog(label);
        if (!opened) {
          log(LogLevel::Error, kPrintLogTarget,
              "native print operation could not resolve its parent window");
          return;
        }
        log(LogLevel::Info, kPrintLogTarget, "opening native print panel for Print Studio");
      });
  if (!posted) {
    return std::unexpected("failed to open native print dialog: " + posted.error());
  }
  return {};
}

// --- Smoke export ------------------------------------------------------------------------------

std::vector<ExportPrintPdfPageRect> pdf_smoke_page_rects() {
  // 8.5 by 11 inches at 96 pixels give 816 by 1056. The second page starts at y = 1056, so the
  // capture has to cover 816 by 2112.
  return {{0, 0, 816, 1056}, {0, 1056, 816, 1056}};
}

namespace {

// Takes its parameters by value because it is spawned detached and outlives the handler call that
// started it. Each failed step logs its reason and ends the run.
asio::awaitable<void> run_smoke_export(shell::App app, std::string label,
                                       std::filesystem::path destination, std::string script) {
  using Injected = std::expected<void, std::string>;
  auto settle = shell::sleep_for(kSmokeSettleTime);
  co_await std::move(settle);
  auto injecting = from_main_thread<Injected>(
      app,
      {std::unexpected(std::string("the script was dropped")),
       [](std::string reason) -> Injected { return std::unexpected(std::move(reason)); },
       std::nullopt},
      [app, label, script](const std::shared_ptr<OneShotSender<Injected>>& sender) mutable {
        auto started = app.backend().evaluate_script(
            label, script, [sender](std::expected<std::string, std::string> value) {
              if (!value) return sender->send(std::unexpected(std::move(value.error())));
              // The script's value is dropped; only the fact that it ran without an error counts.
              sender->send({});
            });
        if (!started) sender->send(std::unexpected(std::move(started.error())));
      });
  auto injected = co_await std::move(injecting);
  if (!injected) {
    log(LogLevel::Error, kSmokeLogTarget,
        "native PDF smoke fixture injection failed: " + injected.error());
    co_return;
  }
  // The answer above says that the script ran, not that its pages are laid out, so the settle time
  // passes once more before the capture.
  auto layout = shell::sleep_for(kSmokeSettleTime);
  co_await std::move(layout);
  // A bare file name such as `out.pdf` has no parent, and then there is no directory to make.
  if (destination.has_parent_path()) {
    auto creating = shell::run_blocking(
        app.blocking(), [parent = destination.parent_path()]() -> std::expected<void, std::string> {
          std::error_code error;
          // A directory that already exists sets no error, so repeated runs to the same place go
          // on.
          std::filesystem::create_directories(parent, error);
          if (error) return std::unexpected(error.message());
          return {};
        });
    auto created = co_await std::move(creating);
    if (!created) {
      log(LogLevel::Error, kSmokeLogTarget,
          "native PDF smoke export could not create output directory: " + created.error());
      co_return;
    }
  }
  auto exporting = export_webview_pdf_to_path(app, label, pdf_smoke_page_rects(), destination);
  auto written = co_await std::move(exporting);
  if (!written) {
    log(LogLevel::Error, kSmokeLogTarget, "native PDF smoke export failed: " + written.error());
    co_return;
  }
  log(LogLevel::Info, kSmokeLogTarget,
      fmt::format("native PDF smoke export wrote {} bytes to {}", *written, destination.string()));
}

}  // namespace

std::function<void(std::string_view)> pdf_smoke_export_handler(shell::App app, std::string label,
                                                               std::filesystem::path destination) {
  // `std::function` needs a copyable callable and an atomic cannot be copied, so the flag sits
  // behind a shared pointer. Copies of the handler thus share one flag.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto script = pdf_smoke_fixture_script();
  return [app, label, destination, script, started](std::string_view) {
    // `exchange` returns the old value: the first call sees false and goes on, later ones see true
    // and stop, so a reload starts no second export.
    if (started->exchange(true)) return;
    asio::co_spawn(app.runtime(), run_smoke_export(app, label, destination, script),
                   asio::detached);
  };
}

std::function<void(std::string_view)> pdf_smoke_export_hook(shell::App app, std::string label) {
  // `getenv` needs a terminated string, which a string view does not promise, hence the temporary.
  const char* destination = std::getenv(std::string(kSmokeExportVariable).c_str());
  // The result is then an empty `std::function`, which throws when called, so the receiver must
  // test it first.
  if (destination == nullptr) return nullptr;
  return pdf_smoke_export_handler(std::move(app), std::move(label), destination);
}

}  // namespace vexo::desktop
