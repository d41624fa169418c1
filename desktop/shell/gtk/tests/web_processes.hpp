#pragma once

// What the gtk tests of dying web processes share: the web processes that WebKit started for
// this process, killed under their pages as the kernel's out-of-memory killer would, and what
// the backend says on standard error meanwhile.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/test_support/processes.hpp"

namespace vexo::shell::gtk {

// The live WebKit web processes that this process started (WebKit runs them as its children).
inline std::set<pid_t> web_processes() {
  std::set<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    // A process reaped since the listing is gone, not a failure.
    const auto head = test_support::process_stat(pid);
    if (!head || head->parent != ::getpid() || head->state == 'Z') continue;
    if (head->command != "WebKitWebProces") continue;
    found.insert(pid);
  }
  return found;
}

// Ends with SIGKILL the web processes that were not in `before`: those of the webviews that the
// test made since. Answers how many it killed.
inline std::size_t kill_new_web_processes(const std::set<pid_t>& before) {
  std::size_t killed = 0;
  for (pid_t pid : web_processes()) {
    if (!before.contains(pid) && ::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

// What the process writes to standard error while the object lives, kept in a file.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    if (file_) ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Standard error back as it was, and what was written meanwhile.
  std::string finish() {
    restore();
    std::string text;
    if (!file_) return text;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
      text.append(buffer, n);
    }
    std::fclose(std::exchange(file_, nullptr));
    // Shown as well, as the test would have shown it.
    std::fputs(text.c_str(), stderr);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(std::exchange(saved_, -1));
  }

  std::FILE* file_;
  int saved_;
};

// The lines of `text` that start with `prefix`, the prefix left off.
inline std::vector<std::string> lines_after(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(prefix)) lines.emplace_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return lines;
}

}  // namespace vexo::shell::gtk
