/*
 * Keeps prepared publications on disk, one directory per request digest, holding a JSON record and
 * each named object under its own digest. Preserving compares the source with the expected
 * manifest, prepares the submission again with the key, validates the receipt against the new
 * descriptor, and fills a staging directory that is verified before a single rename publishes it.
 * Reading decodes and validates the record, then hashes the objects again. Both paths poll the job
 * for cancellation between steps and check once more in begin_commit() before they report success.
 */
#include "package_center/publication/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "package_center/workspace.hpp"
#include "vexo/extension_registry/submission.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/secrets.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"
#include "vexo/ns_templates/registry.hpp"

namespace vexo::desktop::package_center::publication::store {
namespace fs = std::filesystem;

namespace {

// A format's position is the index of its alternative in Payload, and reading, writing and
// validation all rely on that. Reordering the variant without both tables would store one kind
// under another's name. "solution", for example, is index 2, whose receipts carry the kind "Domain
// Pack".
constexpr std::array<std::string_view, 4> kFormats = {"library", "template", "solution", "model"};
// The empty entry means that a library receipt must have no kind at all, not an empty one.
constexpr std::array<std::string_view, 4> kReceiptKinds = {"", "template", "Domain Pack", "model"};

// Turns a run-time index into a compile-time type by trying I = 0, 1, 2 and so on until one
// matches; index 2 recurses twice before it parses. An index past the last alternative ends in a
// default error.
template <std::size_t I = 0>
json::Result<Payload> payload_from_value(std::size_t index, const json::Value& value) {
  if constexpr (I < std::variant_size_v<Payload>) {
    if (index != I) return payload_from_value<I + 1>(index, value);
    using P = std::variant_alternative_t<I, Payload>;
    json::Result<P> read = [&] {
      if constexpr (std::is_same_v<P, model::ModelPublicationDescriptor>) {
        return P::from_value(value);
      } else {
        return json::from_value<P>(value);
      }
    }();
    if (!read) return std::unexpected(std::move(read.error()));
    return Payload(std::in_place_index<I>, std::move(*read));
  } else {
    return std::unexpected(json::Error{});
  }
}

// lstat() does not follow links, so a dangling symlink counts as existing. A failed call reads as
// absent, whatever its cause, a permission error included.
bool exists_unfollowed(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

using PreparedObjects = std::map<std::string, std::shared_ptr<const Bytes>>;

struct Rebuilt {
  Descriptor descriptor;
  PreparedObjects objects;
};

// Prepares the submission again from the source and keeps its descriptor together with the object
// bytes, keyed by digest. Each kind has its own preparer with its own error type, so errors are
// flattened to text here.
TextResult<Rebuilt> rebuild(ArtifactKind kind, const PreparePublication& request,
                            std::string_view key_pem) {
  switch (kind) {
    case ArtifactKind::Library: {
      auto prepared = extension_registry::prepare_submission(request.root, key_pem);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      return Rebuilt{{prepared->descriptor}, prepared->objects_by_digest()};
    }
    case ArtifactKind::Template: {
      auto prepared = ns_templates::prepare_template_submission(request.root, key_pem);
      if (!prepared) return std::unexpected(prepared.error().text());
      return Rebuilt{{prepared->descriptor}, prepared->objects_by_digest()};
    }
    case ArtifactKind::Solution: {
      // This is the one kind whose preparer needs a publisher from the request; the others take
      // just the root and the key.
      if (!request.publisher) return failure(kPublisherRequiredText);
      auto prepared =
          domain_pack::prepare_domain_pack_submission(request.root, *request.publisher, key_pem);
      if (!prepared) return std::unexpected(prepared.error().message());
      return Rebuilt{{prepared->descriptor}, prepared->objects_by_digest()};
    }
    case ArtifactKind::Model: {
      auto prepared = model::prepare_model_submission(request.root, key_pem);
      if (!prepared) return std::unexpected(prepared.error().text());
      return Rebuilt{{prepared->descriptor}, prepared->objects_by_digest()};
    }
  }
  // Reached for a kind without a case above, since the switch has no default.
  return failure(kInvalidIdentityText);
}

// ".preparing-" and six random letters and digits, created exclusively inside the store.
TextResult<std::string> create_staging(const files::Fd& store) {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Only a name clash is retried; another error ends the search at once. After 32 clashes the
  // caller gets the text for EEXIST.
  constexpr int kAttempts = 32;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto random = random_bytes(kStagingRandomChars);
    if (!random) return std::unexpected(os_error_text(random.error()));
    std::string name(kStagingPrefix);
    // The byte is reduced modulo 62, so 200 picks index 14, the letter 'o'. An even spread is not
    // needed, because mkdirat() decides whether a name is free.
    for (std::byte b : *random) name += kAlphabet[std::to_integer<unsigned>(b) % kAlphabet.size()];
    // Creation and the test for an existing name are one step, so two processes cannot both obtain
    // the same staging directory.
    if (::mkdirat(store.get(), name.c_str(), 0777) == 0) return name;
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  return std::unexpected(os_error_text(EEXIST));
}

// Removes a staging directory with its content unless it was committed.
struct StagingGuard {
  fs::path path;
  // Set when the path no longer names a directory to delete: after the rename, or after an
  // explicit removal.
  bool committed = false;
  ~StagingGuard() {
    if (committed) return;
    std::error_code ignored;
    // A destructor cannot report a failed removal. What is left behind has the staging prefix and
    // not a digest name, so the lookup by request digest does not open it.
    fs::remove_all(path, ignored);
  }
};

// Writes in blocks so that a cancel is noticed within kBlockBytes of a large object. An error or
// cancel leaves a partial file for the staging guard to remove. A null job turns the cancel checks
// off, and empty input still creates an empty file.
TextResult<void> write_flushed(const files::Fd& dir, std::string_view name, ByteView bytes,
                               const JobEntry* job) {
  auto file = files::open_entry(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return std::unexpected(files_error_text(file.error()));
  for (std::size_t at = 0; at < bytes.size(); at += kBlockBytes) {
    if (auto go = check_cancel(job); !go) return go;
    auto chunk = bytes.subspan(at, std::min(kBlockBytes, bytes.size() - at));
    if (auto written = files::write_all(*file, chunk); !written) {
      return std::unexpected(files_error_text(written.error()));
    }
  }
  // The content is flushed here so that the later rename cannot become durable ahead of it.
  if (auto synced = files::sync(*file); !synced) {
    return std::unexpected(files_error_text(synced.error()));
  }
  return {};
}

TextResult<PublicationPreparation> commit_staged(const files::Fd& store, StagingGuard& staging,
                                                 const std::string& staging_name,
                                                 const std::string& final_name,
                                                 const fs::path& app_data_dir,
                                                 PublicationPreparation receipt,
                                                 const JobEntry* job) {
  // Asked before the rename, while nothing is visible under the final name; a cancel at this point
  // leaves the staging directory to the guard.
  if (auto committing = begin_commit(job); !committing) {
    return std::unexpected(std::move(committing.error()));
  }
  // An existing target makes the rename fail and is not replaced, which is how a concurrent
  // preservation is noticed.
  auto renamed = files::rename_no_replace(store, staging_name, final_name);
  if (!renamed) {
    if (exists_unfollowed(staging.path.parent_path() / final_name)) {
      // Another preservation of the same publication committed first: verify and reuse it.
      std::error_code ignored;
      fs::remove_all(staging.path, ignored);
      staging.committed = true;
      // This runs the cancel checks and begin_commit() a second time, so a cancel recorded
      // meanwhile can still end the job.
      return read_saved_controlled(app_data_dir, receipt.request_digest, job);
    }
    return std::unexpected(fmt::format("Could not retain prepared publication: {}",
                                       files_error_text(renamed.error())));
  }
  // Set before the sync because the staging name is gone by now. If the sync fails, the renamed
  // directory stays, and a later preservation finds it, verifies it and reuses it.
  staging.committed = true;
  // The rename is made durable before the job may report the publication saved.
  if (auto synced = files::sync(store); !synced) {
    return std::unexpected(files_error_text(synced.error()));
  }
  return receipt;
}

}  // namespace

// --- Descriptor --------------------------------------------------------------------------------

std::string_view Descriptor::format() const {
  return kFormats[payload.index()];
}

const std::string& Descriptor::coordinate() const {
  return std::visit([](const auto& p) -> const std::string& { return p.coordinate; }, payload);
}

const std::string& Descriptor::release_digest() const {
  return std::visit([](const auto& p) -> const std::string& { return p.release_digest; }, payload);
}

// Keeps the order and the repeats of the descriptor's list; Record::objects() is the form that
// folds equal digests.
std::vector<std::pair<std::string, std::uint64_t>> Descriptor::object_entries() const {
  return std::visit(
      [](const auto& p) {
        std::vector<std::pair<std::string, std::uint64_t>> entries;
        entries.reserve(p.objects.size());
        for (const auto& object : p.objects) entries.emplace_back(object.digest, object.size);
        return entries;
      },
      payload);
}

TextResult<std::string> Descriptor::request_digest() const {
  return std::visit(
      [](const auto& p) -> TextResult<std::string> {
        auto digest = p.request_digest();
        if (digest) return std::move(*digest);
        // The domain pack error offers message() where the others offer text(), so the choice has
        // to be made at compile time for both to build.
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>,
                                     domain_pack::DomainPackPublicationDescriptor>) {
          return std::unexpected(digest.error().message());
        } else {
          return std::unexpected(digest.error().text());
        }
      },
      payload);
}

// Accepts an object with "format" and "descriptor" in either order, or a two-element array with
// the format first. Unknown object keys are skipped, while a repeated known key is refused. The
// payload is parsed after the loop because its type depends on the format, which may come second.
TextResult<Descriptor> descriptor_from_value(const json::Value& value) {
  const json::Value* format = nullptr;
  const json::Value* payload = nullptr;
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      // Points at the variable to fill, so that one duplicate check serves both keys.
      const json::Value** slot = key == "format"       ? &format
                                 : key == "descriptor" ? &payload
                                                       : nullptr;
      if (!slot) continue;
      if (*slot) return failure(fmt::format("duplicate field `{}`", key));
      *slot = &member;
    }
  } else if (value.is_array() && value.as_array().size() == 2) {
    format = &value.as_array()[0];
    payload = &value.as_array()[1];
  } else {
    return failure("invalid type, expected struct Descriptor");
  }
  if (!format) return failure("missing field `format`");
  if (!payload) return failure("missing field `descriptor`");
  if (!format->is_string()) return failure("invalid type, expected a format");
  auto found = std::ranges::find(kFormats, format->as_string());
  if (found == kFormats.end()) return failure("unknown publication format");
  // The position in kFormats becomes the variant index: "template", at 1, selects the second
  // alternative.
  auto read = payload_from_value(static_cast<std::size_t>(found - kFormats.begin()), *payload);
  if (!read) return std::unexpected(read.error().text());
  return Descriptor{std::move(*read)};
}

// --- Record ------------------------------------------------------------------------------------

ObjectSet Record::objects() const {
  ObjectSet set;
  // Equal digests fold into one entry and the last size wins, so a list of three entries with one
  // repeated digest gives two objects.
  for (auto& [digest, size] : descriptor.object_entries()) set[digest] = size;
  return set;
}

// Recomputes from the descriptor what the receipt claims and compares the two. It runs before a
// record is written and again after one is decoded, so both sides hold to the same rules.
TextResult<void> Record::validate() const {
  auto request_digest = descriptor.request_digest();
  if (!request_digest) return std::unexpected(std::move(request_digest.error()));
  // Library receipts count every entry of the list; the other formats each distinct object.
  std::vector<std::pair<std::string, std::uint64_t>> counted;
  // Take sizes 10, 10 and 5 where the first two share a digest: a library must state 3 objects and
  // 25 bytes, the other formats 2 objects and 15 bytes.
  if (descriptor.payload.index() == 0) {
    counted = descriptor.object_entries();
  } else {
    for (const auto& entry : objects()) counted.emplace_back(entry);
  }
  std::uint64_t bytes = 0;
  for (const auto& [digest, size] : counted) {
    // A sum beyond 64 bits would wrap to a small total that the comparison below might accept.
    if (__builtin_add_overflow(bytes, size, &bytes)) return failure(kByteCountOverflowText);
  }
  const auto& r = receipt;
  const std::string_view expected_kind = kReceiptKinds[descriptor.payload.index()];
  const bool kind_matches = expected_kind.empty() ? !r.kind : r.kind && *r.kind == expected_kind;
  // A saved receipt describes a dry run: state "prepared", nothing uploaded, and neither a
  // submission id nor a receipt digest. A receipt from a real submission is therefore refused.
  const bool matches =
      schema_version == 1 && r.ok && r.dry_run && r.saved && r.request_digest == *request_digest &&
      r.coordinate == descriptor.coordinate() && r.release_digest == descriptor.release_digest() &&
      kind_matches && r.object_count == counted.size() && r.object_bytes == bytes &&
      r.state == "prepared" && r.uploaded_objects == 0 && !r.submission_id && !r.receipt_digest;
  if (!matches) return failure(kDescriptorMismatchText);
  return {};
}

// --- Reading and verification -------------------------------------------------------------------

TextResult<fs::path> parent(const fs::path& app_data_dir, bool create) {
  // Readers pass false, so looking up a publication leaves no new directories behind.
  if (create) {
    std::error_code error;
    fs::create_directories(app_data_dir, error);
    if (error) return std::unexpected(os_error_text(error.value()));
  }
  if (auto checked = reject_symlinked_package_parent(app_data_dir, "desktop data"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto store = app_data_dir / kStoreDirName;
  if (auto checked = reject_symlinked_package_parent(store, "publication storage"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (create && !exists_unfollowed(store)) {
    // EEXIST is accepted because another process may create the store between the check and this
    // call.
    if (::mkdir(store.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(os_error_text(errno));
    }
    // The new store's name is made durable with the data directory that holds it.
    auto data = files::open_directory(app_data_dir.string());
    if (!data) return std::unexpected(files_error_text(data.error()));
    if (auto synced = files::sync(*data); !synced) {
      return std::unexpected(files_error_text(synced.error()));
    }
  }
  return store;
}

TextResult<std::string> digest_name(std::string_view digest) {
  // The form is checked before the prefix is cut, since the rest becomes a file name inside the
  // store.
  if (!is_sha256_digest(digest)) return failure(kInvalidIdentityText);
  return std::string(digest.substr(kSha256Prefix.size()));
}

TextResult<Record> read_record(const fs::path& directory, std::string_view request_digest) {
  if (auto checked = reject_symlinked_package_parent(directory, "saved publication"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The writer refuses a record above this same limit, so the bound does not lock out a record it
  // has saved.
  auto bytes = bounded_file(directory / kRecordFileName, kRecordMaxBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_record(as_text(*bytes), request_digest);
}

TextResult<Record> decode_record(std::string_view text, std::string_view request_digest) {
  auto record = json::read_document<Record>(text);
  if (!record) return failure(kInvalidRecordText);
  if (auto valid = record->validate(); !valid) return std::unexpected(std::move(valid.error()));
  // validate() shows that the record agrees with itself; this comparison ties it to the digest
  // asked for, and catches a valid record lying in another publication's directory.
  if (record->receipt.request_digest != request_digest) return failure(kIdentityChangedText);
  return std::move(*record);
}

bool cancellation_requested(const JobEntry* job) {
  // A null job cannot be cancelled and answers false, which lets callers without a job share the
  // same code.
  return job && job->with_snapshot(
                    [](const PackageCenterJobSnapshot& s) { return s.cancellation_requested; });
}

TextResult<void> check_cancel(const JobEntry* job) {
  if (cancellation_requested(job)) return failure(kCancelledText);
  return {};
}

// The cancel check and the move to Synchronizing share one with_snapshot() call; split in two,
// they would leave a gap for a cancel to land in. When a cancel was already recorded, the phase,
// percentage and message stay as they were.
TextResult<void> begin_commit(const JobEntry* job) {
  if (!job) return {};
  const bool cancelled = job->with_snapshot([](PackageCenterJobSnapshot& s) {
    if (s.cancellation_requested) return true;
    s.phase = PackageCenterJobPhase::Synchronizing;
    s.progress_percent = kCommitProgressPercent;
    s.message = std::string(kCommitMessage);
    return false;
  });
  if (cancelled) return failure(kCancelledText);
  return {};
}

namespace {

// Tests the cheap properties first: type and size by path, the same on the opened file, and then
// the digest of the content.
TextResult<void> verify_object(const fs::path& path, std::string_view digest, std::uint64_t size,
                               const JobEntry* job) {
  struct stat status {};
  // The link itself is examined, so a symlink fails the regular-file test below even if its target
  // has the right size.
  if (::lstat(path.c_str(), &status) != 0) return failure(kObjectMissingText);
  auto same = [size](const struct stat& s) {
    return S_ISREG(s.st_mode) && static_cast<std::uint64_t>(s.st_size) == size;
  };
  if (!same(status)) return failure(kObjectChangedText);
  // O_NOFOLLOW refuses a link put in place since the lstat(), and O_NONBLOCK keeps the open from
  // hanging on a FIFO.
  files::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(os_error_text(errno));
  auto opened = files::stat_fd(file);
  if (!opened) return std::unexpected(files_error_text(opened.error()));
  // Repeated on the descriptor, because the path may by now name a different file from the one
  // lstat() saw.
  if (!same(*opened)) return failure(kObjectChangedText);
  Sha256 hash;
  std::vector<std::byte> block(kBlockBytes);
  std::uint64_t total = 0;
  // Reading may go one byte past the expected size so that a file still growing is noticed. With
  // size 100 up to 101 bytes are read, and a total of 101 fails the comparison at the end.
  const std::uint64_t bound = size + 1;
  while (total < bound) {
    if (auto go = check_cancel(job); !go) return go;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, bound - total));
    const ssize_t n = ::read(file.get(), block.data(), want);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the loop repeats and passes the
      // cancel check again.
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    // End of file. A file that became shorter leaves `total` below `size` and fails the test after
    // the loop.
    if (n == 0) break;
    hash.update(ByteView(block.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  if (total != size || sha256_digest_of(hash.finish()) != digest) return failure(kObjectDigestText);
  return {};
}

}  // namespace

// Walks the distinct objects, so a digest listed twice is hashed once, and stops at the first
// failure. Extra files in the directory are not looked at.
TextResult<void> verify_objects(const fs::path& directory, const Record& record,
                                const JobEntry* job) {
  for (const auto& [digest, size] : record.objects()) {
    if (auto go = check_cancel(job); !go) return go;
    auto name = digest_name(digest);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto verified = verify_object(directory / *name, digest, size, job); !verified) {
      return verified;
    }
  }
  return {};
}

TextResult<PublicationPreparation> read_saved_controlled(const fs::path& app_data_dir,
                                                         std::string_view request_digest,
                                                         const JobEntry* job) {
  if (auto go = check_cancel(job); !go) return std::unexpected(std::move(go.error()));
  auto store = parent(app_data_dir, false);
  if (!store) return std::unexpected(std::move(store.error()));
  auto name = digest_name(request_digest);
  if (!name) return std::unexpected(std::move(name.error()));
  const auto directory = *store / *name;
  auto record = read_record(directory, request_digest);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto verified = verify_objects(directory, *record, job); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // Nothing is written on this path, but the job still has to pass this point, the last at which a
  // cancel wins over the finished receipt.
  if (auto committing = begin_commit(job); !committing) {
    return std::unexpected(std::move(committing.error()));
  }
  return std::move(record->receipt);
}

// --- Preservation ------------------------------------------------------------------------------

TextResult<PublicationPreparation> preserve_controlled(const fs::path& app_data_dir,
                                                       const PreparePublication& request,
                                                       PublicationPreparation receipt,
                                                       const JobEntry* job) {
  if (auto go = check_cancel(job); !go) return std::unexpected(std::move(go.error()));
  auto source = inspect_source(request.root);
  if (!source) return std::unexpected(std::move(source.error()));
  // The source may have changed since the caller computed its digest; this refuses it before the
  // private key is read.
  if (source->manifest_digest != request.expected_manifest_digest) {
    return failure(kArtifactChangedText);
  }
  // The lambda limits how long the key text lives: `pem` is wiped when it returns, before the
  // store is touched.
  TextResult<Rebuilt> rebuilt = [&]() -> TextResult<Rebuilt> {
    auto key = bounded_file(request.private_key, kKeyFileMaxBytes);
    if (!key) return std::unexpected(std::move(key.error()));
    std::string pem(as_text(*key));
    const WipeOnExit wipe_pem(pem);
    // The raw buffer is wiped once its copy exists, so it does not hold the key while rebuild()
    // runs.
    wipe_secret(*key);
    if (!is_valid_utf8(pem)) return failure(kKeyNotPemText);
    return rebuild(source->kind, request, pem);
  }();
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  if (auto go = check_cancel(job); !go) return std::unexpected(std::move(go.error()));

  // validate() demands this flag, so it is set before any file is written. A failure further down
  // returns an error and no receipt, so the early value does not reach the caller.
  receipt.saved = true;
  Record record{1, std::move(rebuilt->descriptor), std::move(receipt)};
  // The receipt comes from the caller and the descriptor from the preparation just made; this
  // makes sure they describe the same publication before disk space is used.
  if (auto valid = record.validate(); !valid) return std::unexpected(std::move(valid.error()));

  auto store_path = parent(app_data_dir, true);
  if (!store_path) return std::unexpected(std::move(store_path.error()));
  auto final_name = digest_name(record.receipt.request_digest);
  if (!final_name) return std::unexpected(std::move(final_name.error()));
  const auto final_path = *store_path / *final_name;
  if (auto checked = reject_symlinked_package_parent(final_path, "saved publication"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // An existing publication is verified and reused. If its content is damaged, the caller gets
  // that error and the directory is not overwritten.
  if (exists_unfollowed(final_path)) {
    return read_saved_controlled(app_data_dir, record.receipt.request_digest, job);
  }

  auto store = files::open_directory(store_path->string());
  if (!store) return std::unexpected(files_error_text(store.error()));
  auto staging_name = create_staging(*store);
  if (!staging_name) return std::unexpected(std::move(staging_name.error()));
  // Placed before the next step that can fail, so each early return from here on removes the
  // directory.
  StagingGuard staging{*store_path / *staging_name};
  auto staging_dir = files::open_entry(*store, *staging_name, O_RDONLY | O_DIRECTORY);
  if (!staging_dir) return std::unexpected(files_error_text(staging_dir.error()));

  // Only the objects that the validated descriptor names are kept.
  for (const auto& [digest, size] : record.objects()) {
    if (auto go = check_cancel(job); !go) return std::unexpected(std::move(go.error()));
    auto found = rebuilt->objects.find(digest);
    if (found == rebuilt->objects.end() || !found->second) continue;  // verification names it
    const ByteView bytes(*found->second);
    // The map key is a claim about the bytes; hashing them first keeps wrong content from being
    // written under that name.
    if (sha256_digest(bytes) != digest) return failure(kPreparedDigestMismatchText);
    auto written = write_flushed(*staging_dir, digest.substr(kSha256Prefix.size()), bytes, job);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  const std::string text = json::to_compact(record);
  if (text.size() > kRecordMaxBytes) return failure(kRecordTooLargeText);
  // The null job skips cancel checks for this one write, which the size test above has already
  // bounded.
  if (auto written = write_flushed(*staging_dir, kRecordFileName, as_bytes(text), nullptr);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The files were flushed one by one; this makes their names in the staging directory durable
  // too, ahead of the rename.
  if (auto synced = files::sync(*staging_dir); !synced) {
    return std::unexpected(files_error_text(synced.error()));
  }
  // Reads the objects back from disk, which also catches any that the loop above passed over. The
  // rename comes after this, so an incomplete directory does not get a digest name.
  if (auto verified = verify_objects(staging.path, record, job); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return commit_staged(*store, staging, *staging_name, *final_name, app_data_dir,
                       std::move(record.receipt), job);
}

}  // namespace vexo::desktop::package_center::publication::store

namespace vexo::json {

using desktop::package_center::publication::store::Descriptor;

// Parses a generic Value first, because the payload's type is unknown until "format" has been
// found. A Value error has no position of its own here, so the reader supplies its last one.
Result<Descriptor> Codec<Descriptor>::read(Reader& r) {
  auto value = Codec<Value>::read(r);
  if (!value) return std::unexpected(std::move(value.error()));
  auto descriptor = desktop::package_center::publication::store::descriptor_from_value(*value);
  if (!descriptor) return std::unexpected(r.error_at_last(std::move(descriptor.error())));
  return std::move(*descriptor);
}

void Codec<Descriptor>::write(Writer& w, const Descriptor& d) {
  w.begin_object();
  w.key("format");
  w.string(d.format());
  w.key("descriptor");
  std::visit([&w](const auto& p) { Codec<std::decay_t<decltype(p)>>::write(w, p); }, d.payload);
  w.end_object();
}

Value Codec<Descriptor>::to_value(const Descriptor& d) {
  Object o;
  // The keys go in alphabetically here, while write() puts "format" first. Both forms can be read
  // back, since descriptor_from_value() accepts either order.
  o.emplace_back(
      "descriptor",
      std::visit([](const auto& p) { return Codec<std::decay_t<decltype(p)>>::to_value(p); },
                 d.payload));
  o.emplace_back("format", Value(std::string(d.format())));
  return Value(std::move(o));
}

}  // namespace vexo::json
