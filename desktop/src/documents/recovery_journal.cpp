#include "documents/recovery_journal.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"
#include "support/text_failure.hpp"

namespace vexo::desktop {
namespace {

constexpr ProfileStoreTexts kTexts{
    .inspect = "Local recovery could not inspect its storage: ",
    .not_regular = kRecoveryLinkText,
    .create = "Local recovery could not create its storage: ",
    .persist_parent = "Local recovery could not persist its storage directory: ",
    .open_lock = "Local recovery could not open its lock: ",
    .take_lock = "Local recovery could not lock its storage: ",
    .open_journal = "Local recovery could not be read: ",
    .journal_size = "Local recovery could not inspect its size: ",
    .read_journal = "Local recovery could not be read: ",
    .too_large = kRecoveryTooLargeText,
    .placement = kRecoveryPlacementTexts,
    .persist_directory = "Local recovery could not persist its directory: ",
};

constexpr ProfileStoreFiles kFiles{.lock_name = kRecoveryLockName,
                                   .lock_mode = 0666,
                                   .journal_name = kRecoveryJournalName,
                                   .journal_bound = kRecoveryMaxFileBytes};

bool is_identity(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && text.find('\0') == std::string_view::npos;
}

std::string invalid_text(std::string_view what) {
  return fmt::format("Local recovery has an invalid {}.", what);
}

constexpr std::string_view kRecordIdentity = "record identity";
constexpr std::string_view kDocumentIdentity = "document identity";

constexpr JournalRecordBound kRecordBound{.limit = kRecoveryMaxRecords,
                                          .noun = "document recovery records",
                                          .full_text = kRecoveryFullText};

}  // namespace

json::Result<RecoveryJournal> read_recovery_journal(std::string_view text) {
  return read_store_journal<RecoveryRecord>(text, kRecordBound);
}

std::string write_recovery_journal(const std::vector<RecoveryRecord>& records) {
  return write_store_journal(1, records);
}

RecoveryOutcome<void> validate(const std::vector<RecoveryRecord>& records) {
  if (records.size() > kRecoveryMaxRecords) return failure(kRecoveryFullText);
  std::set<std::string_view> ids;
  std::size_t json_units = 0;
  for (const auto& record : records) {
    if (!is_identity(record.id, kRecoveryMaxIdBytes)) return failure(invalid_text(kRecordIdentity));
    if (!is_identity(record.key, kRecoveryMaxKeyBytes)) {
      return failure(invalid_text(kDocumentIdentity));
    }
    if (!ids.insert(record.id).second) return failure(kRecoveryDuplicateText);
    if (record.updated_at > kRecoveryMaxTimestamp) return failure(kRecoveryTimestampText);
    json_units += utf16_length(record.json);
    if (json_units > kRecoveryMaxJsonUnits) return failure(kRecoveryFullText);
  }
  return {};
}

RecoveryOutcome<void> reject_link(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::string(kTexts.inspect) + os_error_description(errno));
  }
  if (S_ISLNK(status.st_mode)) return failure(kRecoveryLinkText);
  return {};
}

RecoveryStore::RecoveryStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

RecoveryOutcome<HeldStore> RecoveryStore::lock() const {
  return hold_store(directory_, kFiles, kTexts);
}

RecoveryOutcome<std::vector<RecoveryRecord>> RecoveryStore::load(const HeldStore& store) const {
  auto bytes = read_journal(store, kFiles, kTexts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::vector<RecoveryRecord>();
  return decode_recovery_journal(as_text(**bytes));
}

RecoveryOutcome<std::vector<RecoveryRecord>> decode_recovery_journal(std::string_view text) {
  auto journal = read_recovery_journal(text);
  if (!journal) {
    return std::unexpected("Local recovery is damaged and was left unchanged: " +
                           journal.error().text());
  }
  if (journal->version != 1) return failure(kRecoveryVersionText);
  if (auto valid = validate(journal->records); !valid) return std::unexpected(valid.error());
  return std::move(journal->records);
}

RecoveryOutcome<void> RecoveryStore::publish(const HeldStore& store,
                                             const std::vector<RecoveryRecord>& records) const {
  if (auto valid = validate(records); !valid) return valid;
  return publish_journal(store, write_recovery_journal(records), kFiles, kTexts);
}

RecoveryOutcome<void> RecoveryStore::put(const RecoveryRecord& record) const {
  if (auto valid = validate({record}); !valid) return valid;
  auto store = lock();
  if (!store) return std::unexpected(std::move(store.error()));
  auto records = load(*store);
  if (!records) return std::unexpected(std::move(records.error()));
  auto same = std::ranges::find(*records, record.id, &RecoveryRecord::id);
  if (same == records->end()) {
    records->push_back(record);
  } else if (same->key != record.key) {
    return failure(kRecoveryIdentityChangeText);
  } else {
    *same = record;
  }
  return publish(*store, *records);
}

RecoveryOutcome<std::vector<RecoveryRecord>> RecoveryStore::read(std::string_view key) const {
  if (!is_identity(key, kRecoveryMaxKeyBytes)) {
    return failure(invalid_text(kDocumentIdentity));
  }
  auto store = lock();
  if (!store) return std::unexpected(std::move(store.error()));
  auto records = load(*store);
  if (!records) return records;
  std::erase_if(*records, [&](const RecoveryRecord& record) { return record.key != key; });
  std::ranges::stable_sort(*records, std::ranges::greater{}, &RecoveryRecord::updated_at);
  return records;
}

RecoveryOutcome<void> RecoveryStore::remove(std::string_view id,
                                            std::string_view expected_json) const {
  if (!is_identity(id, kRecoveryMaxIdBytes)) return failure(invalid_text(kRecordIdentity));
  if (utf16_length(expected_json) > kRecoveryMaxJsonUnits) return failure(kRecoveryFullText);
  auto store = lock();
  if (!store) return std::unexpected(std::move(store.error()));
  auto records = load(*store);
  if (!records) return std::unexpected(std::move(records.error()));
  const auto dropped = std::erase_if(*records, [&](const RecoveryRecord& record) {
    return record.id == id && record.json == expected_json;
  });
  if (dropped == 0) return {};
  return publish(*store, *records);
}

}  // namespace vexo::desktop
