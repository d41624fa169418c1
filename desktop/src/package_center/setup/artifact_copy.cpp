/*
 * Gathers an installed package's files in memory as a working copy, each with its digest and
 * base64 content. prepare first checks that the model still has the digest the caller expects,
 * then walks the tree from an open root with an explicit stack; visit judges each entry and
 * copy_file reads the regular ones. One Walk carries the counters and results across all
 * directories, so the limits hold for the whole tree. The first refusal ends the walk and drops
 * what was gathered, so a caller gets a complete copy or an error.
 */
#include "package_center/setup/artifact_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <set>

#include "package_center/workspace.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::setup::working_copy {

namespace {

constexpr std::string_view kForbiddenCharacters = "<>:|?*\\\"";
constexpr std::array<std::string_view, 4> kReservedNames = {"CON", "PRN", "AUX", "NUL"};

using package_center::failure;

// The form is parsed at run time, so one that asks for more than the single path argument throws
// instead of failing the build.
std::unexpected<std::string> failure(std::string_view form, std::string_view path) {
  return std::unexpected(fmt::format(fmt::runtime(form), path));
}

// Only the part before the first dot counts, in any ASCII case: `con.txt` and `Com1.tar.gz` are
// reserved, while `COM0`, `COM10` and `console` are not.
bool reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  std::ranges::transform(stem, stem.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  if (std::ranges::find(kReservedNames, stem) != kReservedNames.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

struct Pending {
  std::string relative;
  std::size_t depth = 0;
};

// One walk: its counters and what it has gathered so far.
struct Walk {
  // Both views borrow from prepare's arguments, so a Walk must not outlive that call.
  std::string_view model_path;
  std::string_view expected_digest;
  // Counts every listed entry, directories and left-out ones included, not just copied files.
  std::size_t counted = 0;
  std::set<std::string> lower_paths;
  std::vector<CopyFile> files;
  std::vector<std::string> omitted;
  std::uint64_t total = 0;
};

// Step 8 for one regular file whose status before opening is `before`.
TextResult<void> copy_file(Walk& walk, const files::Fd& dir, const std::string& name,
                           const std::string& portable, const struct stat& before) {
  if (walk.files.size() == kFileLimit) return failure(kFileLimitText);
  // The total must never pass kMaxBytes, or this unsigned subtraction would wrap and lift the
  // limit. The read below is therefore given the same remainder.
  const std::uint64_t remaining = kMaxBytes - walk.total;
  if (static_cast<std::uint64_t>(before.st_size) > remaining) return failure(kSizeLimitText);
  auto file = files::open_entry(dir, name, O_RDONLY);
  if (!file) return std::unexpected(files_error_text(file.error()));
  auto after = files::stat_fd(*file);
  if (!after) return std::unexpected(files_error_text(after.error()));
  // The entry may have been replaced between the look at its name and the opening. This second
  // status belongs to the descriptor that is read, so a changed type or size is caught here.
  if (!S_ISREG(after->st_mode) || after->st_size != before.st_size) {
    return failure(kEntryChangedText, portable);
  }
  auto content = files::read_and_hash(*file, static_cast<std::uint64_t>(after->st_size), remaining);
  if (!content) {
    if (content.error().kind == files::ErrorKind::TooLarge) return failure(kSizeLimitText);
    return std::unexpected(files_error_text(content.error()));
  }
  std::string digest = sha256_digest_of(content->sha256);
  // prepare has already read the model once; this ties the bytes in the copy to the digest the
  // caller expects.
  if (portable == walk.model_path && digest != walk.expected_digest) {
    return failure(kChangedWhileCopyingText);
  }
  walk.total += content->bytes.size();
  walk.files.push_back(
      {portable, content->bytes.size(), std::move(digest), base64_encode(content->bytes)});
  return {};
}

// Steps 1 to 10 for one entry of the directory `current`.
TextResult<void> visit(Walk& walk, const files::Fd& dir, const Pending& current,
                       const std::string& name, std::vector<Pending>& stack) {
  if (!is_valid_utf8(name)) return failure(kNonUtf8NameText);
  const std::string portable =
      current.relative.empty() ? name : fmt::format("{}/{}", current.relative, name);
  // Comes before the portability check, so a left-out entry with an unportable name is listed as
  // omitted and refuses nothing. A left-out directory is not pushed, so its contents are neither
  // read nor counted.
  if (source::left_out(name)) {
    walk.omitted.push_back(portable);
    return {};
  }
  // The insert runs last and fails on a path already seen in lower case: `Docs/a` next to `docs`
  // is refused, as the two would merge on a case-insensitive file system.
  if (!portable_name(name) || portable.size() > kPortablePathMaxBytes ||
      !walk.lower_paths.insert(lower_case(portable)).second) {
    return failure(kNotPortableText, portable);
  }
  auto status = files::stat_entry(dir, name);
  if (!status) return std::unexpected(files_error_text(status.error()));
  if (S_ISDIR(status->st_mode)) {
    // The root has depth 0, so a directory at kDepthLimit may still hold files but no further
    // directory.
    if (current.depth == kDepthLimit) return failure(kDepthLimitText);
    stack.push_back({portable, current.depth + 1});
    return {};
  }
  if (S_ISREG(status->st_mode)) return copy_file(walk, dir, name, portable, *status);
  if (S_ISLNK(status->st_mode)) return failure(kLinkedText, portable);
  return failure(kUnsupportedText, portable);
}

}  // namespace

bool portable_name(std::string_view name) {
  if (name.find_first_of(kForbiddenCharacters) != std::string_view::npos) return false;
  if (has_control_character(name)) return false;
  // Windows drops trailing spaces and dots, so `a.` and `a` would become the same file there.
  if (name.ends_with(' ') || name.ends_with('.')) return false;
  return !reserved_device_name(name);
}

// The root locale keeps the result independent of the user's language; under Turkish rules `I`
// would not become `i`.
std::string lower_case(std::string_view text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

TextResult<WorkingCopy> prepare(const PackageCenterState& state, std::string_view id,
                                std::string_view path, std::string_view expected_digest) {
  auto installation = source::installed(state, id);
  if (!installation) return std::unexpected(std::move(installation.error()));
  const auto name = source::last_name(path);
  if (!name || !source::has_extension(*name, "vexo")) return failure(kNotModelText);
  auto model = source::read(state, id, path);
  if (!model) return std::unexpected(std::move(model.error()));
  if (model->digest != expected_digest) return failure(kChangedOnDiskText);

  auto root = source::open_root(installation->root, "working-copy directory");
  if (!root) return std::unexpected(std::move(root.error()));
  Walk walk;
  walk.model_path = path;
  walk.expected_digest = expected_digest;
  std::vector<Pending> stack{{"", 0}};
  while (!stack.empty()) {
    // Taken off the stack by value, because visit pushes onto the same stack and could invalidate
    // a reference to its last element.
    const Pending current = std::move(stack.back());
    stack.pop_back();
    auto dir = source::open_below(*root, current.relative, "working-copy directory");
    if (!dir) return std::unexpected(std::move(dir.error()));
    // The entries past the limit are never read: one more than the limit is the refusal.
    auto listed = files::entry_names(*dir, kEntryLimit - walk.counted);
    if (!listed) return std::unexpected(files_error_text(listed.error()));
    walk.counted += listed->names.size();
    for (const auto& entry : listed->names) {
      if (auto visited = visit(walk, *dir, current, entry, stack); !visited) {
        return std::unexpected(std::move(visited.error()));
      }
    }
    // Checked after the listed names, so a refusal of one of those is reported ahead of the entry
    // limit.
    if (listed->more) return failure(kEntryLimitText);
  }
  // The model may be missing from the copy although it was read above, for instance because a
  // folder on its path is left out.
  if (std::ranges::none_of(walk.files, [&](const CopyFile& f) { return f.path == path; })) {
    return failure(kModelOmittedText);
  }
  // Directory order and the last-in, first-out stack give no useful order; sorting by path makes
  // the result independent of both.
  std::ranges::sort(walk.files, {}, &CopyFile::path);
  std::ranges::sort(walk.omitted);
  return WorkingCopy{std::string(id),       installation->coordinate, std::move(*model),
                     std::move(walk.files), std::move(walk.omitted),  walk.total};
}

}  // namespace vexo::desktop::package_center::setup::working_copy
