#include "documents/recovery_journal.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <span>
#include <utility>

#include "support/text_failure.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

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

// The records with the UTF-16 length of each draft.
using CountedDrafts = CountedRecords<RecoveryRecord, std::size_t>;

std::vector<std::size_t> json_units_of(std::span<const RecoveryRecord> records) {
  std::vector<std::size_t> units;
  units.reserve(records.size());
  for (const auto& record : records) units.push_back(utf16_length(record.json));
  return units;
}

// The rules of validate, with the drafts' lengths already counted.
RecoveryOutcome<void> validate_counted(std::span<const RecoveryRecord> records,
                                       std::span<const std::size_t> json_units) {
  if (records.size() > kRecoveryMaxRecords) return failure(kRecoveryFullText);
  std::set<std::string_view> ids;
  std::size_t total_units = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    if (!is_identity(record.id, kRecoveryMaxIdBytes)) return failure(invalid_text(kRecordIdentity));
    if (!is_identity(record.key, kRecoveryMaxKeyBytes)) {
      return failure(invalid_text(kDocumentIdentity));
    }
    if (!ids.insert(record.id).second) return failure(kRecoveryDuplicateText);
    if (record.updated_at > kRecoveryMaxTimestamp) return failure(kRecoveryTimestampText);
    total_units += json_units[i];
    if (total_units > kRecoveryMaxJsonUnits) return failure(kRecoveryFullText);
  }
  return {};
}

RecoveryOutcome<CountedDrafts> decode_counted(std::string_view text) {
  auto journal = read_recovery_journal(text);
  if (!journal) {
    return std::unexpected("Local recovery is damaged and was left unchanged: " +
                           journal.error().text());
  }
  if (journal->version != 1) return failure(kRecoveryVersionText);
  CountedDrafts drafts{std::move(journal->records), {}};
  drafts.counts = json_units_of(drafts.records);
  if (auto valid = validate_counted(drafts.records, drafts.counts); !valid) {
    return std::unexpected(valid.error());
  }
  return drafts;
}

}  // namespace

json::Result<RecoveryJournal> read_recovery_journal(std::string_view text) {
  return read_store_journal<RecoveryRecord>(text, kRecordBound);
}

std::string write_recovery_journal(const std::vector<RecoveryRecord>& records) {
  // The texts as they are and the keys and numbers of each record.
  constexpr std::size_t kRecordFramingBytes = 128;
  std::size_t expected_bytes = kRecordFramingBytes;
  for (const auto& record : records) {
    expected_bytes +=
        record.id.size() + record.key.size() + record.json.size() + kRecordFramingBytes;
  }
  return write_store_journal(1, records, expected_bytes);
}

RecoveryOutcome<void> validate(const std::vector<RecoveryRecord>& records) {
  return validate_counted(records, json_units_of(records));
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

RecoveryOutcome<CountedRecords<RecoveryRecord, std::size_t>> RecoveryStore::load(
    const HeldStore& store) const {
  auto bytes = read_journal(store, kFiles, kTexts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return CountedDrafts();
  return decode_counted(as_text(**bytes));
}

RecoveryOutcome<std::vector<RecoveryRecord>> decode_recovery_journal(std::string_view text) {
  auto drafts = decode_counted(text);
  if (!drafts) return std::unexpected(std::move(drafts.error()));
  return std::move(drafts->records);
}

RecoveryOutcome<void> RecoveryStore::publish(
    const HeldStore& store, const CountedRecords<RecoveryRecord, std::size_t>& drafts) const {
  if (auto valid = validate_counted(drafts.records, drafts.counts); !valid) return valid;
  return publish_journal(store, write_recovery_journal(drafts.records), kFiles, kTexts);
}

RecoveryOutcome<void> RecoveryStore::put(RecoveryRecord record) const {
  const std::size_t units = utf16_length(record.json);
  if (auto valid = validate_counted({&record, 1}, {&units, 1}); !valid) return valid;
  auto store = lock();
  if (!store) return std::unexpected(std::move(store.error()));
  auto drafts = load(*store);
  if (!drafts) return std::unexpected(std::move(drafts.error()));
  auto same = std::ranges::find(drafts->records, record.id, &RecoveryRecord::id);
  if (same != drafts->records.end() && same->key != record.key) {
    return failure(kRecoveryIdentityChangeText);
  }
  drafts->place(static_cast<std::size_t>(same - drafts->records.begin()), std::move(record), units);
  return publish(*store, *drafts);
}

RecoveryOutcome<std::vector<RecoveryRecord>> RecoveryStore::read(std::string_view key) const {
  if (!is_identity(key, kRecoveryMaxKeyBytes)) {
    return failure(invalid_text(kDocumentIdentity));
  }
  auto store = lock();
  if (!store) return std::unexpected(std::move(store.error()));
  auto drafts = load(*store);
  if (!drafts) return std::unexpected(std::move(drafts.error()));
  auto& records = drafts->records;
  std::erase_if(records, [&](const RecoveryRecord& record) { return record.key != key; });
  std::ranges::stable_sort(records, std::ranges::greater{}, &RecoveryRecord::updated_at);
  return std::move(records);
}

RecoveryOutcome<void> RecoveryStore::remove(std::string_view id,
                                            std::string_view expected_json) const {
  if (!is_identity(id, kRecoveryMaxIdBytes)) return failure(invalid_text(kRecordIdentity));
  if (utf16_length(expected_json) > kRecoveryMaxJsonUnits) return failure(kRecoveryFullText);
  auto store = lock();
  if (!store) return std::unexpected(std::move(store.error()));
  auto drafts = load(*store);
  if (!drafts) return std::unexpected(std::move(drafts.error()));
  const auto dropped = drafts->erase_if([&](const RecoveryRecord& record) {
    return record.id == id && record.json == expected_json;
  });
  if (dropped == 0) return {};
  return publish(*store, *drafts);
}

}  // namespace vexo::desktop
