#pragma once

// The headless backend as the `vexo-desktop` executable runs it: windows, dialogs and events
// live in memory, and each of them is reported on standard error as one line beginning
// "[headless] ", so a person (or a test) can see what the desktop shows. Nobody can click a
// headless message dialog: it is reported and closed at once.
//
//   [headless] window opened: <label> <page address> (in a browser: <bridge page>)
//   [headless] window shown: <label> (in a browser: <bridge page>)
//   [headless] window closed: <label>
//   [headless] dialog: <kind> <title as JSON> <message as JSON>
//   [headless] file dialog: <kind> <title as JSON> <folder or file as JSON>: <its answer>
//   [headless] event: <label> <event> <payload>
//
// A file dialog (kind open-file, open-files, open-folder or save-file; the folder it starts in
// or the file it proposes) is answered by the person at the console (console_file_dialogs.hpp),
// so the command that opened the dialog grants exactly what it grants a picked path.
//
// A person can also look into a headless window with a web browser: a loopback server serves
// each window's page at "<bridge>/<secret>/<label>/" from the application's own front end,
// runs the window's initialization scripts in it and gives it `window.__VEXO_IPC__`, whose
// calls enter the shell as that window's own calls, from the page the window shows (so the
// access check and the workbench gates treat them as the window's), and whose events are the
// window's. The secret is random for each run and appears only in the "window opened" lines;
// the server answers any request without it with 403, since every account on the machine can
// reach 127.0.0.1. The server (page_server.hpp) holds a connection on no thread until its
// whole request has arrived, its head and its body each within a few seconds and a cap; only a
// request with the secret reaches one of its bounded set of serving threads, and one beyond
// them is answered 503 with a Retry-After. Every call runs within a bounded place, taken before
// it runs and held until its command has ended, so that calls that wait and calls that run long
// leave the page served, and callers that leave and come again do not pile up commands. Every
// refusal says why. The connections it holds are bounded too, and leave the process descriptors to
// spare.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/console_file_dialogs.hpp"
#include "shell/headless.hpp"

namespace vexo::desktop {

class BrowserBridge;

class HeadlessConsoleBackend final : public shell::Backend {
 public:
  // Receives each line without its "[headless] " prefix, from any thread; by default the lines
  // go to standard error, the only place the browser addresses are shown.
  using Report = std::function<void(std::string_view line)>;
  explicit HeadlessConsoleBackend(Report report = {},
                                  ConsoleAnswers answers = ConsoleAnswers::from_environment());
  ~HeadlessConsoleBackend() override;

  int run(shell::App& app) override;
  shell::Status post(std::function<void()> task) override { return inner_.post(std::move(task)); }
  void request_exit(std::optional<int> code) override { inner_.request_exit(code); }
  void show_message(shell::MessageDialog dialog,
                    std::function<void(shell::DialogOutcome)> done) override;
  void show_file_dialog(shell::FileDialog dialog,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override;

  shell::Status create_window(const shell::WindowOptions& options) override;
  std::vector<std::string> window_labels() const override { return inner_.window_labels(); }
  std::expected<bool, std::string> is_focused(std::string_view label) const override {
    return inner_.is_focused(label);
  }
  std::expected<bool, std::string> is_fullscreen(std::string_view label) const override {
    return inner_.is_fullscreen(label);
  }
  std::expected<bool, std::string> is_maximized(std::string_view label) const override {
    return inner_.is_maximized(label);
  }
  // A window brought forward (unminimised, shown or focused) is reported once for the calls
  // that bring it, however many of them it takes: an activation makes all three.
  shell::Status unminimize(std::string_view label) override;
  shell::Status show(std::string_view label) override;
  shell::Status set_focus(std::string_view label) override;
  shell::Status set_maximized(std::string_view label, bool maximized) override {
    return inner_.set_maximized(label, maximized);
  }
  shell::Status close(std::string_view label) override;
  shell::Status destroy(std::string_view label) override;
  shell::Status emit_to(std::string_view label, std::string_view event,
                        std::string payload_json) override;

 private:
  shell::Status brought_forward(std::string_view label, shell::Status done);
  void report_shown(const std::string& label);

  shell::HeadlessBackend inner_;
  Report report_;
  std::mutex shown_mutex_;
  // Windows brought forward whose report waits for the end of the main thread's current task.
  std::set<std::string, std::less<>> shown_pending_;
  std::unique_ptr<BrowserBridge> bridge_;
  std::unique_ptr<FileDialogConsole> file_dialogs_;
};

}  // namespace vexo::desktop
