// Print Studio's PDF export of a 200-page packet on the gtk shell (under Xvfb when there is no
// display), beside one plain print of the same document by WebKitGTK's print operation to a
// PDF file on US Letter paper, the two taking turns in the same window of the same run.
// Figures: the medians of both, in milliseconds, and their ratio.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "documents/print/print_commands.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/xvfb_reexec.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

using namespace vexo;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 200;
// Rounds per run of the application. An odd count gives the median a true middle value: with
// three, the one at index 1.
constexpr int kRounds = 3;
constexpr int kRowsPerPage = 24;
// US Letter in CSS pixels, 8.5 by 11 inches at 96 per inch. The style sheet in `packet_script`
// repeats both numbers as text, so a change here has to be made there too.
constexpr double kPageWidth = 816;
constexpr double kPageHeight = 1056;

// Takes a copy, so sorting leaves the caller's order alone. An even count yields the upper of the
// two middle values (index 2 of 4), and an empty list yields 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The packet: US Letter pages one under the other, each with a heading and a table, a page
// break after each but the last.
std::string packet_script() {
  // `packet_rects` relies on this geometry. Border-box sizing counts the padding within the 816 by
  // 1056 box, hidden overflow keeps a long table from spilling out, and zero body margin puts the
  // first section at the very top.
  std::string html =
      "<style>@page { size: letter; margin: 0 } body { margin: 0 } "
      "section { width: 816px; height: 1056px; box-sizing: border-box; padding: 43px; "
      "break-after: page; overflow: hidden } section:last-of-type { break-after: auto } "
      "td { border: 1px solid #999; padding: 4px }</style>";
  for (int page = 1; page <= kPages; ++page) {
    html += fmt::format("<section><h1>Board packet page {}</h1><table>", page);
    for (int row = 1; row <= kRowsPerPage; ++row) {
      html +=
          fmt::format("<tr><td>Region {}</td><td>Scenario {}</td><td>{}.00</td><td>Owner</td></tr>",
                      row, page, row * page);
    }
    html += "</table></section>";
  }
  // Writing the markup as a JSON string makes it a valid script literal, quotes included. The
  // closing `true` makes the script's result a short value instead of the whole markup.
  return "document.body.innerHTML = " + json::write_compact(json::Value(html)) + "; true;";
}

// One rectangle per section, in page order: the first starts at y 0, the second at 1056 and the
// last, index 199, at 210144.
std::vector<desktop::ExportPrintPdfPageRect> packet_rects() {
  std::vector<desktop::ExportPrintPdfPageRect> rects;
  for (int page = 0; page < kPages; ++page) {
    rects.push_back({0, kPageHeight * page, kPageWidth, kPageHeight});
  }
  return rects;
}

// Searches depth first and returns the first web view, or null when there is none. The pointer is
// borrowed: the widget tree keeps ownership, and only the list of children is freed here.
WebKitWebView* web_view_in(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it && !found; it = it->next) found = web_view_in(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

// The reference: the whole document printed once, paginated on US Letter paper without
// margins, to a PDF file; resolves once the file is written (main thread).
void plain_print(const std::string& path, std::shared_ptr<std::promise<bool>> printed) {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it && !view; it = it->next) view = web_view_in(GTK_WIDGET(it->data));
  g_list_free(windows);
  // Without a view the promise is still resolved, with false, so the waiting thread is released
  // and records a failure.
  if (!view) return printed->set_value(false);
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  // The print setting takes a URI, not a path. The settings keep their own copy of the string, so
  // it can be freed right after.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  GtkPageSetup* setup = gtk_page_setup_new();
  GtkPaperSize* letter = gtk_paper_size_new(GTK_PAPER_NAME_LETTER);
  gtk_page_setup_set_paper_size_and_default_margins(setup, letter);
  gtk_paper_size_free(letter);
  // This has to follow the paper size call above, which also sets that paper's default margins and
  // would overwrite the zeros.
  for (auto margin : {gtk_page_setup_set_top_margin, gtk_page_setup_set_bottom_margin,
                      gtk_page_setup_set_left_margin, gtk_page_setup_set_right_margin}) {
    margin(setup, 0, GTK_UNIT_POINTS);
  }
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_set_page_setup(operation, setup);
  // The operation holds its own references to both objects, so these can be dropped.
  g_object_unref(settings);
  g_object_unref(setup);
  // Printing finishes after this function has returned, and a signal handler carries only a raw
  // pointer. The promise therefore travels in a heap-allocated shared pointer, which the handler
  // takes back and deletes.
  auto* held = new std::shared_ptr<std::promise<bool>>(std::move(printed));
  g_signal_connect(operation, "finished",
                   G_CALLBACK(+[](WebKitPrintOperation* self, gpointer data) {
                     std::unique_ptr<std::shared_ptr<std::promise<bool>>> done(
                         static_cast<std::shared_ptr<std::promise<bool>>*>(data));
                     // Drops the reference obtained on creation. It is kept until this point
                     // because the operation must outlive the call that starts it.
                     g_object_unref(self);
                     (*done)->set_value(true);
                   }),
                   held);
  webkit_print_operation_print(operation);
}

void BM_ExportOfA200PagePacketAgainstAPlainPrint(benchmark::State& state) {
  // Unlike `gtk_init`, this returns false when no display can be opened, so the benchmark can be
  // skipped instead of the process ending.
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  test_support::TempDir temp("print-studio-bench");
  const auto script = packet_script();
  const auto rects = packet_rects();
  std::vector<double> exports;
  std::vector<double> prints;
  std::string failure;
  for (auto _ : state) {
    auto context = context::build_application_context({});
    if (!context) {
      state.SkipWithError(context.error().c_str());
      break;
    }
    shell::App::Builder builder;
    builder.backend = shell::gtk::make_gtk_backend(
        {.content_security_policy = context::content_security_policy()});
    builder.context = std::move(*context).into_shell_context();
    // Declared outside the callbacks so that the page load handler can start it and the code after
    // `run` can join it.
    std::thread driver;
    builder.setup = [&](shell::App& app) -> shell::Status {
      shell::WindowOptions window;
      window.label = "main";
      window.url = "about:blank";
      window.on_page_load = [app, &driver, &script, &rects, &temp, &exports, &prints,
                             &failure](std::string_view) mutable {
        // Later page loads are ignored: the thread stays joinable until it is joined, so the
        // measurements start once.
        if (driver.joinable()) return;
        // The measuring needs its own thread because it blocks on futures that the main loop has
        // to fulfil; waiting on the main thread would stall both.
        driver = std::thread([app, &script, &rects, &temp, &exports, &prints, &failure] {
          // Queues a task on the main thread and blocks until its promise is resolved, either by
          // the task itself or by a callback it leaves behind. The promise is shared because the
          // queued lambda copies it and a promise cannot be copied.
          auto on_main = [&](auto task) {
            auto done = std::make_shared<std::promise<bool>>();
            auto future = done->get_future();
            if (!app.run_on_main_thread([task, done] { task(done); })) return false;
            return future.get();
          };
          bool laid = on_main([&](std::shared_ptr<std::promise<bool>> done) {
            auto started = app.backend().evaluate_script(
                "main", script, [done](std::expected<std::string, std::string> value) {
                  done->set_value(!!value);
                });
            // If the script could not be started, the promise is resolved here, or the driver
            // would wait forever.
            if (!started) done->set_value(false);
          });
          for (int round = 0; laid && round < kRounds && failure.empty(); ++round) {
            auto start = Clock::now();
            auto exported = asio::co_spawn(app.runtime(),
                                           desktop::export_webview_pdf_to_path(
                                               app, "main", rects, temp.path() / "export.pdf"),
                                           asio::use_future)
                                .get();
            exports.push_back(ms_since(start));
            if (!exported) failure = exported.error();
            start = Clock::now();
            const auto plain = (temp.path() / "plain.pdf").string();
            if (!on_main([plain](auto done) { plain_print(plain, done); })) {
              failure = "the plain print did not complete";
            }
            prints.push_back(ms_since(start));
          }
          if (!laid) failure = "the packet could not be laid into the page";
          // Reached on failure as well, since `run` returns only once the application is told to
          // exit.
          app.exit(0);
        });
      };
      return app.create_window(window);
    };
    auto app = shell::App::build(std::move(builder));
    app.run();
    // The driver writes the timings and the failure text without a lock, so they may be read only
    // after this join. The thread is not joinable if no page ever loaded.
    if (driver.joinable()) driver.join();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    // Manual timing expects seconds, while the medians are in milliseconds: 1500 becomes 1.5.
    state.SetIterationTime(median(exports) / 1000);
  }
  const double export_ms = median(exports);
  const double print_ms = median(prints);
  state.counters["export_ms"] = export_ms;
  state.counters["plain_print_ms"] = print_ms;
  state.counters["ratio"] = print_ms > 0 ? export_ms / print_ms : 0;
}
// A single iteration is enough, as it runs the whole application and takes its medians over the
// rounds inside.
BENCHMARK(BM_ExportOfA200PagePacketAgainstAPlainPrint)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Comes before `Initialize`, which removes the flags it recognizes from `argv`, so a rerun still
  // receives the full command line.
  vexo::shell::gtk::rerun_under_xvfb(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
