#pragma once

// The operation gate: a read-write lock for tasks, without data. Synchronous tool operations
// hold its read side while they run; an update relaunch takes its write side to wait for all
// of them. Waiters are served in arrival order, so once a writer waits no new reader passes it
// (a lock that prefers readers, as glibc's rwlock does, could keep the relaunch waiting for
// ever behind a stream of queries).

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace vexo::desktop::package_center {

class OperationGate {
 public:
  struct Core;

  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    bool owns_lock() const { return core_ != nullptr; }
    void release();

   private:
    friend class OperationGate;
    Guard(std::shared_ptr<Core> core, bool writer) : core_(std::move(core)), writer_(writer) {}
    std::shared_ptr<Core> core_;
    bool writer_ = false;
  };

  OperationGate();
  asio::awaitable<Guard> read();
  asio::awaitable<Guard> write();
  // Tasks suspended in read() or write().
  std::size_t waiting() const;

 private:
  asio::awaitable<Guard> acquire(bool writer);
  std::shared_ptr<Core> core_;
};

}  // namespace vexo::desktop::package_center
