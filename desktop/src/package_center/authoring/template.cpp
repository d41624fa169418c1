/*
 * Measures the files a Template manifest declares, reports those whose size or digest differs from
 * the record and, on a sync, writes the new measurements back. The coroutine obtains the project
 * root and hands the work to inspect, which sends each declared path through file_identity and
 * replaces the manifest entries in memory as it goes. The digest of the first manifest read ties
 * the steps together: it must equal the one the caller saw, it guards the save, and a run that
 * saves nothing ends by comparing it with a fresh read.
 */
#include "package_center/authoring/template.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/ns_templates/rules.hpp"

namespace vexo::desktop::package_center::authoring::template_project {
namespace fs = std::filesystem;

namespace {

// The format arrives as a parameter, so fmt::runtime is needed and the compiler cannot check it. A
// format passed here may use one placeholder; a second would throw while the error is being built.
std::unexpected<std::string> naming(std::string_view format, std::string_view path) {
  return std::unexpected(fmt::format(fmt::runtime(format), path));
}

constexpr std::string_view kSymlinkFormat = "Template file paths cannot contain symlinks: {}";
constexpr std::string_view kNotRegularFormat = "Template content must be a regular file: {}";
constexpr std::string_view kOverBudgetFormat =
    "Template file is empty, non-regular or exceeds its byte budget: {}";
constexpr std::string_view kGrewFormat = "Template file grew beyond its byte budget: {}";
constexpr std::string_view kBecameEmptyFormat = "Template file became empty: {}";
constexpr std::string_view kChangedDuringSyncFormat =
    "Template file changed during synchronization: {}. Run again.";

}  // namespace

TextResult<ns_templates::TemplateFile> file_identity(const fs::path& root, std::string_view path,
                                                     std::uint64_t budget) {
  // The path rules run before anything on disk is touched, so a malformed declaration never
  // reaches an open.
  if (auto valid = ns_templates::validate_template_path(path); !valid) {
    return std::unexpected(valid.error().text());
  }
  auto components = files::path_components(path);
  if (!components || components->empty()) return failure(kOutsideTemplateText);
  auto dir = files::open_directory(root.string(), files::Links::Refuse);
  if (!dir) return std::unexpected(files_error_text(dir.error()));
  // Each folder is opened from the one before it and the file from the last, never by path, so
  // a component swapped for a link after it was looked at is refused at the open.
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    // For "docs/img/a.md" the loop visits docs and img and leaves a.md to the code below; a path
    // of one component skips the loop.
    const auto name = (*components)[i];
    // The stat gives a link its own message early. The open further down still has to refuse
    // links, since the entry can be replaced between the two calls.
    auto status = files::stat_entry(*dir, name);
    if (!status)
      return std::unexpected(fmt::format("{}: {}", path, files_error_text(status.error())));
    if (S_ISLNK(status->st_mode)) return naming(kSymlinkFormat, path);
    auto next = files::open_directory_entry(*dir, name, files::Links::Refuse);
    if (!next) {
      if (next.error().kind == files::ErrorKind::SymbolicLink) return naming(kSymlinkFormat, path);
      return std::unexpected(files_error_text(next.error()));
    }
    *dir = std::move(*next);
  }
  const auto name = components->back();
  auto status = files::stat_entry(*dir, name);
  if (!status)
    return std::unexpected(fmt::format("{}: {}", path, files_error_text(status.error())));
  if (S_ISLNK(status->st_mode)) return naming(kSymlinkFormat, path);
  if (!S_ISREG(status->st_mode)) return naming(kNotRegularFormat, path);

  auto fd = files::open_entry(*dir, name, O_RDONLY);
  if (!fd) {
    if (fd.error().kind == files::ErrorKind::SymbolicLink) return naming(kSymlinkFormat, path);
    return std::unexpected(files_error_text(fd.error()));
  }
  // The earlier stat described a name, this one describes the open descriptor, which is the file
  // that gets hashed. The type is therefore tested again here.
  auto opened = files::stat_fd(*fd);
  if (!opened) return std::unexpected(files_error_text(opened.error()));
  // The tighter limit wins: with 10 MiB of budget left, a 12 MiB file is refused although one file
  // alone may be larger. A budget of 0 refuses every file, because empty ones are refused too.
  const auto cap = std::min(budget, ns_templates::kTemplateFileMaxBytes);
  if (!S_ISREG(opened->st_mode) || opened->st_size == 0 ||
      static_cast<std::uint64_t>(opened->st_size) > cap) {
    return naming(kOverBudgetFormat, path);
  }
  // The file can still grow after its size was checked, so the hash pass carries the same cap and
  // reports TooLarge on its own.
  auto measured = files::sha256_file(*fd, cap);
  if (!measured) {
    if (measured.error().kind == files::ErrorKind::TooLarge) return naming(kGrewFormat, path);
    return std::unexpected(files_error_text(measured.error()));
  }
  // Catches a file cut to nothing between the size check and the hash.
  if (measured->size == 0) return naming(kBecameEmptyFormat, path);
  // The size comes from the hash pass and not from st_size, so size and digest describe the same
  // bytes.
  return ns_templates::TemplateFile{std::string(path), sha256_digest_of(measured->sha256),
                                    measured->size};
}

// Sync and the creation of a new project both build their text here, which keeps the manifest's
// byte form the same whichever wrote it.
std::string manifest_text(const ns_templates::TemplateManifest& manifest) {
  return manifest.to_json() + "\n";
}

TextResult<TemplateReport> inspect(const fs::path& root, std::string_view expected_manifest_digest,
                                   TemplateOperation operation) {
  auto found = publication::project_manifest(root);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->first != publication::ArtifactKind::Template) return failure(kNotTemplateText);
  auto read = read_file(root, kTemplateManifestFile);
  if (!read) return std::unexpected(std::move(read.error()));
  // Compared before parsing, so a caller holding an older manifest is told to read again instead
  // of getting a report on text it has not seen.
  if (read->digest != expected_manifest_digest) return failure(kManifestChangedText);
  auto manifest = ns_templates::TemplateManifest::from_json(read->text);
  if (!manifest) return std::unexpected(manifest.error().text());
  if (auto valid = manifest->validate(); !valid) return std::unexpected(valid.error().text());

  TemplateReport report{
      path_text(root), operation, manifest->coordinate, manifest->files.size(), 0, {}, {}};
  // Entries are taken by reference and overwritten, so after the loop the manifest in memory holds
  // measured values, ready to be saved.
  for (auto& entry : manifest->files) {
    // Each file gets what the earlier ones left of the total. As a measurement never exceeds its
    // budget, report.bytes stays within the total and the subtraction cannot wrap.
    auto measured =
        file_identity(root, entry.path, ns_templates::kTemplateUniqueMaxBytes - report.bytes);
    if (!measured) return std::unexpected(std::move(measured.error()));
    // This must precede the move below, which replaces the recorded values it compares against.
    if (measured->size != entry.size || measured->digest != entry.digest) {
      report.changed.push_back(entry.path);
    }
    report.bytes += measured->size;
    entry = std::move(*measured);
  }
  // Sizes and digests were replaced since the first validation, so the manifest rules are applied
  // again before anything can be saved.
  if (auto valid = manifest->validate(); !valid) return std::unexpected(valid.error().text());

  // A sync that finds no difference takes the check's path below and leaves the manifest file
  // untouched.
  if (operation == TemplateOperation::Sync && !report.changed.empty()) {
    // A second pass catches files edited while others were being measured. The per-file limit is
    // enough here, because each size must equal the first one, and those already fitted the total.
    for (const auto& entry : manifest->files) {
      auto again = file_identity(root, entry.path, ns_templates::kTemplateFileMaxBytes);
      if (!again) return std::unexpected(std::move(again.error()));
      if (*again != entry) return naming(kChangedDuringSyncFormat, entry.path);
    }
    // Passing the digest of the first read ties the save to that version of the manifest, not to
    // whatever is on disk by now.
    auto saved = save_file(root, {path_text(root), std::string(kTemplateManifestFile),
                                  manifest_text(*manifest), read->digest});
    if (!saved) return std::unexpected(std::move(saved.error()));
    report.manifest = std::move(*saved);
    return report;
  }
  auto after = read_file(root, kTemplateManifestFile);
  if (!after) return std::unexpected(std::move(after.error()));
  if (after->digest != read->digest) return failure(kManifestChangedDuringText);
  report.manifest = std::move(*after);
  return report;
}

asio::awaitable<TextResult<TemplateReport>> inspect_template_project(shell::App app,
                                                                     PackageCenterState& state,
                                                                     TemplateRequest request) {
  if (state.relaunch_requested()) co_return failure(kRelaunchRefusalText);
  auto root = granted_root(state, request.root);
  if (!root) co_return std::unexpected(std::move(root.error()));
  // The whole check holds the grants' mutex: saves and other checks wait for it, so no save of
  // Code can slip between the measurement and the rewrite.
  auto inspecting = shell::run_blocking(app.blocking(), [&state, &request, root = *root] {
    // Locked and released on the pool thread, so the mutex is not held by the coroutine across its
    // await.
    std::scoped_lock lock(state.source_project_grants().mutex);
    return inspect(root, request.expected_manifest_digest, request.operation);
  });
  // The lambda refers to state and to request, which lives in this coroutine's frame, so the work
  // has to be awaited here and not handed on.
  co_return co_await std::move(inspecting);
}

}  // namespace vexo::desktop::package_center::authoring::template_project
