/*
 * Keeps conversations in one journal file, with the image bytes as separate files in a
 * subdirectory, each named by the SHA-256 of its content. put, read, list and remove check their
 * arguments, take the store's lock, decode and validate the whole journal through load, and work
 * on the records in memory while they hold the HeldStore. A change goes back through publish,
 * which validates once more and replaces the journal as a whole. New images are written before the
 * journal that refers to them, and images no longer referred to are deleted after it. Text lengths
 * are counted in UTF-16 units and travel beside the records, so unchanged records are not counted
 * again.
 */
#include "stores/conversations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <utility>

#include "support/text_failure.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {
namespace {

constexpr std::string_view kImageDirectoryName = "images";
constexpr std::string_view kImageSuffix = ".bin";
// prune_images deletes names that begin with this, besides the form is_image_temporary recognises.
constexpr std::string_view kImageTemporaryPrefix = ".image-";
constexpr mode_t kImageFileMode = 0600;

constexpr std::string_view kInvalidScopeText = "Invalid conversation scope.";
constexpr std::string_view kInvalidIdentityText = "Invalid conversation identity.";
constexpr std::string_view kImageBytesRequiredText = "New saved image bytes are required.";
constexpr std::string_view kChecksumText =
    "Saved image checksum does not match; the conversation has been left unchanged.";
constexpr std::string_view kImageReadPrefix = "A saved image could not be read: ";

constexpr ProfileStoreTexts kTexts{
    .inspect = "Chat storage could not be inspected: ",
    .not_regular = kChatProfileFilesText,
    .create = "Chat storage could not be created: ",
    .persist_parent = "Chat storage could not be persisted: ",
    .open_lock = "Chat storage could not be locked: ",
    .take_lock = "Chat storage could not be locked: ",
    .open_journal = "Chat history could not be read: ",
    .journal_size = "",
    .read_journal = "",
    .too_large = kChatStorageFullText,
    .placement = {.create_temporary = "",
                  .write_temporary = "Chat history could not be saved: ",
                  .flush_temporary = "Chat history could not be saved: ",
                  .replace = "Chat history could not be replaced: "},
    .persist_directory = "Chat history directory could not be persisted: ",
};

// 1 to `max_units` UTF-16 units (`units` of them) and no NUL.
bool is_bounded_text(std::string_view text, std::size_t units, std::size_t max_units) {
  // The byte size cannot stand in for `units`: a character outside the basic plane takes four
  // bytes in UTF-8 but counts as 2 units.
  return !text.empty() && units <= max_units && text.find('\0') == std::string_view::npos;
}

bool is_bounded_text(std::string_view text, std::size_t max_units) {
  return is_bounded_text(text, utf16_length(text), max_units);
}

// The values are positional, so their order must follow the declaration of ConversationTextUnits.
ConversationTextUnits units_of(const ConversationRecord& record) {
  return {utf16_length(record.id), utf16_length(record.scope), utf16_length(record.title),
          utf16_length(record.json)};
}

// Entry i counts record i; validate_counted relies on the two lists staying parallel.
std::vector<ConversationTextUnits> units_of(std::span<const ConversationRecord> records) {
  std::vector<ConversationTextUnits> units;
  units.reserve(records.size());
  for (const auto& record : records) units.push_back(units_of(record));
  return units;
}

using CountedConversations = CountedRecords<ConversationRecord, ConversationTextUnits>;

bool is_image_id(std::string_view id) {
  return is_sha256_digest(id);
}

// prune_images turns a name back into its id by the reverse steps, so the two must change
// together. The id must have passed is_image_id first: substr throws when the text is shorter than
// the prefix.
std::string image_file_name(std::string_view id) {
  return std::string(id.substr(kSha256Prefix.size())) + std::string(kImageSuffix);
}

// The temporary that files::create_temporary gives an image file: "." + the image's name + "."
// + random digits + ".tmp". A writer killed between creating and renaming leaves one behind.
bool is_image_temporary(std::string_view name) {
  constexpr std::size_t kImageNameLength = kSha256HexLength + kImageSuffix.size();
  // With 64 hex digits and the 4 characters of the suffix an image name is 68 long, so 69
  // characters or fewer leave no room for anything after the dot and the name. Returning here also
  // keeps substr(1, ...) from throwing on an empty name.
  if (name.size() <= 1 + kImageNameLength) return false;
  const auto image = name.substr(1, kImageNameLength);
  if (!image.ends_with(kImageSuffix)) return false;
  const std::string id =
      std::string(kSha256Prefix) + std::string(image.substr(0, kSha256HexLength));
  return is_image_id(id) && files::is_temporary_name(name, image);
}

ConversationSummary summary_of(const ConversationRecord& record) {
  return {record.id, record.scope, record.title, record.updated_at, record.revision};
}

// The base64 length of `bytes` bytes with padding.
std::size_t base64_length(std::uint64_t bytes) {
  // Each started group of 3 bytes becomes 4 characters: 1 byte gives 4, 3 bytes give 4, 4 bytes
  // give 8.
  return static_cast<std::size_t>(4 * ((bytes + 2) / 3));
}

// closedir also closes the descriptor under the stream, so whoever hands one to fdopendir must
// give up its own ownership of it.
struct DirectoryCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

}  // namespace

// --- The journal text --------------------------------------------------------------------------

json::Result<ConversationJournal> read_conversation_journal(std::string_view text,
                                                            std::size_t record_limit) {
  // The version, the text bounds and the image rules are left to decode_counted.
  return read_store_journal<ConversationRecord>(
      text, {.limit = record_limit, .noun = "conversations", .full_text = kChatStorageFullText});
}

std::string write_conversation_journal(const std::vector<ConversationRecord>& records) {
  // The texts as they are, the keys and numbers of each record, each reference's id and size.
  constexpr std::size_t kRecordFramingBytes = 128;
  constexpr std::size_t kReferenceBytes = 112;
  // An estimate of the output's length, not a bound, since JSON escaping can lengthen the texts.
  // One record with 1000 bytes of text and two references comes to 128 + 1000 + 128 + 2 * 112 =
  // 1480.
  std::size_t expected_bytes = kRecordFramingBytes;
  bool images = false;
  for (const auto& record : records) {
    expected_bytes += record.id.size() + record.scope.size() + record.title.size() +
                      record.json.size() + kRecordFramingBytes +
                      record.attachment_refs.size() * kReferenceBytes;
    images = images || !record.attachment_refs.empty();
  }
  // Version 2 is written as soon as one record refers to an image, otherwise version 1; removing
  // the last reference brings the journal back to 1. decode_counted accepts both.
  return write_store_journal(images ? 2 : 1, records, expected_bytes);
}

// --- The rules --------------------------------------------------------------------------------

namespace {

// The rules of validate, with the texts' lengths already counted.
StoreOutcome<void> validate_counted(std::span<const ConversationRecord> records,
                                    std::span<const ConversationTextUnits> units,
                                    const ConversationLimits& limits) {
  // `units` must have an entry for each record, as it is indexed without a check. The order of the
  // tests decides which text the caller gets: the record count, then metadata and JSON size record
  // by record, then the images.
  if (records.size() > limits.records) return failure(kChatStorageFullText);
  std::set<std::string_view> ids;
  std::size_t json_units = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    // Ids are unique across the whole journal, not per scope. A revision starts at 1, while
    // updated_at has only an upper bound. The set holds views into the records, which stay put
    // during the loop.
    const bool metadata = is_bounded_text(record.id, units[i].id, limits.id_units) &&
                          is_bounded_text(record.scope, units[i].scope, limits.scope_units) &&
                          is_bounded_text(record.title, units[i].title, limits.title_units) &&
                          record.revision >= 1 && record.revision <= limits.revision &&
                          record.updated_at <= limits.revision && ids.insert(record.id).second;
    if (!metadata) return failure(kDamagedMetadataText);
    json_units += units[i].json;
    // The size is limited both per record and as a running sum. The JSON itself is not parsed
    // here, and an empty text passes.
    if (units[i].json > limits.record_json_units || json_units > limits.journal_json_units) {
      return failure(kChatStorageFullText);
    }
  }
  // Only the verdict matters here; callers that need the inventory build their own.
  auto inventory = image_inventory(records, limits);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  return {};
}

// Both load and decode_conversation_journal come through here, so the records an operation starts
// from already keep the rules of validate_counted and carry no image bytes.
StoreOutcome<CountedConversations> decode_counted(std::string_view text,
                                                  const ConversationLimits& limits) {
  auto journal = read_conversation_journal(text, limits.records);
  if (!journal) {
    return std::unexpected("Chat history is damaged and has been left unchanged: " +
                           journal.error().text());
  }
  if (journal->version != 1 && journal->version != 2) {
    return failure("Chat history uses an unsupported version and has been left unchanged.");
  }
  CountedConversations conversations{std::move(journal->records), {}};
  conversations.counts = units_of(conversations.records);
  if (auto valid = validate_counted(conversations.records, conversations.counts, limits); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // In this store `attachments` is filled only by read, on the record it returns; the journal
  // holds references alone. validate does not look at this field, so the test has to stand here.
  if (std::ranges::any_of(conversations.records, [](const ConversationRecord& record) {
        return !record.attachments.empty();
      })) {
    return failure("Image bytes must be stored outside the conversation journal.");
  }
  return conversations;
}

}  // namespace

// Counts the texts of all records afresh, whereas the store's operations pass on the counts they
// already hold.
StoreOutcome<void> validate(const std::vector<ConversationRecord>& records,
                            const ConversationLimits& limits) {
  return validate_counted(records, units_of(records), limits);
}

// Maps each image id to its size, once however many records refer to it. A record's own limit
// counts all its references, but the journal's total counts distinct images: two records sharing a
// 5 MB image weigh 5 MB each and 5 MB together.
StoreOutcome<ImageInventory> image_inventory(std::span<const ConversationRecord> records,
                                             const ConversationLimits& limits) {
  ImageInventory inventory;
  for (const auto& record : records) {
    if (record.attachment_refs.size() > limits.record_references) {
      return failure(kChatImageStorageFullText);
    }
    std::set<std::string_view> listed;
    std::uint64_t record_bytes = 0;
    for (const auto& ref : record.attachment_refs) {
      // The same image twice in one record is refused, whereas two records may share one. A size
      // of 0 is refused too.
      if (!is_image_id(ref.id) || ref.bytes < 1 || ref.bytes > limits.image_bytes ||
          !listed.insert(ref.id).second) {
        return failure(kInvalidImageMetadataText);
      }
      // emplace leaves an earlier entry as it is, so `at` then holds the size another record gave,
      // and the two must agree.
      auto [at, added] = inventory.emplace(ref.id, ref.bytes);
      if (!added && at->second != ref.bytes) return failure(kImageSizesDisagreeText);
      record_bytes += ref.bytes;
    }
    if (record_bytes > limits.record_image_bytes) {
      return failure(kChatImageStorageFullText);
    }
  }
  std::uint64_t total = 0;
  for (const auto& [id, bytes] : inventory) total += bytes;
  if (total > limits.journal_image_bytes) return failure(kChatImageStorageFullText);
  return inventory;
}

// The size is compared first, so bytes of the wrong length are refused without being hashed. Both
// mismatches give the same text.
StoreOutcome<void> check_image(ByteView bytes, const AttachmentRef& ref) {
  if (bytes.size() != ref.bytes || sha256_digest(bytes) != ref.id) return failure(kChecksumText);
  return {};
}

// --- The store ----------------------------------------------------------------------------------

namespace {

// Built on each call because the journal bound comes from the store's limits. The umask still
// applies to the lock file's mode.
ProfileStoreFiles store_files(const ConversationLimits& limits) {
  return {.lock_name = "history.lock",
          .lock_mode = 0666,
          .journal_name = "history-v1.json",
          .journal_bound = limits.journal_file_bytes};
}

// The image directory, or nullopt when there is none.
StoreOutcome<std::optional<files::Fd>> open_image_directory(const HeldStore& store) {
  if (auto checked =
          check_entry(store.directory, kImageDirectoryName, EntryKind::Directory, kTexts);
      !checked) {
    return std::unexpected(checked.error());
  }
  auto fd = files::open_entry(store.directory, kImageDirectoryName, O_RDONLY | O_DIRECTORY);
  // Absence is an answer here, not an error, and each caller gives it its own meaning: read_image
  // fails, prune_images has nothing to do, and write_images, which has just created the directory,
  // reports it as missing.
  if (!fd && fd.error().kind == files::ErrorKind::NotFound) return std::optional<files::Fd>();
  auto opened = checked_open(std::move(fd), EntryKind::Directory, "", kTexts);
  if (!opened) return std::unexpected(opened.error());
  return std::optional<files::Fd>(std::move(*opened));
}

// Returns bytes only when their size and digest both match the reference. The caller must have
// validated ref.id, since the file name is cut from it.
StoreOutcome<Bytes> read_image_in(const files::Fd& images, const AttachmentRef& ref,
                                  const ConversationLimits& limits) {
  const auto name = image_file_name(ref.id);
  if (auto checked = check_entry(images, name, EntryKind::File, kTexts); !checked) {
    return std::unexpected(checked.error());
  }
  auto file = open_checked(images, name, O_RDONLY, 0, EntryKind::File, kImageReadPrefix, kTexts);
  if (!file) return std::unexpected(file.error());
  auto status = files::stat_fd(*file);
  if (!status) return std::unexpected(error_cause(status.error()));
  // Compared before reading, so a file of the wrong size costs neither the read nor the hash.
  if (static_cast<std::uint64_t>(status->st_size) != ref.bytes) {
    return failure("Saved image size does not match.");
  }
  // The bound is the largest image allowed, not ref.bytes; a file that changed size within that
  // bound is caught by check_image below.
  auto bytes = files::read_to_bound(*file, static_cast<std::size_t>(limits.image_bytes));
  // A file that grew past the largest image since its size was read is not the image.
  if (!bytes && bytes.error().kind == files::ErrorKind::TooLarge) return failure(kChecksumText);
  if (!bytes) return std::unexpected(error_cause(bytes.error()));
  if (auto checked = check_image(*bytes, ref); !checked) return std::unexpected(checked.error());
  return std::move(*bytes);
}

// A created, renamed or removed name is a change to the directory, so the directory itself has to
// be synced for that change to outlast a crash.
StoreOutcome<void> sync_directory(const files::Fd& dir) {
  if (auto synced = files::sync(dir); !synced) return std::unexpected(error_cause(synced.error()));
  return {};
}

}  // namespace

// Touches no file: each operation takes the lock and loads the journal anew, so a store may be
// built for a single call, as the command layer does.
ConversationStore::ConversationStore(std::filesystem::path directory, ConversationLimits limits)
    : directory_(std::move(directory)), limits_(limits) {}

// The methods that touch the journal or the images ask for the HeldStore returned here, so none of
// them can be called without one. An operation keeps it until it returns, so that its load and its
// publish see the same journal.
StoreOutcome<HeldStore> ConversationStore::lock() const {
  return hold_store(directory_, store_files(limits_), kTexts);
}

StoreOutcome<CountedRecords<ConversationRecord, ConversationTextUnits>> ConversationStore::load(
    const HeldStore& store) const {
  auto bytes = read_journal(store, store_files(limits_), kTexts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A store without a journal counts as empty, so the first put needs no setup step.
  if (!*bytes) return CountedConversations();
  return decode_counted(as_text(**bytes), limits_);
}

// Needs neither a store nor its lock: it decodes a text already in memory under the same rules as
// load, and drops the counts.
StoreOutcome<std::vector<ConversationRecord>> decode_conversation_journal(
    std::string_view text, const ConversationLimits& limits) {
  auto conversations = decode_counted(text, limits);
  if (!conversations) return std::unexpected(std::move(conversations.error()));
  return std::move(conversations->records);
}

StoreOutcome<void> ConversationStore::publish(
    const HeldStore& store,
    const CountedRecords<ConversationRecord, ConversationTextUnits>& journal) const {
  // load refuses a journal that breaks any of these rules, and with it every conversation, so such
  // a list must not reach the disk. For remove this is the only full validation after its change.
  if (auto valid = validate_counted(journal.records, journal.counts, limits_); !valid) {
    return valid;
  }
  return publish_journal(store, write_conversation_journal(journal.records), store_files(limits_),
                         kTexts);
}

StoreOutcome<Bytes> ConversationStore::read_image(const HeldStore& store,
                                                  const AttachmentRef& ref) const {
  auto images = open_image_directory(store);
  if (!images) return std::unexpected(std::move(images.error()));
  // No system call has failed at this point, so the cause is spelled out as ENOENT, the same as
  // for a missing file.
  if (!*images) {
    return std::unexpected(std::string(kImageReadPrefix) + os_error_description(ENOENT));
  }
  return read_image_in(**images, ref, limits_);
}

StoreOutcome<void> ConversationStore::write_images(
    const HeldStore& store, const std::vector<AttachmentRef>& refs,
    const std::vector<Attachment>& attachments) const {
  // A put without new bytes returns here and does not create the image directory.
  if (attachments.empty()) return {};
  // With more attachments than references at least one would be a duplicate or unexpected, so this
  // is refused before the directory is made.
  if (attachments.size() > refs.size()) return failure("Invalid saved images.");
  if (auto checked =
          check_entry(store.directory, kImageDirectoryName, EntryKind::Directory, kTexts);
      !checked) {
    return checked;
  }
  const std::string image_directory(kImageDirectoryName);
  // EEXIST is the normal case once a first image has been saved; open_image_directory then checks
  // and opens what is there.
  if (::mkdirat(store.directory.get(), image_directory.c_str(), 0777) != 0 && errno != EEXIST) {
    return failure(os_error_description(errno));
  }
  auto images = open_image_directory(store);
  if (!images) return std::unexpected(std::move(images.error()));
  if (!*images) return failure(os_error_description(ENOENT));
  const files::Fd& dir = **images;

  // Every attachment is checked before any file is touched.
  std::vector<std::pair<const AttachmentRef*, Bytes>> checked;
  // `seen` holds views into the attachments and `checked` holds pointers into `refs`, so neither
  // list may change before the function returns.
  std::set<std::string_view> seen;
  for (const auto& attachment : attachments) {
    auto ref = std::ranges::find(refs, attachment.id, &AttachmentRef::id);
    if (ref == refs.end()) return failure("Unexpected saved image.");
    // The encoded length is tested before decoding, so an oversized text is never decoded. The
    // test is slightly loose: a limit of 10 bytes allows 16 characters, which can decode to 12
    // bytes, and check_image refuses those because put has already held ref.bytes to the limit.
    if (!seen.insert(attachment.id).second ||
        attachment.data_base64.size() > base64_length(limits_.image_bytes)) {
      return failure("Invalid saved image bytes.");
    }
    auto bytes = base64_decode(attachment.data_base64);
    if (!bytes) return failure("Invalid saved image encoding.");
    if (auto matches = check_image(*bytes, *ref); !matches) return matches;
    checked.emplace_back(&*ref, std::move(*bytes));
  }
  for (const auto& [ref, bytes] : checked) {
    const auto name = image_file_name(ref->id);
    auto status = files::stat_entry(dir, name);
    // Only a plain "not found" leads to a write. An entry that exists, or one whose status could
    // not be read, goes through the checks below.
    if (status || status.error().kind != files::ErrorKind::NotFound) {
      if (auto regular = check_entry(dir, name, EntryKind::File, kTexts); !regular) return regular;
      // A saved image is never rewritten: the file must already be these bytes.
      auto existing = read_image_in(dir, *ref, limits_);
      if (!existing) return std::unexpected(std::move(existing.error()));
      continue;
    }
    // NoReplace upholds the rule that a saved image is not overwritten, even if the name has
    // appeared since the status was read.
    auto placed = place_file(dir, name, bytes, kImageFileMode, Placement::NoReplace);
    if (!placed) {
      // This local hides the failure() helper for the rest of the block, so the error is built
      // with with_cause.
      const auto& failure = placed.error();
      const std::string_view prefix =
          failure.step == PlaceFailure::Step::Rename ? "failed to persist temporary file: " : "";
      return std::unexpected(with_cause(prefix, failure.error));
    }
  }
  // The image directory holds the new names, and the store directory holds the entry of the image
  // directory itself. Both are synced before put publishes a journal that refers to these files.
  if (auto synced = sync_directory(dir); !synced) return synced;
  return sync_directory(store.directory);
}

// Deletes each image whose id is not in `keep`, along with leftover temporaries. It works entry by
// entry and stops at the first failure, so files removed up to then stay removed.
StoreOutcome<void> ConversationStore::prune_images(const HeldStore& store,
                                                   const ImageInventory& keep) const {
  auto images = open_image_directory(store);
  if (!images) return std::unexpected(std::move(images.error()));
  if (!*images) return {};
  const files::Fd& dir = **images;
  // The listing gets a descriptor of its own because closedir will close it while `dir` is still
  // needed for checks and removals. A duplicate of `dir` would share its read position.
  files::Fd listing(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return failure(os_error_description(errno));
  // fdopendir takes the descriptor over only on success. That is why `listing` lets go of it after
  // the null test: released earlier it would leak on failure, and kept longer it would be closed
  // twice.
  std::unique_ptr<DIR, DirectoryCloser> stream(::fdopendir(listing.get()));
  if (!stream) return failure(os_error_description(errno));
  (void)listing.release();
  std::size_t count = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each round because the calls in the loop body may set it.
    errno = 0;
    const struct dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return failure(os_error_description(errno));
      break;
    }
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    // Counts kept images and leftovers alike: a limit of 3 lets three entries pass and fails on
    // the fourth.
    if (++count > limits_.image_entries) return failure("Too many saved image files.");
    // The converted name is only for comparing; the file system calls below use `raw`, since a
    // name that is not valid UTF-8 would no longer match after conversion.
    const std::string name = lossy_utf8(raw);
    const std::string id =
        name.ends_with(kImageSuffix)
            ? std::string(kSha256Prefix) + name.substr(0, name.size() - kImageSuffix.size())
            : std::string();
    // A digest with the image suffix is an image and stays if `keep` has its id. A name like
    // ".image-x" is a leftover and goes. Anything else, such as "notes.txt", ends the cleanup and
    // is left in place.
    bool kept = false;
    if (is_image_id(id)) {
      if (auto regular = check_entry(dir, raw, EntryKind::File, kTexts); !regular) return regular;
      kept = keep.contains(id);
    } else if (!(name.starts_with(kImageTemporaryPrefix) || is_image_temporary(name))) {
      return failure("Unrecognized file in Chat image storage; left unchanged.");
    }
    if (kept) continue;
    if (auto removed = files::remove_entry(dir, raw); !removed) {
      return std::unexpected(with_cause("Saved image cleanup failed: ", removed.error()));
    }
  }
  return sync_directory(dir);
}

// --- Operations ---------------------------------------------------------------------------------

StoreOutcome<ConversationRecord> ConversationStore::put(ConversationWrite write,
                                                        std::uint64_t expected) {
  // expected + 1 would wrap to 0 here, and the write would be refused as damaged metadata; this
  // test makes it a conflict instead.
  if (expected == std::numeric_limits<std::uint64_t>::max()) {
    return failure(kConversationConflictText);
  }
  // The texts move from the write into the record, from there into the journal and, once it is
  // published, back out as the result: none of them is copied.
  ConversationRecord record{std::move(write.id),
                            std::move(write.scope),
                            std::move(write.title),
                            write.updated_at,
                            expected + 1,
                            std::move(write.json),
                            std::move(write.attachment_refs),
                            {}};
  const ConversationTextUnits units = units_of(record);
  // The record is checked alone before the lock is taken, so a bad write is refused without
  // waiting for the store. Only this record's texts are counted; the counts of the others come
  // from load.
  if (auto valid = validate_counted({&record, 1}, {&units, 1}, limits_); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto journal = load(*held);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto& records = journal->records;

  auto earlier = std::ranges::find(records, record.id, &ConversationRecord::id);
  // An expected revision of 0 means "create". Stored revisions start at 1, so a create cannot
  // overwrite. With revision 3 stored, expecting 3 saves revision 4 and expecting 2 is a conflict,
  // as is an id that belongs to another scope.
  const bool matches = earlier == records.end()
                           ? expected == 0
                           : earlier->scope == record.scope && earlier->revision == expected;
  if (!matches) return failure(kConversationConflictText);
  for (const auto& ref : record.attachment_refs) {
    // Only the earlier version of this same conversation makes an image known. If another
    // conversation already has the image, its bytes must still be sent.
    const bool known = earlier != records.end() &&
                       std::ranges::find(earlier->attachment_refs, ref.id, &AttachmentRef::id) !=
                           earlier->attachment_refs.end();
    if (!known &&
        std::ranges::find(write.attachments, ref.id, &Attachment::id) == write.attachments.end()) {
      return failure(kImageBytesRequiredText);
    }
  }
  // Must be taken before place changes the list: it names the images the journal on disk still
  // needs.
  auto before = image_inventory(records, limits_);
  if (!before) return std::unexpected(std::move(before.error()));
  // The loaded list becomes the changed one: nothing needs it as it was.
  const auto at = static_cast<std::size_t>(earlier - records.begin());
  // `earlier` must not be used after this, as place may move the list's storage. The index stays
  // good: for a new conversation it is the old size, where the added record now stands.
  journal->place(at, std::move(record), units);
  const ConversationRecord& saved = records[at];
  auto after = image_inventory(records, limits_);
  if (!after) return std::unexpected(std::move(after.error()));
  // The record passed alone; now the record count and the sums are checked over the whole list. No
  // image or journal has been touched yet, so a refusal leaves the saved conversations as they
  // were.
  if (auto valid = validate_counted(records, journal->counts, limits_); !valid) {
    return std::unexpected(valid.error());
  }

  const bool images = !before->empty() || !after->empty();
  // Clears what an interrupted put left behind, keeping what the current journal needs. With A and
  // B before and B and C after, this sweep leaves A and B, write_images adds C, the journal is
  // published, and the last sweep removes A. Removing A any earlier would break the old journal if
  // a later step failed.
  if (images) {
    if (auto pruned = prune_images(*held, *before); !pruned) return std::unexpected(pruned.error());
  }
  if (auto written = write_images(*held, saved.attachment_refs, write.attachments); !written) {
    return std::unexpected(written.error());
  }
  if (auto published = publish(*held, *journal); !published) {
    return std::unexpected(published.error());
  }
  if (images) {
    if (auto pruned = prune_images(*held, *after); !pruned) return std::unexpected(pruned.error());
  }
  // The result carries the new revision and the references, but `attachments` is empty; only read
  // fills in the bytes.
  return std::move(records[at]);
}

StoreOutcome<std::optional<ConversationRecord>> ConversationStore::read(std::string_view scope,
                                                                        std::string_view id) {
  using Found = std::optional<ConversationRecord>;
  if (!is_bounded_text(scope, limits_.scope_units) || !is_bounded_text(id, limits_.id_units)) {
    return failure(kInvalidIdentityText);
  }
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto journal = load(*held);
  if (!journal) return std::unexpected(std::move(journal.error()));
  // An id that exists under another scope is reported as absent, whereas put and remove call it a
  // conflict.
  auto found = std::ranges::find_if(journal->records, [&](const ConversationRecord& record) {
    return record.scope == scope && record.id == id;
  });
  if (found == journal->records.end()) return Found();
  ConversationRecord record = std::move(*found);
  // One image that is missing or does not match fails the whole read, so a caller never gets a
  // conversation with some of its images left out.
  for (const auto& ref : record.attachment_refs) {
    auto bytes = read_image(*held, ref);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    record.attachments.push_back({ref.id, base64_encode(*bytes)});
  }
  return Found(std::move(record));
}

StoreOutcome<std::vector<ConversationSummary>> ConversationStore::list(std::string_view scope) {
  using Summaries = std::vector<ConversationSummary>;
  if (!is_bounded_text(scope, limits_.scope_units)) return failure(kInvalidScopeText);
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto journal = load(*held);
  if (!journal) return std::unexpected(std::move(journal.error()));
  Summaries summaries;
  for (const auto& record : journal->records) {
    if (record.scope == scope) summaries.push_back(summary_of(record));
  }
  // Newest first, with ties in journal order: times 5, 9, 5 give 9, then the first 5, then the
  // second.
  std::ranges::stable_sort(summaries, std::ranges::greater(), &ConversationSummary::updated_at);
  return summaries;
}

StoreOutcome<void> ConversationStore::remove(std::string_view scope, std::string_view id,
                                             std::uint64_t expected) {
  // An expected revision of 0 is refused here, since no saved record can have it.
  if (!is_bounded_text(scope, limits_.scope_units) || !is_bounded_text(id, limits_.id_units) ||
      expected < 1 || expected > limits_.revision) {
    return failure(kInvalidIdentityText);
  }
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto journal = load(*held);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto found = std::ranges::find(journal->records, id, &ConversationRecord::id);
  // Removing an id that is not there succeeds, so a repeated remove does no harm and writes
  // nothing.
  if (found == journal->records.end()) return {};
  if (found->scope != scope || found->revision != expected)
    return failure(kConversationConflictText);
  const bool had_images = !found->attachment_refs.empty();
  // Copied because erasing moves records about, and `found` would no longer point at this one
  // while the predicate still compares with its id.
  const std::string removed_id = found->id;
  journal->erase_if([&](const ConversationRecord& record) { return record.id == removed_id; });
  // Taken from the records that remain, so an image shared with another conversation is kept.
  auto inventory = image_inventory(journal->records, limits_);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  // The journal goes first: if images were deleted before it and publishing failed, the old
  // journal would refer to files that are gone.
  if (auto published = publish(*held, *journal); !published) return published;
  if (had_images) return prune_images(*held, *inventory);
  return {};
}

}  // namespace vexo::desktop
