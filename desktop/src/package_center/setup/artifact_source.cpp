/*
 * Finds the source folder of the latest completed installation and serves it in two ways: a
 * bounded listing and the text of one file. Both first resolve the installation from the saved
 * job, which checks its receipt and that its path is still the real one, and then open that root
 * and work downwards from it. A solution's listing also reads its manifest through the same
 * single-file path, so the same size and text rules apply to it. Nothing is cached, so each call
 * checks the installation again.
 */
#include "package_center/setup/artifact_source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "package_center/setup/artifacts.hpp"
#include "package_center/workspace.hpp"
#include "vexo/domain_pack_core/manifest.hpp"
#include "vexo/domain_pack_core/manifest_json.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::setup::source {
namespace fs = std::filesystem;

namespace {

// Compared exactly, case included: "notes.md" is supported, "NOTES.MD" is not.
constexpr std::array<std::string_view, 18> kSupportedExtensions = {
    "gs",  "md",  "js",  "ts",   "rs",   "py",   "txt",  "yml",  "jsx",
    "tsx", "css", "lua", "vexo", "json", "toml", "yaml", "html", "luau"};
constexpr std::array<std::string_view, 4> kLeftOutNames = {"target", "vendor", "__pycache__",
                                                           "node_modules"};

std::string unlinked_text(std::string_view label) {
  return fmt::format("Package Center {} must be an unsymlinked directory", label);
}

// The components of a relative path that reads accept: not absolute, not starting with ".",
// no "..", no backslash; empty and later "." components passed over.
std::optional<std::vector<std::string_view>> preview_components(std::string_view relative) {
  if (relative.empty() || relative.size() > kPathMaxBytes) return std::nullopt;
  if (relative.front() == '/' || relative.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  bool first = true;
  // The bound is inclusive so that the part after the last slash is visited even when empty;
  // without a further slash, end becomes the size and the next start lies past it, ending the
  // loop. "src//./a.md" gives "src" and "a.md".
  while (at <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', at), relative.size());
    const auto part = relative.substr(at, end - at);
    // Only a leading "." is refused: "./a.md" fails where "src/./a.md" passes.
    if (first && part == ".") return std::nullopt;
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    first = false;
    at = end + 1;
  }
  return parts;
}

std::string join(std::string_view directory, std::string_view name) {
  return directory.empty() ? std::string(name) : fmt::format("{}/{}", directory, name);
}

}  // namespace

bool left_out(std::string_view name) {
  return name.starts_with('.') || std::ranges::find(kLeftOutNames, name) != kLeftOutNames.end();
}

bool has_extension(std::string_view name, std::string_view extension) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == extension;
}

// Looks at the end of the path alone: "docs/a.md/." gives "a.md", and a ".." further up goes
// unnoticed here. Callers that open the path must check its other components themselves, as
// bounded_text does with preview_components.
std::optional<std::string_view> last_name(std::string_view relative) {
  std::optional<std::string_view> last;
  std::size_t at = 0;
  while (at <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', at), relative.size());
    const auto part = relative.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

bool supported(std::string_view relative) {
  const auto name = last_name(relative);
  if (!name) return false;
  return std::ranges::any_of(kSupportedExtensions,
                             [&](std::string_view ext) { return has_extension(*name, ext); });
}

namespace {

// A link or a non-directory where the directory should be is named as such; other failures
// keep the system's text.
TextResult<files::Fd> opened_directory(files::Result<files::Fd> opened, std::string_view label) {
  if (opened) return std::move(*opened);
  const auto& error = opened.error();
  if (error.kind == files::ErrorKind::SymbolicLink ||
      error.kind == files::ErrorKind::NotDirectory) {
    return std::unexpected(unlinked_text(label));
  }
  return std::unexpected(files_error_text(error));
}

}  // namespace

TextResult<files::Fd> open_root(const std::string& root, std::string_view label) {
  return opened_directory(files::open_directory(root, files::Links::Refuse), label);
}

TextResult<files::Fd> open_below(const files::Fd& root, std::string_view relative,
                                 std::string_view label) {
  return opened_directory(files::open_directory(root, relative, files::Links::Refuse), label);
}

// Only the latest job can be resolved, and only by its own id once completed; an older
// installation is refused even if its folder still exists. The saved request and receipt are
// checked against each other again, since the root for later reads is taken from them.
TextResult<Installation> installed(const PackageCenterState& state, std::string_view id) {
  auto latest = artifacts::latest(state);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (!*latest) return failure(kNoInstallationText);
  const auto& job = **latest;
  if (job.id != id || job.phase != PackageCenterJobPhase::Completed)
    return failure(kNotCurrentText);
  if (!job.setup_result) return failure(artifacts::kMissingContextText);
  const json::Value* request_value = job.setup_result->find("request");
  if (!request_value) return failure(artifacts::kInvalidContextText);
  auto request = json::from_value<artifacts::Request>(*request_value);
  if (!request) return failure(artifacts::kInvalidContextText);
  const json::Value* receipt = job.setup_result->find("receipt");
  // Stands in for an absent receipt, so that validation refuses it like a receipt without members.
  // Past that check the receipt pointer is known not to be null, which the dereference in the
  // return value relies on.
  const json::Value missing;
  if (auto identity = artifacts::validate_receipt_identity(
          request->coordinate, request->destination, receipt ? *receipt : missing);
      !identity) {
    return std::unexpected(std::move(identity.error()));
  }
  const fs::path destination(request->destination);
  if (auto checked = reject_symlinked_package_parent(destination, "installed source"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto canonical = resolve_real_path(destination);
  if (!canonical) return failure(kUnavailableText);
  // Compares path components, not text, so a doubled slash makes no difference, but a link
  // resolved anywhere on the way does.
  if (!std::ranges::equal(*canonical, destination)) return failure(kPathChangedText);
  return Installation{request->destination, request->coordinate, *receipt};
}

// Checks run from cheap to costly: the path's form, the folder, the entry by name, the opened
// file, then its bytes. The text comes back whole or not at all; it is never cut at the limit.
TextResult<std::string> bounded_text(const std::string& root, std::string_view relative) {
  auto parts = preview_components(relative);
  if (!parts || !supported(relative)) return failure(kUnsupportedPathText);
  if (parts->empty() || !files::is_entry_name(parts->back())) return failure(kInvalidParentText);
  auto root_dir = open_root(root, "source parent");
  if (!root_dir) return std::unexpected(std::move(root_dir.error()));
  // The parent is reached one component at a time from the root: a link anywhere on the way,
  // not only the last folder, stops the read.
  files::Fd parent;
  {
    std::string parent_path;
    // Leaves out the last component: "a/b/c.md" gives "a/b", and "c.md" gives an empty path, which
    // stands for the root itself.
    for (std::size_t i = 0; i + 1 < parts->size(); ++i)
      parent_path = join(parent_path, (*parts)[i]);
    auto opened = files::open_directory(*root_dir, parent_path, files::Links::Refuse);
    if (!opened) {
      const auto kind = opened.error().kind;
      if (kind == files::ErrorKind::NotFound) return failure(kFileGoneText);
      if (kind == files::ErrorKind::SymbolicLink || kind == files::ErrorKind::NotDirectory) {
        return std::unexpected(unlinked_text("source parent"));
      }
      return std::unexpected(files_error_text(opened.error()));
    }
    parent = std::move(*opened);
  }
  const auto name = parts->back();
  // The entry is examined by name before it is opened, so a link, pipe or device found here is
  // refused unopened. Exactly 1048576 bytes still pass.
  auto status = files::stat_entry(parent, name);
  if (!status) return failure(kFileGoneText);
  if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) > kPreviewMaxBytes) {
    return failure(kNotTextFileText);
  }
  auto file = files::open_entry(parent, name, O_RDONLY);
  if (!file) return std::unexpected(files_error_text(file.error()));
  // The name may have come to mean another entry since the first check, so the type is confirmed
  // on the descriptor that will be read.
  auto opened = files::stat_fd(*file);
  if (!opened) return std::unexpected(files_error_text(opened.error()));
  if (!S_ISREG(opened->st_mode)) return failure(kNotTextFileText);
  // The bound is applied again while reading, because the file may have grown since its size was
  // taken.
  auto bytes = files::read_to_bound(*file, kPreviewMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == files::ErrorKind::TooLarge) return failure(kNotBoundedText);
    return std::unexpected(files_error_text(bytes.error()));
  }
  std::string text(as_text(*bytes));
  // A NUL byte is valid UTF-8, so the encoding check below would let it through.
  if (text.find('\0') != std::string::npos) return failure(kNotBoundedText);
  if (!is_valid_utf8(text)) return failure(kNotUtf8Text);
  return text;
}

// The path is returned as the caller spelt it, not normalised, and the digest covers exactly the
// bytes returned as content.
TextResult<SourceText> read(const PackageCenterState& state, std::string_view id,
                            std::string_view relative) {
  auto installation = installed(state, id);
  if (!installation) return std::unexpected(std::move(installation.error()));
  auto text = bounded_text(installation->root, relative);
  if (!text) return std::unexpected(std::move(text.error()));
  SourceText source{std::string(id), std::string(relative), std::move(*text), {}};
  source.digest = sha256_digest(source.content);
  return source;
}

namespace {

// A manifest list as the solution library writes it, its members in declared order.
template <class T>
json::Value written(const T& records) {
  return json::parse(json::to_compact(records)).value_or(json::Value());
}

// The solution summary, or why there is none.
void summarise(const Installation& installation, Contents& contents) {
  auto text = bounded_text(installation.root, kSolutionManifest);
  if (!text) {
    contents.manifest_problem = std::move(text.error());
    return;
  }
  auto manifest = json::read_document<domain_pack::DomainPackManifest>(*text);
  if (!manifest) {
    contents.manifest_problem = std::string(kManifestUnreadableText);
    return;
  }
  if (!manifest->validate()) {
    contents.manifest_problem = std::string(kManifestInvalidText);
    return;
  }
  // An edited manifest that still validates is summarised all the same; the digest of the bytes
  // just read only decides the flag that tells whether it is the installed one.
  const json::Value* expected = installation.receipt.find("manifestObjectDigest");
  const bool matches =
      expected && expected->is_string() && expected->as_string() == sha256_digest(*text);
  json::Value summary = json::Object{};
  summary.set("dependencies", written(manifest->dependencies));
  summary.set("extensions", written(manifest->extensions));
  summary.set("id", manifest->id);
  summary.set("matchesInstalledManifest", matches);
  summary.set("modules", written(manifest->modules));
  summary.set("requestedCapabilities", written(manifest->requested_capabilities));
  summary.set("runtime", manifest->runtime ? written(*manifest->runtime) : json::Value());
  summary.set("templates", written(manifest->templates));
  summary.set("version", manifest->version);
  contents.solution = std::move(summary);
}

// A folder still to be listed; the root has an empty path and depth 0.
struct Pending {
  std::string relative;
  std::size_t depth = 0;
};

}  // namespace

// Walks the folders with an explicit stack instead of recursion. Reaching a limit marks the
// listing as limited and keeps what was found, whereas a folder or entry that cannot be opened or
// examined fails the whole call.
TextResult<Contents> inspect(const PackageCenterState& state, std::string_view id) {
  auto installation = installed(state, id);
  if (!installation) return std::unexpected(std::move(installation.error()));
  Contents contents;
  contents.installation_id = std::string(id);
  contents.coordinate = installation->coordinate;
  contents.root = installation->root;
  auto root = open_root(installation->root, "source directory");
  if (!root) return std::unexpected(std::move(root.error()));
  std::size_t counted = 0;
  std::vector<Pending> stack{{"", 0}};
  while (!stack.empty()) {
    const Pending current = std::move(stack.back());
    stack.pop_back();
    // Each folder is opened afresh from the root by its path, so waiting folders hold no
    // descriptors, however many there are.
    auto dir = open_below(*root, current.relative, "source directory");
    if (!dir) return std::unexpected(std::move(dir.error()));
    // The entry limit is shared by the whole walk: after 4000 names, the next folder may give 96.
    // The subtraction cannot wrap, because the walk stops below once the limit is reached. Skipped
    // names use up the limit too.
    auto listed = files::entry_names(*dir, kListingEntryLimit - counted);
    if (!listed) return std::unexpected(files_error_text(listed.error()));
    if (listed->more) contents.limited = true;
    counted += listed->names.size();
    std::ranges::sort(listed->names);
    for (const auto& name : listed->names) {
      // Tested before the name is used further, since paths in the result are written as JSON
      // text, which must be UTF-8.
      if (!is_valid_utf8(name)) {
        ++contents.skipped;
        continue;
      }
      auto status = files::stat_entry(*dir, name);
      if (!status) return std::unexpected(files_error_text(status.error()));
      const std::string relative = join(current.relative, name);
      // A folder passed over here adds one to the skipped count, whatever it contains, because it
      // is never put on the stack.
      if (S_ISLNK(status->st_mode) || left_out(name)) {
        ++contents.skipped;
      } else if (S_ISREG(status->st_mode) &&
                 static_cast<std::uint64_t>(status->st_size) <= kPreviewMaxBytes &&
                 supported(relative)) {
        // Tested before adding, so the listing is marked only when a 513th suitable file turns up,
        // not for holding exactly 512.
        if (contents.files.size() == kListingFileLimit) {
          contents.limited = true;
          break;
        }
        std::string path = relative;
        std::ranges::replace(path, '\\', '/');
        contents.files.push_back({std::move(path), static_cast<std::uint64_t>(status->st_size),
                                  has_extension(name, "vexo")});
      } else if (S_ISDIR(status->st_mode)) {
        // Folders at depth 8 are still listed, but a folder found inside one is not entered and
        // marks the listing as limited.
        if (current.depth < kListingDepthLimit) {
          stack.push_back({relative, current.depth + 1});
        } else {
          contents.limited = true;
        }
      } else {
        ++contents.skipped;
      }
    }
    // The inner break leaves only the current folder, so the walk itself is ended here. Folders
    // still waiting were never looked into, which makes the listing incomplete even if the last
    // one was read to its end.
    if (counted >= kListingEntryLimit || contents.files.size() >= kListingFileLimit) {
      if (!stack.empty()) contents.limited = true;
      break;
    }
  }
  // Models come first, and each group is in byte order of its paths, which hides the order in
  // which the stack visited the folders.
  std::ranges::sort(contents.files, [](const SourceFile& a, const SourceFile& b) {
    if (a.model != b.model) return a.model;
    return a.path < b.path;
  });
  if (installation->coordinate.size() >= kSolutionCoordinateMinBytes &&
      installation->coordinate.starts_with(kSolutionPrefix)) {
    summarise(*installation, contents);
  }
  return contents;
}

}  // namespace vexo::desktop::package_center::setup::source
