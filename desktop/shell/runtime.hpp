#pragma once

// The shell's async runtime: an I/O context run by a fixed set of worker threads. Tasks are
// Asio coroutines or handlers on its executor; stopping ends every pending wait.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexo::shell {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned threads);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::any_io_executor executor();
  // Joins the workers and destroys every task that is still suspended, releasing what it
  // holds (tasks keep application handles, which would otherwise keep the shell alive). Work
  // handed over afterwards never runs. Called from outside the workers; idempotent.
  void stop();

 private:
  std::mutex mutex_;
  std::unique_ptr<asio::io_context> context_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace vexo::shell
