/*
 * Builds and signs a publisher enrollment request, then saves it with its credential token as a
 * new directory. Control runs from the coroutine at the end, which holds the process operation
 * guard, to `prepare` on the blocking pool, and from there to `save`. The origin and signing key
 * are checked before a token is drawn, and the token's digest must match the one read back from
 * the signed request before anything is written. `save` fills a private staging directory and
 * renames it to an id derived from origin and request digest, so the final name appears only once
 * its files are complete.
 */
#include "package_center/publication/enrollment/prepare.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "package_center/publication/remote.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/secrets.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/foundation/utf8.hpp"
#include "vexo/registry_verifier/enrollment.hpp"

namespace vexo::desktop::package_center::publication::enrollment {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStagingSuffixLength = 6;
constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The staging directory and everything in it go away unless it was moved into place.
class Staging {
 public:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  ~Staging() {
    std::error_code ignored;
    // Runs on each exit from `save` that comes before the rename, so a failed write does not leave
    // its token file lying in staging. Removal errors are dropped because a destructor must not
    // throw.
    if (!published_) fs::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, possibly while the first owner still
  // fills it. Deleting these also rules out moves, which is why `create_staging` hands the object
  // out through a `unique_ptr`.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }
  void published() { published_ = true; }

 private:
  fs::path path_;
  bool published_ = false;
};

TextResult<std::unique_ptr<Staging>> create_staging(const fs::path& root) {
  // Only a name that is already taken leads to another draw; any other `mkdir` error ends the
  // loop. `mkdir` tests and claims the name in one step, so two preparations cannot end up sharing
  // a directory.
  while (true) {
    std::array<std::byte, kStagingSuffixLength> random{};
    if (!fill_random(random)) return failure(kStageFilesText);
    std::string name(kStagingPrefix);
    for (const std::byte b : random) {
      // The remainder turns a byte into an index below 62: byte 200 gives 200 % 62 = 14, the
      // letter 'O'.
      name.push_back(kAlphanumeric[std::to_integer<std::size_t>(b) % kAlphanumeric.size()]);
    }
    const fs::path path = root / name;
    if (::mkdir(path.c_str(), 0700) == 0) return std::make_unique<Staging>(path);
    if (errno != EEXIST) return failure(kStageFilesText);
  }
}

// The prefix and the unpadded URL-safe Base64 of 32 random bytes; the bytes and the encoding
// are wiped before they are released.
TextResult<std::string> new_token() {
  std::array<std::byte, kTokenRandomBytes> random{};
  // Declared after its buffer and so destroyed before it, while the bytes still exist;
  // `wipe_encoded` below depends on the same order.
  const WipeOnExit wipe_random(random);
  if (!fill_random(random)) return failure(kRandomText);
  std::string encoded = base64url_encode(ByteView(random));
  const WipeOnExit wipe_encoded(encoded);
  std::string token;
  // Reserved up front so that the appends need not grow the buffer, which would free an earlier
  // block still holding part of the token.
  token.reserve(kTokenLength);
  token.append(kTokenPrefix).append(encoded);
  return token;
}

// The granted key at `path`, parsed; the PEM text is wiped on every path.
TextResult<ed25519::PrivateKey> granted_key(PackageCenterState& state, const fs::path& path) {
  const std::string& text = path.native();
  // Refuses an empty path and one made of slashes only, such as "/" or "///", neither of which
  // names a file.
  if (text.empty() || text.find_first_not_of('/') == std::string::npos) {
    return failure(kKeyLocationText);
  }
  if (auto checked = reject_symlinked_package_parent(path.parent_path(), kKeyDirectoryLabel);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = check_key_file(path); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto canonical = resolve_real_path(path);
  if (!canonical) return failure(kKeyUnavailableText);
  // The grant is looked up under the resolved path, and the read below uses that same path.
  // Reading `path` instead would let the file that is read differ from the one the grant was
  // checked for.
  if (!state.publication_key_grants().contains(*canonical)) return failure(kKeyNotPickedText);
  auto pem = bounded_file(*canonical, kKeyFileMaxBytes);
  if (!pem) return std::unexpected(std::move(pem.error()));
  const WipeOnExit wipe_pem(*pem);
  if (!is_valid_utf8(as_text(*pem))) return failure(kNotSigningKeyText);
  auto key = ed25519::PrivateKey::from_pem(as_text(*pem));
  if (!key) return failure(kNotSigningKeyText);
  return std::move(*key);
}

TextResult<Prepared> read_back(const fs::path& app_data_dir, std::string_view id) {
  auto saved = SavedEnrollment::open(app_data_dir, id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The path is discarded; the call is made for its error, so an enrollment whose credential
  // cannot be located is not reported as prepared.
  if (auto credential = saved->credential_path(); !credential) {
    return std::unexpected(std::move(credential.error()));
  }
  return saved->summary();
}

TextResult<void> write_files(const fs::path& dir, std::string_view token, std::string_view request,
                             const Metadata& metadata) {
  if (auto written = write_new(dir / kTokenFileName, token); !written) return written;
  if (auto written = write_new(dir / kRequestFileName, request); !written) return written;
  const std::string record = json::to_compact(metadata);
  if (record.empty()) return failure(kEncodeMetadataText);
  if (auto written = write_new(dir / kMetadataFileName, record); !written) return written;
  // `write_new` flushes each file's contents; this flushes the directory entries that name them.
  // It has to precede the rename in `save`, or a crash could leave the final directory without
  // some of its files.
  return sync_directory(dir);
}

// Steps from the signed request to the enrollment in place; `token` is wiped by the caller.
TextResult<Prepared> save(const fs::path& app_data_dir, const registry_client::RegistryEndpoint& at,
                          std::string_view token, const registry_client::PublisherEnrollment& e) {
  auto root = parent(app_data_dir, true);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string id = identity(at.origin(), e.verified().request_digest);
  const fs::path target = *root / id;
  struct stat status {};
  // `lstat` does not follow links, so even a dangling link under this name counts as present. The
  // lookup comes before the capacity check: an enrollment that is already saved can still be
  // answered when storage is full.
  if (::lstat(target.c_str(), &status) == 0) return read_back(app_data_dir, id);
  auto ids = directories(*root);
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (ids->size() >= kMaxEnrollments) return failure(kFullText);
  auto staging = create_staging(*root);
  if (!staging) return std::unexpected(std::move(staging.error()));
  const fs::path& staged = (*staging)->path();
  if (auto owner_only = private_permissions(staged); !owner_only) {
    return std::unexpected(std::move(owner_only.error()));
  }
  const Metadata metadata{.schema_version = kMetadataVersion,
                          .registry_origin = at.origin(),
                          .request_digest = e.verified().request_digest};
  if (auto written = write_files(staged, token, e.bytes(), metadata); !written) {
    return std::unexpected(std::move(written.error()));
  }
  const int root_fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const files::Fd root_dir(root_fd);
  // The rename never replaces an existing entry. If it fails, an enrollment already openable under
  // the same id is accepted in its place, and the staging copy is removed when `staging` goes out
  // of scope; otherwise the preparation fails.
  if (root_fd < 0 || !files::rename_no_replace(root_dir, staged.filename().native(), id)) {
    auto existing = SavedEnrollment::open(app_data_dir, id);
    if (!existing) return failure(kPreserveText);
    if (auto credential = existing->credential_path(); !credential) {
      return std::unexpected(std::move(credential.error()));
    }
  } else {
    (*staging)->published();
  }
  // Makes the new name itself durable, since the rename changed the root directory and not the
  // files in it.
  if (auto synced = sync_directory(*root); !synced) return std::unexpected(synced.error());
  return read_back(app_data_dir, id);
}

}  // namespace

std::string rfc3339_utc(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // Splits the time into whole days and a remainder: 90061 seconds is day 1 plus 3661 seconds,
  // giving "1970-01-02T01:01:01Z".
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

TextResult<void> write_new(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(kCreateFileText);
  const files::Fd file(fd);
  // A failure here leaves the partial file in place; within `save` the staging cleanup takes it
  // away.
  if (!files::write_all(file, as_bytes(bytes)) || !files::sync(file)) {
    return failure(kSaveFileText);
  }
  return {};
}

TextResult<Prepared> prepare(PackageCenterState& state, const PrepareRequest& request,
                             std::int64_t now) {
  auto endpoint = remote::endpoint(request.registry_origin);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto key = granted_key(state, request.private_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto token = new_token();
  if (!token) return std::unexpected(std::move(token.error()));
  // Covers every return from here on, including those of `save`, which only borrows the token as a
  // view.
  const WipeOnExit wipe_token(*token);
  const std::string credential_digest = sha256_digest(*token);
  // One second later would need a five-digit year, which the timestamp format has no room for. The
  // lower bound is checked by the coroutine below.
  if (now > kLastSupportedSecond) return failure(kDateRangeText);
  auto built = registry_verifier::build_publisher_enrollment_request(
      trim_unicode_whitespace(request.publisher_namespace), credential_digest, rfc3339_utc(now),
      *key);
  if (!built) return failure(kNamespaceText);
  auto enrollment = registry_client::PublisherEnrollment::from_saved_request(*built);
  if (!enrollment) return std::unexpected(std::move(enrollment.error().message));
  // Compares against the digest parsed back out of the signed bytes, not the local
  // `credential_digest`, so a request that does not vouch for this token is never saved.
  if (sha256_digest(*token) != enrollment->verified().credential_digest) {
    return failure(kCredentialDigestText);
  }
  return save(state.app_data_dir(), *endpoint, *token, *enrollment);
}

asio::awaitable<TextResult<Prepared>> prepare_code_publisher_enrollment(PackageCenterState& state,
                                                                        asio::any_io_executor pool,
                                                                        PrepareRequest request) {
  auto entering = state.begin_process_operation();
  // The guard lives in the coroutine frame until `co_return`, and so stays held while the blocking
  // work runs.
  auto guard = co_await std::move(entering);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  // The lambda borrows `state` and `request`; the frame keeps `request` alive across the await,
  // while `state` must be kept alive by the caller. The outer result tells whether the worker
  // finished, the inner one is the answer of `prepare`.
  auto preparing = shell::run_blocking(pool, [&]() -> TextResult<TextResult<Prepared>> {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return TextResult<Prepared>(failure(kClockBeforeEpochText));
    return prepare(state, request, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return failure(kPrepareEndedText);
  co_return std::move(*prepared);
}

}  // namespace vexo::desktop::package_center::publication::enrollment
