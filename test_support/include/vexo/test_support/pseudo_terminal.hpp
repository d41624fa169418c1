#pragma once

// A pseudo-terminal for a test: what the test types on its far side, the code under test reads
// on its near side, as a person at a terminal would type it. For tests.

#include <fcntl.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::test_support {

class PseudoTerminal {
 public:
  // Both sides open, neither of them this process's controlling terminal; the near side has the
  // modes a new terminal has (canonical, echo on). Invalid descriptors when one cannot be had.
  PseudoTerminal() {
    far_ = files::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!far_ || ::grantpt(far_.get()) != 0 || ::unlockpt(far_.get()) != 0) return;
    const char* name = ::ptsname(far_.get());
    if (!name) return;
    path_ = name;
    near_ = files::Fd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  }

  bool opened() const { return far_ && near_; }
  // The side the code under test reads, and its path.
  const files::Fd& near() const { return near_; }
  const std::string& path() const { return path_; }
  // The side the test types on and reads echoes from.
  const files::Fd& far() const { return far_; }
  // Types `bytes`; false when the terminal takes them not.
  bool type(std::string_view bytes) const {
    return files::write_all(far_, as_bytes(bytes)).has_value();
  }
  // Closes the far side: the terminal hangs up.
  void hang_up() { far_.reset(); }

 private:
  files::Fd far_;
  files::Fd near_;
  std::string path_;
};

}  // namespace vexo::test_support
