/*
 * Combines a package under development with copies of a base workspace's other packages and hands
 * back the result as an approved workspace. Control runs through prepare: it holds the request to
 * the digests the caller expects, then either rechecks a composition that already exists or
 * stages, synchronizes, verifies and preserves a new one. Tree copying runs on the blocking pool,
 * with one Budget passed by reference through each tree. Source and base are compared again at the
 * end, so the steps must stay in their present order.
 */
#include "package_center/authoring/composition.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "package_center/authoring/source_project.hpp"
#include "package_center/field_rules.hpp"
#include "package_center/runner.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::authoring::composition {
namespace fs = std::filesystem;

namespace {

// Used only at creation; copy_file sets the source's own bits once the bytes are written.
constexpr mode_t kFileMode = 0666;
// Drops the file type and keeps the set-id and sticky bits: 0100755 becomes 0755.
constexpr mode_t kPermissionBits = 07777;

// A member of the catalog object; an absent one is null.
json::Value member(const json::Value& catalog, std::string_view key) {
  // A catalog that is not an object also yields null, so callers can compare two members directly:
  // absent on both sides counts as equal.
  const json::Value* found = catalog.is_object() ? catalog.find(key) : nullptr;
  return found ? *found : json::Value();
}

// Refusals of an open below a package tree: a link swapped in is the tree's own refusal.
std::unexpected<std::string> open_failure(const files::Error& error) {
  // An entry whose type changed between charge and the open gets the same text charge gives for a
  // link.
  if (error.kind == files::ErrorKind::SymbolicLink ||
      error.kind == files::ErrorKind::NotDirectory || error.kind == files::ErrorKind::NotRegular) {
    return failure(kNotRegularText);
  }
  return access_failure(error);
}

// The names of a directory, as many as the budget still has entries for.
TextResult<std::vector<std::string>> budgeted_names(const files::Fd& dir, const Budget& budget) {
  // Listing charges nothing, since charge takes one entry when a name is visited. The limit bounds
  // the list itself: with 3 entries left, a directory of 4 names is refused here before any of
  // them is touched.
  auto listed = files::entry_names(dir, budget.entries);
  if (!listed) return access_failure(listed.error());
  if (listed->more) return failure(kTooManyEntriesText);
  return std::move(listed->names);
}

// Copies one regular file that charge has already counted as an entry; only bytes are taken from
// the budget here. The status comes from before the open and may be stale, so type and size are
// both checked again on what was really opened and read.
TextResult<void> copy_file(const files::Fd& from, std::string_view name, const files::Fd& to,
                           std::string_view to_name, const struct stat& status, Budget& budget) {
  // Refuses a file already known to be too big before a target is created for it.
  if (static_cast<std::uint64_t>(status.st_size) > budget.bytes) return failure(kTooLargeText);
  auto source = files::open_entry(from, name, O_RDONLY);
  if (!source) return open_failure(source.error());
  auto opened = files::stat_fd(*source);
  if (!opened) return access_failure(opened.error());
  // The name may lead to another file than the one charge looked at, so the descriptor decides.
  if (!S_ISREG(opened->st_mode)) return failure(kNotRegularText);
  // O_EXCL makes an existing target an error, so a copy cannot overwrite or merge with anything
  // already in the slot.
  auto target = files::open_entry(to, to_name, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
  if (!target) return access_failure(target.error());
  auto copied = files::copy_bounded(*source, *target, budget.bytes);
  if (!copied) return access_failure(copied.error());
  // A file that grew after its status was taken shows up here. The check must come before the
  // subtraction, because the byte count is unsigned and would wrap.
  if (*copied > budget.bytes) return failure(kTooLargeText);
  budget.bytes -= *copied;
  // Set through the open descriptor after writing, so a source without write permission can still
  // be copied, and the process umask does not alter the result.
  if (auto mode = files::set_mode(*target, opened->st_mode & kPermissionBits); !mode) {
    return access_failure(mode.error());
  }
  // Comes last so that it follows both the contents and the mode.
  if (auto synced = files::sync(*target); !synced) return access_failure(synced.error());
  return {};
}

// Opens only the parent; the last component stays a name for charge to look at relative to the
// descriptor, so a link in that place is seen as a link.
TextResult<files::Fd> open_parent(const fs::path& path) {
  auto dir = files::open_directory(path.parent_path().string(), files::Links::Refuse);
  if (!dir) return access_failure(dir.error());
  return std::move(*dir);
}

// The array [manifest digest, base text, catalog digest] in compact JSON, hashed.
std::string composition_key(std::string_view manifest_digest, std::string_view base,
                            std::string_view catalog_digest) {
  // JSON quoting keeps the parts apart: "ab","c" and "a","bc" give different texts and so
  // different keys. Equal inputs give the same key, which is how prepare finds an earlier
  // composition, while a changed manifest or base catalog leads to a new directory.
  json::Array parts;
  for (auto part : {manifest_digest, base, catalog_digest}) parts.emplace_back(std::string(part));
  return sha256_hex(as_bytes(json::write_compact(json::Value(std::move(parts)))));
}

// The retained packages as (slot, installed directory) pairs, for the blocking pool.
struct RetainedTree {
  // Name of the copy below the packages directory; the source is read under the last component of
  // its own directory.
  std::string slot;
  fs::path directory;
};

// Blocking work for the pool: stages the project snapshot, moves it to its slot and copies the
// retained packages beside it. The catalog is not brought up to date here, so the caller must
// synchronize before it verifies.
TextResult<StagingDirectory> stage_composition(const fs::path& root, const fs::path& parent,
                                               std::string_view text, std::string_view slot,
                                               const std::vector<RetainedTree>& retained) {
  auto staged = stage_snapshot(root, parent, text);
  if (!staged) return staged;
  auto packages =
      files::open_directory(path_text(staged->path() / ".vexo" / "packages"), files::Links::Refuse);
  if (!packages) return access_failure(packages.error());
  // The snapshot arrives under a fixed slot name. Renaming without replacement fails if the wanted
  // slot already exists.
  if (auto renamed = files::rename_no_replace(*packages, kSnapshotSlot, slot); !renamed) {
    return access_failure(renamed.error());
  }
  // The authored tree is already in place, yet it is counted first so that it uses up its share.
  // If it has 40 entries, 99,960 remain for all retained packages together.
  Budget budget;
  if (auto counted = count_tree(*packages, slot, budget, 0); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  // The budget carries over from package to package, and the first refusal ends the staging.
  for (const auto& tree : retained) {
    auto from = open_parent(tree.directory);
    if (!from) return std::unexpected(std::move(from.error()));
    if (auto copied =
            copy_tree(*from, tree.directory.filename().string(), *packages, tree.slot, budget, 0);
        !copied) {
      return std::unexpected(std::move(copied.error()));
    }
  }
  return staged;
}

}  // namespace

// --- Review ------------------------------------------------------------------------------------

TextResult<BaseCatalog> base_catalog(PackageCenterState& state, std::string_view workspace) {
  // Everything after this uses the canonical path, not the text the caller passed.
  auto canonical = state.approved_workspace(workspace);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  struct stat status {};
  // lstat does not follow links, so even a dangling link under this name stops the use of the
  // workspace.
  if (::lstat((*canonical / ".vexo" / kTransactionFile).c_str(), &status) == 0) {
    return failure(kRecoverFirstText);
  }
  auto catalog = read_workspace_catalog_value(*canonical);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // The read can succeed and still find no catalog; that is a workspace which has not been
  // synchronized.
  if (!*catalog) return failure(kChooseSynchronizedText);
  return BaseCatalog{std::move(*canonical), std::move(**catalog)};
}

std::vector<BasePackage> review(const std::vector<InstalledRuntimePackage>& packages) {
  std::vector<BasePackage> out;
  out.reserve(packages.size());
  for (const auto& package : packages) {
    out.push_back(
        {package.manifest.name, package.installed.package_reference, package.manifest.digest()});
  }
  return out;
}

// Read-only view of a base for the user to review. prepare computes the same catalog digest again
// and compares it with the one in its request, so a review made before a change is not accepted.
TextResult<BaseReview> inspect_code_workspace_base(PackageCenterState& state,
                                                   std::string_view workspace) {
  auto base = base_catalog(state, workspace);
  if (!base) return std::unexpected(std::move(base.error()));
  auto packages = installed_runtime_packages(base->workspace, base->catalog);
  if (!packages) return std::unexpected(std::move(packages.error()));
  auto digest = package_center_catalog_digest(base->catalog);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // Bound means the digest member is present and not null.
  return BaseReview{path_text(base->workspace), std::move(*digest),
                    !member(base->catalog, "policyDigest").is_null(),
                    !member(base->catalog, "advisoryDigest").is_null(), review(*packages)};
}

// --- The budgeted walk -------------------------------------------------------------------------

TextResult<struct stat> charge(const files::Fd& dir, std::string_view name, Budget& budget,
                               std::size_t level) {
  // The root of a tree is level 0, so level 32 still passes and 33 is refused. This also bounds
  // the recursion of count_tree and copy_tree.
  if (level > kCompositionMaxLevel) return failure(kTooDeepText);
  // Tested before the decrement, because an unsigned zero would wrap to a huge allowance. Entry
  // 100,000 is accepted and the next one refused.
  if (budget.entries == 0) return failure(kTooManyEntriesText);
  --budget.entries;
  auto status = files::stat_entry(dir, name);
  if (!status) return access_failure(status.error());
  // Links, sockets, pipes and devices all end here, since only directories and regular files can
  // be copied.
  if (!S_ISDIR(status->st_mode) && !S_ISREG(status->st_mode)) return failure(kNotRegularText);
  return *status;
}

// Walks depth first and holds one open directory per level. A directory costs an entry but no
// bytes: one with two files of 10 and 20 bytes takes 3 entries and 30 bytes.
TextResult<void> count_tree(const files::Fd& dir, std::string_view name, Budget& budget,
                            std::size_t level) {
  auto status = charge(dir, name, budget, level);
  if (!status) return std::unexpected(std::move(status.error()));
  if (S_ISREG(status->st_mode)) {
    // A file of exactly the remaining size fits and leaves zero; a larger one must be refused
    // before the subtraction wraps.
    if (static_cast<std::uint64_t>(status->st_size) > budget.bytes) return failure(kTooLargeText);
    budget.bytes -= static_cast<std::uint64_t>(status->st_size);
    return {};
  }
  auto opened = files::open_directory_entry(dir, name, files::Links::Refuse);
  if (!opened) return open_failure(opened.error());
  auto names = budgeted_names(*opened, budget);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& entry : *names) {
    if (auto counted = count_tree(*opened, entry, budget, level + 1); !counted) return counted;
  }
  return {};
}

// Charges each entry before creating its copy. A failure leaves what was copied so far in place,
// so the target should lie in a directory the caller can discard.
TextResult<void> copy_tree(const files::Fd& from, std::string_view name, const files::Fd& to,
                           std::string_view to_name, Budget& budget, std::size_t level) {
  auto status = charge(from, name, budget, level);
  if (!status) return std::unexpected(std::move(status.error()));
  if (S_ISREG(status->st_mode)) return copy_file(from, name, to, to_name, *status, budget);
  auto source = files::open_directory_entry(from, name, files::Links::Refuse);
  if (!source) return open_failure(source.error());
  // Only files get their source's mode; no mode is carried over for directories.
  auto target = make_directory(to, to_name, false);
  if (!target) return std::unexpected(std::move(target.error()));
  auto names = budgeted_names(*source, budget);
  if (!names) return std::unexpected(std::move(names.error()));
  // The new name applies to the root of the tree alone; everything below keeps its own name.
  for (const auto& entry : *names) {
    if (auto copied = copy_tree(*source, entry, *target, entry, budget, level + 1); !copied) {
      return copied;
    }
  }
  return {};
}

// Both last components are passed on as names, and the budget stays the caller's, so several calls
// can share one.
TextResult<void> copy_tree(const fs::path& from, const fs::path& to, Budget& budget) {
  auto source = open_parent(from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = open_parent(to);
  if (!target) return std::unexpected(std::move(target.error()));
  return copy_tree(*source, from.filename().string(), *target, to.filename().string(), budget, 0);
}

// --- Checks ------------------------------------------------------------------------------------

TextResult<void> verify(const fs::path& composed, const json::Value& base,
                        const std::vector<InstalledRuntimePackage>& retained,
                        std::string_view authored_slot,
                        const extension::PackageManifest& manifest) {
  // Reads the state on disk, so it serves both a fresh staging directory and a composition kept
  // from an earlier run.
  auto catalog = read_workspace_catalog_value(composed);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  if (!*catalog) return failure(kComposedCatalogMissingText);
  auto installed = installed_runtime_packages(composed, **catalog);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // Exactly the retained packages plus the authored one. With a base of 3 packages, one of them
  // replaced, 2 are retained and 3 expected. A policy or advisory digest that appeared, vanished
  // or changed also fails.
  if (installed->size() != retained.size() + 1 ||
      member(**catalog, "policyDigest") != member(base, "policyDigest") ||
      member(**catalog, "advisoryDigest") != member(base, "advisoryDigest")) {
    return failure(kMembershipText);
  }
  const json::Value composed_packages = member(**catalog, "packages");
  if (!composed_packages.is_array()) return failure(kMissingComposedPackagesText);
  const json::Value base_packages = member(base, "packages");
  // Each retained package is looked up in the base catalog by its path, and that whole entry must
  // occur unchanged in the composed catalog. Comparing complete values catches a change in any
  // member; position in the array does not matter.
  for (const auto& package : retained) {
    const json::Value* entry = nullptr;
    if (base_packages.is_array()) {
      for (const auto& candidate : base_packages.as_array()) {
        const json::Value path = member(candidate, "path");
        if (path.is_string() && path.as_string() == package.installed.path) {
          entry = &candidate;
          break;
        }
      }
    }
    if (entry == nullptr) return failure(kBaseEntryMissingText);
    if (std::ranges::find(composed_packages.as_array(), *entry) ==
        composed_packages.as_array().end()) {
      return failure(kRetainedChangedText);
    }
  }
  // Found by slot and then compared by manifest digest, so another package in that slot, or
  // another state of the same one, is refused.
  auto authored = std::ranges::find(*installed, authored_slot,
                                    [](const auto& package) { return package.installed.slot; });
  if (authored == installed->end()) return failure(kAuthoredMissingText);
  if (authored->manifest.digest() != manifest.digest()) return failure(kAuthoredChangedText);
  // Covers retained and authored packages alike; only whether each declared artifact resolves
  // inside the composed copy matters, not the result itself.
  for (const auto& package : *installed) {
    for (const auto& artifact : package.manifest.artifacts) {
      auto found = artifact_source(package.directory, artifact.path);
      if (!found) return std::unexpected(std::move(found.error()));
    }
  }
  return {};
}

TextResult<void> unchanged(PackageCenterState& state, const fs::path& base,
                           std::string_view catalog_digest, const fs::path& root,
                           std::string_view file_digest) {
  // The path goes back in as text for base_catalog, so it must be valid UTF-8.
  const auto& text = base.native();
  if (!is_valid_utf8(text)) return failure(kInvalidWorkspacePathText);
  // Repeats the whole lookup, so a withdrawn approval or a transaction begun in the meantime stops
  // the preparation too.
  auto again = base_catalog(state, text);
  if (!again) return std::unexpected(std::move(again.error()));
  auto digest = package_center_catalog_digest(again->catalog);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (*digest != catalog_digest) return failure(kChangedDuringText);
  // Compares the digest of the file as read, which prepare received along with the parsed manifest
  // at its start.
  auto file = read_file(root, kSourceManifestFile);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->digest != file_digest) return failure(kChangedDuringText);
  return {};
}

// Runs the package tool on a workspace, with --check when asked. The JSON answer is dropped, as
// only success or failure counts. Paths are taken by value because the coroutine outlives the call
// expression, while state must live until it finishes.
asio::awaitable<TextResult<void>> sync(PackageCenterState& state, asio::any_io_executor pool,
                                       std::optional<fs::path> policy,
                                       std::optional<fs::path> advisories, fs::path workspace,
                                       bool check) {
  std::vector<std::string> args{"--json", "package", "workspace", "sync", path_text(workspace)};
  push_path_option(args, "--policy", policy);
  push_path_option(args, "--advisories", advisories);
  if (check) args.emplace_back("--check");
  auto running = run_vexoctl_json<json::Value>(std::move(pool), state.vexoctl(), std::move(args),
                                               workspace, std::string(kCompositionAction));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return TextResult<void>();
}

// --- Preparation -------------------------------------------------------------------------------

asio::awaitable<TextResult<SourceWorkspace>> prepare(PackageCenterState& state,
                                                     asio::any_io_executor pool, fs::path root,
                                                     std::string expected_manifest_digest,
                                                     BaseRequest request) {
  // Everything up to the staging only reads and checks, so a refused request leaves no composition
  // behind.
  auto source = read_source_manifest(root);
  if (!source) co_return std::unexpected(std::move(source.error()));
  const auto digest = source->manifest.digest();
  if (digest != expected_manifest_digest) co_return failure(kSourceChangedText);
  auto base = base_catalog(state, request.workspace);
  if (!base) co_return std::unexpected(std::move(base.error()));
  auto catalog_digest = package_center_catalog_digest(base->catalog);
  if (!catalog_digest) co_return std::unexpected(std::move(catalog_digest.error()));
  if (*catalog_digest != request.expected_catalog_digest) co_return failure(kBaseChangedText);
  auto policy = state.require_approved_input(request.policy_path, "package policy");
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  auto advisories =
      state.require_approved_input(request.advisories_path, "workspace advisory snapshot");
  if (!advisories) co_return std::unexpected(std::move(advisories.error()));
  // A base bound to a policy needs that document again, because both the check of the base and the
  // synchronization of the composition run with it. The advisory snapshot follows the same rule.
  if (!member(base->catalog, "policyDigest").is_null() && !*policy) {
    co_return failure(kChoosePolicyText);
  }
  if (!member(base->catalog, "advisoryDigest").is_null() && !*advisories) {
    co_return failure(kChooseAdvisoriesText);
  }
  {
    // The base must pass its own check before any of its packages is copied.
    auto checking = sync(state, pool, *policy, *advisories, base->workspace, true);
    if (auto checked = co_await std::move(checking); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  }
  auto installed = installed_runtime_packages(base->workspace, base->catalog);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  std::vector<InstalledRuntimePackage> retained;
  std::vector<std::string> replaced;
  // Splits by name alone, whatever the version. For a base of alpha, beta and gamma and an
  // authored beta, beta is reported as replaced while alpha and gamma are retained. Retained
  // entries are moved out, so the installed list must not be used afterwards.
  for (auto& package : *installed) {
    if (package.manifest.name == source->manifest.name) {
      replaced.push_back(package.installed.package_reference);
    } else {
      retained.push_back(std::move(package));
    }
  }
  // Depends on the name only, so a new version of the package gets the same slot.
  const auto slot = sha256_hex(as_bytes(source->manifest.name));
  if (auto valid = validate_slot(slot); !valid) co_return std::unexpected(std::move(valid.error()));
  // These packages have other names, but their slots come from the base and could still coincide.
  for (const auto& package : retained) {
    if (package.installed.slot == slot) co_return failure(kSlotOccupiedText);
  }
  auto parent = snapshot_parent(state.app_data_dir(), root);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  const auto base_text = path_text(base->workspace);
  const auto composed =
      *parent / fmt::format("{}{}", kComposedPrefix,
                            composition_key(expected_manifest_digest, base_text, *catalog_digest));
  if (auto checked = reject_symlinked_package_parent(composed, "composed development workspace");
      !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // Filled in before the branches, which differ only in the reused flag; the package count
  // includes the authored one.
  SourceWorkspace answer{
      path_text(composed), package_reference(source->manifest), digest, false,
      BaseReceipt{base_text, *catalog_digest, retained.size() + 1, std::move(replaced)}};
  std::error_code exists_error;
  // The status of the link itself is used, so a dangling link counts as existing and has to pass
  // verification instead of being taken for a free name.
  if (fs::exists(fs::symlink_status(composed, exists_error))) {
    // A kept composition may have been altered since it was preserved, so it is verified and
    // checked again, but not rewritten.
    if (auto verified = verify(composed, base->catalog, retained, slot, source->manifest);
        !verified) {
      co_return std::unexpected(std::move(verified.error()));
    }
    auto checking = sync(state, pool, *policy, *advisories, composed, true);
    if (auto checked = co_await std::move(checking); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    if (auto same = unchanged(state, base->workspace, *catalog_digest, root, source->file_digest);
        !same) {
      co_return std::unexpected(std::move(same.error()));
    }
    answer.reused = true;
  } else {
    std::vector<RetainedTree> trees;
    for (const auto& package : retained)
      trees.push_back({package.installed.slot, package.directory});
    // The root is captured by reference, which holds because this coroutine waits for the work;
    // the other values belong to the closure.
    auto staging_work = shell::run_blocking(
        pool, [&root, parent = *parent, text = source->text, slot, trees = std::move(trees)] {
          return stage_composition(root, parent, text, slot, trees);
        });
    auto staged = co_await std::move(staging_work);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    const auto staging = staged->path();
    // The first pass synchronizes the staging directory. The second verifies the catalog this
    // produced against the base and then has the tool check it without synchronizing again.
    for (bool check : {false, true}) {
      if (check) {
        if (auto verified = verify(staging, base->catalog, retained, slot, source->manifest);
            !verified) {
          co_return std::unexpected(std::move(verified.error()));
        }
      }
      auto syncing = sync(state, pool, *policy, *advisories, staging, check);
      if (auto synced = co_await std::move(syncing); !synced) {
        co_return std::unexpected(std::move(synced.error()));
      }
    }
    // Must precede the preservation: the key is built from the expected digests, and a composition
    // kept after a change would later be found and reused under them.
    if (auto same = unchanged(state, base->workspace, *catalog_digest, root, source->file_digest);
        !same) {
      co_return std::unexpected(std::move(same.error()));
    }
    if (auto preserved = staged->preserve_as(composed.filename().string()); !preserved) {
      co_return std::unexpected(fmt::format("Preserve composed workspace: {}", preserved.error()));
    }
  }
  // Reached from both branches only after their checks, so a failed preparation does not approve
  // the path.
  if (auto approved = state.approve_workspace(composed); !approved) {
    co_return std::unexpected(std::move(approved.error()));
  }
  co_return answer;
}

}  // namespace vexo::desktop::package_center::authoring::composition
