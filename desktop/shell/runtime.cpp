#include "shell/runtime.hpp"

#include <algorithm>
#include <utility>

namespace vexo::shell {

AsyncRuntime::AsyncRuntime(unsigned threads) : context_(std::make_unique<asio::io_context>()) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    workers_.emplace_back([context = context_.get()] {
      auto work = asio::make_work_guard(*context);
      context->run();
    });
  }
}

AsyncRuntime::~AsyncRuntime() {
  stop();
}

asio::any_io_executor AsyncRuntime::executor() {
  std::scoped_lock lock(mutex_);
  return context_->get_executor();
}

void AsyncRuntime::stop() {
  std::unique_ptr<asio::io_context> finished;
  {
    std::scoped_lock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    context_->stop();
    for (auto& worker : workers_) worker.join();
    finished = std::exchange(context_, std::make_unique<asio::io_context>());
  }
  // Destroyed off the lock: releasing a task may release the last handle of its owner.
  finished.reset();
}

}  // namespace vexo::shell
