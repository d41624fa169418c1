/*
 * Reads and writes the small JSON record of the activated workspace, refusing whatever is not a
 * regular file within one size limit. Reading goes from a look at the path to a bounded read and
 * then to the decoder, which checks the schema and the identity fields. Writing prepares the
 * folder, encodes the record and replaces the file by renaming a temporary over it, so a reader
 * finds either the old record or the new one.
 */
#include "package_center/activation_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "package_center/state.hpp"
#include "package_center/text_result.hpp"
#include "support/store_files.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

// Must equal the last component of kActivationRecordPath: reading opens the whole path, while
// writing places this name inside the path's parent.
constexpr std::string_view kFileName = "extension-activation.json";
constexpr std::string_view kSizeText = "desktop extension activation exceeds its size limit";
constexpr std::string_view kNotRegularText =
    "desktop extension activation must be an unsymlinked regular file";
constexpr mode_t kFileMode = 0600;
// The temporary is flushed before its rename; the directory is not flushed after it.
constexpr PlacementTexts kPlacementTexts{
    .create_temporary = "create desktop extension activation: ",
    .write_temporary = "persist desktop extension activation: ",
    .flush_temporary = "persist desktop extension activation: ",
    .replace = "publish desktop extension activation: "};

fs::path activation_path(const fs::path& app_data_dir) {
  return app_data_dir / kActivationRecordPath;
}

}  // namespace

std::expected<std::optional<PackageCenterDesktopActivationFile>, std::string>
read_desktop_activation_file(const fs::path& app_data_dir) {
  const fs::path file = activation_path(app_data_dir);
  struct stat status {};
  // lstat does not follow a symbolic link, so a link, even one that points nowhere, reaches the
  // regular-file test and is refused; only a missing entry counts as no record.
  if (::lstat(file.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return failure(fmt::format("inspect desktop extension activation: {}", os_error_text(errno)));
  }
  if (!S_ISREG(status.st_mode)) return failure(std::string(kNotRegularText));
  if (static_cast<std::uint64_t>(status.st_size) > kActivationFileMaxBytes) {
    return failure(std::string(kSizeText));
  }
  // The bound is applied again here, because the file can grow or be replaced after lstat reported
  // its size.
  auto bytes = files::read_bounded(file.native(), kActivationFileMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == files::ErrorKind::TooLarge) return failure(std::string(kSizeText));
    return failure(
        fmt::format("read desktop extension activation: {}", files::error_text(bytes.error())));
  }
  return decode_desktop_activation_file(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::expected<PackageCenterDesktopActivationFile, std::string> decode_desktop_activation_file(
    std::string_view bytes) {
  auto record = json::read_document<PackageCenterDesktopActivationFile>(bytes);
  if (!record) {
    return failure(fmt::format("decode desktop extension activation: {}", record.error().text()));
  }
  if (record->schema_version != 1) {
    return failure(fmt::format("desktop extension activation schema {} is unsupported",
                               record->schema_version));
  }
  auto blank = [](const std::optional<std::string>& text) { return !text || text->empty(); };
  // A missing and an empty text count alike. An inactive record may omit both, so callers can rely
  // on the two fields only when active is true.
  if (record->active && (blank(record->workspace) || blank(record->catalog_digest))) {
    return failure("active desktop extension activation omitted workspace identity");
  }
  return std::move(*record);
}

std::expected<void, std::string> write_desktop_activation_file(
    const fs::path& app_data_dir, const std::optional<std::pair<fs::path, std::string>>& active) {
  const fs::path file = activation_path(app_data_dir);
  const fs::path parent = file.parent_path();
  if (parent.empty()) return failure("desktop extension activation path has no parent");
  std::error_code created;
  fs::create_directories(parent, created);
  if (created) {
    return failure(fmt::format("create desktop extension activation directory: {}",
                               os_error_text(created.value())));
  }
  struct stat status {};
  // create_directories accepts an existing link to a folder; lstat looks at the entry itself, so a
  // link as the last component is refused below.
  if (::lstat(parent.c_str(), &status) != 0) {
    return failure(
        fmt::format("inspect desktop extension activation directory: {}", os_error_text(errno)));
  }
  if (!S_ISDIR(status.st_mode)) {
    return failure("desktop extension activation directory must be unsymlinked");
  }
  // A first write finds no file here and goes on; the entry's type is read only when lstat has
  // filled it in.
  if (::lstat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return failure(std::string(kNotRegularText));
  }
  PackageCenterDesktopActivationFile record;
  record.active = active.has_value();
  if (active) {
    record.workspace = lossy_utf8(active->first.native());
    record.catalog_digest = active->second;
  }
  std::string text = json::to_pretty(record) + "\n";
  // The limit of 16384 bytes counts the final newline and is the same one the reader applies. An
  // oversized record is refused before the stored one is touched.
  if (text.size() > kActivationFileMaxBytes) return failure(std::string(kSizeText));
  // The clean-up and the placement both work through this descriptor, and O_NOFOLLOW repeats the
  // link test at the moment of opening.
  files::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    return failure(fmt::format("{}{}", kPlacementTexts.create_temporary, os_error_text(errno)));
  }
  // Best effort: a left-over that cannot be removed must not stop the write.
  (void)files::remove_stale_temporaries(dir, kFileName, files::StaleTemporaries::RemoveOld);
  auto placed = place_file(dir, kFileName, as_bytes(text), kFileMode, Placement::Replace);
  if (!placed) {
    return failure(fmt::format("{}{}", placement_prefix(placed.error().step, kPlacementTexts),
                               files::error_text(placed.error().error)));
  }
  return {};
}

}  // namespace vexo::desktop::package_center
