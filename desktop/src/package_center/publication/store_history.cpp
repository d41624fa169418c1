// The history of the publication store: pages of stored publications in request-digest order.

#include <sys/stat.h>

#include <set>

#include "package_center/publication/store.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::publication::store {
namespace fs = std::filesystem;

TextResult<PublicationHistoryPage> list_saved(const fs::path& app_data_dir,
                                              const std::optional<std::string>& after) {
  if (after && !digest_name(*after)) return std::unexpected(std::string(kInvalidIdentityText));
  auto store = parent(app_data_dir, false);
  if (!store) return std::unexpected(std::move(store.error()));
  PublicationHistoryPage page;
  struct stat status {};
  if (::lstat(store->c_str(), &status) != 0) return page;  // no store lists nothing

  // The listing is streamed, never held whole: only the 33 smallest candidates past the cursor
  // are kept, one more than a page, which tells whether more follow.
  std::error_code error;
  fs::directory_iterator entries(*store, error);
  if (error) return std::unexpected(os_error_text(error.value()));
  std::set<std::string> kept;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    std::string candidate =
        std::string(kSha256Prefix) + lossy_utf8(entries->path().filename().string());
    if (!digest_name(candidate)) continue;
    if (after && candidate <= *after) continue;
    kept.insert(std::move(candidate));
    if (kept.size() > kHistoryPageSize + 1) kept.erase(std::prev(kept.end()));
  }
  if (error) return std::unexpected(os_error_text(error.value()));
  if (kept.size() > kHistoryPageSize) {
    kept.erase(std::prev(kept.end()));
    page.next_cursor = *kept.rbegin();
  }
  for (const auto& digest : kept) {
    auto record = read_record(*store / digest.substr(kSha256Prefix.size()), digest);
    PublicationHistoryItem item{digest, std::nullopt, std::nullopt};
    if (record) {
      item.receipt = std::move(record->receipt);
    } else {
      item.error = std::string(kUnreadableItemText);
    }
    page.items.push_back(std::move(item));
  }
  return page;
}

}  // namespace vexo::desktop::package_center::publication::store
