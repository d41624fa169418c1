#pragma once

// The turns of the local stores (turns.hpp). Every operation of a store takes the store's lock
// file for its whole run (store_files.hpp), so two operations on one store never run at once; so
// that none waits for that lock on a thread, the operations of each store take their turns on a
// queue of the store's own first, and only the one whose turn it is runs on the pool (where it
// still takes the lock file, which another process may hold). The queue bounds the calls that
// wait on it, and a call waiting for its turn holds none of its way in's places: a burst of
// writes to one store on a slow disk leaves every other store, command and the page served.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/turns.hpp"

namespace vexo::desktop {

// The queue of the store in `directory`, named `what` ("the conversation store"), shared by every
// operation of this process that holds or awaits a turn of it. The file lock it stands in front of
// is the process's, so the queue is too: kept while an operation holds it, and let go with the
// last.
std::shared_ptr<TurnQueue> store_queue(const std::filesystem::path& directory,
                                       std::string_view what);

// `work` on the blocking pool once the store in `directory` gives the call its turn
// (in_call_turn).
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> in_store_turn(shell::App& app,
                                                           const shell::IpcCall& call,
                                                           const std::filesystem::path& directory,
                                                           std::string_view what, Work work) {
  auto queue = store_queue(directory, what);
  auto turn = in_call_turn(app, call, std::move(queue), std::move(work));
  co_return co_await std::move(turn);
}

}  // namespace vexo::desktop
