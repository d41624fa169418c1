#pragma once

// Lets the files of this process grow to a few bytes only, the way a full disk or a quota would
// stop a write half-way: the soft RLIMIT_FSIZE is lowered and SIGXFSZ ignored, so a write beyond
// the limit fails with EFBIG instead of ending the process. For tests only: the limit is
// process-wide.

#include <sys/resource.h>

#include <csignal>

namespace vexo::test_support {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

}  // namespace vexo::test_support
