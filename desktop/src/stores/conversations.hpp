#pragma once

// The front end's saved conversations: one journal file ("history-v1.json") in the store
// directory "conversations" of the application data directory, beside its lock file and the
// content-addressed image files of "images". Every operation takes the exclusive lock, reads
// and checks the whole journal, and writes a new one whole through a temporary sibling; a
// journal that breaks a rule (damaged, of a later version, too large, behind a link) is refused
// by every operation and never rewritten. Text lengths are counted in UTF-16 code units, the
// way the front end measures its strings.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/store_files.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

struct AttachmentRef {
  std::string id;  // "sha256:" and the 64 lower-case hexadecimal digits of the image's digest
  std::uint64_t bytes = 0;
  bool operator==(const AttachmentRef&) const = default;
};

// Image bytes in transit, never in the journal.
struct Attachment {
  std::string id;
  std::string data_base64;
  bool operator==(const Attachment&) const = default;
};

struct ConversationRecord {
  std::string id;
  std::string scope;
  std::string title;
  std::uint64_t updated_at = 0;
  std::uint64_t revision = 0;
  std::string json;  // opaque: never parsed
  std::vector<AttachmentRef> attachment_refs;
  std::vector<Attachment> attachments;
  bool operator==(const ConversationRecord&) const = default;
};

struct ConversationSummary {
  std::string id;
  std::string scope;
  std::string title;
  std::uint64_t updated_at = 0;
  std::uint64_t revision = 0;
  bool operator==(const ConversationSummary&) const = default;
};

// A save from the front end: the store sets the revision.
struct ConversationWrite {
  std::string id;
  std::string scope;
  std::string title;
  std::uint64_t updated_at = 0;
  std::string json;
  std::vector<AttachmentRef> attachment_refs;
  std::vector<Attachment> attachments;
};

// The bounds of the journal and its images; the defaults are the store's.
struct ConversationLimits {
  std::size_t records = 100;
  std::size_t id_units = 256;
  std::size_t scope_units = 16'384;
  std::size_t title_units = 160;
  std::uint64_t revision = (std::uint64_t{1} << 53) - 1;  // also the largest updatedAt
  std::size_t record_json_units = 2'097'152;
  std::size_t journal_json_units = 16'777'216;
  std::size_t record_references = 128;
  std::uint64_t image_bytes = 4'194'304;
  std::uint64_t record_image_bytes = 33'554'432;
  std::uint64_t journal_image_bytes = 134'217'728;
  // The largest journal file: 4,096 + 6 × (16 MiB + 100 × 18,000) bytes.
  std::size_t journal_file_bytes = 111'467'392;
  // Entries of the image directory that a prune examines: 101 × 128.
  std::size_t image_entries = 12'928;
};

// The store directory's name in the application data directory.
inline constexpr std::string_view kConversationStoreDirectory = "conversations";
// The store as a refusal names it.
inline constexpr std::string_view kConversationStoreName = "the conversation store";

inline constexpr std::string_view kChatStorageFullText =
    "Chat storage is full. Export this conversation and remove saved conversations to make room.";
inline constexpr std::string_view kChatImageStorageFullText =
    "Chat image storage is full. Export this conversation and remove saved images or "
    "conversations to make room.";
inline constexpr std::string_view kDamagedMetadataText =
    "Saved conversation has unsupported or damaged metadata; it has been left unchanged.";
inline constexpr std::string_view kInvalidImageMetadataText = "Invalid saved image metadata.";
inline constexpr std::string_view kImageSizesDisagreeText = "Saved image sizes disagree.";
inline constexpr std::string_view kConversationConflictText =
    "This conversation changed in another window. Open its saved version or save your work as a "
    "new conversation.";
inline constexpr std::string_view kChatProfileFilesText =
    "Chat storage requires regular profile files, not links or special files.";

template <class T>
using StoreOutcome = std::expected<T, std::string>;

// The UTF-16 lengths of a record's texts, which the store counts once an operation.
struct ConversationTextUnits {
  std::size_t id = 0;
  std::size_t scope = 0;
  std::size_t title = 0;
  std::size_t json = 0;
};

using ConversationJournal = StoreJournal<ConversationRecord>;

// The whole journal text, strictly: both keys once, nothing unknown, nothing after it. A record
// beyond `record_limit` stops the read with the storage-full text.
json::Result<ConversationJournal> read_conversation_journal(std::string_view text,
                                                            std::size_t record_limit);
// The compact journal text: version 2 when any record references an image, else 1.
std::string write_conversation_journal(const std::vector<ConversationRecord>& records);

// The records of a journal's text, after its version and every rule of the list; images are
// refused inside the journal.
StoreOutcome<std::vector<ConversationRecord>> decode_conversation_journal(
    std::string_view text, const ConversationLimits& limits = {});

// The rules of a record list, in journal order, stopping at the first one broken.
StoreOutcome<void> validate(const std::vector<ConversationRecord>& records,
                            const ConversationLimits& limits = {});
// Each distinct image of the list with its size, ordered by id.
using ImageInventory = std::map<std::string, std::uint64_t>;
StoreOutcome<ImageInventory> image_inventory(std::span<const ConversationRecord> records,
                                             const ConversationLimits& limits = {});

// --- The image files -----------------------------------------------------------------------------

// The bytes are the image that `ref` names: its length and its digest.
StoreOutcome<void> check_image(ByteView bytes, const AttachmentRef& ref);

class ConversationStore {
 public:
  explicit ConversationStore(std::filesystem::path directory, ConversationLimits limits = {});

  const std::filesystem::path& directory() const { return directory_; }

  // Saves one conversation when its saved revision is still `expected` (0: not saved yet).
  StoreOutcome<ConversationRecord> put(ConversationWrite write, std::uint64_t expected);
  // One conversation with its images inline, or nullopt when there is none.
  StoreOutcome<std::optional<ConversationRecord>> read(std::string_view scope, std::string_view id);
  // The summaries of one scope, newest first; equal times keep journal order.
  StoreOutcome<std::vector<ConversationSummary>> list(std::string_view scope);
  // Removes one conversation when its saved revision is still `expected`.
  StoreOutcome<void> remove(std::string_view scope, std::string_view id, std::uint64_t expected);

  // The steps, each under the lock that `lock` returns. The journal is loaded with the UTF-16
  // lengths of its texts, counted once for the whole operation.
  StoreOutcome<HeldStore> lock() const;
  StoreOutcome<CountedRecords<ConversationRecord, ConversationTextUnits>> load(
      const HeldStore& store) const;
  StoreOutcome<void> publish(
      const HeldStore& store,
      const CountedRecords<ConversationRecord, ConversationTextUnits>& journal) const;

  // The image files, under the lock.
  StoreOutcome<Bytes> read_image(const HeldStore& store, const AttachmentRef& ref) const;
  StoreOutcome<void> write_images(const HeldStore& store, const std::vector<AttachmentRef>& refs,
                                  const std::vector<Attachment>& attachments) const;
  StoreOutcome<void> prune_images(const HeldStore& store, const ImageInventory& keep) const;

 private:
  std::filesystem::path directory_;
  ConversationLimits limits_;
};

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::AttachmentRef> {
  static constexpr std::string_view expectation = "struct AttachmentRef";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(required("id", &desktop::AttachmentRef::id),
                                              required("bytes", &desktop::AttachmentRef::bytes));
};

template <>
struct Record<desktop::Attachment> {
  static constexpr std::string_view expectation = "struct Attachment";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("id", &desktop::Attachment::id),
                   required("dataBase64", &desktop::Attachment::data_base64));
};

template <>
struct Record<desktop::ConversationRecord> {
  using R = desktop::ConversationRecord;
  static constexpr std::string_view expectation = "struct ConversationRecord";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("id", &R::id), required("scope", &R::scope), required("title", &R::title),
      required("updatedAt", &R::updated_at), required("revision", &R::revision),
      required("json", &R::json), defaulted("attachmentRefs", &R::attachment_refs).omit_if_empty(),
      defaulted("attachments", &R::attachments).omit_if_empty());
};

template <>
struct Record<desktop::ConversationSummary> {
  using R = desktop::ConversationSummary;
  static constexpr std::string_view expectation = "struct ConversationSummary";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("id", &R::id), required("scope", &R::scope), required("title", &R::title),
      required("updatedAt", &R::updated_at), required("revision", &R::revision));
};

template <>
struct Record<desktop::ConversationWrite> {
  using R = desktop::ConversationWrite;
  static constexpr std::string_view expectation = "struct ConversationWrite";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("id", &R::id), required("scope", &R::scope), required("title", &R::title),
      required("updatedAt", &R::updated_at), required("json", &R::json),
      defaulted("attachmentRefs", &R::attachment_refs).omit_if_empty(),
      defaulted("attachments", &R::attachments).omit_if_empty());
};

}  // namespace vexo::json
