#include "vexo/test_support/private_home.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vexo::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// WebKit's helper processes end within moments of the program that started them; one that is
// still there after this is ended, so that its folders can go.
constexpr auto kDescendantsGrace = 10s;

volatile sig_atomic_t g_child = 0;

void pass_on(int signal) {
  if (g_child > 0) ::kill(g_child, signal);
}

// The processes whose parent is this one now: the child's orphans, which it reaps.
void kill_remaining_children() {
  const auto self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("PPid:")) continue;
      if (line.substr(line.find_first_not_of(" \t", 5)) == self) {
        ::kill(std::atoi(entry.path().filename().c_str()), SIGKILL);
      }
      break;
    }
  }
}

// Every descendant that outlived the child, reaped; those that linger past the grace are killed.
void reap_descendants() {
  const auto give_up = std::chrono::steady_clock::now() + kDescendantsGrace;
  for (;;) {
    pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0 && errno == ECHILD) return;
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
    if (std::chrono::steady_clock::now() >= give_up) {
      kill_remaining_children();
      while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
    ::_exit(128 + WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

void run_in_private_home() {
  if (const char* already = std::getenv(kPrivateHomeVariable); already && *already) return;
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && base[0] == '/' ? base : "/tmp") + "/vexo-test-home-XXXXXX";
  if (!::mkdtemp(pattern.data())) return;
  const fs::path root = pattern;
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", "home"},
      {"XDG_DATA_HOME", "data"},
      {"XDG_CONFIG_HOME", "config"},
      {"XDG_CACHE_HOME", "cache"},
      {"XDG_STATE_HOME", "state"},
      {"TMPDIR", "tmp"},
  };
  for (const auto& [variable, folder] : folders) {
    auto path = root / folder;
    ::mkdir(path.c_str(), 0700);
    ::setenv(variable, path.c_str(), 1);
  }
  ::setenv(kPrivateHomeVariable, root.c_str(), 1);

  const pid_t parent = ::getpid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t child = ::fork();
  if (child == 0) {
    // The program goes with this process should it be killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    return;
  }
  int status = 1 << 8;
  if (child > 0) {
    g_child = child;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, pass_on);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    reap_descendants();
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  end_as(status);
}

}  // namespace vexo::test_support
