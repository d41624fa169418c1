#include "app/console_file_dialogs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/console_path.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/line_reader.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {
namespace {

std::string json_text(std::string_view text) {
  return json::write_compact(json::Value(text));
}

// How often the console's waits on the terminal look whether it is stopping.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);

}  // namespace

namespace {

constexpr char kAnswersVariable[] = "VEXO_HEADLESS_FILE_ANSWERS";
// An answer is one path, at most as long as the system's own limit for one.
constexpr std::size_t kAnswerMaxBytes = 4096;
// The answers file is read whole for each dialog, up to this size (256 answers of the longest
// path).
constexpr std::size_t kAnswersFileMaxBytes = 256 * kAnswerMaxBytes;

using Picked = std::optional<std::vector<std::string>>;
using FileDialogDone = std::function<void(Picked)>;

std::string_view kind_name(shell::FileDialog::Mode mode) {
  switch (mode) {
    case shell::FileDialog::Mode::OpenFile:
      return "open-file";
    case shell::FileDialog::Mode::OpenFiles:
      return "open-files";
    case shell::FileDialog::Mode::OpenFolder:
      return "open-folder";
    case shell::FileDialog::Mode::Save:
      return "save-file";
  }
  return "open-file";
}

// The start of a file dialog's line, before what answered it.
std::string dialog_line(const shell::FileDialog& dialog) {
  return fmt::format("file dialog: {} {} {}", kind_name(dialog.mode), json_text(dialog.title),
                     json_text(dialog.default_path));
}

std::string longer_than_a_path() {
  return fmt::format("is longer than {} bytes", kAnswerMaxBytes);
}

// Why a non-empty line is no path, if it is not one.
std::optional<std::string> not_a_path(std::string_view line) {
  if (line.size() > kAnswerMaxBytes) return longer_than_a_path();
  if (line.contains('\0')) return std::string("holds a NUL byte");
  // The answer is handed on as text: bytes that are not UTF-8 would reach the page as another
  // path, or as no valid answer at all.
  if (!is_valid_utf8(line)) return std::string("is not UTF-8");
  return std::nullopt;
}

// What a terminal in canonical mode keeps of a line: Linux's line discipline holds 4096 bytes,
// one of them for the line's end, and drops what is typed beyond them until the line ends. A
// line this long may be the start of a longer one, and a path cut short names another file.
constexpr std::size_t kTerminalLineKeptBytes = 4095;

std::string fills_the_terminal_line() {
  return fmt::format(
      "fills the {} bytes a terminal keeps of a line, so the terminal may have cut it",
      kTerminalLineKeptBytes);
}

// Whether the terminal assembles lines itself (canonical mode), cutting the long ones.
bool assembles_lines(int terminal) {
  termios modes{};
  return ::tcgetattr(terminal, &modes) == 0 && (modes.c_lflag & ICANON) != 0;
}

// The path a person at a console means, once written_path has taken off its quotes: "~" and
// "~/..." in the home folder, as a shell takes them, unless a backslash made the "~" plain, and
// a relative path from the desktop's working directory; a picker answers absolute paths, and
// resolves "." and ".." by their names, as a picker's location bar does, so that the path
// answered is the one checked and shown. A folder's is given without a last slash; a file's
// keeps it, for the check to refuse. Why there is none when the home folder is not known.
std::expected<std::string, std::string> chosen_path(const WrittenPath& written_path,
                                                    shell::FileDialog::Mode mode) {
  const std::string_view written = written_path.text;
  std::string path(written);
  if (!written_path.plain_tilde && (written == "~" || written.starts_with("~/"))) {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
      return std::unexpected(std::string("the home folder is unknown: HOME is not set"));
    }
    path = std::string(home) + std::string(written.substr(1));
  }
  std::error_code error;
  auto absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  if (error) return path;
  auto normal = absolute.lexically_normal().string();
  if (mode == shell::FileDialog::Mode::OpenFolder && normal.size() > 1 && normal.ends_with('/')) {
    normal.pop_back();
  }
  return normal;
}

// A path as the console shows it: as it is, so that it reads as the person wrote it and as the
// dialog's caller is handed it; in its quoted JSON form instead when it holds a control
// character (which a terminal would act on, or which would break the line) or begins or ends in
// white space (which the line would show as a path without it), so that what is shown is always
// exactly the path answered.
std::string shown(std::string_view path) {
  const bool blank_at_an_end = trim_unicode_whitespace(path).size() != path.size();
  return has_control_character(path) || blank_at_an_end ? json_text(path) : std::string(path);
}

// Why `path` answers no dialog of `mode`, if it does not: a folder dialog takes an existing
// folder, an open dialog an existing file, and a save dialog a file in an existing folder, not
// a folder; links are followed, as a picker follows them.
std::optional<std::string> unfit(shell::FileDialog::Mode mode, const std::string& path) {
  using Mode = shell::FileDialog::Mode;
  const auto status_of = [](const std::string& at) -> std::expected<mode_t, int> {
    struct stat status {};
    if (::stat(at.c_str(), &status) != 0) return std::unexpected(errno);
    return status.st_mode;
  };
  if (mode == Mode::OpenFolder) {
    auto found = status_of(path);
    if (!found) return fmt::format("{}: {}", shown(path), os_error_text(found.error()));
    if (!S_ISDIR(*found)) return fmt::format("{} is not a folder", shown(path));
    return std::nullopt;
  }
  if (path.ends_with('/')) return fmt::format("{} names a folder, not a file", shown(path));
  auto found = status_of(path);
  if (found && S_ISDIR(*found)) return fmt::format("{} is a folder, not a file", shown(path));
  if (mode != Mode::Save) {
    if (!found) return fmt::format("{}: {}", shown(path), os_error_text(found.error()));
    if (!S_ISREG(*found)) return fmt::format("{} is not a file", shown(path));
    return std::nullopt;
  }
  const auto folder = std::filesystem::path(path).parent_path().string();
  auto in = status_of(folder);
  if (!in) {
    return fmt::format("{}, the folder to save in: {}", shown(folder), os_error_text(in.error()));
  }
  if (!S_ISDIR(*in)) {
    return fmt::format("{}, the folder to save in, is not a folder", shown(folder));
  }
  return std::nullopt;
}

// The folder a folder dialog's path names, every link resolved: the path the dialog answers, so
// that its caller's rule is asked of the folder the caller will take, and the console shows that
// folder. Why it answers none otherwise: a folder whose path is not UTF-8 would be handed on, as
// text, as another path that names no folder.
std::expected<std::string, std::string> named_folder(const std::string& path) {
  std::error_code error;
  auto real = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) {
    return std::unexpected(fmt::format("{}: {}", shown(path), os_error_text(error.value())));
  }
  auto folder = std::move(real).string();
  if (!is_valid_utf8(folder)) {
    return std::unexpected(fmt::format("{} names the folder {}, whose path is not UTF-8",
                                       shown(path), shown(lossy_utf8(folder))));
  }
  return folder;
}

// What a line that is a path's bytes (not_a_path) says to a dialog.
struct LineAnswer {
  enum class Kind {
    // An empty line, or one of white space only: the person cancels.
    Cancel,
    // The path answered, in `text`.
    Path,
    // The line names no path the dialog takes, for the reason in `text`: it asks again.
    Refused,
    // The line cannot be taken at all now, for the reason in `text`: the dialog is cancelled.
    Fails,
  } kind = Kind::Cancel;
  std::string text;
};

// What `line` answers `dialog`: the path must fit the dialog's kind, then, as the folder it
// names for a folder dialog, pass the rule of the dialog's caller, so that the console refuses
// at its prompt what the caller would refuse.
LineAnswer answer_of(std::string_view line, const shell::FileDialog& dialog) {
  auto written = written_path(line);
  if (!written) return {LineAnswer::Kind::Refused, std::move(written.error())};
  if (written->text.empty()) return {LineAnswer::Kind::Cancel, {}};
  auto chosen = chosen_path(*written, dialog.mode);
  if (!chosen) return {LineAnswer::Kind::Fails, std::move(chosen.error())};
  if (auto refused = unfit(dialog.mode, *chosen)) {
    return {LineAnswer::Kind::Refused, std::move(*refused)};
  }
  auto answered = std::move(*chosen);
  // What the refusal names: the path as it was written out, and the folder it names when that
  // is another path.
  auto named = shown(answered);
  if (dialog.mode == shell::FileDialog::Mode::OpenFolder) {
    auto folder = named_folder(answered);
    if (!folder) return {LineAnswer::Kind::Refused, std::move(folder.error())};
    if (*folder != answered) named = fmt::format("{} names the folder {}", named, shown(*folder));
    answered = std::move(*folder);
  }
  if (dialog.refusal) {
    if (auto refused = dialog.refusal(answered)) {
      return {LineAnswer::Kind::Refused, fmt::format("{}: {}", named, *refused)};
    }
  }
  return {LineAnswer::Kind::Path, std::move(answered)};
}

// The answers file as it was read: its text and what identifies this state of it.
struct AnswersText {
  std::string text;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
};

// The answers file, or why it cannot be had. Opened without blocking and read only when it is a
// regular file, so that a FIFO named here cannot hold the dialog for ever.
std::expected<AnswersText, std::string> read_answers(const std::string& path) {
  files::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(fmt::format("cannot read {}: {}", path, os_error_text(errno)));
  auto status = files::stat_fd(file);
  if (!status) {
    return std::unexpected(fmt::format("cannot read {}: {}", path, status.error().message));
  }
  if (!S_ISREG(status->st_mode)) {
    return std::unexpected(fmt::format("cannot read {}: not a regular file", path));
  }
  auto bytes = files::read_to_bound(file, kAnswersFileMaxBytes);
  if (!bytes && bytes.error().kind == files::ErrorKind::TooLarge) {
    return std::unexpected(fmt::format("{} is larger than {} bytes", path, kAnswersFileMaxBytes));
  }
  if (!bytes) {
    return std::unexpected(fmt::format("cannot read {}: {}", path, bytes.error().message));
  }
  return AnswersText{std::string(as_text(*bytes)), status->st_dev, status->st_ino, status->st_mtim};
}

// One line of a text: its bytes without the line feed and carriage returns, and where the next
// line begins.
struct TextLine {
  std::string_view line;
  std::size_t next = 0;
};

// The line of `text` that begins at `at`; a last line without a line feed counts.
std::optional<TextLine> line_from(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const auto feed = text.find('\n', at);
  const auto end = feed == std::string_view::npos ? text.size() : feed;
  auto line = text.substr(at, end - at);
  while (line.ends_with('\r')) line.remove_suffix(1);
  return TextLine{line, feed == std::string_view::npos ? text.size() : feed + 1};
}

// What earlier dialogs used of the answers file: the lines they took, as bytes, and the state
// of the file they were read from. The file read next goes on from there when it still begins
// with those lines and either holds more or is that same file untouched; any other file, one
// replaced or written again, starts at its first line.
class AnswersUsed {
 public:
  // Where the next answer begins in `read`, and the number of the line it is (from 1).
  std::pair<std::size_t, std::size_t> next_in(const AnswersText& read) {
    if (!continues_in(read)) {
      used_.clear();
      lines_ = 0;
    }
    device_ = read.device;
    inode_ = read.inode;
    modified_ = read.modified;
    auto at = used_.size();
    // The last line used had no line feed, and the file now gives it one.
    if (!used_.empty() && !used_.ends_with('\n') && read.text.size() > at &&
        read.text[at] == '\n') {
      ++at;
    }
    return {at, lines_ + 1};
  }
  // The line that ends at `end` of `read` has been taken.
  void take(const AnswersText& read, std::size_t end) {
    used_.assign(read.text, 0, end);
    ++lines_;
  }

 private:
  bool continues_in(const AnswersText& read) const {
    if (!std::string_view(read.text).starts_with(used_)) return false;
    if (read.text.size() > used_.size()) return true;
    return read.device == device_ && read.inode == inode_ &&
           read.modified.tv_sec == modified_.tv_sec && read.modified.tv_nsec == modified_.tv_nsec;
  }

  std::string used_;
  std::size_t lines_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  timespec modified_{};
};

// What a refusal at the prompt says after why.
constexpr std::string_view kAskedAgain = "type another path and press Enter; an empty line cancels";

// Why a dialog is withdrawn.
constexpr std::string_view kCallerGoneText = "its caller has gone";

// Whether the caller of the call that opened `dialog` no longer waits for its answer.
bool withdrawn(const shell::FileDialog& dialog) {
  return dialog.caller && dialog.caller->gone();
}

// Whether that caller is still there, looked at now: what answers the dialog grants only a
// caller that is (the way in's last look may be a tenth of a second old).
bool caller_there_now(const shell::FileDialog& dialog) {
  return !dialog.caller || dialog.caller->there_now();
}

std::string withdrawn_line(const shell::FileDialog& dialog) {
  return fmt::format("{}: withdrawn: {}", dialog_line(dialog), kCallerGoneText);
}

// Whether another process group of this session has the terminal: a read would stop the whole
// process (SIGTTIN) until it is in the foreground again.
bool in_background(int terminal) {
  const pid_t foreground = ::tcgetpgrp(terminal);
  return foreground > 0 && foreground != ::getpgrp();
}

}  // namespace

// The completions stay with the main thread: the answering thread hands back a dialog's number
// and answer, and the main thread calls the completion it kept, so no completion (nor what it
// holds, such as the application) is ever released on the answering thread.
class FileDialogConsole::Parts {
 public:
  Parts(const Report& report, ConsoleAnswers answers, shell::Backend& loop)
      : report_(report), answers_(std::move(answers)), loop_(loop) {}
  ~Parts() { stop(); }

  // Main.
  void ask(shell::FileDialog dialog, FileDialogDone done) {
    if (answers_.terminal < 0 && answers_.answers_file.empty()) {
      report_(
          fmt::format("{}: cancelled: standard input is no terminal and {} names no file of "
                      "answers",
                      dialog_line(dialog), kAnswersVariable));
      if (done) done(std::nullopt);
      return;
    }
    // The dialogs whose callers have gone leave the queue before this one is measured against
    // its bound, and this one never enters it when its own caller has gone.
    withdraw(take_departed(), [this](std::uint64_t number) { complete(number, Picked()); });
    if (withdrawn(dialog)) {
      report_(withdrawn_line(dialog));
      if (done) done(std::nullopt);
      return;
    }
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (queue_.size() >= kQueuedDialogsAtMost) {
        lock.unlock();
        report_(fmt::format("{}: refused: {} dialogs are waiting for an answer already",
                            dialog_line(dialog), kQueuedDialogsAtMost));
        if (done) done(std::nullopt);
        return;
      }
      const auto number = next_number_++;
      waiting_.emplace(number, std::move(done));
      queue_.push_back({number, std::move(dialog)});
      if (!worker_.joinable()) worker_ = std::thread([this] { serve(); });
    }
    wake_.notify_all();
  }

  // Ends the answering thread, cutting short a terminal read; the completions still waiting
  // are released uncalled, on the calling thread. Idempotent.
  void stop() {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::map<std::uint64_t, FileDialogDone> released;
    {
      std::scoped_lock lock(mutex_);
      released.swap(waiting_);
      queue_.clear();
    }
  }

 private:
  struct Asked {
    std::uint64_t number = 0;
    shell::FileDialog dialog;
  };

  // The queued dialogs whose callers have gone, taken out of the queue.
  std::vector<Asked> take_departed() {
    std::vector<Asked> departed;
    std::scoped_lock lock(mutex_);
    if (std::ranges::none_of(queue_, [](const Asked& asked) { return withdrawn(asked.dialog); })) {
      return departed;
    }
    std::deque<Asked> staying;
    for (auto& asked : queue_) {
      if (withdrawn(asked.dialog)) {
        departed.push_back(std::move(asked));
      } else {
        staying.push_back(std::move(asked));
      }
    }
    queue_.swap(staying);
    return departed;
  }

  // Reports each dialog withdrawn and has `cancel` answer it as cancelled. Never shown: the answer
  // its caller no longer waits for would grant what nobody asked.
  template <class Cancel>
  void withdraw(std::vector<Asked> departed, Cancel cancel) {
    for (auto& asked : departed) {
      report_(withdrawn_line(asked.dialog));
      cancel(asked.number);
    }
  }

  // Answering thread: hands a dialog's answer to the main thread, once; a loop that has ended
  // drops the task, and stop() then releases the completion.
  void answer_on_main(std::uint64_t number, Picked picked) {
    (void)loop_.post([this, number, picked = std::move(picked)]() mutable {
      complete(number, std::move(picked));
    });
  }

  void serve() {
    for (;;) {
      Asked asked;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        asked = std::move(queue_.front());
        queue_.pop_front();
      }
      std::optional<Picked> picked;
      // A line of the answers file is taken only for a caller still there.
      const bool gone =
          answers_.answers_file.empty() ? withdrawn(asked.dialog) : !caller_there_now(asked.dialog);
      if (gone) {
        report_(withdrawn_line(asked.dialog));
        picked.emplace();
      } else if (answers_.answers_file.empty()) {
        picked = typed(asked.dialog);
      } else {
        picked = listed(asked.dialog);
      }
      if (!picked) return;  // stopping
      answer_on_main(asked.number, std::move(*picked));
    }
  }

  // Main.
  void complete(std::uint64_t number, Picked picked) {
    FileDialogDone done;
    {
      std::scoped_lock lock(mutex_);
      auto found = waiting_.find(number);
      if (found == waiting_.end()) return;
      done = std::move(found->second);
      waiting_.erase(found);
    }
    if (done) done(std::move(picked));
  }

  bool stopping() {
    std::scoped_lock lock(mutex_);
    return stopping_;
  }

  // The next line of the answers file that the dialog takes; reported on the dialog's line. A
  // line whose path the dialog refuses is used up, reported on a line of its own, and the
  // dialog goes on to the next.
  Picked listed(const shell::FileDialog& dialog) {
    const auto& path = answers_.answers_file;
    auto [picked, outcome] = [&]() -> std::pair<Picked, std::string> {
      auto read = read_answers(path);
      if (!read) return {std::nullopt, "cancelled: " + read.error()};
      auto [at, number] = used_.next_in(*read);
      for (;; ++number) {
        auto found = line_from(read->text, at);
        if (!found) {
          return {std::nullopt, fmt::format("cancelled: {} has no line {}", path, number)};
        }
        used_.take(*read, found->next);
        at = found->next;
        const auto line = found->line;
        if (auto refused = not_a_path(line)) {
          return {std::nullopt, fmt::format("cancelled: line {} of {} {}", number, path, *refused)};
        }
        auto answer = answer_of(line, dialog);
        switch (answer.kind) {
          case LineAnswer::Kind::Cancel:
            return {std::nullopt,
                    fmt::format("cancelled by the empty line {} of {}", number, path)};
          case LineAnswer::Kind::Fails:
            return {std::nullopt,
                    fmt::format("cancelled: line {} of {}: {}", number, path, answer.text)};
          case LineAnswer::Kind::Path: {
            auto said =
                fmt::format("answered {} by line {} of {}", shown(answer.text), number, path);
            return {std::vector<std::string>{std::move(answer.text)}, std::move(said)};
          }
          case LineAnswer::Kind::Refused:
            report_(fmt::format("{}: refused line {} of {}: {}", dialog_line(dialog), number, path,
                                answer.text));
            break;
        }
      }
    }();
    report_(fmt::format("{}: {}", dialog_line(dialog), outcome));
    return picked;
  }

  // A path typed on the terminal after the dialog's prompt; nullopt when the console stops
  // first. A path the dialog refuses is answered with why, and the prompt asks again. A dialog
  // whose caller goes while it asks, first or again, stops asking, and answers nothing.
  std::optional<Picked> typed(const shell::FileDialog& dialog) {
    std::optional<std::string> failure;
    if (!terminal_) {
      files::Fd copy(::fcntl(answers_.terminal, F_DUPFD_CLOEXEC, 0));
      if (copy) {
        // One byte over the longest answer marks a line cut into pieces.
        terminal_.emplace(std::move(copy), kAnswerMaxBytes + 1);
      } else {
        failure = "standard input: " + os_error_text(errno);
      }
    }
    // Only what is typed after the prompt answers it; what came before (a line meant for an
    // earlier dialog or none, a stray Enter) is dropped. A terminal that another process group
    // has is dropped from once this one has it back.
    bool dropped = terminal_ && drop_typed_ahead();
    report_(dialog_line(dialog) + ": type a path and press Enter; an empty line cancels");
    for (;;) {
      auto line =
          failure ? Typed{Typed::End::Refused, std::move(*failure)} : typed_line(dialog, dropped);
      switch (line.end) {
        case Typed::End::Stopping:
          report_("file dialog cancelled: the desktop is stopping");
          return std::nullopt;
        case Typed::End::Withdrawn:
          report_("file dialog withdrawn: " + std::string(kCallerGoneText));
          return Picked();
        case Typed::End::Refused:
          report_("file dialog cancelled: " + line.text);
          return Picked();
        case Typed::End::Line:
          break;
      }
      auto answer = answer_of(line.text, dialog);
      switch (answer.kind) {
        case LineAnswer::Kind::Cancel:
          report_("file dialog cancelled");
          return Picked();
        case LineAnswer::Kind::Fails:
          report_("file dialog cancelled: " + answer.text);
          return Picked();
        case LineAnswer::Kind::Path:
          report_("file dialog answered: " + shown(answer.text));
          return Picked(std::vector<std::string>{std::move(answer.text)});
        case LineAnswer::Kind::Refused:
          // Asking again is a prompt of its own: only what is typed after it answers.
          dropped = drop_typed_ahead();
          report_(fmt::format("file dialog refused: {}; {}", answer.text, kAskedAgain));
          break;
      }
    }
  }

  // Drops the input pending on the terminal and in the reader; false when the terminal is
  // another process group's, whose flush would stop this process (SIGTTOU).
  bool drop_typed_ahead() {
    if (in_background(terminal_->fd())) return false;
    (void)::tcflush(terminal_->fd(), TCIFLUSH);
    terminal_->discard_buffered();
    return true;
  }

  // How a wait for a typed line ended: a line, or why there is none.
  struct Typed {
    enum class End { Line, Refused, Withdrawn, Stopping } end = End::Line;
    // The line, or why it is refused.
    std::string text;
  };

  // The next line typed for `dialog`, or why it is no answer. The terminal is watched in short
  // waits so that a stop, or the departure of the dialog's caller, is seen at once.
  Typed typed_line(const shell::FileDialog& dialog, bool dropped) {
    bool too_long = false;
    for (;;) {
      if (stopping()) return {Typed::End::Stopping, {}};
      if (withdrawn(dialog)) return {Typed::End::Withdrawn, {}};
      // While this one asks, those behind it whose callers go leave the queue.
      withdraw(take_departed(), [this](std::uint64_t number) { answer_on_main(number, Picked()); });
      if (in_background(terminal_->fd())) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, kStopCheckInterval, [this] { return stopping_; });
        continue;
      }
      if (!dropped) dropped = drop_typed_ahead();
      auto piece = terminal_->next_line_until(SteadyClock::now() + kStopCheckInterval);
      if (!piece) continue;
      if (!*piece) {
        const auto& failure = terminal_->failure();
        return {Typed::End::Refused,
                failure ? "standard input: " + *failure : std::string("standard input has ended")};
      }
      // The pieces of an over-long line are passed over up to its last one.
      if ((*piece)->size() > kAnswerMaxBytes) {
        too_long = true;
        continue;
      }
      if (too_long) return {Typed::End::Refused, "the line " + longer_than_a_path()};
      if ((*piece)->size() >= kTerminalLineKeptBytes && assembles_lines(terminal_->fd())) {
        return {Typed::End::Refused, "the line " + fills_the_terminal_line()};
      }
      if (auto refused = not_a_path(**piece)) return {Typed::End::Refused, "the line " + *refused};
      // A line typed once the caller has gone answers nothing.
      if (!caller_there_now(dialog)) return {Typed::End::Withdrawn, {}};
      return {Typed::End::Line, std::move(**piece)};
    }
  }

  const Report& report_;
  const ConsoleAnswers answers_;
  shell::Backend& loop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t next_number_ = 0;
  std::deque<Asked> queue_;
  std::map<std::uint64_t, FileDialogDone> waiting_;
  std::thread worker_;
  // The answering thread's own.
  std::optional<LineReader> terminal_;
  AnswersUsed used_;
};

ConsoleAnswers ConsoleAnswers::from_environment() {
  ConsoleAnswers answers;
  // A file the user named answers even when standard input is a terminal: the setting is made
  // on purpose, the terminal is only where the desktop happens to run.
  if (const char* file = std::getenv(kAnswersVariable); file && *file) {
    answers.answers_file = file;
  } else if (::isatty(STDIN_FILENO)) {
    answers.terminal = STDIN_FILENO;
  }
  return answers;
}

FileDialogConsole::FileDialogConsole(const Report& report, ConsoleAnswers answers,
                                     shell::Backend& loop)
    : parts_(std::make_unique<Parts>(report, std::move(answers), loop)) {}

FileDialogConsole::~FileDialogConsole() = default;

void FileDialogConsole::ask(shell::FileDialog dialog,
                            std::function<void(std::optional<std::vector<std::string>>)> done) {
  parts_->ask(std::move(dialog), std::move(done));
}

void FileDialogConsole::stop() {
  parts_->stop();
}

}  // namespace vexo::desktop
