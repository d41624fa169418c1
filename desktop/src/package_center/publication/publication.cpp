/*
 * Decides what counts as a publishable artifact and whether the tool's receipt belongs to it.
 * Inspection finds the folder's single manifest, reads it within a size limit, and takes digest,
 * identity and version from that one read. The table of kinds drives this: it names each manifest
 * file, its identity member and whether a version is required. Receipt validation later rebuilds
 * the expected coordinate from the same inspected source, so the inspection must come first. The
 * functions keep no state of their own.
 */
#include "package_center/publication/publication.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "package_center/workspace.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center::publication {
namespace fs = std::filesystem;

namespace {

// A member that is a string of 1 to `max_bytes` bytes.
std::optional<std::string> bounded_member(const json::Value& document, std::string_view key,
                                          std::size_t max_bytes) {
  // Absent, null, non-string, empty and overlong members all give nullopt, so the caller needs one
  // message for them. The limit counts bytes, not characters: "é" in UTF-8 uses two.
  const json::Value* member = document.find(key);
  if (!member || !member->is_string()) return std::nullopt;
  const auto& text = member->as_string();
  if (text.empty() || text.size() > max_bytes) return std::nullopt;
  return text;
}

}  // namespace

const ArtifactKindRow& artifact_kind_row(ArtifactKind kind) {
  // The enum value is the index, so the table must list its rows in enum order: Solution is 2 and
  // takes the third row.
  return kArtifactKinds[static_cast<std::size_t>(kind)];
}

TextResult<std::pair<ArtifactKind, std::string>> project_manifest(const fs::path& directory) {
  std::optional<std::pair<ArtifactKind, std::string>> found;
  std::size_t present = 0;
  for (const auto& row : kArtifactKinds) {
    struct stat status {};
    // lstat looks at the entry itself, so a dangling link is counted. Any lstat error makes the
    // entry count as absent.
    if (::lstat((directory / row.manifest).c_str(), &status) != 0) continue;
    ++present;
    // A second match overwrites the first, which does no harm because `found` is used only when
    // exactly one was present: a library and a model manifest together give 2 and are refused.
    found.emplace(row.kind, std::string(row.manifest));
  }
  if (present != 1) return failure(kNoSingleManifestText);
  return std::move(*found);
}

TextResult<Bytes> bounded_file(const fs::path& path, std::size_t limit) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(os_error_text(errno));
  // The same test serves the path and later the open descriptor. The limit is inclusive, so a
  // manifest of exactly 4,194,304 bytes passes.
  auto bounded = [limit](const struct stat& s) {
    return S_ISREG(s.st_mode) && static_cast<std::uint64_t>(s.st_size) <= limit;
  };
  if (!bounded(status)) return failure(kNotBoundedFileText);
  // The entry may have been swapped since: the open follows no link and waits on no FIFO, and
  // the descriptor is what is checked and read.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // ELOOP is how O_NOFOLLOW reports a link as the last component, so it gets the same text as a
    // link seen by lstat.
    if (errno == ELOOP) return failure(kNotBoundedFileText);
    return std::unexpected(os_error_text(errno));
  }
  auto opened = files::stat_fd(fd);
  if (!opened) return std::unexpected(files_error_text(opened.error()));
  if (!bounded(*opened)) return failure(kNotBoundedFileText);
  // The file can still grow after its size was checked, so the read enforces the limit as well and
  // that case has its own message.
  auto bytes = files::read_to_bound(fd, limit);
  if (!bytes) {
    if (bytes.error().kind == files::ErrorKind::TooLarge) return failure(kFileGrewText);
    return std::unexpected(files_error_text(bytes.error()));
  }
  return std::move(*bytes);
}

TextResult<void> check_key_file(const fs::path& path) {
  // A link is refused here even if its target would pass, since lstat reports the link and not the
  // target. Callers therefore check before they resolve the path.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kKeyFileMaxBytes) {
    return failure(kKeyFileText);
  }
  return {};
}

TextResult<PublicationSource> inspect_source(const fs::path& directory) {
  auto found = project_manifest(directory);
  if (!found) return std::unexpected(std::move(found.error()));
  auto [kind, manifest] = std::move(*found);
  auto bytes = bounded_file(directory / manifest, kManifestMaxBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Parsing and hashing use the same bytes, so the digest describes exactly the content that the
  // identity and version came from.
  auto document = json::parse(as_text(*bytes));
  if (!document) return failure(kManifestNotJsonText);
  const auto& row = artifact_kind_row(kind);
  std::optional<std::string> identity;
  // Valid JSON that is not an object, such as an array, is reported as a missing identity.
  if (document->is_object())
    identity = bounded_member(*document, row.identity_member, kIdentityMaxBytes);
  if (!identity) return failure(kMissingIdentityText);
  std::optional<std::string> version;
  // Templates and models keep an empty version even if their manifest has such a member.
  if (row.has_version) {
    version = bounded_member(*document, "version", kVersionMaxBytes);
    if (!version) return failure(kMissingVersionText);
  }
  return PublicationSource{path_text(directory), kind,
                           std::move(manifest),  sha256_digest(ByteView(*bytes)),
                           std::move(*identity), std::move(version)};
}

TextResult<PublicationPreparation> decode_preparation(std::string_view stdout_text) {
  auto receipt = json::read_document<PublicationPreparation>(trim_unicode_whitespace(stdout_text));
  if (!receipt) {
    return std::unexpected(
        fmt::format("Could not decode publication preparation: {}", receipt.error().text()));
  }
  return std::move(*receipt);
}

ExpectedReceipt expected_receipt(const PublicationSource& source,
                                 const std::optional<std::string>& publisher) {
  const std::string version = source.version.value_or("");
  switch (source.kind) {
    case ArtifactKind::Library:
      return {fmt::format("pkg:{}@{}", source.identity, version), std::nullopt};
    case ArtifactKind::Template:
      return {source.identity, "template"};
    case ArtifactKind::Solution:
      return {fmt::format("domain-pack:{}/{}@{}", publisher.value_or(""), source.identity, version),
              "Domain Pack"};
    case ArtifactKind::Model:
      return {source.identity, "model"};
  }
  return {};
}

TextResult<void> validate_preparation(const PublicationPreparation& receipt,
                                      const PublicationSource& source,
                                      const std::optional<std::string>& publisher) {
  const auto expected = expected_receipt(source, publisher);
  // A receipt without a kind is accepted for a library only. A library receipt that names a kind,
  // even "library", fails because none is expected.
  const bool kind_matches = receipt.kind ? expected.kind && *receipt.kind == *expected.kind
                                         : source.kind == ArtifactKind::Library;
  // Beyond matching the artifact, the receipt must describe a dry run: at least one object
  // prepared, none uploaded, and no submission id or receipt digest. Any mismatch gives the same
  // refusal.
  const bool consistent =
      receipt.ok && receipt.dry_run && receipt.state == "prepared" &&
      receipt.coordinate == expected.coordinate && kind_matches && !receipt.submission_id &&
      !receipt.receipt_digest && receipt.uploaded_objects == 0 && receipt.object_count >= 1 &&
      is_sha256_digest(receipt.release_digest) && is_sha256_digest(receipt.request_digest);
  if (!consistent) return failure(kInconsistentReceiptText);
  return {};
}

}  // namespace vexo::desktop::package_center::publication
