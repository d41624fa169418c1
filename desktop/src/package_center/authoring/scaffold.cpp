/*
 * Checks a request for a new source project, settles the folder it may create and runs the
 * creation as a background job. start validates, resolves the destination and registers the job
 * before it spawns run_creation, which creates the files, passes the output to verify_completion
 * and then adds the folder to the shared grants. The job entry is where the spawned task leaves
 * its progress and its end, since nothing awaits it. The grant set has its own mutex and is
 * checked for room twice, before the job exists and again at insertion.
 */
#include "package_center/authoring/scaffold.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>

#include "package_center/authoring/development.hpp"
#include "package_center/authoring/template_creation.hpp"
#include "package_center/field_rules.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "vexo/domain_pack_core/load.hpp"
#include "vexo/extension/manifest.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::authoring {
namespace fs = std::filesystem;

namespace {

// Compared exactly and case-sensitively, so "rust" is accepted and "Rust" is not.
constexpr std::array<std::string_view, 10> kLibraryLanguages = {
    "c",     "go",     "zig",        "luau",       "rust",
    "julia", "python", "javascript", "typescript", "assemblyscript"};

// Plain range comparisons do not depend on the locale, and the bytes of a non-ASCII UTF-8
// character are simply not letters.
bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The parts of `text` between every `separator`, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  // The views point into `text`, which must outlive them. Empty text gives one empty part and
  // "1.0." gives "1", "0" and "", so callers have to reject empty parts themselves.
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto next = text.find(separator, at);
    parts.push_back(text.substr(at, next == std::string_view::npos ? text.npos : next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

bool library_name_part(std::string_view part) {
  if (part.empty() || part.size() > kLibraryNamePartMaxBytes) return false;
  // The first byte may not be a digit or a hyphen: "_a-1" passes, "1a" and "-a" do not.
  if (!ascii_letter(part.front()) && part.front() != '_') return false;
  return std::ranges::all_of(
      part, [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '-'; });
}

bool solution_id(std::string_view id) {
  if (id.empty() || id.size() > kSolutionIdMaxBytes) return false;
  // A one-letter id passes, since its first and last byte are the same letter. "plan-2" passes,
  // while "2-plan" and "plan-" fail here.
  if (!(id.front() >= 'a' && id.front() <= 'z') || id.back() == '-') return false;
  return std::ranges::all_of(
      id, [](char c) { return (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '-'; });
}

TextResult<void> validate_version(std::string_view version) {
  if (auto valid = validate_field(version, "project version", kProjectVersionMaxBytes, false);
      !valid) {
    return valid;
  }
  // Exactly three runs of digits are accepted: "0.1.0" passes, "1.0" has two parts, and
  // "1.0.0-beta" fails because its last part is "0-beta".
  const auto parts = split(version, '.');
  const bool three_runs = parts.size() == 3 && std::ranges::all_of(parts, [](auto part) {
                            // all_of is true for an empty range, so without the emptiness test
                            // "1..0" would pass.
                            return !part.empty() && std::ranges::all_of(part, ascii_digit);
                          });
  if (!three_runs) return failure(kVersionText);
  return {};
}

// The first rule broken decides the message the user sees. The label plays no part for a Library,
// and arguments does not send it either.
TextResult<void> validate_library(const ScaffoldRequest& request) {
  // Exactly one "/" is required: "acme/forecast" gives two parts, "forecast" one and "a/b/c"
  // three.
  const auto parts = split(request.name, '/');
  if (parts.size() != 2 || !std::ranges::all_of(parts, library_name_part)) {
    return failure(kLibraryNameText);
  }
  if (auto valid = validate_version(request.version); !valid) return valid;
  if (std::ranges::find(kLibraryLanguages, request.language) == kLibraryLanguages.end()) {
    return failure(kLanguageText);
  }
  if (request.compiler) {
    if (auto valid =
            validate_field(*request.compiler, "compiler program", kCompilerMaxBytes, false);
        !valid) {
      return valid;
    }
    if (request.language == "luau") return failure(kLuauCompilerText);
  }
  return {};
}

TextResult<void> validate_solution(const ScaffoldRequest& request) {
  if (!solution_id(request.name)) return failure(kSolutionIdText);
  // A missing label is checked as an empty string, the same text that arguments would put after
  // "--label".
  if (auto valid = validate_field(request.label.value_or(""), "Solution label",
                                  kScaffoldLabelMaxBytes, false);
      !valid) {
    return valid;
  }
  if (request.compiler) return failure(kSolutionCompilerText);
  return validate_version(request.version);
}

// Holds two sources to the request: what the tool reported in its receipt and what the folder's
// own manifest says. Either one disagreeing fails the job.
TextResult<void> verify_solution(const fs::path& destination, const ScaffoldRequest& request,
                                 const ScaffoldReceipt& receipt) {
  auto loaded = domain_pack::verify_directory(destination.native());
  if (!loaded) return std::unexpected(loaded.error().message());
  const auto& manifest = loaded->manifest;
  const json::Value* label =
      manifest.purpose.is_object() ? manifest.purpose.find("label") : nullptr;
  // A string label in the manifest must equal the requested one, and an absent request label never
  // equals a string. Without a string label in the manifest, the request must have none either.
  const bool label_matches =
      label && label->is_string() ? request.label == label->as_string() : !request.label;
  if (!receipt.ok || receipt.id != request.name || receipt.version != request.version ||
      !names_destination(receipt, destination) || manifest.id != request.name ||
      manifest.version != request.version || !label_matches) {
    return failure(kSolutionMismatchText);
  }
  return {};
}

TextResult<void> verify_library(const fs::path& destination, const ScaffoldRequest& request,
                                const ScaffoldReceipt& receipt) {
  auto file = read_file(destination, kLibraryManifestFile);
  if (!file) return std::unexpected(std::move(file.error()));
  auto manifest = extension::PackageManifest::from_json(file->text);
  if (!manifest) return std::unexpected(manifest.error().display());
  // The digest is computed from the manifest just read from disk, so a receipt that describes
  // different manifest content is refused even when name and version agree.
  if (!receipt.ok || receipt.name != request.name || receipt.version != request.version ||
      receipt.language != request.language || receipt.manifest_digest != manifest->digest() ||
      manifest->name != request.name || manifest->version != request.version) {
    return failure(kLibraryMismatchText);
  }
  return {};
}

}  // namespace

TextResult<void> validate(const ScaffoldRequest& request) {
  switch (request.kind) {
    case ScaffoldKind::Library:
      return validate_library(request);
    case ScaffoldKind::Solution:
      return validate_solution(request);
    case ScaffoldKind::Template:
      // Leaves the switch for the template rules below, which keeps a return on every path through
      // the function.
      break;
  }
  return template_project::validate_request(request);
}

TextResult<fs::path> new_destination(std::string_view path) {
  if (path.empty() || path.front() != '/') return failure(kAbsoluteDestinationText);
  // The components as a path parser sees them: repeated "/" and "." vanish.
  std::vector<std::string_view> components;
  // "/home//me/./new" becomes "home", "me" and "new". A ".." is kept, because dropping it would
  // change which folder is meant.
  for (auto part : split(path, '/')) {
    if (!part.empty() && part != ".") components.push_back(part);
  }
  // "/" alone leaves no component, so there is no name to create.
  if (components.empty()) return failure(kDestinationParentText);
  std::string parent_text;
  // Every component but the last forms the parent: "/home/me/new" gives "/home/me", and "/new"
  // gives an empty text that stands for "/" below.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    parent_text += "/";
    parent_text += components[i];
  }
  const fs::path parent(parent_text.empty() ? std::string("/") : parent_text);
  // This has to look at the parent as it was given, before it is resolved, because a canonical
  // path no longer shows the links it went through.
  if (auto unlinked = reject_symlinked_package_parent(parent, kProjectParentLabel); !unlinked) {
    return std::unexpected(std::move(unlinked.error()));
  }
  auto canonical = resolve_real_path(parent);
  if (!canonical) return failure(kExistingParentText);
  struct stat status {};
  // Resolving also succeeds for a regular file, so the parent must be shown to be a directory.
  if (::stat(canonical->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return failure(kExistingParentText);
  }
  const auto name = components.back();
  // ".." would name an existing folder above the parent instead of a new one. "." cannot get here,
  // since it was dropped above.
  if (name == "..") return failure(kFolderNameText);
  auto destination = *canonical / std::string(name);
  // lstat does not follow links, so even a dangling symlink counts as existing. Errors other than
  // ENOENT, such as a denied permission, are refused too, because they do not show that the name
  // is free.
  if (::lstat(destination.c_str(), &status) == 0 || errno != ENOENT) {
    return failure(kDestinationExistsText);
  }
  return destination;
}

// Each value is an element of its own, so spaces in a label or path do not split it. The Solution
// form leaves out language and compiler; any other kind gets the extension form, and run_creation
// does not come here for a Template.
std::vector<std::string> arguments(const fs::path& destination, const ScaffoldRequest& request) {
  if (request.kind == ScaffoldKind::Solution) {
    return {"--json",    "domain-pack",  "init",    path_text(destination),
            "--id",      request.name,   "--label", request.label.value_or(""),
            "--version", request.version};
  }
  std::vector<std::string> args = {
      "--json",     "extension", "new",           path_text(destination), "--name",
      request.name, "--version", request.version, "--language",           request.language};
  if (request.compiler) {
    args.emplace_back("--compiler");
    args.push_back(*request.compiler);
  }
  return args;
}

bool names_destination(const ScaffoldReceipt& receipt, const fs::path& destination) {
  if (!is_valid_utf8(destination.native())) return !receipt.path;
  // A missing path fails here, since an empty optional never equals a string.
  return receipt.path == destination.native();
}

TextResult<void> verify_completion(const fs::path& destination, const ScaffoldRequest& request,
                                   std::string_view output) {
  auto receipt = decode_scaffold_receipt(output);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // Only the success of the listing matters here, its contents are dropped. A folder that cannot
  // be listed fails before the checks of its kind run.
  if (auto listed = inventory(destination); !listed) return std::unexpected(listed.error());
  switch (request.kind) {
    case ScaffoldKind::Template:
      return template_project::verify_created(destination, request, *receipt);
    case ScaffoldKind::Solution:
      return verify_solution(destination, request, *receipt);
    case ScaffoldKind::Library:
      break;
  }
  return verify_library(destination, request, *receipt);
}

TextResult<PackageCenterJobSnapshot> start(std::shared_ptr<PackageCenterState> state,
                                           asio::any_io_executor runtime,
                                           asio::any_io_executor pool, const Clock& clock,
                                           const fs::path& destination,
                                           const ScaffoldRequest& request) {
  if (auto valid = validate(request); !valid) return std::unexpected(std::move(valid.error()));
  // The path is resolved anew even when create_from_panel has just done so, so a folder that
  // appeared in between is still refused.
  auto target = new_destination(destination.native());
  if (!target) return std::unexpected(std::move(target.error()));
  {
    // Refuses early, before anything is written, when a finished project could not be granted. The
    // lock ends with this block and reserves no place, which is why run_creation checks again.
    auto& grants = state->source_project_grants();
    std::scoped_lock lock(grants.mutex);
    if (grants.roots.size() >= kMaxSourceProjectGrants) return failure(kTooManyProjectsText);
  }
  PackageCenterJobSnapshot snapshot;
  // Padding both numbers to 20 digits makes ids sort as text by time and then by job number;
  // unpadded, 10 would sort before 9.
  snapshot.id =
      fmt::format("{}-{:020}-{:020}", kScaffoldJobPrefix, clock.now_ms(), state->take_job_number());
  snapshot.operation = PackageCenterJobOperation::SourceScaffolding;
  snapshot.phase = PackageCenterJobPhase::Queued;
  snapshot.message = std::string(kScaffoldQueuedText);
  // The initialisers follow the field order of SourceDevelopmentContext: no solution, the root, no
  // watch, an empty config digest, no receipt, and the request as the scaffold.
  snapshot.source_project = json::to_value(SourceDevelopmentContext{
      std::nullopt, path_text(*target), false, "", std::nullopt, json::to_value(request)});
  auto [job, cancellation] = new_job(snapshot);
  // Registered before the task is spawned, so a refused job creates no files.
  if (auto inserted = state->insert_job(job); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  // The task outlives this call, so run_creation takes its parameters by value. The snapshot
  // returned below stays at Queued; later progress is found in the job entry.
  asio::co_spawn(runtime,
                 run_creation(std::move(*target), request, std::move(state), std::move(job),
                              std::move(cancellation), std::move(pool)),
                 asio::detached);
  return snapshot;
}

asio::awaitable<void> run_creation(fs::path destination, ScaffoldRequest request,
                                   std::shared_ptr<PackageCenterState> state,
                                   std::shared_ptr<JobEntry> job, CancelReceiver cancellation,
                                   asio::any_io_executor pool) {
  const bool in_process = request.kind == ScaffoldKind::Template;
  update_job(*job, PackageCenterJobPhase::Developing, 0,
             std::string(in_process ? kCreatingTemplateText : kCreatingWithToolText));
  RunOutcome outcome;
  if (in_process) {
    // The lambda refers to values in this coroutine's frame, which stays alive while the pool
    // works because the result is awaited here.
    auto creating = shell::run_blocking(pool, [&]() -> TextResult<RunOutcome> {
      return template_project::create(destination, request, cancellation);
    });
    auto joined = co_await std::move(creating);
    // A plain text error is wrapped as a Failed process failure, so both branches leave the same
    // type of outcome for the checks below.
    outcome = joined ? std::move(*joined)
                     : std::unexpected(ProcessFailure{
                           ProcessFailure::Kind::Failed, std::move(joined.error()), {}});
  } else {
    // Runs in the parent folder, since the destination does not exist yet.
    auto running = run_vexoctl_observed(pool, state->vexoctl(), arguments(destination, request),
                                        destination.parent_path(), cancellation, job);
    outcome = co_await std::move(running);
  }
  if (!outcome) {
    // A cancelled run ends the job as cancelled, not failed. Both messages tell the user that
    // files may remain.
    if (outcome.error().kind == ProcessFailure::Kind::Cancelled) {
      cancel_job(*job, std::string(kCreationStoppedText));
    } else {
      fail_job(*job, fmt::format("{} {}", outcome.error().message, kFilesMayRemainText));
    }
    co_return;
  }
  // A successful run is not enough: the folder is read back and compared first. That work touches
  // the disk, so it goes to the pool.
  auto verifying = shell::run_blocking(
      pool, [&] { return verify_completion(destination, request, outcome->stdout_text); });
  if (auto verified = co_await std::move(verifying); !verified) {
    fail_job(*job, std::move(verified.error()));
    co_return;
  }
  {
    auto& grants = state->source_project_grants();
    std::scoped_lock lock(grants.mutex);
    // Other jobs may have filled the set since start looked. A destination already in it passes
    // even at the limit, because inserting it again adds nothing.
    if (grants.roots.size() >= kMaxSourceProjectGrants && !grants.roots.contains(destination)) {
      // The job is updated with the grants' mutex held: grants first, then the job.
      fail_job(*job, std::string(kGrantsFullText));
      co_return;
    }
    grants.roots.insert(destination);
  }
  // Comes after the grant, so a job seen as Completed has its folder already open to the editor.
  update_job(*job, PackageCenterJobPhase::Completed, 100, std::string(kProjectCreatedText));
}

std::optional<PackageCenterJobSnapshot> latest_source_creation(const PackageCenterState& state) {
  return state.jobs().newest(PackageCenterJobOperation::SourceScaffolding);
}

std::string default_project_name(std::string_view name) {
  // "acme/forecast" gives "forecast", and a name without "/" is returned whole.
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

TextResult<std::optional<PackageCenterJobSnapshot>> create_from_panel(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, const ScaffoldRequest& request,
    const std::optional<std::vector<std::string>>& chosen) {
  // A dismissed panel is a success without a snapshot, which callers can tell from an error and
  // from a started job.
  if (!chosen) return std::optional<PackageCenterJobSnapshot>();
  if (chosen->size() != 1 || chosen->front().empty()) return failure(kLocalDestinationText);
  auto destination = new_destination(chosen->front());
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto started =
      start(std::move(state), std::move(runtime), std::move(pool), clock, *destination, request);
  if (!started) return std::unexpected(std::move(started.error()));
  return std::optional<PackageCenterJobSnapshot>(std::move(*started));
}

}  // namespace vexo::desktop::package_center::authoring
