#pragma once

// Local recovery of native documents: the journal of unsaved drafts that the front end keeps so
// that a reload, a crash or a restart loses none, and the owner gate that it shares with the
// conversation store. The journal is one JSON file rewritten whole through a temporary sibling
// under an exclusive flock held for every operation, reads included, and bounded in record
// count, identity lengths, total draft text and file size. A journal that cannot be read is
// never rewritten: every operation then fails with the load's message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "support/store_files.hpp"
#include "support/workbench_gate.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kRecoveryFullText =
    "Local recovery is full. Download your unsaved document before closing this page.";
inline constexpr std::string_view kRecoveryTooLargeText =
    "Local recovery exceeds its storage size limit.";
inline constexpr std::string_view kRecoveryLinkText = "Local recovery cannot use a symbolic link.";
inline constexpr std::string_view kRecoveryDuplicateText =
    "Local recovery contains duplicate record identities.";
inline constexpr std::string_view kRecoveryTimestampText =
    "Local recovery has an invalid timestamp.";
inline constexpr std::string_view kRecoveryIdentityChangeText =
    "Local recovery cannot change a record's document identity.";
inline constexpr std::string_view kRecoveryVersionText =
    "Local recovery has an unsupported version and was left unchanged.";

// Replacing the journal: each step of placing the new one keeps its own text.
inline constexpr PlacementTexts kRecoveryPlacementTexts{
    .create_temporary = "Local recovery could not create a temporary file: ",
    .write_temporary = "Local recovery could not be written: ",
    .flush_temporary = "Local recovery could not be persisted: ",
    .replace = "Local recovery could not replace its journal: "};

inline constexpr std::string_view kRecoveryDirectoryName = "document-recovery";
// The store as a refusal names it.
inline constexpr std::string_view kRecoveryStoreName = "the document recovery store";
inline constexpr std::string_view kRecoveryJournalName = "drafts-v1.json";
inline constexpr std::string_view kRecoveryLockName = "drafts.lock";

inline constexpr std::size_t kRecoveryMaxRecords = 32;
inline constexpr std::size_t kRecoveryMaxIdBytes = 65'536;
inline constexpr std::size_t kRecoveryMaxKeyBytes = 16'384;
inline constexpr std::size_t kRecoveryMaxJsonUnits = 16'777'216;
inline constexpr std::uint64_t kRecoveryMaxTimestamp = (std::uint64_t{1} << 53) - 1;
// Six bytes for every unit of the largest permitted content and 128 bytes of framing a record.
inline constexpr std::size_t kRecoveryMaxFileBytes =
    6 * kRecoveryMaxJsonUnits +
    kRecoveryMaxRecords * (6 * (kRecoveryMaxIdBytes + kRecoveryMaxKeyBytes) + 128);
static_assert(kRecoveryMaxFileBytes == 116'396'032);

// One journal entry: a draft of the document `key`, kept as text and never parsed here.
struct RecoveryRecord {
  std::string id;
  std::string key;
  std::string json;
  std::uint64_t updated_at = 0;

  bool operator==(const RecoveryRecord&) const = default;
};

using RecoveryJournal = StoreJournal<RecoveryRecord>;

template <class T = void>
using RecoveryOutcome = std::expected<T, std::string>;

// The journal's text: the records reader refuses a 33rd record with the full message.
json::Result<RecoveryJournal> read_recovery_journal(std::string_view text);
std::string write_recovery_journal(const std::vector<RecoveryRecord>& records);

// The records of a journal's text, after its version and every rule of the list.
RecoveryOutcome<std::vector<RecoveryRecord>> decode_recovery_journal(std::string_view text);

// The first broken limit, record count first, then each record in list order: identity, key,
// uniqueness, timestamp, the running draft total. The file cap is checked by load and publish.
RecoveryOutcome<void> validate(const std::vector<RecoveryRecord>& records);

// A missing path passes; a symbolic link is refused.
RecoveryOutcome<void> reject_link(const std::filesystem::path& path);

// The store of one directory (the application data directory's "document-recovery"); each
// operation takes the lock, reads the journal afresh and writes it whole when it changes.
class RecoveryStore {
 public:
  explicit RecoveryStore(std::filesystem::path directory);

  // Stores the record, replacing the one of the same id in place (its key must not change).
  RecoveryOutcome<void> put(RecoveryRecord record) const;
  // The records of `key`, newest first; equal timestamps keep their journal order.
  RecoveryOutcome<std::vector<RecoveryRecord>> read(std::string_view key) const;
  // Drops the record `id` only while it still holds `expected_json`.
  RecoveryOutcome<void> remove(std::string_view id, std::string_view expected_json) const;

 private:
  RecoveryOutcome<HeldStore> lock() const;
  // The records with the UTF-16 length of each draft, counted once for the whole operation.
  RecoveryOutcome<CountedRecords<RecoveryRecord, std::size_t>> load(const HeldStore& store) const;
  RecoveryOutcome<void> publish(const HeldStore& store,
                                const CountedRecords<RecoveryRecord, std::size_t>& drafts) const;

  std::filesystem::path directory_;
};

// The application data directory when the calling webview is the main webview of a registered
// workbench window showing the node facade's own page (the workbench-page gate under its recovery
// texts); otherwise one refusal. Touches no file.
std::expected<std::filesystem::path, std::string> recovery_directory(const shell::App& app,
                                                                     const shell::IpcCall& call);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::RecoveryRecord> {
  using R = desktop::RecoveryRecord;
  static constexpr std::string_view expectation = "struct RecoveryRecord";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("id", &R::id), required("key", &R::key), required("json", &R::json),
                   required("updatedAt", &R::updated_at));
};

}  // namespace vexo::json
