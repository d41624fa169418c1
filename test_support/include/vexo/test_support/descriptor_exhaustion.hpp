#pragma once

// Runs the process out of file descriptors, the way a leak elsewhere in a long-running process
// would: the soft RLIMIT_NOFILE is lowered to a little above the highest descriptor in use and
// every free slot below it is taken, so the next open, socket or accept in any thread fails with
// EMFILE. `keep_free` slots are left for the test's own use (a client socket, say). For tests
// only: the limit is process-wide.
//
// Under -fsanitize=vptr the runtime checks a polymorphic type it has not met at that address by
// writing the vtable into a pipe, and reports "invalid vptr" when no pipe can open. A test runs
// the polymorphic code it drives while exhausted once before, with descriptors to spare.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::test_support {

class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(std::size_t keep_free = 0) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest_open() + 16);
    if (lowered.rlim_cur < saved_.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      throw std::runtime_error("setrlimit");
    }
    leave_free(keep_free);
  }
  ~DescriptorExhaustion() { release(); }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  // Takes every slot that is free now, a descriptor another thread closed since included, and
  // then gives back `count` of them. Calling it just before the test uses its slots narrows the
  // time in which a stray close elsewhere could hand a slot to the code under test.
  void leave_free(std::size_t count) {
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        taken_.push_back(fd);
        continue;
      }
      if (errno == EINTR) continue;
      // Another limit (the system's file table, memory) ended the fill first: free slots may
      // remain, and a test relying on exhaustion cannot run here.
      holds_ = errno == EMFILE;
      break;
    }
    for (std::size_t i = 0; i < count && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }

  // Whether the last fill ended on the process's own limit, so that no slot but the ones left
  // free remains.
  bool holds() const { return holds_; }

  // Frees every slot taken and restores the limit; idempotent.
  void release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (!released_) (void)::setrlimit(RLIMIT_NOFILE, &saved_);
    released_ = true;
  }

 private:
  static int highest_open() {
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      auto name = entry.path().filename().string();
      int fd = 0;
      std::from_chars(name.data(), name.data() + name.size(), fd);
      highest = std::max(highest, fd);
    }
    return highest;
  }

  rlimit saved_{};
  std::vector<int> taken_;
  bool released_ = false;
  bool holds_ = false;
};

}  // namespace vexo::test_support
