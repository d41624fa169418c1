#pragma once

// The file dialogs of the headless console (headless_console.hpp), answered one after another,
// in the order they opened, each with one path: the next line of the file that
// VEXO_HEADLESS_FILE_ANSWERS names (its line says which line answered, or why none did), else,
// when standard input is a terminal, a line typed there after the dialog's line has asked for
// it (what was typed before is dropped; a line "file dialog answered: <path>" or "file dialog
// cancelled[: why]" follows). The file's lines are counted on while it begins with the lines
// already used and holds more, whether appended to or replaced by a file that keeps them; one
// that no longer begins with them starts at its first line, and so does one that holds just
// those lines but is not the same file untouched. An empty line, or one of white space only,
// cancels; with neither source the dialog is cancelled at once and its line says so.
//
// A line is one path as a person writes it (console_path.hpp: the white space around it
// dropped, quotes and backslashes taken as a shell takes them), "~" and "~/..." are in the home
// folder, quoted or not, unless a backslash makes the "~" plain ("\~" is the folder "~"), a
// relative path is taken from the desktop's working directory, and "." and ".." are resolved by
// name. The path must fit the dialog: a folder dialog takes an existing folder, an open dialog
// an existing file (not a folder), a save dialog a file, not a folder, in an existing folder. A
// folder dialog answers the folder the path names, every link resolved (a link to a folder
// answers that folder), and refuses it when that folder's path is not UTF-8; then the path
// answered must pass the rule of the dialog's caller (shell::FileDialog::refusal). A typed line
// that does not is refused at the prompt with one line that says why and asks again ("file
// dialog refused: <why>; type another path ..."), and only a line typed after that answers; a
// listed line that does not is used up and reported on a line of its own ("refused line <n> of
// <file>: <why>"), and the dialog takes the next line, cancelled as ever when none is left. A
// path is shown as it is handed to the dialog's caller, not escaped, or in its quoted JSON form
// when it holds a control character or begins or ends in white space, so that the line shows
// exactly the path answered.
//
// The answer reaches the dialog's caller as a native picker's would, on the main thread and
// once. The console is read on a thread of its own, never by the main thread or the runtime;
// the answers file is read again for each dialog, so lines appended while the desktop runs
// answer later dialogs. A dialog still waiting when the console stops is never answered: its
// completion is released uncalled. A dialog whose caller has gone (shell::FileDialog::caller)
// is withdrawn: never shown when it has gone before its turn, else its prompt (asking for the
// first time or again) stops asking, and either way its line says so ("withdrawn: its caller
// has gone") and it answers as cancelled; nothing typed or listed for it answers it. A line
// answers nothing, cancelling the dialog, and says why, when it is longer than a path may be
// (4096 bytes), holds a NUL byte or is not UTF-8, and a typed one also when it is as long as a
// terminal in canonical mode keeps a line (4095 bytes): the terminal may have cut it, and what
// it kept names another path. The terminal's modes are left as they are, so that its own line
// editing serves the person.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace vexo::desktop {

// The dialogs that may wait for their turn at once; one beyond them is refused at once, and
// answers as cancelled.
inline constexpr std::size_t kQueuedDialogsAtMost = 128;

// Where the person at the console answers file dialogs.
struct ConsoleAnswers {
  // The terminal that typed paths are read from, or -1; not owned, and open for the console's
  // life. Used only without a file of answers.
  int terminal = -1;
  // The file of answers, one path a line; empty for none.
  std::string answers_file;

  // The file VEXO_HEADLESS_FILE_ANSWERS names, else standard input when it is a terminal.
  static ConsoleAnswers from_environment();
};

class FileDialogConsole {
 public:
  // Receives each line the console reports, from any thread; kept by reference.
  using Report = std::function<void(std::string_view line)>;
  // `loop` is the event loop on which the answers reach their dialogs.
  FileDialogConsole(const Report& report, ConsoleAnswers answers, shell::Backend& loop);
  // Stops first.
  ~FileDialogConsole();

  // Main thread.
  void ask(shell::FileDialog dialog,
           std::function<void(std::optional<std::vector<std::string>>)> done);
  // Ends the answering thread, cutting short a terminal read; the completions still waiting are
  // released uncalled, on the calling thread. Idempotent.
  void stop();

 private:
  class Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vexo::desktop
