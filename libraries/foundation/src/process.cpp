#include "vexo/foundation/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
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

// The pipe ends: the parent's keeps close-on-exec, the child's is placed on its stream between
// fork and exec, which clears the flag there only.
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

// Everything the child needs, prepared before the fork: between fork and exec the child of a
// threaded process may only make async-signal-safe calls, so it must not allocate or format.
struct LaunchPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;  // nullptr keeps the parent's
  int streams[3] = {-1, -1, -1};            // placed on 0, 1 and 2; -1 inherits the parent's
  std::optional<int> parent_death_signal;
};

// The exit code of a child that could not be set up; the cause reaches the parent through the
// report pipe.
constexpr int kSetupFailedExitCode = 127;
constexpr int kFirstNonStandardFd = 3;
// The child's own stack until it execs; it shares the parent's memory (see fork_and_exec).
constexpr std::size_t kChildStackBytes = 64 * 1024;

// The child code runs on a stack the address sanitizer does not know and never returns, so it
// would leave its frames' shadow poisoned for the next child.
#define VEXO_CHILD_CODE __attribute__((no_sanitize("address")))

[[noreturn]] VEXO_CHILD_CODE void fail_setup(int report_fd, int error_number) {
  (void)!::write(report_fd, &error_number, sizeof error_number);
  ::_exit(kSetupFailedExitCode);
}

// Moves a descriptor above the standard streams, so that placing one stream cannot overwrite
// the source of another.
VEXO_CHILD_CODE int above_standard_streams(int fd) {
  if (fd < 0 || fd >= kFirstNonStandardFd) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstNonStandardFd);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] VEXO_CHILD_CODE void run_child(const LaunchPlan& plan, int report_fd, pid_t parent) {
  if (plan.parent_death_signal) {
    if (::prctl(PR_SET_PDEATHSIG, *plan.parent_death_signal) != 0) fail_setup(report_fd, errno);
    // A parent that died before the prctl took effect sends no signal: stop here instead.
    if (::getppid() != parent) ::_exit(kSetupFailedExitCode);
  }
  if (::setpgid(0, 0) != 0) fail_setup(report_fd, errno);
  // Every signal is still blocked (as in the spawning thread), so no handler of the parent can
  // run here before the dispositions are back to their defaults.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // SIGKILL, SIGSTOP and the C library's own signals refuse; nothing to do for them.
    (void)::sigaction(signal_number, &default_action, nullptr);
  }

  report_fd = above_standard_streams(report_fd);
  if (report_fd < 0) ::_exit(kSetupFailedExitCode);
  int sources[3];
  for (int target = 0; target < 3; ++target) {
    sources[target] = above_standard_streams(plan.streams[target]);
    if (plan.streams[target] >= 0 && sources[target] < 0) fail_setup(report_fd, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) fail_setup(report_fd, errno);
  }
  // Keep the report pipe at 3 and close everything above it; exec closes the pipe itself.
  if (report_fd != kFirstNonStandardFd) {
    if (::dup3(report_fd, kFirstNonStandardFd, O_CLOEXEC) < 0) fail_setup(report_fd, errno);
    report_fd = kFirstNonStandardFd;
  }
  ::closefrom(kFirstNonStandardFd + 1);

  if (plan.working_directory && ::chdir(plan.working_directory) != 0) {
    fail_setup(report_fd, errno);
  }
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_setup(report_fd, errno);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_setup(report_fd, errno);
}

struct ChildStart {
  const LaunchPlan* plan;
  int report_fd;
  pid_t parent;
};

VEXO_CHILD_CODE int child_entry(void* argument) {
  const auto* start = static_cast<const ChildStart*>(argument);
  run_child(*start->plan, start->report_fd, start->parent);
}

class ChildStack {
 public:
  ChildStack() {
    void* memory = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory != MAP_FAILED) base_ = static_cast<std::byte*>(memory);
  }
  ~ChildStack() {
    if (base_) ::munmap(base_, kChildStackBytes);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  bool valid() const { return base_ != nullptr; }
  void* top() const { return base_ + kChildStackBytes; }  // stacks grow down here

 private:
  std::byte* base_ = nullptr;
};

// Starts the child and waits until it has exec'd or failed; the error is the errno of whichever
// step failed, in the parent or in the child. Like posix_spawn, the child shares the parent's
// memory and the parent is suspended until the exec (CLONE_VM | CLONE_VFORK): a copy-on-write
// fork of a large process costs many times more, since its page tables are copied.
std::expected<pid_t, int> fork_and_exec(const LaunchPlan& plan, const ChildStack& stack) {
  if (!stack.valid()) return std::unexpected(ENOMEM);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  ChildStart start{.plan = &plan, .report_fd = report_write.get(), .parent = ::getpid()};
  const pid_t pid = ::clone(child_entry, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  if (pid < 0) return std::unexpected(errno);
  report_write.reset();

  // End of file means the exec succeeded (the pipe is close-on-exec) or the child died early.
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof child_error)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(child_error);
}

// A child's parent-death signal fires when the *thread* that started it ends, not the process.
// So every child is started by one thread that lives as long as the process: started on first
// use, never joined, and never destroyed, since it outlives every static destructor.
class Spawner {
 public:
  Spawner() = default;
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  static std::expected<Spawner*, int> instance() {
    static std::mutex guard;
    static Spawner* current = nullptr;
    std::lock_guard lock(guard);
    // A child forked without exec inherits the pointer but not the thread: it starts its own.
    if (current == nullptr || current->owner_ != ::getpid()) {
      auto started = std::make_unique<Spawner>();
      try {
        std::thread(&Spawner::run, started.get()).detach();
      } catch (const std::system_error& error) {
        return std::unexpected(error.code().value());
      }
      current = started.release();  // deliberately never freed: its thread runs until exit
    }
    return current;
  }

  std::expected<pid_t, int> launch(const LaunchPlan& plan) {
    Request request{.plan = &plan, .result = std::nullopt};
    std::unique_lock lock(mutex_);
    pending_.push_back(&request);
    work_.notify_one();
    done_.wait(lock, [&] { return request.result.has_value(); });
    return *request.result;
  }

 private:
  struct Request {
    const LaunchPlan* plan;
    std::optional<std::expected<pid_t, int>> result;
  };

  void run() {
    // Signals go to the process's other threads; the children start with all of them blocked
    // until their dispositions are reset.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !pending_.empty(); });
      Request* request = pending_.front();
      pending_.pop_front();
      lock.unlock();
      auto result = fork_and_exec(*request->plan, stack_);
      lock.lock();
      request->result = result;
      done_.notify_all();
    }
  }

  const pid_t owner_ = ::getpid();
  const ChildStack stack_;  // one child starts at a time
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Request*> pending_;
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
  if (clear_env) return std::nullopt;
  if (const char* value = ::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> entries;
  if (!clear_env) {
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  }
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

  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto env_texts = command.environment();
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env_texts);
  LaunchPlan plan{
      .program = command.program.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .working_directory = command.working_directory ? command.working_directory->c_str() : nullptr,
      .streams = {streams[0].child_end.get(), streams[1].child_end.get(),
                  streams[2].child_end.get()},
      .parent_death_signal = command.parent_death_signal,
  };

  auto spawner = Spawner::instance();
  if (!spawner) return std::unexpected(os_error_text(spawner.error()));
  auto pid = (*spawner)->launch(plan);
  if (!pid) return std::unexpected(os_error_text(pid.error()));

  Child child;
  child.pid_ = *pid;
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

UniqueFd Child::exit_descriptor() const {
  if (pid_ <= 0 || status_) return UniqueFd();
#ifdef SYS_pidfd_open
  // An unreaped child keeps its number, so the descriptor cannot name another process.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
#else
  return UniqueFd();
#endif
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

namespace {

// Appends what the pipe holds now; false once it has ended (or failed, with `error` set).
bool drain_capped(int fd, std::string& kept, bool& over_cap, std::size_t cap, int& error) {
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      auto bytes = std::string_view(buffer, static_cast<std::size_t>(got));
      std::size_t room = cap - std::min(kept.size(), cap);
      if (bytes.size() > room) over_cap = true;
      kept.append(bytes.substr(0, room));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    if (got < 0) error = errno;
    return false;
  }
}

}  // namespace

std::expected<CapturedRun, std::string> run_captured(Command command, SteadyClock::duration limit,
                                                     std::size_t cap_bytes) {
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  auto child = spawn(command);
  if (!child) return std::unexpected(std::move(child.error()));
  const auto deadline = SteadyClock::now() + limit;
  CapturedRun run;
  std::array<UniqueFd, 2> pipes{std::move(child->stdout_pipe), std::move(child->stderr_pipe)};
  std::array<std::string*, 2> kept{&run.stdout_bytes, &run.stderr_bytes};
  std::array<bool*, 2> over{&run.stdout_over_cap, &run.stderr_over_cap};
  for (const auto& pipe : pipes)
    ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
  int error = 0;
  bool late = false;
  while ((pipes[0] || pipes[1]) && error == 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    std::array<pollfd, 2> fds{};
    for (std::size_t i = 0; i < 2; ++i) fds[i] = {pipes[i] ? pipes[i].get() : -1, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
      error = errno;
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!pipes[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!drain_capped(pipes[i].get(), *kept[i], *over[i], cap_bytes, error)) pipes[i].reset();
    }
  }
  if (!late && error == 0) late = !child->wait_for(deadline - SteadyClock::now());
  if (late || error != 0) {
    // The group: a descendant that holds a stream or hangs goes with the child.
    ::kill(-child->pid(), SIGKILL);
    (void)child->wait();
  }
  if (error != 0) return std::unexpected(os_error_text(error));
  if (!late) run.status = child->status();
  return run;
}

}  // namespace vexo
