#pragma once

// The turns of the local stores. Every operation of a store takes the store's lock file for its
// whole run (store_files.hpp), so two operations on one store never run at once; one that waited
// for the lock on a thread of the blocking pool held that thread while another operation of the
// same store wrote, and a burst of writes to one store on a slow disk held every thread of the
// pool, leaving the other stores and commands queued behind it. So the operations of each store
// take their turns on a queue of the store's own first: an operation waiting for its turn is a
// suspended task, holding no thread, and only the one whose turn it is runs on the pool (where
// it still takes the lock file, which another process may hold).
//
// A call whose caller has gone while its operation waited for its turn (the page that made it
// reloaded, a client gave up) is dropped unrun when its turn comes: nobody would read its answer,
// and a caller that retries would otherwise queue a second copy behind the first. The desktop's
// log says so.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace vexo::desktop {

// The answer of an operation dropped unrun because its caller had gone before its turn.
inline constexpr std::string_view kDroppedUnrunText =
    "the call was not carried out: its caller had gone before its turn";

// The queue of the store in `directory`, shared by every operation of this process that holds
// or awaits a turn of it. The file lock it stands in front of is the process's, so the queue is
// too: kept while an operation holds it, and let go with the last.
std::shared_ptr<shell::AsyncLock> store_queue(const std::filesystem::path& directory);

// Records in the desktop's log that `command` was dropped unrun on the store in `directory`.
void report_dropped_unrun(std::string_view command, const std::filesystem::path& directory);

// `work` on the blocking pool once the store in `directory` gives the call its turn; the call's
// way in decides whether its caller can leave (a window's own call never does). `work` returns
// an expected with text errors; a failure escaping it is its text.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> in_store_turn(shell::App& app,
                                                           const shell::IpcCall& call,
                                                           const std::filesystem::path& directory,
                                                           Work work) {
  // What the task needs of the call is copied: the call may be moved while the task waits.
  auto caller = call.caller;
  const auto command = call.command;
  auto pool = app.blocking();
  auto queue = store_queue(directory);
  auto acquiring = queue->acquire();
  auto turn = co_await std::move(acquiring);
  if (caller && caller->gone()) {
    report_dropped_unrun(command, directory);
    co_return std::unexpected(std::string(kDroppedUnrunText));
  }
  auto running = shell::run_blocking(std::move(pool), std::move(work));
  co_return co_await std::move(running);
}

}  // namespace vexo::desktop
