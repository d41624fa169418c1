/*
 * Finds a store's queue in one process-wide table keyed by the normalized directory, so a/./b and
 * a/b share turns.
 */
#include "support/store_turns.hpp"

namespace vexo::desktop {

std::shared_ptr<TurnQueue> store_queue(const std::filesystem::path& directory,
                                       std::string_view what) {
  static TurnQueues queues;
  return queues.of(directory.lexically_normal().string(), what);
}

}  // namespace vexo::desktop
