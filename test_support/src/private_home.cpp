#include "vexo/test_support/private_home.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vexo/test_support/processes.hpp"

namespace vexo::test_support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// WebKit's helper processes end within moments of the program that started them; one that is
// still there after this is ended, so that its folders can go.
constexpr auto kDescendantsGrace = 10s;
// A stop signal to this process is passed on to the program and to what it left, which have this
// long to end by it before they are killed; a second stop signal kills at once.
constexpr auto kStopGrace = 3s;
// While processes are told to stop or killed, the children are looked for again at the end of
// each one (its orphans are this process's by then), and at least this often.
constexpr auto kRecheck = 100ms;

constexpr std::array kStopSignals{SIGTERM, SIGINT, SIGHUP};

[[noreturn]] void refuse(const std::string& what, int error_number) {
  std::fprintf(stderr, "vexo test support: %s: %s\n", what.c_str(), std::strerror(error_number));
  std::exit(EXIT_FAILURE);
}

// The processes whose parent is this one: the child, and the orphans of its tree, which come to
// this process as their subreaper. A child's number stays its own until this process reaps it, so
// a signal sent to that number never reaches another process.
std::vector<pid_t> children() {
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    // A process reaped since the listing is gone, not a failure: a stream read of its stat file
    // would throw for it and end this process.
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto head = process_stat(pid);
    if (!head) continue;
    if (head->parent == self) found.push_back(pid);
  }
  return found;
}

// How the wait for the program and its descendants ended: the child's wait status, and the stop
// signal that ended it early, or 0.
struct Ending {
  int child_status = 1 << 8;
  int stop_signal = 0;
};

// Reaps the child and every descendant until none is left. The descendants have
// kDescendantsGrace after the child ended; a stop signal among `stops` is passed on to every
// child and shortens the wait to kStopGrace. Past the deadline the children are killed, and again
// as the orphans of the killed ones come to this process, until there is no child at all.
Ending supervise(pid_t child, const sigset_t& stops) {
  sigset_t awaited = stops;
  sigaddset(&awaited, SIGCHLD);
  Ending ending;
  std::optional<Clock::time_point> kill_at;
  std::set<pid_t> told;  // children that were passed the stop signal
  for (;;) {
    for (;;) {
      int status = 0;
      const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
      if (reaped > 0) {
        told.erase(reaped);
        if (reaped == child) {
          ending.child_status = status;
          if (!kill_at) kill_at = Clock::now() + kDescendantsGrace;
        }
        continue;
      }
      if (reaped < 0 && errno == EINTR) continue;
      if (reaped < 0) return ending;  // ECHILD: nothing is left
      break;
    }
    const auto now = Clock::now();
    const bool killing = kill_at && now >= *kill_at;
    if (killing || ending.stop_signal) {
      for (pid_t pid : children()) {
        if (killing) {
          ::kill(pid, SIGKILL);
        } else if (told.insert(pid).second) {
          ::kill(pid, ending.stop_signal);
        }
      }
    }

    siginfo_t info;
    int got;
    if (!kill_at) {
      got = ::sigwaitinfo(&awaited, &info);
    } else {
      auto wait = killing ? Clock::duration(kRecheck) : *kill_at - now;
      if (ending.stop_signal) wait = std::min<Clock::duration>(wait, kRecheck);
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
      const timespec timeout{static_cast<time_t>(seconds.count()),
                             static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
      got = ::sigtimedwait(&awaited, &info, &timeout);
    }
    if (got > 0 && sigismember(&stops, got)) {
      const auto stop_at = Clock::now() + (ending.stop_signal ? Clock::duration(0) : kStopGrace);
      kill_at = kill_at ? std::min(*kill_at, stop_at) : stop_at;
      if (!ending.stop_signal) ending.stop_signal = got;
    }
  }
}

[[noreturn]] void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

[[noreturn]] void end_as(const Ending& ending) {
  if (ending.stop_signal) end_by_signal(ending.stop_signal);
  if (WIFSIGNALED(ending.child_status)) end_by_signal(WTERMSIG(ending.child_status));
  ::_exit(WIFEXITED(ending.child_status) ? WEXITSTATUS(ending.child_status) : 1);
}

}  // namespace

void run_in_private_home() {
  if (const char* already = std::getenv(kPrivateHomeVariable); already && *already) return;
  const char* base = std::getenv("TMPDIR");
  const std::string folder = base && base[0] == '/' ? base : "/tmp";
  std::string pattern = folder + "/vexo-test-home-XXXXXX";
  if (!::mkdtemp(pattern.data())) refuse("cannot make a private home in " + folder, errno);
  const fs::path root = pattern;
  auto remove_root = [&root] {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  };
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", "home"},
      {"XDG_DATA_HOME", "data"},
      {"XDG_CONFIG_HOME", "config"},
      {"XDG_CACHE_HOME", "cache"},
      {"XDG_STATE_HOME", "state"},
      {"TMPDIR", "tmp"},
  };
  for (const auto& [variable, name] : folders) {
    auto path = root / name;
    if (::mkdir(path.c_str(), 0700) != 0) {
      const int error = errno;
      remove_root();
      refuse("cannot make " + path.string(), error);
    }
    ::setenv(variable, path.c_str(), 1);
  }
  ::setenv(kPrivateHomeVariable, root.c_str(), 1);

  // The stop signals and the ends of children are taken by sigtimedwait, so they are blocked from
  // before the child exists; the child gets back the mask and the SIGCHLD action it had. A stop
  // signal that the program ignores (nohup's SIGHUP) is left as it was.
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : kStopSignals) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
      sigaddset(&stops, signal);
    }
  }
  sigset_t blocked = stops;
  sigaddset(&blocked, SIGCHLD);
  sigset_t old_mask;
  ::sigprocmask(SIG_BLOCK, &blocked, &old_mask);
  struct sigaction child_default {};
  child_default.sa_handler = SIG_DFL;
  struct sigaction old_child_action {};
  ::sigaction(SIGCHLD, &child_default, &old_child_action);

  const pid_t parent = ::getpid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::sigaction(SIGCHLD, &old_child_action, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    // The program goes with this process should it be killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    return;
  }
  if (child < 0) {
    const int error = errno;
    remove_root();
    refuse("cannot start the program in its private home", error);
  }
  const Ending ending = supervise(child, stops);
  remove_root();
  end_as(ending);
}

}  // namespace vexo::test_support
