/*
 * Finds the models installed under a node's root and returns them once verified.
 * discover_installed_models walks the family and version directories with links refused and hands
 * each version to verify_installed, which reads manifest and release, ties them to the directory
 * names, and then holds them against a trust receipt kept apart in the trust root. check_receipt
 * relies on the receipt's own validate having passed. The first model that fails verification ends
 * the scan with its error, and no list is returned beside it.
 */
#include "vexo/model_core/installed.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "bounded_read.hpp"
#include "vexo/foundation/configured_directory.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/utf8.hpp"
#include "vexo/model_core/release.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::model {
namespace {

constexpr std::size_t kVariantIdMaxBytes = 128;
constexpr std::string_view kManifestLabel = "installed model manifest";
constexpr std::string_view kReleaseLabel = "installed model release";
constexpr std::string_view kReceiptLabel = "installed model trust receipt";
constexpr std::string_view kMissingReceipt =
    "installed model has no 0.61 publisher-trust receipt; reinstall it from the Registry or with "
    "an explicit trusted publisher key";

ModelError io(std::string text) {
  return ModelError(ModelError::Io, std::move(text));
}
ModelError bad(std::string text) {
  return ModelError(ModelError::InvalidRelease, std::move(text));
}
std::unexpected<ModelError> failed(std::string_view text) {
  return std::unexpected(ModelError(ModelError::VerificationFailed, std::string(text)));
}

// The values are positional and must follow the member order of BoundedReadFailures; exact_size
// keeps its default of false. With the label "installed model release", a failed open reads "open
// installed model release".
detail::BoundedReadFailures metadata_failures(std::string_view label) {
  return {io(fmt::format("inspect {}", label)),
          std::nullopt,
          bad(fmt::format("{} must be a bounded regular non-symlink file", label)),
          io(fmt::format("open {}", label)),
          io(fmt::format("read {}", label)),
          bad(fmt::format("{} exceeds its bound", label))};
}

// A missing receipt gets its own verification error, which tells the user to reinstall, where
// other metadata would report a failed inspection.
detail::BoundedReadFailures receipt_failures() {
  auto failures = metadata_failures(kReceiptLabel);
  failures.absent = ModelError(ModelError::VerificationFailed, std::string(kMissingReceipt));
  failures.not_bounded = bad("installed model trust must be a bounded regular non-symlink file");
  return failures;
}

bool is_variant_id(std::string_view id) {
  return !id.empty() && id.size() <= kVariantIdMaxBytes &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

bool is_hidden(std::string_view name) {
  return name.starts_with('.');
}

// The entry as a real directory (not a link), or nothing; `failure` when it cannot be examined
// and the caller wants to know.
enum class Examined { Directory, Other, Absent, Failed };
// The lookup does not follow links, so a link to a directory comes back as Other and is not
// entered.
Examined examine_directory(const files::Fd& dir, std::string_view name) {
  auto status = files::stat_entry(dir, name);
  if (!status) {
    return status.error().kind == files::ErrorKind::NotFound ? Examined::Absent : Examined::Failed;
  }
  return S_ISDIR(status->st_mode) ? Examined::Directory : Examined::Other;
}

// The foundation's message tells whether starting the listing or a later readdir failed, so the
// prefix tested here must follow any rewording of that message.
ModelResult<std::vector<std::string>> names_in(const files::Fd& dir, std::string_view list_text,
                                               std::string_view next_text) {
  auto names = files::entry_names(dir);
  if (!names) {
    const bool next = names.error().message.starts_with("readdir");
    return std::unexpected(io(std::string(next ? next_text : list_text)));
  }
  return std::move(*names);
}

// Steps 9 to 11 of a model: the receipt read, checked, canonical and binding the model.
Status check_receipt(std::string_view receipt_bytes, const ModelManifest& manifest,
                     const ModelReleaseEnvelope& release, std::string_view release_bytes,
                     std::string_view manifest_bytes, const ModelCoordinate& coordinate) {
  auto receipt = json::read_document<ModelInstallTrustReceipt>(receipt_bytes);
  if (!receipt) return invalid("installed model trust is invalid JSON");
  // This also establishes that publisher_key_id is the digest of the receipt's key, which the
  // comparison further down depends on.
  if (auto status = receipt->validate(); !status) return status;
  // Writing the parsed receipt back must give the same bytes, so a receipt with extra white space
  // is refused.
  if (json::to_compact(*receipt) != receipt_bytes) {
    return invalid("installed model trust is not canonical JSON");
  }
  auto trusted = ed25519::PublicKey::from_pem(receipt->publisher_public_key_pem);
  if (!trusted) return failed("installed publisher trust key is invalid");
  auto signer = ed25519::PublicKey::from_pem(release.signer.public_key_pem);
  if (!signer) return failed("embedded publisher key is invalid");
  const bool names_variant =
      std::any_of(manifest.variants.begin(), manifest.variants.end(),
                  [&](const ModelVariant& v) { return v.id == receipt->variant; });
  // The comparisons bind model, variant, release bytes, manifest bytes, publisher and signing key.
  // The keys are compared as raw bytes, so a different PEM layout of the embedded key does not
  // matter.
  if (receipt->coordinate != manifest.coordinate || receipt->variant.empty() || !names_variant ||
      receipt->release_digest != sha256_digest(release_bytes) ||
      receipt->manifest_digest != sha256_digest(manifest_bytes) ||
      receipt->publisher != coordinate.publisher() ||
      receipt->publisher_key_id != release.signer.key_id || trusted->bytes() != signer->bytes()) {
    return failed("installed model does not match its installer-trusted publisher receipt");
  }
  return {};
}

// Holds references and views, so it must not outlive the call it is built for; what they point to
// belongs to discover_installed_models.
struct ModelDirectory {
  const std::filesystem::path& models_path;
  const std::optional<files::Fd>& trust_root;
  std::string_view family;
  std::string_view version;
};

ModelResult<InstalledModel> verify_installed(const files::Fd& version_dir,
                                             const ModelDirectory& where) {
  auto manifest_bytes =
      detail::read_entry_bounded(version_dir, kManifestFileName, kInstalledMetadataMaxBytes,
                                 metadata_failures(kManifestLabel));
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto release_bytes = detail::read_entry_bounded(
      version_dir, kReleaseFileName, kInstalledMetadataMaxBytes, metadata_failures(kReleaseLabel));
  if (!release_bytes) return std::unexpected(release_bytes.error());
  const auto manifest_text = as_text(*manifest_bytes);
  const auto release_text = as_text(*release_bytes);

  auto verified = verify_model_release_manifest(release_text, manifest_text);
  if (!verified) return std::unexpected(verified.error());
  const auto& [release, manifest] = *verified;
  auto coordinate = ModelCoordinate::parse(manifest.coordinate);
  if (!coordinate) return std::unexpected(coordinate.error());
  if (where.family != coordinate->publisher() + "--" + coordinate->name() ||
      where.version != coordinate->version()) {
    return invalid("installed model path does not match its exact coordinate");
  }

  // A missing trust root becomes an error only once a model is reached; a node with no models
  // needs none.
  if (!where.trust_root) return failed(kMissingReceipt);
  auto receipt_bytes = detail::read_entry_bounded(
      *where.trust_root, model_install_trust_file_name(manifest.coordinate), kInstallTrustMaxBytes,
      receipt_failures());
  if (!receipt_bytes) return std::unexpected(receipt_bytes.error());
  if (auto status = check_receipt(as_text(*receipt_bytes), manifest, release, release_text,
                                  manifest_text, *coordinate);
      !status) {
    return std::unexpected(status.error());
  }

  // The integration manifest may be a link to a regular file: this test follows links.
  struct stat ai {};
  // The descriptor ties the lookup to the directory whose metadata was just read. The constant's
  // characters must end in a null byte because fstatat takes a C string.
  if (::fstatat(version_dir.get(), kAiManifestFileName.data(), &ai, 0) != 0 ||
      !S_ISREG(ai.st_mode)) {
    return invalid("installed model is missing its AI integration manifest");
  }
  auto destination = where.models_path / where.family / where.version;
  auto ai_manifest = destination / kAiManifestFileName;
  // The coordinate serves as the runtime id too, so the first two values are the same string.
  return InstalledModel{manifest.coordinate, manifest.coordinate, std::move(destination),
                        std::move(ai_manifest)};
}

// An empty optional stands for a missing trust root, kept apart from an error so that
// verify_installed can decide what it means.
ModelResult<std::optional<files::Fd>> open_trust_root(const files::Fd& models) {
  switch (examine_directory(models, kInstallTrustDirectory)) {
    case Examined::Absent:
      return std::optional<files::Fd>();
    case Examined::Failed:
      return std::unexpected(io("inspect model installation trust root"));
    case Examined::Other:
      return invalid("model installation trust root must be a real directory");
    case Examined::Directory:
      break;
  }
  // Links are refused again on opening because the entry may have been replaced after it was
  // examined.
  auto opened = files::open_directory_entry(models, kInstallTrustDirectory, files::Links::Refuse);
  if (!opened) return std::unexpected(io("inspect model installation trust root"));
  return std::optional<files::Fd>(std::move(*opened));
}

}  // namespace

// Checks the receipt by itself, without the model: the identity fields must agree with each other,
// the three digests must be well formed, and the key must hash to its id.
Status ModelInstallTrustReceipt::validate() const {
  auto parsed = ModelCoordinate::parse(coordinate);
  if (!parsed) return std::unexpected(parsed.error());
  if (protocol != kInstallTrustProtocol || parsed->text() != coordinate ||
      publisher != parsed->publisher() || !is_variant_id(variant)) {
    return invalid("model installation trust identity is invalid");
  }
  for (const auto* digest : {&release_digest, &manifest_digest, &publisher_key_id}) {
    if (auto status = validate_digest(*digest); !status) return status;
  }
  auto key = ed25519::PublicKey::from_pem(publisher_public_key_pem);
  if (!key) return failed("installed publisher trust key is invalid");
  // Encoding the key again must reproduce the stored PEM, which leaves one accepted text for a
  // key. The digest call is qualified because this namespace has its own sha256_digest, taking
  // text, that would hide the one for raw bytes.
  if (key->to_pem() != publisher_public_key_pem ||
      vexo::sha256_digest(ByteView(key->bytes())) != publisher_key_id) {
    return failed("installed publisher trust key is not canonical or key-bound");
  }
  return {};
}

// A POSIX path may hold bytes that are not UTF-8 but JSON text must be UTF-8, so the paths are
// tested before the object is built.
ModelResult<json::Value> InstalledModel::to_value() const {
  const auto destination_text = destination.string();
  const auto ai_manifest_text = ai_manifest.string();
  if (!is_valid_utf8(destination_text) || !is_valid_utf8(ai_manifest_text)) {
    return std::unexpected(
        ModelError(ModelError::Encoding, "path contains invalid UTF-8 characters"));
  }
  return json::Value(json::Object{{"aiManifest", json::Value(ai_manifest_text)},
                                  {"coordinate", json::Value(coordinate)},
                                  {"destination", json::Value(destination_text)},
                                  {"runtimeId", json::Value(runtime_id)}});
}

// Hashing gives a name of fixed length without "/", which a coordinate contains and a directory
// entry cannot: 64 digits and ".json" make 69 characters.
std::string model_install_trust_file_name(std::string_view coordinate) {
  return sha256_hex(coordinate) + ".json";
}

// Uses the same errors as the scan, so a missing receipt reads alike from both routes.
ModelResult<Bytes> read_model_install_trust(const std::filesystem::path& path) {
  return detail::read_path_bounded(path.string(), kInstallTrustMaxBytes, receipt_failures());
}

ModelResult<Bytes> read_installed_metadata(const std::filesystem::path& path, std::size_t maximum,
                                           std::string_view label) {
  return detail::read_path_bounded(path.string(), maximum, metadata_failures(label));
}

// Does not examine the size beforehand, unlike the readers above: the bound is enforced while
// reading. Empty content and content above the maximum give the same error.
ModelResult<Bytes> read_limited_model_file(const std::filesystem::path& path, std::size_t maximum,
                                           std::string_view label) {
  const auto failures = metadata_failures(label);
  auto file = files::open_regular(path.string());
  if (!file) return std::unexpected(failures.open_failed);
  auto bytes = files::read_to_bound(*file, maximum);
  if (!bytes && bytes.error().kind != files::ErrorKind::TooLarge) {
    return std::unexpected(failures.read_failed);
  }
  if (!bytes || bytes->empty()) return std::unexpected(failures.changed);
  return std::move(*bytes);
}

// A missing root or a missing models folder yields an empty list and not an error, since nothing
// is installed there.
ModelResult<std::vector<InstalledModel>> discover_installed_models(
    const std::filesystem::path& root) {
  std::vector<InstalledModel> found;
  // The root is the node state directory as the user configured it, links included; links are
  // refused from its "models" folder down.
  auto configured = files::open_configured_directory(root.string());
  if (!configured) {
    if (configured.error().kind == files::ErrorKind::NotFound) return found;
    return std::unexpected(io("inspect installed model root"));
  }
  const files::Fd& root_dir = configured->fd;
  switch (examine_directory(root_dir, kInstalledModelsDirectory)) {
    case Examined::Absent:
      return found;
    case Examined::Failed:
      return std::unexpected(io("inspect installed model root"));
    case Examined::Other:
      return invalid("installed model root must be a real directory");
    case Examined::Directory:
      break;
  }
  auto models =
      files::open_directory_entry(root_dir, kInstalledModelsDirectory, files::Links::Refuse);
  if (!models) return std::unexpected(io("read installed model root"));
  auto trust_root = open_trust_root(*models);
  if (!trust_root) return std::unexpected(trust_root.error());

  const auto models_path = root / kInstalledModelsDirectory;
  auto families = names_in(*models, "read installed model root", "read installed model family");
  if (!families) return std::unexpected(families.error());
  for (const auto& family : *families) {
    // The trust root, and leftovers such as a ".removed-..." of an interrupted removal.
    if (is_hidden(family)) continue;
    auto kind = examine_directory(*models, family);
    if (kind == Examined::Failed) return std::unexpected(io("inspect installed model family"));
    // Plain files and links beside the families are passed over, as is a family that vanished
    // since the listing.
    if (kind != Examined::Directory) continue;
    auto family_dir = files::open_directory_entry(*models, family, files::Links::Refuse);
    if (!family_dir) return std::unexpected(io("read installed model versions"));
    auto versions =
        names_in(*family_dir, "read installed model versions", "read installed model version");
    if (!versions) return std::unexpected(versions.error());
    for (const auto& version : *versions) {
      // A name that is no valid version is skipped, so stray directories do not fail the scan.
      if (is_hidden(version) || !validate_version(version)) continue;
      if (examine_directory(*family_dir, version) != Examined::Directory) continue;
      auto version_dir = files::open_directory_entry(*family_dir, version, files::Links::Refuse);
      if (!version_dir) continue;
      auto model = verify_installed(*version_dir, {models_path, *trust_root, family, version});
      // Once a version directory is open, a failure is no longer skipped: it ends the whole scan.
      if (!model) return std::unexpected(model.error());
      found.push_back(std::move(*model));
    }
  }
  // The system lists directory entries in no defined order, so sorting makes the result
  // repeatable. Coordinates compare as text: for one model, "@1.10.0" comes before "@1.9.0".
  std::stable_sort(
      found.begin(), found.end(),
      [](const InstalledModel& a, const InstalledModel& b) { return a.coordinate < b.coordinate; });
  return found;
}

}  // namespace vexo::model
