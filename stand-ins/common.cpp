#include "common.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace standin {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The noise goes to standard output or error, which the stand-in does not own: the descriptor
// is lent to the foundation's writer and never closed. A failed write is dropped, as the noise
// is only ever a fault the test asked for.
void write_lent(int fd, std::string_view bytes) {
  vexo::files::Fd lent(fd);
  (void)vexo::files::write_all(lent, vexo::as_bytes(bytes));
  (void)lent.release();
}

std::set<std::string, std::less<>> split(const std::string& text) {
  std::set<std::string, std::less<>> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

Faults read_faults(const char* variable) {
  Faults faults;
  for (const auto& word : split(env_or_empty(variable))) {
    if (word.starts_with("flood=")) {
      faults.flood_lines = std::atoi(word.c_str() + 6);
    } else {
      faults.modes.insert(word);
    }
  }
  return faults;
}

void record(std::string_view line) {
  auto path = env_or_empty("VEXO_STAND_IN_RECORD");
  if (path.empty()) return;
  vexo::files::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  std::string text(line);
  text += '\n';
  (void)vexo::files::write_all(fd, vexo::as_bytes(text));
}

void record_launch(int argc, char** argv) {
  record("start " + std::filesystem::path(argv[0]).filename().string());
  record("pid " + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) record(std::string("arg ") + argv[i]);
  record("cwd " + std::filesystem::current_path().string());
  for (const auto& name : split(env_or_empty("VEXO_STAND_IN_RECORD_ENV"))) {
    const char* value = std::getenv(name.c_str());
    record(value ? "env " + name + "=" + value : "env " + name + " unset");
  }
}

namespace {
int g_record_fd = -1;

// A parent that dies thread by thread may send its parent-death signal more than once, and
// two threads can take one each: the first records the stop and ends the process, a later one
// leaves it to the first.
std::atomic<bool> g_sigterm_taken{false};

void on_sigterm(int) {
  if (g_sigterm_taken.exchange(true)) return;
  constexpr char kLine[] = "stopped by SIGTERM\n";
  if (g_record_fd >= 0) [[maybe_unused]]
    auto n = ::write(g_record_fd, kLine, sizeof kLine - 1);
  ::_exit(143);
}
}  // namespace

void record_sigterm() {
  auto path = env_or_empty("VEXO_STAND_IN_RECORD");
  if (!path.empty()) g_record_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ::signal(SIGTERM, on_sigterm);
}

void watch_parent(std::function<void()> on_end) {
  if (env_or_empty("VEXO_DESKTOP_PARENT_WATCH") != "1") return;
  std::thread([on_end = std::move(on_end)] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    on_end();
  }).detach();
}

void print_noise(int fd, const Faults& faults, std::string_view label) {
  for (int i = 1; i <= faults.flood_lines; ++i) {
    write_lent(fd, std::string(label) + " line " + std::to_string(i) + "\n");
  }
  if (faults.has("non-utf8")) {
    write_lent(fd, "\xff\xfe not UTF-8 \xc3\r\n");
    write_lent(fd, std::string(label) + " after invalid bytes\n");
  }
  if (faults.has("long-line")) {
    write_lent(fd, std::string(1 << 20, 'x') + "\n");
    write_lent(fd, std::string(label) + " after long line\n");
  }
}

std::string json_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
// Guards the own directories, what is made in them and whether they are gone for good.
std::mutex g_own_directories_mutex;
std::map<std::string, std::string, std::less<>> g_own_directories;  // by prefix
bool g_no_trace_left = false;
}  // namespace

std::expected<std::string, std::string> make_in_own_directory(
    std::string_view prefix, std::string_view name,
    const std::function<std::expected<void, std::string>(const std::string& path)>& make) {
  std::scoped_lock lock(g_own_directories_mutex);
  if (g_no_trace_left) return std::unexpected("the process is ending");
  auto directory = g_own_directories.find(prefix);
  if (directory == g_own_directories.end()) {
    auto base = env_or_empty("TMPDIR");
    if (base.empty() || base.front() != '/') base = "/tmp";
    std::string pattern = base + "/" + std::string(prefix) + "XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      return std::unexpected("cannot make a folder in " + base + ": " +
                             vexo::os_error_description(errno));
    }
    directory = g_own_directories.emplace(std::string(prefix), std::move(pattern)).first;
  }
  std::string path = directory->second + "/" + std::string(name);
  if (auto made = make(path); !made) return std::unexpected(made.error());
  return path;
}

void leave_no_trace() {
  std::scoped_lock lock(g_own_directories_mutex);
  g_no_trace_left = true;
  for (const auto& [prefix, directory] : g_own_directories) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  g_own_directories.clear();
}

void end_process(int status) {
  leave_no_trace();
  std::_Exit(status);
}

void tidy_on_sigterm() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0) return;
  std::thread([term] {
    int signal = 0;
    while (::sigwait(&term, &signal) != 0) {
    }
    leave_no_trace();
    // Delivered to this thread, where it is no longer blocked, it ends the process as before.
    ::signal(SIGTERM, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    ::raise(SIGTERM);
  }).detach();
}

void park() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace standin
