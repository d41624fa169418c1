/*
 * Reads a template directory, checks it against its manifest, signs a claim about it and assembles
 * the publication. prepare_template_submission drives the work: it opens the root once and reads
 * the manifest and then each listed file relative to that descriptor, so a root path renamed
 * midway cannot mix two directories. The claim is signed next, the release JSON is built around
 * the signature, and the descriptor comes last because it needs the digests and sizes of
 * everything before it. The first failure ends the run, and no partial submission is returned.
 */
#include "vexo/ns_templates/registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/framing.hpp"
#include "vexo/ns_templates/rules.hpp"

namespace vexo::ns_templates {
namespace {

constexpr framing::DomainTag kReleaseDomain = "vexo:template:registry-release:v1";
// The unique-content bound of a publication less the largest release object.
constexpr std::uint64_t kUniqueSourceMaxBytes = kTemplateUniqueMaxBytes - kReleaseFileMaxBytes;

std::unexpected<TemplateError> io_failed(std::string detail) {
  return std::unexpected(TemplateError(TemplateError::Io, std::move(detail)));
}

// The components of a relative path; interior "." and repeated separators disappear.
TemplateResult<std::vector<std::string_view>> components(std::string_view path) {
  if (path.starts_with('/')) return invalid("template file path is not normalized");
  std::vector<std::string_view> parts;
  bool first = true;
  std::size_t start = 0;
  // Running up to and including size() lets the last piece and a trailing slash go through the
  // same code. "a//./b/" gives the pieces "a", "", ".", "b", "" and so the parts "a" and "b".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // ".." is refused anywhere, "." only at the start: "./a" fails while "a/./b" means "a/b".
    if (part == ".." || (part == "." && first)) {
      return invalid("template file path is not normalized");
    }
    first = false;
    if (part != ".") parts.push_back(part);
  }
  // From here on callers may rely on at least one part; read_regular_file_from_directory takes
  // back() without a test.
  if (parts.empty()) return invalid("template file path is empty");
  return parts;
}

// Links in the parents of the root are the caller's choice; the root itself is not a link.
TemplateResult<files::Fd> open_template_root(std::string_view root) {
  const std::string path(root);
  // c_str() would end at an embedded NUL and open a shorter path than the one given, so such a
  // root fails without a system call.
  const int fd = path.find('\0') == std::string::npos
                     ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                     : -1;
  if (fd < 0) return io_failed("template root could not be opened safely");
  return files::Fd(fd);
}

TemplateResult<struct stat> file_metadata(const files::Fd& file) {
  auto status = files::stat_fd(file);
  if (!status) return io_failed("template file metadata is unavailable");
  return *status;
}

// Needs a validated manifest: emplace keeps the first size seen for a digest, which is right only
// when equal digests are known to state equal sizes. It runs before the files are read, so a
// template that is too large is refused without loading its contents. The bound leaves room for
// the largest release, whose real size is not yet known.
Status check_unique_source_bytes(const TemplateManifest& manifest, std::string_view bytes) {
  std::map<std::string_view, std::uint64_t> sizes;
  for (const auto& file : manifest.files) sizes.emplace(file.digest, file.size);
  const auto manifest_digest = sha256_digest(bytes);
  sizes.emplace(manifest_digest, bytes.size());
  std::uint64_t total = 0;
  for (const auto& [digest, size] : sizes) {
    if (__builtin_add_overflow(total, size, &total)) {
      return invalid("template graph byte count overflowed");
    }
  }
  if (total > kUniqueSourceMaxBytes) {
    return invalid(
        fmt::format("template graph cannot fit within {} bytes including control objects",
                    kTemplateUniqueMaxBytes));
  }
  return {};
}

// Keeps the manifest's order, which validation has proved sorted; publication_objects passes it on
// and the descriptor check depends on it. All contents are held in memory together.
TemplateResult<std::vector<PreparedTemplateFile>> read_listed_files(
    const files::Fd& root, const TemplateManifest& manifest) {
  std::vector<PreparedTemplateFile> prepared;
  prepared.reserve(manifest.files.size());
  for (const auto& file : manifest.files) {
    if (auto status = validate_template_path(file.path); !status) {
      return std::unexpected(status.error());
    }
    auto bytes = read_regular_file_from_directory(root, file.path, kTemplateFileMaxBytes);
    if (!bytes) return std::unexpected(bytes.error());
    // From here the declared size and digest describe the bytes actually held, so later steps use
    // them without hashing again.
    if (bytes->size() != file.size || sha256_digest(ByteView(*bytes)) != file.digest) {
      return invalid(
          fmt::format("template file {} does not match its manifest size and digest", file.path));
    }
    // The buffer is moved into shared ownership, so the object map can point to it without a copy.
    prepared.push_back(
        {file.path, file.digest, file.size, std::make_shared<const Bytes>(std::move(*bytes))});
  }
  return prepared;
}

// Release, manifest, then files is the order that the descriptor's validation demands. The sizes
// and digests come from the stored JSON texts, so both must be final before this is called.
std::vector<TemplatePublicationObject> publication_objects(
    const PreparedTemplateSubmission& prepared, const std::string& release_digest) {
  using Role = TemplatePublicationObjectRole;
  std::vector<TemplatePublicationObject> objects;
  objects.reserve(prepared.files.size() + 2);
  objects.push_back(
      {Role::Release, std::string(kReleaseFileName), release_digest, prepared.release_json.size()});
  objects.push_back({Role::Manifest, std::string(kManifestFileName),
                     sha256_digest(prepared.manifest_json), prepared.manifest_json.size()});
  for (const auto& file : prepared.files) {
    objects.push_back({Role::File, file.path, file.digest, file.size});
  }
  return objects;
}

}  // namespace

files::Result<files::Fd> openat_nofollow(const files::Fd& dir, std::string_view component,
                                         bool directory, bool non_blocking) {
  // A C string would end at the NUL and name another entry, so the component is refused before any
  // open.
  if (component.find('\0') != std::string_view::npos) {
    return std::unexpected(
        files::Error{files::ErrorKind::InvalidName, 0, "template path component contains NUL"});
  }
  // The foundation's open always adds O_NONBLOCK; on a directory or a regular file it changes
  // nothing, and on a FIFO it is what keeps the open from waiting for a writer.
  (void)non_blocking;
  return files::open_entry(dir, component, O_RDONLY | (directory ? O_DIRECTORY : 0));
}

// Walks the path one directory at a time, each opened relative to the one before, so that a link
// is refused at every level and not only at the last. For "a/b/c" it opens "a", then "b" inside
// it, then reads "c" as a file.
TemplateResult<Bytes> read_regular_file_from_directory(const files::Fd& dir,
                                                       std::string_view relative_path,
                                                       std::uint64_t limit) {
  auto parts = components(relative_path);
  if (!parts) return std::unexpected(parts.error());
  files::Fd current;
  const files::Fd* at = &dir;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    // The next directory must be open before current is replaced, because at may point to current.
    auto next = openat_nofollow(*at, (*parts)[i], true, false);
    if (!next) return invalid("template path traverses a symlink");
    current = std::move(*next);
    at = &current;
  }
  auto file = openat_nofollow(*at, parts->back(), false, true);
  if (!file) return invalid("template file could not be opened safely");
  // Taken from the open descriptor, not from the path, so type and size belong to the very file
  // that is read.
  auto before = file_metadata(*file);
  if (!before) return std::unexpected(before.error());
  // Testing for less than 1 first keeps a negative size from turning into a huge unsigned one. A
  // FIFO or device is refused here before any read.
  if (!S_ISREG(before->st_mode) || before->st_size < 1 ||
      static_cast<std::uint64_t>(before->st_size) > limit) {
    return invalid(fmt::format(
        "template input must be a non-empty regular file no larger than {} bytes", limit));
  }
  auto bytes = files::read_to_bound(*file, limit);
  // TooLarge is held back: the size was within the limit a moment ago, so the file has grown and
  // is reported below as changed.
  if (!bytes && bytes.error().kind != files::ErrorKind::TooLarge) {
    return io_failed("template file could not be read");
  }
  auto after = file_metadata(*file);
  if (!after) return std::unexpected(after.error());
  // The size before, the size after and the number of bytes read must all agree: a file of 100
  // bytes that grows to 120 during the read is refused. Only lengths are compared here;
  // read_listed_files compares content by digest.
  if (!bytes || after->st_size != before->st_size ||
      bytes->size() != static_cast<std::uint64_t>(before->st_size)) {
    return invalid("template file changed while it was read or exceeded its bound");
  }
  return std::move(*bytes);
}

// Opens the root for this one read. Reading several files that belong together calls for one
// shared descriptor, as in prepare_template_submission.
TemplateResult<Bytes> read_regular_file_without_symlinks(std::string_view root,
                                                         std::string_view relative_path,
                                                         std::uint64_t limit) {
  auto dir = open_template_root(root);
  if (!dir) return std::unexpected(dir.error());
  return read_regular_file_from_directory(*dir, relative_path, limit);
}

Status TemplateReleaseClaim::validate() const {
  if (protocol != kReleaseProtocol) {
    return invalid(fmt::format("unsupported template release protocol {}", quoted(protocol)));
  }
  if (auto parsed = TemplateCoordinate::parse(coordinate); !parsed) {
    return std::unexpected(parsed.error());
  }
  // Checks only the form of the digest, as the claim does not carry the manifest it refers to.
  if (auto status = check_canonical_digest(manifest_digest); !status) return status;
  return validate_template_files(files);
}

// The signature covers these exact bytes, so a change to the claim's field names, their order or
// the compact JSON form gives a different input and earlier signatures no longer match.
Bytes release_signature_input(const TemplateReleaseClaim& claim) {
  return framing::frame(kReleaseDomain, json::to_compact(claim));
}

// The two JSON texts are copied into new buffers while file contents are shared, so the map stays
// usable after the submission is gone. emplace leaves an existing entry alone when a digest
// repeats.
std::map<std::string, SharedBytes> PreparedTemplateSubmission::objects_by_digest() const {
  std::map<std::string, SharedBytes> objects;
  objects[sha256_digest(release_json)] = std::make_shared<const Bytes>(to_bytes(release_json));
  objects[sha256_digest(manifest_json)] = std::make_shared<const Bytes>(to_bytes(manifest_json));
  for (const auto& file : files) objects.emplace(file.digest, file.bytes);
  return objects;
}

TemplateResult<PreparedTemplateSubmission> prepare_template_submission(
    std::string_view root, std::string_view private_key_pem) {
  PreparedTemplateSubmission prepared;
  auto dir = open_template_root(root);
  if (!dir) return std::unexpected(dir.error());
  auto manifest_bytes =
      read_regular_file_from_directory(*dir, kManifestFileName, kManifestFileMaxBytes);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  // Kept exactly as read, because the signed manifest digest is taken over this text; writing the
  // parsed manifest out again could change the bytes.
  prepared.manifest_json = std::string(as_text(*manifest_bytes));
  auto manifest = TemplateManifest::from_json(prepared.manifest_json);
  if (!manifest) {
    return invalid(fmt::format("parse {}: {}", kManifestFileName, manifest.error().text()));
  }
  if (auto status = manifest->validate(); !status) return std::unexpected(status.error());
  if (auto status = check_unique_source_bytes(*manifest, prepared.manifest_json); !status) {
    return std::unexpected(status.error());
  }
  auto files = read_listed_files(*dir, *manifest);
  if (!files) return std::unexpected(files.error());
  prepared.files = std::move(*files);
  auto key = ed25519::PrivateKey::from_pem(private_key_pem);
  if (!key) {
    return invalid(fmt::format("invalid Ed25519 PKCS#8 private key: {}", key.error().message));
  }
  const auto& public_key = key->public_key();

  auto& release = prepared.release;
  // The coordinate and file list are copied, since the manifest is still needed and is moved only
  // further down.
  release.claim = {std::string(kReleaseProtocol), manifest->coordinate,
                   sha256_digest(prepared.manifest_json), manifest->files};
  // Validated before signing, so an invalid claim never gets a signature.
  if (auto status = release.claim.validate(); !status) return std::unexpected(status.error());
  const auto signature = key->sign(release_signature_input(release.claim));
  // The key id is the digest of the key's bytes, not of its PEM text. The signer stands outside
  // the claim, so the signature does not cover these fields.
  release.signer = {std::string(kSignerAlgorithm), sha256_digest(ByteView(public_key.bytes())),
                    public_key.to_pem()};
  release.signature_base64 = base64_encode(ByteView(signature));
  prepared.release_json = json::to_compact(release);
  // check_unique_source_bytes reserved just this much for the release, so the limit must hold for
  // that reckoning to stand.
  if (prepared.release_json.size() > kReleaseFileMaxBytes) {
    return invalid(fmt::format("template release exceeds {} bytes", kReleaseFileMaxBytes));
  }
  // The release text is final from here; a later change would break the digest that the descriptor
  // carries.
  const auto release_digest = sha256_digest(prepared.release_json);
  // Empties the local manifest, so the code below reads prepared.manifest instead.
  prepared.manifest = std::move(*manifest);

  auto& descriptor = prepared.descriptor;
  descriptor.protocol = std::string(kPublicationProtocol);
  descriptor.coordinate = prepared.manifest.coordinate;
  descriptor.publisher_key_id = release.signer.key_id;
  descriptor.release_digest = release_digest;
  descriptor.objects = publication_objects(prepared, release_digest);
  // Checks the assembled whole again, now with the real size of the release in the total.
  if (auto status = descriptor.validate(); !status) return std::unexpected(status.error());
  return prepared;
}

}  // namespace vexo::ns_templates
