/*
 * Declares the on-disk names, limits and error texts of saved enrollments, the types passed to
 * callers, and their JSON forms. An enrollment is a directory named by its identity, and callers
 * reach it through SavedEnrollment::open or page by page through history. Its binding links it to
 * the attempt record, which is kept in the same directory. Limits and texts sit here so that the
 * code which writes these files and the code which reads them can share one definition.
 */
#pragma once

// Saved publisher enrollments: the private storage root under the application data directory,
// the identity that names each enrollment's directory, opening and verifying one enrollment,
// checking its credential, and the paged listing. Nothing here deletes or repairs a file: every
// read re-checks what it reads, and a damaged enrollment stays where it is.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/publication/enrollment/attempt.hpp"
#include "package_center/publication/publication.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/registry_client/enrollment.hpp"
#include "vexo/registry_client/transport.hpp"

namespace vexo::desktop::package_center::publication::enrollment {

inline constexpr std::string_view kRootDirName = "code-publisher-enrollments";
// Part of the hashed input of each identity. Changing it changes every id, and directories saved
// under the old ids would no longer open.
inline constexpr std::string_view kIdentityDomain = "vexo:desktop:publisher-enrollment:v1";
// The labels go to the symlink check together with the path they describe.
inline constexpr std::string_view kStorageLabel = "publisher enrollment storage";
inline constexpr std::string_view kDataLabel = "desktop data";
inline constexpr std::string_view kEnrollmentLabel = "saved publisher enrollment";
inline constexpr std::string_view kTokenFileName = "credential.token";
inline constexpr std::string_view kRequestFileName = "request.json";
inline constexpr std::string_view kMetadataFileName = "record.json";
// The leading dot means such a name is not an identity, so the listing skips it, though it still
// counts towards kMaxRootEntries.
inline constexpr std::string_view kStagingPrefix = ".preparing-";
// Well above the 53 characters of a token, leaving room for trailing line ends while keeping the
// read bounded.
inline constexpr std::size_t kTokenFileMaxBytes = 8192;
inline constexpr std::size_t kRequestFileMaxBytes = 32'768;
inline constexpr std::size_t kMetadataFileMaxBytes = 8192;
inline constexpr std::size_t kMaxRootEntries = 4096;
// One below kMaxRootEntries: with 4095 enrollments the root can hold one more entry of any kind
// and still be listed.
inline constexpr std::size_t kMaxEnrollments = 4095;
inline constexpr std::size_t kPageSize = 32;
// Two hex digits for each of 32 bytes.
inline constexpr std::size_t kIdentityLength = 64;
// open accepts exactly this value, so raising it makes enrollments saved with the old number fail
// to open.
inline constexpr std::uint32_t kMetadataVersion = 1;

// Marks a publisher credential token of this kind and version; the 43 characters of unpadded
// URL-safe Base64 of 32 random bytes follow it.
inline constexpr std::string_view kTokenPrefix = "vexo_pen1_";
inline constexpr std::size_t kTokenRandomBytes = 32;
// The whole token: 10 characters of prefix and 43 of Base64.
inline constexpr std::size_t kTokenLength = 53;
static_assert(kTokenPrefix.size() == 10 && kTokenPrefix.ends_with('_'));
// Rounds up to whole characters without padding: (32 * 4 + 2) / 3 is 130 / 3, or 43, and 10 + 43
// gives 53. A change to the prefix or the byte count alone stops the build.
static_assert(kTokenLength == kTokenPrefix.size() + (kTokenRandomBytes * 4 + 2) / 3);

// These texts travel as the error of a TextResult. This one is also used by attempt::write for its
// sync step.
inline constexpr std::string_view kSyncStorageText =
    "Could not synchronize publisher enrollment storage.";
inline constexpr std::string_view kCreateDataText = "Could not create desktop data storage.";
inline constexpr std::string_view kCreateRootText =
    "Could not create private publisher enrollment storage.";
inline constexpr std::string_view kUnavailableText = "Publisher enrollment storage is unavailable.";
inline constexpr std::string_view kOwnerOnlyText =
    "Publisher enrollment storage must be accessible only to its owner.";
inline constexpr std::string_view kListText = "Could not list saved publisher enrollments.";
inline constexpr std::string_view kEntryLimitText =
    "Publisher enrollment storage has reached its entry limit. Preserve existing credentials "
    "before managing this storage.";
inline constexpr std::string_view kInspectEntryText =
    "Could not inspect saved publisher enrollment storage.";
inline constexpr std::string_view kInvalidIdentityText =
    "Invalid saved publisher enrollment identity.";
// Replaces the JSON reader's own message, so the detail of a parse failure is not passed on.
inline constexpr std::string_view kInvalidMetadataText =
    "Saved publisher enrollment metadata is invalid. Preserve the existing files.";
inline constexpr std::string_view kIdentityChangedText =
    "Saved publisher enrollment identity changed. Preserve the existing files.";
inline constexpr std::string_view kCredentialUnreadableText =
    "The saved enrollment credential is missing or unreadable. Keep the signed request for status "
    "recovery.";
inline constexpr std::string_view kCredentialMismatchText =
    "The saved enrollment credential does not match its signed request. Status recovery is still "
    "available.";
// Stands in a history item for whatever reason open gave; calling open with the same id returns
// the specific one.
inline constexpr std::string_view kUnreadableItemText =
    "Saved enrollment is unreadable. Its files have been preserved.";
inline constexpr std::string_view kClockBeforeEpochText = "System clock is before the Unix epoch.";
inline constexpr std::string_view kReadText = "Could not read saved publisher enrollment.";

// The content of record.json. It repeats facts that can be derived from the request and the
// endpoint, and open compares each of them, so a mismatch shows that files were mixed or altered.
struct Metadata {
  std::uint32_t schema_version = kMetadataVersion;
  // Must be spelled exactly as RegistryEndpoint::origin() gives it, because open compares the two
  // as strings.
  std::string registry_origin;
  std::string request_digest;
};

// The summary of one saved enrollment as the front end sees it; never holds the token.
struct Prepared {
  // Equal to the name of the enrollment's directory, as open has verified.
  std::string id;
  // Without a trailing "/", unlike the form that Metadata is compared in.
  std::string registry_origin;
  std::string request_digest;
  std::string publisher_id;
  std::string publisher_namespace;
  std::string publisher_key_id;
  std::string requested_at;
  // True exactly when credential_problem is empty. It describes the moment of the summary; the
  // token file may change afterwards.
  bool credential_available = false;
  std::optional<std::string> credential_problem;
  // Empty together with attempt_problem when no attempt file exists; otherwise summary fills
  // exactly one of the two.
  std::optional<attempt::Record> attempt;
  std::optional<std::string> attempt_problem;

  bool operator==(const Prepared&) const = default;
};

// history sets exactly one of enrollment and error. The id comes from the directory name, so it is
// known even if nothing inside can be read.
struct HistoryItem {
  std::string id;
  std::optional<Prepared> enrollment;
  std::optional<std::string> error;
};

struct HistoryPage {
  std::vector<HistoryItem> items;
  // Passed back as `after` to get the next page; empty on the last one.
  std::optional<std::string> next_cursor;
};

// 64 lowercase hex digits over the domain, the origin without trailing "/" and the request
// digest, each separated by one zero byte.
std::string identity(std::string_view origin, std::string_view request_digest);
// Tests the form only, not whether such an enrollment exists.
bool is_identity(std::string_view text);

// The storage root; created (0700) only when `create`. Its mode is checked, never repaired.
TextResult<std::filesystem::path> parent(const std::filesystem::path& app_data_dir, bool create);
// Works for directories and files alike; a path that cannot be inspected is an error too.
TextResult<void> private_permissions(const std::filesystem::path& path);
TextResult<void> sync_directory(const std::filesystem::path& path);
// The enrollment ids in the root, ascending; an absent root has none.
TextResult<std::vector<std::string>> directories(const std::filesystem::path& root);

// The constructor is private, so an instance comes from open and starts with a directory, endpoint
// and request that agreed with each other at that moment. The credential is not part of that
// agreement: an enrollment without a usable token still opens, and credential_path reports the
// problem.
class SavedEnrollment {
 public:
  static TextResult<SavedEnrollment> open(const std::filesystem::path& app_data_dir,
                                          std::string_view id);

  // The token file's path, only while the file is private, readable and matches the request.
  TextResult<std::filesystem::path> credential_path() const;
  // Problems of the credential and the attempt record become fields.
  Prepared summary() const;

  // The accessors return references into this object, so they must not be kept longer than it.
  const std::filesystem::path& directory() const { return directory_; }
  const registry_client::RegistryEndpoint& endpoint() const { return endpoint_; }
  const registry_client::PublisherEnrollment& request() const { return request_; }
  const std::string& request_digest() const { return request_.verified().request_digest; }
  // What the attempt record is checked against; valid while this enrollment lives.
  attempt::Binding binding() const { return {directory_, endpoint_, &request_}; }

 private:
  SavedEnrollment(std::filesystem::path directory, registry_client::RegistryEndpoint endpoint,
                  registry_client::PublisherEnrollment request)
      : directory_(std::move(directory)),
        endpoint_(std::move(endpoint)),
        request_(std::move(request)) {}
  std::filesystem::path directory_;
  registry_client::RegistryEndpoint endpoint_;
  // binding() hands out this member's address, so moving or destroying the enrollment leaves
  // earlier bindings unusable.
  registry_client::PublisherEnrollment request_;
};

// `after` is the cursor of the previous page, or empty for the first. A malformed cursor or a
// failed listing fails the call, while a single unreadable enrollment becomes an item with an
// error. The root is listed again on each call, so enrollments added between calls appear if their
// id sorts after the cursor.
TextResult<HistoryPage> history(const std::filesystem::path& app_data_dir,
                                const std::optional<std::string>& after);

}  // namespace vexo::desktop::package_center::publication::enrollment

namespace vexo::json {

// These keys are the saved format of record.json; renaming one would make existing enrollments
// unreadable.
template <>
struct Record<desktop::package_center::publication::enrollment::Metadata> {
  using M = desktop::package_center::publication::enrollment::Metadata;
  static constexpr std::string_view expectation = "struct Metadata";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(required("schemaVersion", &M::schema_version),
                                              required("registryOrigin", &M::registry_origin),
                                              required("requestDigest", &M::request_digest));
};

// The three problem and attempt fields are written as null when empty, so the front end finds the
// same keys in each summary.
template <>
struct Record<desktop::package_center::publication::enrollment::Prepared> {
  using P = desktop::package_center::publication::enrollment::Prepared;
  static constexpr std::string_view expectation = "struct Prepared";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("id", &P::id), required("registryOrigin", &P::registry_origin),
      required("requestDigest", &P::request_digest), required("publisherId", &P::publisher_id),
      required("publisherNamespace", &P::publisher_namespace),
      required("publisherKeyId", &P::publisher_key_id), required("requestedAt", &P::requested_at),
      required("credentialAvailable", &P::credential_available),
      optional("credentialProblem", &P::credential_problem).write_null_when_absent(),
      optional("attempt", &P::attempt).write_null_when_absent(),
      optional("attemptProblem", &P::attempt_problem).write_null_when_absent());
};

// Both alternatives appear in the output, the unused one as null.
template <>
struct Record<desktop::package_center::publication::enrollment::HistoryItem> {
  using I = desktop::package_center::publication::enrollment::HistoryItem;
  static constexpr std::string_view expectation = "struct HistoryItem";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("id", &I::id), optional("enrollment", &I::enrollment).write_null_when_absent(),
      optional("error", &I::error).write_null_when_absent());
};

// A null nextCursor tells the front end that the listing has ended.
template <>
struct Record<desktop::package_center::publication::enrollment::HistoryPage> {
  using H = desktop::package_center::publication::enrollment::HistoryPage;
  static constexpr std::string_view expectation = "struct HistoryPage";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("items", &H::items),
                   optional("nextCursor", &H::next_cursor).write_null_when_absent());
};

}  // namespace vexo::json
