#pragma once

// The local publication store, "code-publications" in the application data directory: one
// directory per publication, named by the 64 digits of its request digest, holding the exact
// signed objects (each named by the digits of its own SHA-256) and "record.json", which binds
// the in-process rebuild's descriptor to the package tool's dry-run receipt.
//
// A publication is assembled in a ".preparing-" staging directory, read back and re-hashed,
// and committed by one rename that cannot replace anything; the store directory is then flushed
// so that a committed publication survives a power loss. A committed publication never changes:
// preparing it again verifies and reuses it. The store has no lock of its own; its consistency
// rests on the staging directory and the single rename. Every operation is blocking file work
// for the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "package_center/jobs.hpp"
#include "package_center/publication/publication.hpp"
#include "vexo/domain_pack_core/release.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/model_core/publication.hpp"
#include "vexo/ns_packages/publication.hpp"
#include "vexo/ns_templates/publication.hpp"

namespace vexo::desktop::package_center::publication::store {

inline constexpr std::string_view kStoreDirName = "code-publications";
inline constexpr std::string_view kRecordFileName = "record.json";
inline constexpr std::string_view kStagingPrefix = ".preparing-";
inline constexpr std::size_t kStagingRandomChars = 6;
inline constexpr std::size_t kRecordMaxBytes = 16'777'216;
inline constexpr std::size_t kBlockBytes = 65'536;
inline constexpr std::size_t kHistoryPageSize = 32;
inline constexpr std::uint8_t kCommitProgressPercent = 95;

inline constexpr std::string_view kCancelledText = "Publication preparation cancelled.";
inline constexpr std::string_view kArtifactChangedText =
    "Artifact changed before preservation. Refresh and prepare again.";
inline constexpr std::string_view kKeyNotPemText = "Signing key must be PEM text.";
inline constexpr std::string_view kPublisherRequiredText = "Publisher namespace required.";
inline constexpr std::string_view kInvalidIdentityText = "Invalid publication identity.";
inline constexpr std::string_view kByteCountOverflowText = "Publication byte count overflowed.";
inline constexpr std::string_view kDescriptorMismatchText =
    "The saved publication does not match its validated descriptor.";
inline constexpr std::string_view kPreparedDigestMismatchText = "Prepared object digest mismatch.";
inline constexpr std::string_view kRecordTooLargeText = "Publication record is too large.";
inline constexpr std::string_view kInvalidRecordText = "Invalid saved publication record.";
inline constexpr std::string_view kIdentityChangedText = "Saved publication identity changed.";
inline constexpr std::string_view kObjectMissingText = "A saved publication object is missing.";
inline constexpr std::string_view kObjectChangedText = "A saved publication object has changed.";
inline constexpr std::string_view kObjectDigestText =
    "A saved publication object failed its digest check.";
inline constexpr std::string_view kCommitMessage =
    "Committing the verified local publication\u2026";
inline constexpr std::string_view kUnreadableItemText =
    "This saved preparation is unreadable or its descriptor has changed. Its files have been "
    "preserved.";

// The registry submission descriptor of a stored publication, in the payload of its format.
using Payload =
    std::variant<ns_packages::PublicationDescriptor, ns_templates::TemplatePublicationDescriptor,
                 domain_pack::DomainPackPublicationDescriptor, model::ModelPublicationDescriptor>;

struct Descriptor {
  Payload payload;

  // "library", "template", "solution" or "model".
  std::string_view format() const;
  const std::string& coordinate() const;
  const std::string& release_digest() const;
  // Every entry of the payload's object list, in its order, as (digest, size).
  std::vector<std::pair<std::string, std::uint64_t>> object_entries() const;
  // Validates the payload and gives its request digest, or its library's error text.
  TextResult<std::string> request_digest() const;
  bool operator==(const Descriptor&) const = default;
};

// The descriptor of {"format": ..., "descriptor": ...} (in either order, other keys skipped)
// or of the two-element array [format, payload].
TextResult<Descriptor> descriptor_from_value(const json::Value& value);

// Each distinct digest of a descriptor with the size of its later entry, in digest order.
using ObjectSet = std::map<std::string, std::uint64_t>;

struct Record {
  std::uint32_t schema_version = 1;
  Descriptor descriptor;
  PublicationPreparation receipt;

  TextResult<void> validate() const;
  ObjectSet objects() const;
  bool operator==(const Record&) const = default;
};

// The store directory; with `create`, it and the data directory are made (and flushed) first.
TextResult<std::filesystem::path> parent(const std::filesystem::path& app_data_dir, bool create);
// The 64 digits of "sha256:" and 64 lower-case hexadecimal digits.
TextResult<std::string> digest_name(std::string_view digest);
TextResult<Record> read_record(const std::filesystem::path& directory,
                               std::string_view request_digest);
// The record of a saved publication's text, checked whole and against the digest it is saved
// under.
TextResult<Record> decode_record(std::string_view text, std::string_view request_digest);
// Re-hashes every object of the record in blocks of 64 KiB, checking the job before each.
TextResult<void> verify_objects(const std::filesystem::path& directory, const Record& record,
                                const JobEntry* job);
// The job's cancellation flag, read under the job's mutex (where a cancellation request sets
// it); false without a job.
bool cancellation_requested(const JobEntry* job);
TextResult<void> check_cancel(const JobEntry* job);
// Under the job's mutex: refuses a cancelled job, else enters the phase that can no longer be
// cancelled. Without a job nothing happens.
TextResult<void> begin_commit(const JobEntry* job);
TextResult<PublicationPreparation> read_saved_controlled(const std::filesystem::path& app_data_dir,
                                                         std::string_view request_digest,
                                                         const JobEntry* job);
// Rebuilds, checks against the receipt, stages, verifies and commits; gives the receipt kept.
TextResult<PublicationPreparation> preserve_controlled(const std::filesystem::path& app_data_dir,
                                                       const PreparePublication& request,
                                                       PublicationPreparation receipt,
                                                       const JobEntry* job);

// --- History ---------------------------------------------------------------------------------

struct PublicationHistoryItem {
  std::string request_digest;
  std::optional<PublicationPreparation> receipt;
  std::optional<std::string> error;
  bool operator==(const PublicationHistoryItem&) const = default;
};

struct PublicationHistoryPage {
  std::vector<PublicationHistoryItem> items;
  std::optional<std::string> next_cursor;
  bool operator==(const PublicationHistoryPage&) const = default;
};

// One page of 32 in digest order after `after`; reads the store directory once, holds at most
// 34 names and never creates anything.
TextResult<PublicationHistoryPage> list_saved(const std::filesystem::path& app_data_dir,
                                              const std::optional<std::string>& after);

}  // namespace vexo::desktop::package_center::publication::store

namespace vexo::json {

template <>
struct Codec<desktop::package_center::publication::store::Descriptor> {
  using D = desktop::package_center::publication::store::Descriptor;
  static Result<D> read(Reader& r);
  static void write(Writer& w, const D& d);
  static Value to_value(const D& d);
};

template <>
struct Record<desktop::package_center::publication::store::Record> {
  using R = desktop::package_center::publication::store::Record;
  static constexpr std::string_view expectation = "struct Record";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("schemaVersion", &R::schema_version),
                   required("descriptor", &R::descriptor), required("receipt", &R::receipt));
};

template <>
struct Record<desktop::package_center::publication::store::PublicationHistoryItem> {
  using I = desktop::package_center::publication::store::PublicationHistoryItem;
  static constexpr std::string_view expectation = "struct PublicationHistoryItem";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("requestDigest", &I::request_digest),
                   optional("receipt", &I::receipt).write_null_when_absent(),
                   optional("error", &I::error).write_null_when_absent());
};

template <>
struct Record<desktop::package_center::publication::store::PublicationHistoryPage> {
  using P = desktop::package_center::publication::store::PublicationHistoryPage;
  static constexpr std::string_view expectation = "struct PublicationHistoryPage";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("items", &P::items),
                   optional("nextCursor", &P::next_cursor).write_null_when_absent());
};

}  // namespace vexo::json
