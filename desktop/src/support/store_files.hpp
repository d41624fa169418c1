#pragma once

// The file steps that the local stores of the application data directory share: a store
// directory that is created on demand and then held open, a lock file held with flock, a
// journal read through the open directory with a bound, and a journal replaced through a
// temporary sibling. Every entry is opened without following a link and without blocking, and
// the descriptor is checked, so that an entry swapped for a link, a FIFO or a device between a
// status check and the open is refused instead of followed or waited on. Each store gives its
// own texts; a text that wraps a system error is followed by that error's description.

#include <fmt/format.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

// The texts of the steps of placing a file through a temporary sibling; each prefix is followed
// by the system error's description (an empty prefix gives the description alone).
struct PlacementTexts {
  std::string_view create_temporary;
  std::string_view write_temporary;
  std::string_view flush_temporary;
  std::string_view replace;
};

// The texts of one store; a prefix is followed by the system error's description (an empty
// prefix gives the description alone).
struct ProfileStoreTexts {
  std::string_view inspect;         // a status that cannot be read
  std::string_view not_regular;     // whole text: a link or special file
  std::string_view create;          // the store directory cannot be created
  std::string_view persist_parent;  // the parent of a new store directory cannot be flushed
  std::string_view open_lock;
  std::string_view take_lock;
  std::string_view open_journal;
  std::string_view journal_size;
  std::string_view read_journal;
  std::string_view too_large;  // whole text
  PlacementTexts placement;    // the new journal
  std::string_view persist_directory;
};

struct ProfileStoreFiles {
  std::string_view lock_name;
  mode_t lock_mode = 0600;
  std::string_view journal_name;
  // The largest journal accepted, on reading and on writing.
  std::size_t journal_bound = 0;
};

// The system error's description, or our own refusal's message.
std::string error_cause(const files::Error& error);
std::string with_cause(std::string_view prefix, const files::Error& error);

enum class EntryKind { Directory, File };

// The profile-file rule: a missing entry passes; an entry of another kind (a link, a device, a
// pipe, a socket, a file for a directory or the reverse) is refused.
std::expected<void, std::string> check_entry(const files::Fd& dir, std::string_view name,
                                             EntryKind kind, const ProfileStoreTexts& texts);
// The same for a path, whose last component alone is not followed.
std::expected<void, std::string> check_path(const std::filesystem::path& path, EntryKind kind,
                                            const ProfileStoreTexts& texts);

// An opened entry that must be of `kind`; a link or an entry of another kind is the regular-file
// refusal, any other failure `prefix` with the cause.
std::expected<files::Fd, std::string> checked_open(files::Result<files::Fd> fd, EntryKind kind,
                                                   std::string_view prefix,
                                                   const ProfileStoreTexts& texts);
// open_entry, then checked_open.
std::expected<files::Fd, std::string> open_checked(const files::Fd& dir, std::string_view name,
                                                   int flags, mode_t mode, EntryKind kind,
                                                   std::string_view prefix,
                                                   const ProfileStoreTexts& texts);

// The store directory while its lock is held: released when dropped.
struct HeldStore {
  files::Fd directory;
  files::FileLock lock;
};

// Creates the store directory (and its missing ancestors, mode 0777 less the umask), flushes its
// parent when it is new, opens it, and takes the exclusive lock on the lock file, waiting for
// another holder.
std::expected<HeldStore, std::string> hold_store(const std::filesystem::path& directory,
                                                 const ProfileStoreFiles& files,
                                                 const ProfileStoreTexts& texts);

// The journal's bytes, or nullopt when there is none. At most journal_bound + 1 bytes are read
// whatever the file claims.
std::expected<std::optional<Bytes>, std::string> read_journal(const HeldStore& store,
                                                              const ProfileStoreFiles& files,
                                                              const ProfileStoreTexts& texts);

enum class Placement { Replace, NoReplace };

// One step of placing a file that failed, with its cause.
struct PlaceFailure {
  enum class Step { CreateTemporary, Write, Flush, Rename } step;
  files::Error error;
};

// The text of a failed step, and that text followed by the failure's cause.
std::string_view placement_prefix(PlaceFailure::Step step, const PlacementTexts& texts);
std::string placement_failure_text(const PlaceFailure& failure, const PlacementTexts& texts);

// Writes `content` to a new temporary sibling of `name` (mode `mode`), flushes it and renames it
// to `name`, over an existing file or only when none exists; the temporary is removed on
// failure. The directory is not flushed.
std::expected<void, PlaceFailure> place_file(const files::Fd& dir, std::string_view name,
                                             ByteView content, mode_t mode, Placement placement);

// Replaces the journal: the temporaries of writers that died are removed first (the lock is
// held, so none is live), then the new content is placed and the directory flushed.
std::expected<void, std::string> publish_journal(const HeldStore& store, std::string_view content,
                                                 const ProfileStoreFiles& files,
                                                 const ProfileStoreTexts& texts);

// --- The journal text ------------------------------------------------------------------------

// A store's journal: {"version": n, "records": [...]}.
template <class Record>
struct StoreJournal {
  std::uint32_t version = 0;
  std::vector<Record> records;
};

// A journal's records with a count kept beside each, position for position: the UTF-16 lengths
// of its texts, so that an operation counts each text once however often it checks the rules
// (on the journal as loaded, as changed and as published).
template <class Record, class Count>
struct CountedRecords {
  std::vector<Record> records;
  std::vector<Count> counts;

  // `record` in place of the one at `at`, or after the last when `at` is the end.
  void place(std::size_t at, Record record, Count count) {
    if (at == records.size()) {
      records.push_back(std::move(record));
      counts.push_back(count);
    } else {
      records[at] = std::move(record);
      counts[at] = count;
    }
  }

  // Drops the records that `drop` picks, with their counts, keeping the order of the rest; gives
  // how many went.
  template <class Drop>
  std::size_t erase_if(Drop drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (drop(std::as_const(records[i]))) continue;
      if (kept != i) {
        records[kept] = std::move(records[i]);
        counts[kept] = counts[i];
      }
      ++kept;
    }
    const std::size_t dropped = records.size() - kept;
    records.resize(kept);
    counts.resize(kept);
    return dropped;
  }
};

// How a journal bounds its records: a "records" value that is not an array is expected as "at
// most {limit} {noun}", and the record beyond `limit` stops the read with `full_text` at it.
struct JournalRecordBound {
  std::size_t limit = 0;
  std::string_view noun;
  std::string_view full_text;
};

// The journal object, strictly: both keys once, nothing unknown, nothing after it. Gives the
// version; `read_records` reads the value of "records".
json::Result<std::uint32_t> read_journal_object(
    std::string_view text, const std::function<json::Result<void>(json::Reader&)>& read_records);

// Reads the records array, stopping after the record that would exceed the bound.
template <class Record>
json::Result<std::vector<Record>> read_bounded_records(json::Reader& reader,
                                                       const JournalRecordBound& bound) {
  if (reader.peek() != '[') {
    return std::unexpected(
        reader.invalid_type(fmt::format("at most {} {}", bound.limit, bound.noun)));
  }
  if (auto entered = reader.enter_array(); !entered) return std::unexpected(entered.error());
  std::vector<Record> records;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto record = json::read<Record>(reader);
    if (!record) return std::unexpected(std::move(record.error()));
    if (records.size() >= bound.limit) {
      return std::unexpected(reader.error_at_last(std::string(bound.full_text)));
    }
    records.push_back(std::move(*record));
  }
  if (auto left = reader.leave_array(); !left) return std::unexpected(left.error());
  return records;
}

template <class Record>
json::Result<StoreJournal<Record>> read_store_journal(std::string_view text,
                                                      const JournalRecordBound& bound) {
  StoreJournal<Record> journal;
  auto version = read_journal_object(text, [&](json::Reader& reader) -> json::Result<void> {
    auto records = read_bounded_records<Record>(reader, bound);
    if (!records) return std::unexpected(std::move(records.error()));
    journal.records = std::move(*records);
    return {};
  });
  if (!version) return std::unexpected(std::move(version.error()));
  journal.version = *version;
  return journal;
}

// The compact journal text, written into room for about `expected_bytes`.
template <class Record>
std::string write_store_journal(std::uint32_t version, const std::vector<Record>& records,
                                std::size_t expected_bytes) {
  json::Writer writer;
  writer.reserve(expected_bytes);
  writer.begin_object();
  writer.key("version");
  writer.u64(version);
  writer.key("records");
  json::write(writer, records);
  writer.end_object();
  return writer.take();
}

}  // namespace vexo::desktop
