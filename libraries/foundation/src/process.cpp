#include "vexo/foundation/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace vexo {
namespace {

constexpr auto kExitPollInterval = std::chrono::milliseconds(25);

std::optional<std::string> signal_name(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    default:
      return std::nullopt;
  }
}

std::string name_of(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// The pipe ends: the parent's keeps close-on-exec, the child's is moved onto its stream by
// the spawn's file actions, which clears the flag there only.
struct StreamPlan {
  UniqueFd parent_end;
  UniqueFd child_end;
};

std::expected<StreamPlan, std::string> plan_stream(Stdio mode, bool child_reads) {
  StreamPlan plan;
  if (mode == Stdio::Pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    plan.parent_end = child_reads ? std::move(write_end) : std::move(read_end);
    plan.child_end = child_reads ? std::move(read_end) : std::move(write_end);
  } else if (mode == Stdio::Null) {
    int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    plan.child_end.reset(fd);
  }
  return plan;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int configure(const Command& command, const StreamPlan (&streams)[3]) {
    for (int target = 0; target < 3; ++target) {
      if (!streams[target].child_end) continue;
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, streams[target].child_end.get(),
                                                      target))
        return rc;
    }
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    if (command.working_directory) {
      if (int rc =
              ::posix_spawn_file_actions_addchdir_np(&actions_, command.working_directory->c_str()))
        return rc;
    }
    sigset_t empty;
    sigset_t all;
    ::sigemptyset(&empty);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes_, &empty);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    ::posix_spawnattr_setpgroup(&attributes_, 0);
    return ::posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Command& Command::arg(std::string value) {
  args.push_back(std::move(value));
  return *this;
}

Command& Command::set_env(std::string name, std::string value) {
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::remove_env(std::string name) {
  env.emplace_back(std::move(name), std::nullopt);
  return *this;
}

std::optional<std::string> Command::env_value(const std::string& name) const {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  if (const char* value = ::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : env) {
    std::erase_if(entries, [&](const std::string& entry) { return name_of(entry) == name; });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::string ExitStatus::text() const {
  if (signal == 0) return fmt::format("exit status: {}", code);
  if (auto name = signal_name(signal)) return fmt::format("signal: {} ({})", signal, *name);
  return fmt::format("signal: {}", signal);
}

ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return {.code = 0, .signal = WTERMSIG(status)};
  return {.code = WEXITSTATUS(status), .signal = 0};
}

std::expected<Child, std::string> spawn(const Command& command) {
  StreamPlan streams[3];
  const std::pair<Stdio, bool> modes[3] = {
      {command.stdin_mode, true}, {command.stdout_mode, false}, {command.stderr_mode, false}};
  for (int i = 0; i < 3; ++i) {
    auto plan = plan_stream(modes[i].first, modes[i].second);
    if (!plan) return std::unexpected(plan.error());
    streams[i] = std::move(*plan);
  }
  SpawnSetup setup;
  if (int rc = setup.configure(command, streams)) return std::unexpected(os_error_text(rc));

  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto env_texts = command.environment();
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env_texts);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, command.program.c_str(), setup.actions(), setup.attributes(),
                             argv.data(), envp.data()))
    return std::unexpected(os_error_text(rc));

  Child child;
  child.pid_ = pid;
  child.stdin_pipe = std::move(streams[0].parent_end);
  child.stdout_pipe = std::move(streams[1].parent_end);
  child.stderr_pipe = std::move(streams[2].parent_end);
  return child;
}

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  stdin_pipe = std::move(other.stdin_pipe);
  stdout_pipe = std::move(other.stdout_pipe);
  stderr_pipe = std::move(other.stderr_pipe);
  pid_ = std::exchange(other.pid_, -1);
  status_ = std::exchange(other.status_, std::nullopt);
  return *this;
}

namespace {
constexpr std::string_view kNoChildText = "no child process";
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(std::string(kNoChildText));
  int raw = 0;
  pid_t rc = ::waitpid(pid_, &raw, WNOHANG);
  if (rc < 0) return std::unexpected(os_error_text(errno));
  if (rc == 0) return std::optional<ExitStatus>{};
  status_ = ExitStatus::from_wait_status(raw);
  return status_;
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(std::string(kNoChildText));
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  status_ = ExitStatus::from_wait_status(raw);
  return *status_;
}

bool Child::wait_for(SteadyClock::duration timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    auto state = try_wait();
    if (!state) return false;
    if (*state) return true;
    auto now = SteadyClock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(kExitPollInterval, deadline - now));
  }
}

std::expected<void, std::string> Child::signal(int signal_number) {
  // Once reaped, the group's number may already belong to another process.
  if (pid_ <= 0 || status_) return std::unexpected(std::string(kNoChildText));
  if (::kill(-pid_, signal_number) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::optional<std::string> Child::terminate(SteadyClock::duration grace) {
  std::vector<std::string> warnings;
  auto finish = [&]() -> std::optional<std::string> {
    stdin_pipe.reset();
    stdout_pipe.reset();
    stderr_pipe.reset();
    if (warnings.empty()) return std::nullopt;
    std::string joined = warnings.front();
    for (std::size_t i = 1; i < warnings.size(); ++i) joined += "; " + warnings[i];
    return joined;
  };
  if (pid_ < 0 || status_) return finish();

  auto first = try_wait();
  if (!first) warnings.push_back("inspect child process: " + first.error());
  if (first && *first) return finish();

  bool signalled = true;
  if (auto sent = signal(SIGTERM); !sent) {
    warnings.push_back("signal child process: " + sent.error());
    signalled = false;
  }
  if (signalled && wait_for(grace)) return finish();

  auto again = try_wait();
  if (!again || !*again) {
    if (auto sent = signal(SIGKILL); !sent)
      warnings.push_back("force-stop child process: " + sent.error());
  }
  stdin_pipe.reset();
  if (auto reaped = wait(); !reaped) warnings.push_back("reap child process: " + reaped.error());
  return finish();
}

}  // namespace vexo
