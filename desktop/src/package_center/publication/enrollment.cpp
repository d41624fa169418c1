/*
 * Derives the directory name of an enrollment and reads enrollments back from disk. history lists
 * the root through parent and directories, then opens each id on the page and takes its summary.
 * SavedEnrollment::open trusts no single file: it ties directory name, metadata and signed request
 * together before an object exists. The credential and the attempt record are read later, on each
 * call, so damage to either does not stop an enrollment from opening. No state is kept between
 * calls.
 */
#include "package_center/publication/enrollment.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "package_center/publication/remote.hpp"
#include "package_center/publication/submission.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/secrets.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::publication::enrollment {
namespace fs = std::filesystem;

namespace {

// The URL-safe Base64 alphabet, with "-" and "_" in place of "+" and "/"; the padding sign "=" is
// refused.
bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Checks shape only, before any hashing. The size test comes first, so the part after the
// 10-character prefix is exactly 43 characters long.
bool token_form(std::string_view text) {
  return text.size() == kTokenLength && text.starts_with(kTokenPrefix) &&
         std::ranges::all_of(text.substr(kTokenPrefix.size()), is_token_character);
}

// Removes the whole run of trailing line ends, so a token file ending in "\r\n" or several
// newlines gives the same token. Spaces stay and make token_form fail.
std::string_view without_line_ends(std::string_view text) {
  while (text.ends_with('\r') || text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// The whole listing stops at the entry limit, so a huge directory is never read to its end.
TextResult<std::vector<std::string>> bounded_entry_names(const fs::path& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    // An absent root means nothing was saved yet, so it gives an empty list and not an error.
    if (errno == ENOENT) return std::vector<std::string>();
    return failure(kListText);
  }
  std::vector<std::string> names;
  std::size_t counted = 0;
  TextResult<std::vector<std::string>> result;
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = failure(kInspectEntryText);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Tested before counting, so 4096 entries pass and the 4097th fails the whole listing. Entries
    // with other names count too, because each costs a read.
    if (counted == kMaxRootEntries) {
      result = failure(kEntryLimitText);
      // Leaves the loop instead of returning, so that closedir below still runs.
      break;
    }
    ++counted;
    // The name is copied here, since the view points into the entry that the next readdir may
    // overwrite.
    if (is_identity(name)) names.emplace_back(name);
  }
  ::closedir(dir);
  if (!result) return result;
  return names;
}

}  // namespace

std::string identity(std::string_view origin, std::string_view request_digest) {
  return submission::domain_name(kIdentityDomain, remote::origin_without_slash(origin),
                                 request_digest);
}

// Uppercase digits are refused, so an id has one spelling. As "/" and "." are refused too, a
// checked id joined to the root names a direct child of it.
bool is_identity(std::string_view text) {
  return text.size() == kIdentityLength && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Fails when group or others have any permission bit: 0700 and 0600 pass, while 0640 leaves 0040
// after the mask. lstat looks at a link itself and not at its target.
TextResult<void> private_permissions(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return failure(kUnavailableText);
  if ((status.st_mode & 0077) != 0) return failure(kOwnerOnlyText);
  return {};
}

// Syncs the directory rather than a file in it, because the name of a newly made entry is stored
// there and could be lost in a crash.
TextResult<void> sync_directory(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(kSyncStorageText);
  const files::Fd dir(fd);
  if (!files::sync(dir)) return failure(kSyncStorageText);
  return {};
}

// Both paths are checked for symlinks before anything is created, so creation does not start
// through a refused link.
TextResult<fs::path> parent(const fs::path& app_data_dir, bool create) {
  if (auto checked = reject_symlinked_package_parent(app_data_dir, kDataLabel); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const fs::path root = app_data_dir / kRootDirName;
  if (auto checked = reject_symlinked_package_parent(root, kStorageLabel); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (create) {
    std::error_code error;
    fs::create_directories(app_data_dir, error);
    if (error) return failure(kCreateDataText);
    // The mode is given at creation, so the root is at no moment open to others. EEXIST is
    // accepted as the normal case of a later run; only a newly made root needs its parent synced.
    if (::mkdir(root.c_str(), 0700) == 0) {
      if (auto synced = sync_directory(app_data_dir); !synced) {
        return std::unexpected(std::move(synced.error()));
      }
    } else if (errno != EEXIST) {
      return failure(kCreateRootText);
    }
  }
  struct stat status {};
  // A root that does not exist is still returned as a path, which lets a read on a fresh profile
  // end in an empty listing.
  if (::stat(root.c_str(), &status) != 0) return root;
  if (auto owner_only = private_permissions(root); !owner_only) {
    return std::unexpected(std::move(owner_only.error()));
  }
  return root;
}

TextResult<std::vector<std::string>> directories(const fs::path& root) {
  auto names = bounded_entry_names(root);
  // readdir promises no order, and the binary search in history needs ascending ids.
  if (names) std::ranges::sort(*names);
  return names;
}

TextResult<SavedEnrollment> SavedEnrollment::open(const fs::path& app_data_dir,
                                                  std::string_view id) {
  // Must come before the id is joined to a path.
  if (!is_identity(id)) return failure(kInvalidIdentityText);
  auto root = parent(app_data_dir, false);
  if (!root) return std::unexpected(std::move(root.error()));
  const fs::path dir = *root / id;
  if (auto checked = reject_symlinked_package_parent(dir, kEnrollmentLabel); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto owner_only = private_permissions(dir); !owner_only) {
    return std::unexpected(std::move(owner_only.error()));
  }
  auto metadata_bytes = bounded_file(dir / kMetadataFileName, kMetadataFileMaxBytes);
  if (!metadata_bytes) return std::unexpected(std::move(metadata_bytes.error()));
  auto metadata = json::read_document<Metadata>(as_text(*metadata_bytes));
  if (!metadata) return failure(kInvalidMetadataText);
  auto endpoint = registry_client::RegistryEndpoint::parse(metadata->registry_origin);
  if (!endpoint) return std::unexpected(std::move(endpoint.error().message));
  auto request_bytes = bounded_file(dir / kRequestFileName, kRequestFileMaxBytes);
  if (!request_bytes) return std::unexpected(std::move(request_bytes.error()));
  auto request = registry_client::PublisherEnrollment::from_saved_request(as_text(*request_bytes));
  if (!request) return std::unexpected(std::move(request.error().message));
  // Refers into request, so it must be used before request is moved out below.
  const std::string& digest = request->verified().request_digest;
  // The id is computed again from the parsed origin and the request's own digest. A directory
  // renamed to another valid id, or a request swapped for another one, therefore fails here even
  // if each file parses.
  if (metadata->schema_version != kMetadataVersion ||
      metadata->registry_origin != endpoint->origin() || metadata->request_digest != digest ||
      identity(endpoint->origin(), digest) != id) {
    return failure(kIdentityChangedText);
  }
  return SavedEnrollment(dir, std::move(*endpoint), std::move(*request));
}

TextResult<fs::path> SavedEnrollment::credential_path() const {
  fs::path path = directory_ / kTokenFileName;
  if (auto owner_only = private_permissions(path); !owner_only) {
    return std::unexpected(std::move(owner_only.error()));
  }
  auto bytes = bounded_file(path, kTokenFileMaxBytes);
  if (!bytes) return failure(kCredentialUnreadableText);
  // Set up before the first check, so every return below passes through it. text and token are
  // views into the same buffer and must not leave this function.
  const WipeOnExit wipe(*bytes);
  const std::string_view text = as_text(*bytes);
  if (!is_valid_utf8(text)) return failure(kCredentialMismatchText);
  const std::string_view token = without_line_ends(text);
  // The digest covers the token with its prefix but without line ends, and is compared with the
  // one in the signed request.
  if (!token_form(token) || sha256_digest(token) != request_.verified().credential_digest) {
    return failure(kCredentialMismatchText);
  }
  return path;
}

Prepared SavedEnrollment::summary() const {
  const auto& v = request_.verified();
  Prepared prepared{
      .id = identity(endpoint_.origin(), v.request_digest),
      .registry_origin = std::string(remote::origin_without_slash(endpoint_.origin())),
      .request_digest = v.request_digest,
      .publisher_id = v.publisher_id,
      .publisher_namespace = v.publisher_namespace,
      .publisher_key_id = v.publisher_key_id,
      .requested_at = v.requested_at,
      .credential_available = false,
      .credential_problem = std::nullopt,
      .attempt = std::nullopt,
      .attempt_problem = std::nullopt};
  // A failed check fills a field instead of failing the summary, so the request details stay
  // visible without a usable token.
  if (auto credential = credential_path(); credential) {
    prepared.credential_available = true;
  } else {
    prepared.credential_problem = std::move(credential.error());
  }
  // A missing attempt file is a success with an empty value, leaving both attempt fields empty.
  if (auto record = attempt::read(binding()); record) {
    prepared.attempt = std::move(*record);
  } else {
    prepared.attempt_problem = std::move(record.error());
  }
  return prepared;
}

TextResult<HistoryPage> history(const fs::path& app_data_dir,
                                const std::optional<std::string>& after) {
  if (after && !is_identity(*after)) return failure(kInvalidIdentityText);
  auto root = parent(app_data_dir, false);
  if (!root) return std::unexpected(std::move(root.error()));
  auto ids = directories(*root);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // Starts strictly after the cursor, which need not exist any more: the search finds the next
  // larger id.
  auto first = after ? std::ranges::upper_bound(*ids, *after) : ids->begin();
  const auto taken = static_cast<std::size_t>(ids->end() - first);
  HistoryPage page;
  // The cursor is the last id on this page, set only if more follow. With 70 ids, the pages hold
  // 32, 32 and 6, and the first two carry a cursor; exactly 32 ids give none, so no empty page
  // follows.
  if (taken > kPageSize) page.next_cursor = *(first + (kPageSize - 1));
  for (auto it = first; it != ids->end() && page.items.size() < kPageSize; ++it) {
    auto saved = SavedEnrollment::open(app_data_dir, *it);
    if (saved) {
      page.items.push_back({.id = *it, .enrollment = saved->summary(), .error = std::nullopt});
    } else {
      // A damaged enrollment keeps its place and counts towards the page size, so it neither hides
      // the others nor shifts the cursor.
      page.items.push_back(
          {.id = *it, .enrollment = std::nullopt, .error = std::string(kUnreadableItemText)});
    }
  }
  return page;
}

}  // namespace vexo::desktop::package_center::publication::enrollment
