#pragma once

// The browser surface fixture stand-in (stand-ins/vexo-browser-fixture) on a free loopback port,
// with the faults given, for tests and benchmarks. The users link the foundation.

#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "vexo/foundation/process.hpp"

namespace vexo::test_support {

class BrowserFixture {
 public:
  // `faults` is the value of VEXO_BROWSER_FIXTURE_FAULTS (comma-separated; empty for none).
  explicit BrowserFixture(std::string executable, std::string faults = {}) {
    Command command(std::move(executable));
    command.args = {"--port", "0"};
    command.stdout_mode = Stdio::Pipe;
    command.set_env("VEXO_BROWSER_FIXTURE_FAULTS", std::move(faults));
    auto spawned = spawn(command);
    if (!spawned) return;
    child_ = std::move(*spawned);
    // The stand-in names the port it took on its first line: "listening PORT".
    std::string line;
    char c = 0;
    while (::read(child_.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
    if (line.starts_with("listening ")) origin_ = "http://127.0.0.1:" + line.substr(10) + "/";
  }
  ~BrowserFixture() { (void)child_.terminate(std::chrono::seconds(2)); }
  BrowserFixture(const BrowserFixture&) = delete;
  BrowserFixture& operator=(const BrowserFixture&) = delete;

  // "http://127.0.0.1:PORT/"; empty when the stand-in did not start.
  const std::string& origin() const { return origin_; }

 private:
  Child child_;
  std::string origin_;
};

}  // namespace vexo::test_support
