#include "support/store_turns.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "support/desktop_log.hpp"

namespace vexo::desktop {

std::shared_ptr<shell::AsyncLock> store_queue(const std::filesystem::path& directory) {
  static std::mutex mutex;
  // One entry for each store an operation holds or awaits: a handful for each data directory.
  static std::map<std::string, std::weak_ptr<shell::AsyncLock>, std::less<>> queues;
  std::scoped_lock lock(mutex);
  std::erase_if(queues, [](const auto& entry) { return entry.second.expired(); });
  auto& entry = queues[directory.lexically_normal().string()];
  if (auto queue = entry.lock()) return queue;
  auto queue = std::make_shared<shell::AsyncLock>();
  entry = queue;
  return queue;
}

void report_dropped_unrun(std::string_view command, const std::filesystem::path& directory) {
  if (!log_enabled()) return;
  emit_log(LogLevel::Info,
           fmt::format("{} on the store {} was dropped unrun: its caller had gone before its turn",
                       command, directory.string()));
}

}  // namespace vexo::desktop
