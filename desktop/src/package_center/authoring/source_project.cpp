/*
 * Opens, lists, reads and saves the source files of projects whose root has been granted. The
 * public commands first resolve and check the root, then pass it to root-based functions that rely
 * on open_source_entry to turn a relative path into a held folder plus a name. Reads and saves go
 * through that folder descriptor instead of resolving the full path again. Grants are shared state
 * behind one mutex, which also serializes saves, so a root has to be checked before that mutex is
 * taken for a save. Content digests link a read to a later save: a save is refused when the file
 * no longer has the digest the editor loaded.
 */
#include "package_center/authoring/source_project.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "support/native_dialog.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::authoring {
namespace fs = std::filesystem;

namespace {

// Matched exactly and in lower case, so notes.md is editable and notes.MD is not. The size must
// equal the number of entries: a spare slot would be an empty string, and editable would then
// accept a name that ends in a dot.
constexpr std::array<std::string_view, 25> kEditableExtensions = {
    "c",   "h",   "gs",  "rs",  "go",  "jl",  "py",   "ts",   "js",   "md",   "yml",  "lua", "cpp",
    "hpp", "zig", "tsx", "jsx", "css", "wit", "vexo", "yaml", "luau", "json", "toml", "html"};

// Whole component names: build is excluded, build.rs is not. Names with a leading dot are caught
// separately in excluded.
constexpr std::array<std::string_view, 6> kExcludedNames = {
    "dist", "build", "target", "vendor", "__pycache__", "node_modules"};

// The last component of a path, trailing "/" ignored.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // For example src/a.rs/ yields a.rs, a name without a slash is returned whole, and a path of
  // slashes alone yields an empty view.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Both numbers are needed, since inode numbers are unique only within one device.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads the entry through its held folder: the open follows no link and blocks on nothing, and
// the descriptor's own status is what is checked.
struct ReadEntry {
  SourceFile file;
  // Permission bits of the file that was read; save_file copies them to the replacement.
  mode_t mode = 0;
};
// The file is found through entry alone; path is only copied into the result, so the caller gets
// back the spelling it asked for.
TextResult<ReadEntry> read_entry(const SourceEntry& entry, std::string_view path) {
  auto fd = files::open_entry(entry.parent, entry.name, O_RDONLY);
  if (!fd) {
    // The walk has already refused links, so this covers an entry that became one between the walk
    // and the open.
    if (fd.error().kind == files::ErrorKind::SymbolicLink) return failure(kSymlinkText);
    return access_failure(fd.error());
  }
  auto status = files::stat_fd(*fd);
  if (!status) return access_failure(status.error());
  if (!S_ISREG(status->st_mode)) return failure(kNotRegularText);
  // An early refusal for files already too large: 1,048,576 bytes pass and one more fails. The
  // bounded read below is still needed because the file can grow after this check.
  if (static_cast<std::uint64_t>(status->st_size) > kSourceFileMaxBytes) {
    return failure(kFileTooLargeText);
  }
  auto bytes = files::read_to_bound(*fd, kSourceFileMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == files::ErrorKind::TooLarge) return failure(kFileTooLargeText);
    return access_failure(bytes.error());
  }
  // Hashed over the raw bytes, which are also the bytes of text. The digest that save_file
  // computes from its text is therefore comparable with this one.
  std::string digest = sha256_digest(ByteView(*bytes));
  std::string text(as_text(*bytes));
  if (!is_valid_utf8(text)) return failure(kNotUtf8FileText);
  return ReadEntry{{std::string(path), std::move(text), std::move(digest)},
                   static_cast<mode_t>(status->st_mode & 07777)};
}

// Removes the temporary file unless it was renamed into place.
class TemporaryGuard {
 public:
  // The folder is kept by reference and must outlive the guard.
  TemporaryGuard(const files::Fd& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~TemporaryGuard() {
    // An empty name means the file was released. The outcome is dropped because a destructor has
    // no one to report it to.
    if (!name_.empty()) (void)files::remove_entry(dir_, name_);
  }
  // A copy would try to remove the same file a second time.
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;
  void release() { name_.clear(); }

 private:
  const files::Fd& dir_;
  std::string name_;
};

}  // namespace

// --- Grants ------------------------------------------------------------------------------------

TextResult<void> grant_project(PackageCenterState& state, const fs::path& root) {
  auto& grants = state.source_project_grants();
  std::scoped_lock lock(grants.mutex);
  // The limit applies to new roots only: with 256 held, reopening one of them succeeds and a
  // different one is refused.
  if (grants.roots.size() >= kMaxSourceProjectGrants && !grants.roots.contains(root)) {
    return failure(kTooManyProjectsText);
  }
  grants.roots.insert(root);
  return {};
}

// The grant is looked up by the resolved path, not by the text received. The check locks the
// grants' mutex, so callers must not hold it already.
TextResult<fs::path> granted_root(PackageCenterState& state, std::string_view root) {
  return granted_directory(root, [&state](const fs::path& path) -> TextResult<void> {
    auto& grants = state.source_project_grants();
    std::scoped_lock lock(grants.mutex);
    if (!grants.roots.contains(path)) return failure(kNotGrantedText);
    return {};
  });
}

// --- The path guard ----------------------------------------------------------------------------

bool editable(std::string_view path) {
  // Only the last extension counts: types.d.ts is judged by ts, archive.tar.gz by gz, and a name
  // without a dot is refused.
  const auto name = last_component(path);
  if (name.empty() || name.front() == '.') return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return std::ranges::find(kEditableExtensions, name.substr(dot + 1)) != kEditableExtensions.end();
}

bool excluded(std::string_view name) {
  return name.starts_with('.') || std::ranges::find(kExcludedNames, name) != kExcludedNames.end();
}

// Tests that need no disk access come first, then the walk opens one folder at a time. On success
// the caller owns the descriptor of the last folder and can act on the file there without walking
// again.
TextResult<SourceEntry> open_source_entry(const fs::path& root, std::string_view path) {
  if (path.empty() || path.size() > kSourcePathMaxBytes ||
      path.find('\\') != std::string_view::npos) {
    return failure(kChooseSourceFileText);
  }
  // Tested before the absolute-path check, which decides the message: /tmp/a.bin is reported as
  // not editable, /tmp/a.md as outside the project.
  if (!editable(path)) return failure(kNotEditableText);
  if (path.front() == '/') return failure(kOutsideProjectText);
  // The components as a standard path parser splits them: repeated "/" and interior "."
  // vanish, a leading "." stays (and is refused).
  std::vector<std::string_view> components;
  for (std::size_t at = 0; at <= path.size();) {
    const auto slash = std::min(path.find('/', at), path.size());
    const auto name = path.substr(at, slash - at);
    // Must be taken before at advances, since it marks the piece that starts the path.
    const bool leading = at == 0;
    at = slash + 1;
    if (name.empty() || (name == "." && !leading)) continue;
    components.push_back(name);
  }
  auto dir = files::open_directory(root.string(), files::Links::Refuse);
  if (!dir) return access_failure(dir.error());
  SourceEntry entry;
  entry.path = root;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto name = components[i];
    // Parent steps are refused wherever they occur, not resolved, so src/../a.rs fails although it
    // would stay inside the root.
    if (name == "." || name == "..") return failure(kOutsideProjectText);
    if (!is_valid_utf8(name)) return failure(kNotUtf8PathText);
    if (excluded(name)) return failure(kExcludedText);
    auto status = files::stat_entry(*dir, name);
    if (!status) return std::unexpected("Open source file: " + files_error_text(status.error()));
    // Applies to each component, folders and the final file alike.
    if (S_ISLNK(status->st_mode)) return failure(kSymlinkText);
    entry.path /= std::string(name);
    if (i + 1 == components.size()) {
      if (!S_ISREG(status->st_mode)) return failure(kNotRegularText);
      // Hands the open folder to the caller; dir must not be used after this.
      entry.parent = std::move(*dir);
      entry.name = std::string(name);
      entry.status = *status;
      return entry;
    }
    // Refusing links here as well covers a folder replaced by a link after the status check above.
    auto next = files::open_directory_entry(*dir, name, files::Links::Refuse);
    if (!next) {
      if (next.error().kind == files::ErrorKind::SymbolicLink) return failure(kSymlinkText);
      return access_failure(next.error());
    }
    *dir = std::move(*next);
  }
  return failure(kChooseSourceFileText);
}

// Returns a plain path and gives up the held folder, so the result describes the tree only as it
// was during the walk.
TextResult<fs::path> source_path(const fs::path& root, std::string_view path) {
  auto entry = open_source_entry(root, path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::move(entry->path);
}

// --- Reading and saving ------------------------------------------------------------------------

TextResult<SourceFile> read_file(const fs::path& root, std::string_view path) {
  auto entry = open_source_entry(root, path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto read = read_entry(*entry, path);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->file);
}

TextResult<SourceProject> inventory(const fs::path& root) {
  auto found = publication::project_manifest(root);
  if (!found) return std::unexpected(std::move(found.error()));
  auto [kind, manifest] = std::move(*found);
  // The text is discarded. This makes a project fail to open when its manifest could not be read
  // as a source file, for instance because it is too large or is a link.
  if (auto read = read_file(root, manifest); !read) return std::unexpected(std::move(read.error()));

  auto root_dir = files::open_directory(root.string(), files::Links::Refuse);
  if (!root_dir) return access_failure(root_dir.error());
  std::vector<std::string> listed;
  std::size_t visited = 0;
  // Folders are opened again from the root when their turn comes, never held on the stack, so
  // a wide tree costs no descriptors.
  std::vector<std::pair<std::string, std::size_t>> stack{{"", 0}};
  while (!stack.empty()) {
    // Moved out before the pop, since emplace_back below may reallocate the stack while these
    // values are still in use.
    auto [relative, depth] = std::move(stack.back());
    stack.pop_back();
    auto dir = relative.empty() ? files::open_directory(*root_dir, ".", files::Links::Refuse)
                                : files::open_directory(*root_dir, relative, files::Links::Refuse);
    if (!dir) return access_failure(dir.error());
    auto names = files::entry_names(*dir);
    if (!names) return access_failure(names.error());
    for (const auto& name : *names) {
      // Counts each name met, including those skipped below, so a folder full of ignored files
      // still uses up the limit.
      if (++visited > kInventoryMaxEntries) return failure(kTooManyEntriesText);
      // A backslash is a separator to the front end: such a name would open another file.
      if (!is_valid_utf8(name) || excluded(name) || name.find('\\') != std::string::npos) {
        continue;
      }
      auto status = files::stat_entry(*dir, name);
      if (!status) return access_failure(status.error());
      const auto path = relative.empty() ? name : relative + "/" + name;
      // Links and special files match neither branch and are left out without an error.
      if (S_ISREG(status->st_mode)) {
        if (!editable(name)) continue;
        // The 513th editable file makes the whole call fail, so a caller never gets a silently
        // shortened list.
        if (listed.size() == kInventoryMaxFiles) return failure(kTooManyFilesText);
        listed.push_back(path);
      } else if (S_ISDIR(status->st_mode)) {
        // The root has depth 0, so folders down to depth 8 are listed. A further folder inside one
        // at depth 8 fails the call, even if it is empty.
        if (depth == kInventoryMaxDepth) return failure(kTooDeepText);
        stack.emplace_back(path, depth + 1);
      }
    }
  }
  // Neither the stack nor the folder listing gives a useful order; sorting makes the result the
  // same for the same tree.
  std::ranges::stable_sort(listed);
  return SourceProject{path_text(root), kind, std::move(manifest), std::move(listed), std::nullopt};
}

// The new text is written in full to a temporary file, the original is checked a second time, and
// only then is it replaced. A failure before the rename leaves the original as it was.
TextResult<SourceFile> save_file(const fs::path& root, const SaveSourceFile& request) {
  if (request.text.size() > kSourceFileMaxBytes) return failure(kFileTooLargeText);
  auto entry = open_source_entry(root, request.path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto current = read_entry(*entry, request.path);
  if (!current) return std::unexpected(std::move(current.error()));
  if (current->file.digest != request.expected_digest) return failure(kChangedBeforeText);

  // The temporary sibling lives in the held folder and is renamed there, so a folder on the
  // way swapped for a link cannot redirect the write.
  auto temporary = files::create_temporary(entry->parent, entry->name, 0600);
  if (!temporary) return access_failure(temporary.error());
  // Set up right after creation so that each early return below removes the temporary file.
  TemporaryGuard guard(entry->parent, temporary->name);
  // The temporary file starts as 0600. Without this step the saved file would lose its earlier
  // permissions, such as the execute bit of a script.
  if (auto mode = files::set_mode(temporary->fd, current->mode); !mode) {
    return access_failure(mode.error());
  }
  if (auto written = files::write_all(temporary->fd, as_bytes(request.text)); !written) {
    return std::unexpected(fmt::format("{} at path \"{}\"", files_error_text(written.error()),
                                       path_text(entry->path.parent_path() / temporary->name)));
  }
  // Flushed before the rename, so that a crash afterwards does not leave the real name pointing at
  // incomplete content.
  if (auto synced = files::sync(temporary->fd); !synced) return access_failure(synced.error());

  // Walks again from the root, because the held folder alone cannot show that the path now leads
  // elsewhere.
  auto again = open_source_entry(root, request.path);
  if (!again) return std::unexpected(std::move(again.error()));
  auto reread = read_entry(*again, request.path);
  if (!reread) return std::unexpected(std::move(reread.error()));
  if (reread->file.digest != request.expected_digest) return failure(kChangedDuringText);
  // Equal digests are not enough: if the folder was replaced by a copy, the content would match
  // while the rename went into the old folder. Comparing the two descriptors detects that.
  auto held = files::stat_fd(entry->parent);
  auto walked = files::stat_fd(again->parent);
  if (!held || !walked || !same_file(*held, *walked)) return failure(kNotRegularText);

  // Both names are in the same folder, so the rename replaces the file in one step and readers see
  // either the old content or the new.
  if (auto renamed = files::rename_entry(entry->parent, temporary->name, entry->name); !renamed) {
    return std::unexpected("failed to persist temporary file: " +
                           files_error_text(renamed.error()));
  }
  guard.release();
  // The new digest is what the editor must send as expected_digest with its next save.
  return SourceFile{request.path, request.text, sha256_digest(request.text)};
}

std::optional<PackageCenterJobSnapshot> latest_development_job(PackageCenterState& state,
                                                               const fs::path& root) {
  return state.jobs().with_jobs([&](const auto& jobs) -> std::optional<PackageCenterJobSnapshot> {
    // Walks from the highest key down, so the first match is the newest and the search can stop
    // there.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
      auto found = it->second->with_snapshot(
          [&](const PackageCenterJobSnapshot& snapshot) -> std::optional<PackageCenterJobSnapshot> {
            if (snapshot.operation != PackageCenterJobOperation::SourceDevelopment ||
                !snapshot.source_project || !snapshot.source_project->is_object()) {
              return std::nullopt;
            }
            const auto* context_root = snapshot.source_project->find("root");
            // Compared as paths, not as text, so a repeated slash makes no difference.
            if (!context_root || !context_root->is_string() ||
                fs::path(context_root->as_string()) != root) {
              return std::nullopt;
            }
            return snapshot;
          });
      if (found) return found;
    }
    return std::nullopt;
  });
}

// --- The four commands' bodies -----------------------------------------------------------------

namespace {

// Inventory, grant and the newest job of a canonical root; a folder that cannot be listed is
// not granted.
TextResult<SourceProject> open_project(PackageCenterState& state, const fs::path& root) {
  auto project = inventory(root);
  if (!project) return project;
  // Comes after the inventory, so a folder that fails to list does not use up one of the limited
  // grants.
  if (auto granted = grant_project(state, root); !granted) {
    return std::unexpected(std::move(granted.error()));
  }
  project->job = latest_development_job(state, root);
  return project;
}

}  // namespace

// state is held by reference across suspensions and must outlive the coroutine.
asio::awaitable<TextResult<std::optional<SourceProject>>> choose_source_project(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    PackageCenterState& state) {
  shell::FileDialog dialog;
  // The parent is set only if the window still exists; otherwise the dialog is shown without one.
  if (app.window(window_label)) dialog.parent_window = window_label;
  dialog.caller = std::move(caller);
  dialog.mode = shell::FileDialog::Mode::OpenFolder;
  dialog.title = std::string(kSourcePickerTitle);
  auto showing = show_native_file_dialog(app, std::move(dialog));
  auto picked = co_await std::move(showing);
  // A cancelled dialog is a success with no project, which lets the caller tell it from an error.
  if (!picked) co_return std::optional<SourceProject>();
  if (picked->size() != 1 || picked->front().empty()) {
    co_return failure("the dialog did not answer one local path");
  }
  auto opening = shell::run_blocking(
      app.blocking(),
      [&state, path = std::move(picked->front())]() -> TextResult<std::optional<SourceProject>> {
        // Resolved before granting because later lookups compare resolved paths; a grant under
        // another spelling would not be found.
        auto root = resolve_real_path(path);
        if (!root) return std::unexpected(os_error_text(root.error()));
        auto project = open_project(state, *root);
        if (!project) return std::unexpected(std::move(project.error()));
        return std::move(*project);
      });
  co_return co_await std::move(opening);
}

// Accepts a root from either set of grants. Since open_project then adds a source grant, a root
// known only from publishing can afterwards be used by read_source_file and save_source_file.
TextResult<SourceProject> read_source_project(PackageCenterState& state, std::string_view root) {
  auto canonical = granted_directory(root, [&state](const fs::path& path) -> TextResult<void> {
    bool granted = false;
    {
      // The inner block releases this lock before open_project, which takes the same mutex to add
      // its grant.
      auto& grants = state.source_project_grants();
      std::scoped_lock lock(grants.mutex);
      granted = grants.roots.contains(path);
    }
    // The publication grants have a lock of their own, never held with this one.
    if (!granted && !state.publication_source_grants().contains(path)) {
      return failure(kNotGrantedAnywhereText);
    }
    return {};
  });
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return open_project(state, *canonical);
}

TextResult<SourceFile> read_source_file(PackageCenterState& state, std::string_view root,
                                        std::string_view path) {
  auto granted = granted_root(state, root);
  if (!granted) return std::unexpected(std::move(granted.error()));
  return read_file(*granted, path);
}

TextResult<SourceFile> save_source_file(PackageCenterState& state, const SaveSourceFile& request) {
  // Has to finish before the lock below, as it takes the same mutex itself.
  auto granted = granted_root(state, request.root);
  if (!granted) return std::unexpected(std::move(granted.error()));
  // Saves are serialized across the process by the grants' mutex.
  std::scoped_lock lock(state.source_project_grants().mutex);
  // The lock spans both digest checks and the rename. If two saves both expect digest A, the first
  // writes B and the second then finds B and is refused instead of overwriting it.
  return save_file(*granted, request);
}

}  // namespace vexo::desktop::package_center::authoring
