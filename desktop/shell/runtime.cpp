#include "shell/runtime.hpp"

#include <algorithm>

namespace vexo::shell {

AsyncRuntime::AsyncRuntime(unsigned threads) : work_(context_.get_executor()) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
}

AsyncRuntime::~AsyncRuntime() {
  stop();
}

void AsyncRuntime::stop() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
  // A stop requested from a worker leaves that worker to finish on its own.
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.detach();
  }
}

}  // namespace vexo::shell
