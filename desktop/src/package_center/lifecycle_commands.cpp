/*
 * Turns package upgrade, promotion, rollback, recovery and prune requests into argument lists for
 * the package command line and hands them to start_lifecycle_job. Each start function first gets
 * an approved workspace from the shared PackageCenterState, then checks the request, and the first
 * failure returns its text before a job starts. Checked input files are written back into the
 * request, so the argument builders must run after those checks. An upgrade writes a fresh
 * directory under .vexo/candidates, and a promotion later accepts such a directory once its plan
 * file is shown to bind it. The one mutable global is an atomic counter that helps keep candidate
 * names apart.
 */
#include "package_center/lifecycle_commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "package_center/acquisition_request.hpp"
#include "package_center/field_rules.hpp"
#include "package_center/lifecycle_records.hpp"
#include "package_center/runner.hpp"
#include "package_center/state.hpp"
#include "package_center/text_result.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

// Shared by the whole process and restarted at 1 with it, so candidate names also carry the
// clock's milliseconds to stay distinct across runs.
std::atomic<std::uint64_t> next_candidate{1};

// A catalog key is bound when present with a value other than null.
bool bound(const std::optional<json::Value>& catalog, std::string_view key) {
  // An absent catalog, or one that is not an object, binds nothing, so the governance checks treat
  // that workspace as ungoverned.
  if (!catalog || !catalog->is_object()) return false;
  const json::Value* value = catalog->find(key);
  return value != nullptr && !value->is_null();
}

// An input file through its picker check; its canonical path as text replaces the request's.
TextResult<void> granted_input(const PackageCenterState& state, std::optional<std::string>& path,
                               std::string_view label) {
  // There are three outcomes: a refusal is passed on as an error, an empty approval leaves the
  // request's path as it was, and an approved path overwrites it. Later code reads the path from
  // the request, so overwriting it is what makes the command receive the canonical form.
  auto approved = state.require_approved_input(path, label);
  if (!approved) return failure(std::move(approved.error()));
  if (*approved) path = path_text(**approved);
  return {};
}

// The reviewed policy, then the candidate advisory snapshot, of a candidate or promotion request.
template <class Request>
TextResult<void> granted_candidate_inputs(const PackageCenterState& state, Request& request) {
  // Stops at the first refusal. The request is changed in place, which is why the start functions
  // that call this take their request by value and build arguments afterwards.
  if (auto ok = granted_input(state, request.policy_path, "package policy"); !ok) return ok;
  return granted_input(state, request.advisories_path, "candidate advisory snapshot");
}

// Keeps "not given" distinct from a path, so an option without a value can be left off the command
// line.
std::optional<fs::path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

// Any entry at the journal's name, a link included, is an unfinished transaction; a lookup that
// fails for another reason is not taken for absence.
TextResult<void> require_no_journal(const fs::path& workspace) {
  const fs::path journal = workspace / ".vexo" / kTransactionJournal;
  struct stat status {};
  // lstat looks at the entry itself, so a dangling link still counts as a journal, where stat
  // would report it as missing.
  if (::lstat(journal.c_str(), &status) == 0) {
    return failure(
        "this workspace has an unfinished package transaction; recover it before building "
        "another candidate");
  }
  // Only ENOENT proves there is no journal. A permission error, for example, stops the build,
  // because a pending transaction could be hidden behind it.
  if (errno != ENOENT) {
    return failure(fmt::format("inspect package recovery journal: {}", os_error_text(errno)));
  }
  return {};
}

}  // namespace

// fetch_add returns the value before the increment, so callers get 1, 2, 3 and so on, and
// concurrent callers never share one. A number is used up even if the plan is then refused.
std::uint64_t take_candidate_number() {
  return next_candidate.fetch_add(1);
}

// Checks the request against itself first, then against what the workspace catalog binds. For a
// catalog with both digests bound, a policy plus a snapshot passes, a policy plus permission to
// refresh passes, and a policy alone fails at the advisoryDigest check.
TextResult<void> validate_candidate_governance(
    const fs::path& workspace, const PackageCenterUpgradeCandidateRequest& request) {
  const bool advisories = request.advisories_path.has_value();
  if (advisories && request.allow_package_disclosure) {
    return failure(
        "choose an offline candidate advisory snapshot or authorize a refresh, not both");
  }
  // Either source of advisories needs a policy, even in a workspace whose catalog binds nothing.
  if ((advisories || request.allow_package_disclosure) && !request.policy_path) {
    return failure("candidate advisories require a reviewed package policy");
  }
  // Reading can fail, which is an error here, or succeed with no catalog, which bound() then
  // answers with false.
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return failure(std::move(catalog.error()));
  if (bound(*catalog, "policyDigest") && !request.policy_path) {
    return failure("this governed workspace requires its reviewed package policy");
  }
  if (bound(*catalog, "advisoryDigest") && !advisories && !request.allow_package_disclosure) {
    return failure(
        "this advisory-bound workspace requires an offline candidate snapshot or explicit "
        "package-disclosure refresh");
  }
  return {};
}

// Builds the arguments for an upgrade into a new candidate directory. It resolves
// request.workspace itself, and it expects policy and advisory paths that the caller has already
// had approved, since it copies them into the arguments unchecked.
TextResult<LifecycleCommandPlan> build_upgrade_candidate_plan(
    const PackageCenterUpgradeCandidateRequest& request, const Clock& clock) {
  auto workspace = canonical_workspace(request.workspace);
  if (!workspace) return failure(std::move(workspace.error()));
  if (auto ok = validate_slot(request.slot); !ok) return failure(std::move(ok.error()));
  // The ecosystem is derived from the coordinate and then used to validate that same coordinate.
  // It is also needed below to decide on the build script option.
  const std::string_view ecosystem = coordinate_ecosystem(request.to_coordinate);
  if (auto ok = validate_ecosystem_coordinate(ecosystem, request.to_coordinate); !ok) {
    return failure(std::move(ok.error()));
  }
  // Runs before the candidates directory is prepared, so a workspace awaiting recovery is refused
  // before that step.
  if (auto ok = require_no_journal(*workspace); !ok) return failure(std::move(ok.error()));
  const fs::path packages = *workspace / ".vexo" / "packages";
  // The slot check below covers just the last path component, so the parent directories need their
  // own check for links.
  if (auto ok = reject_symlinked_package_parent(packages, kPackageDirLabel); !ok) {
    return failure(std::move(ok.error()));
  }
  const fs::path slot_directory = packages / request.slot;
  struct stat status {};
  // An upgrade needs an installed slot to start from, so a missing one ends here with the system's
  // error text.
  if (::lstat(slot_directory.c_str(), &status) != 0) {
    return failure(
        fmt::format("open installed package slot {}: {}", request.slot, os_error_text(errno)));
  }
  // Because lstat does not follow links, a link to a directory fails this test as well as a plain
  // file.
  if (!S_ISDIR(status.st_mode)) {
    return failure("installed package slot must be an unsymlinked directory");
  }
  const fs::path candidates = *workspace / ".vexo" / "candidates";
  if (auto ok = ensure_workspace_directory(*workspace, candidates, kCandidatesDirLabel); !ok) {
    return failure(std::move(ok.error()));
  }
  const std::string& coordinate = request.to_coordinate;
  auto slug = path_slug(std::string_view(coordinate).substr(coordinate.rfind('@') + 1));
  if (!slug) return failure(std::move(slug.error()));
  // The clock and counter are written in hexadecimal: at 255 ms with counter 1 the name ends in
  // "-ff-1". Two requests in the same millisecond still differ by the counter.
  const fs::path candidate = candidates / fmt::format("{}-{}-{:x}-{:x}", request.slot, *slug,
                                                      clock.now_ms(), take_candidate_number());
  std::error_code error;
  // exists() returns false both for a missing entry and for a failed lookup, so the error code is
  // tested too; a path that could not be checked is not taken as free.
  if (fs::exists(candidate, error) || error) {
    return failure("could not reserve a unique Package Center candidate path");
  }
  // Each element is one argument, so paths with spaces need no quoting. The global options come
  // before the "package upgrade" words, and this is the only plan here that sets a timeout.
  std::vector<std::string> args = {"--json",   "--timeout-ms",
                                   "12000",    "package",
                                   "upgrade",  path_text(slot_directory),
                                   "--to",     coordinate,
                                   "--output", path_text(candidate)};
  push_path_option(args, "--policy", as_path(request.policy_path));
  push_path_option(args, "--advisories", as_path(request.advisories_path));
  if (request.allow_package_disclosure) args.emplace_back("--allow-package-disclosure");
  push_option(args, "--credential-env", request.registry_credential_env);
  push_option(args, "--registry-user", request.registry_username);
  // Building a vcpkg port runs its build scripts: that is the upgrade the user asked for.
  if (ecosystem == "vcpkg") args.emplace_back("--allow-build-scripts");
  // The candidate path is carried in the plan as well as in the arguments; the other plans built
  // here leave that field empty.
  return LifecycleCommandPlan{
      *workspace,
      std::move(args),
      fmt::format("Building an isolated candidate for {}\u2026", coordinate),
      candidate,
      PackageCenterJobOperation::UpgradeCandidate,
      PackageCenterJobPhase::BuildingCandidate};
}

// Order matters: the workspace approval comes first, the input checks then rewrite the request's
// paths, and the plan is built last from the rewritten request. state is moved only in the final
// call, after its last use here.
TextResult<PackageCenterJobSnapshot> start_package_center_upgrade_candidate(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, PackageCenterUpgradeCandidateRequest request) {
  auto workspace = state->approved_workspace(request.workspace);
  if (!workspace) return failure(std::move(workspace.error()));
  if (auto ok = granted_candidate_inputs(*state, request); !ok)
    return failure(std::move(ok.error()));
  if (auto ok =
          validate_registry_credential(request.registry_credential_env, request.registry_username);
      !ok) {
    return failure(std::move(ok.error()));
  }
  if (auto ok = validate_candidate_governance(*workspace, request); !ok) {
    return failure(std::move(ok.error()));
  }
  auto plan = build_upgrade_candidate_plan(request, clock);
  if (!plan) return failure(std::move(plan.error()));
  return start_lifecycle_job(std::move(state), std::move(runtime), std::move(pool), clock,
                             std::move(*plan));
}

// Expects a request whose slot and input paths have already been checked, as the rollback start
// function does; nothing is validated here.
LifecycleCommandPlan rollback_plan(const fs::path& workspace,
                                   const PackageCenterRollbackRequest& request) {
  std::vector<std::string> args = {
      "--json", "package", "upgrade", "rollback", path_text(workspace), "--slot", request.slot};
  push_path_option(args, "--policy", as_path(request.policy_path));
  push_path_option(args, "--advisories", as_path(request.advisories_path));
  return {workspace,
          std::move(args),
          "Restoring the verified rollback capsule transactionally\u2026",
          std::nullopt,
          PackageCenterJobOperation::Rollback,
          PackageCenterJobPhase::RollingBack};
}

LifecycleCommandPlan recovery_plan(const fs::path& workspace) {
  return {workspace,
          {"--json", "package", "workspace", "recover", path_text(workspace)},
          "Replaying the durable package transaction journal\u2026",
          std::nullopt,
          PackageCenterJobOperation::Recovery,
          PackageCenterJobPhase::Recovering};
}

// request.apply selects the flag, the message and the operation, and the three must agree. With
// keep 3 and apply false the arguments end in "--keep 3 --dry-run" and the job is a PrunePreview;
// with apply true they end in "--keep 3 --yes" and it is a PruneApply.
LifecycleCommandPlan prune_plan(const fs::path& workspace,
                                const PackageCenterPruneRequest& request) {
  std::vector<std::string> args = {"--json",
                                   "package",
                                   "upgrade",
                                   "prune",
                                   path_text(workspace),
                                   "--keep",
                                   std::to_string(request.keep),
                                   request.apply ? "--yes" : "--dry-run"};
  return {workspace,
          std::move(args),
          request.apply ? "Applying the reviewed lifecycle retention plan\u2026"
                        : "Calculating a non-mutating lifecycle retention preview\u2026",
          std::nullopt,
          request.apply ? PackageCenterJobOperation::PruneApply
                        : PackageCenterJobOperation::PrunePreview,
          PackageCenterJobPhase::Pruning};
}

// Both input paths are replaced by their approved forms before rollback_plan reads them. Unlike
// promotion, this does not consult the workspace catalog for bound digests.
TextResult<PackageCenterJobSnapshot> start_package_center_rollback(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, PackageCenterRollbackRequest request) {
  auto workspace = state->approved_workspace(request.workspace);
  if (!workspace) return failure(std::move(workspace.error()));
  if (auto ok = validate_slot(request.slot); !ok) return failure(std::move(ok.error()));
  if (auto ok = granted_input(*state, request.policy_path, "package policy"); !ok) {
    return failure(std::move(ok.error()));
  }
  if (auto ok = granted_input(*state, request.advisories_path, "workspace advisory snapshot");
      !ok) {
    return failure(std::move(ok.error()));
  }
  // A policy alone is accepted, and so is neither file; just a snapshot without a policy is
  // refused.
  if (request.advisories_path && !request.policy_path) {
    return failure("a rollback advisory snapshot requires its reviewed package policy");
  }
  return start_lifecycle_job(std::move(state), std::move(runtime), std::move(pool), clock,
                             rollback_plan(*workspace, request));
}

// Does not test for a journal itself. This is the way forward for a workspace whose pending
// transaction makes build_upgrade_candidate_plan refuse.
TextResult<PackageCenterJobSnapshot> start_package_center_recovery(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, const PackageCenterRecoveryRequest& request) {
  auto workspace = state->approved_workspace(request.workspace);
  if (!workspace) return failure(std::move(workspace.error()));
  return start_lifecycle_job(std::move(state), std::move(runtime), std::move(pool), clock,
                             recovery_plan(*workspace));
}

TextResult<PackageCenterJobSnapshot> start_package_center_prune(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, const PackageCenterPruneRequest& request) {
  auto workspace = state->approved_workspace(request.workspace);
  if (!workspace) return failure(std::move(workspace.error()));
  // Checked before the number becomes text in the arguments. Zero passes this test.
  if (request.keep > kMaxRetention) {
    return failure("Package Center retention must be between 0 and 100 per slot");
  }
  return start_lifecycle_job(std::move(state), std::move(runtime), std::move(pool), clock,
                             prune_plan(*workspace, request));
}

namespace {

constexpr std::string_view kCandidateAdvisoriesFile = "vexo-package-advisories.json";
constexpr std::string_view kNotBoundText =
    "upgrade candidate plan does not bind this candidate directory";

// Returns errno as a value, captured straight after the failed call, so callers can tell ENOENT
// from other failures without a later call having overwritten it.
std::expected<struct stat, int> link_lookup(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(errno);
  return status;
}

// expected must already be a real path, since only text is resolved. Text that cannot be resolved
// counts as a mismatch.
bool resolves_to(std::string_view text, const fs::path& expected) {
  auto resolved = resolve_real_path(fs::path(text));
  return resolved && *resolved == expected;
}

// The candidate's own advisory snapshot, taken when none was chosen and the plan was
// advisory-evaluated.
TextResult<std::optional<fs::path>> own_advisories(const fs::path& candidate) {
  const fs::path path = candidate / kCandidateAdvisoriesFile;
  auto status = link_lookup(path);
  if (!status) {
    // Absence is a successful empty result, not an error; validate_promotion_governance then asks
    // for the snapshot, since it is reached with the advisory fact still set.
    if (status.error() == ENOENT) return std::optional<fs::path>();
    return failure(
        fmt::format("inspect candidate advisory snapshot: {}", os_error_text(status.error())));
  }
  // A link fails here even when it points to a regular file, so the snapshot used is one held in
  // the candidate directory itself.
  if (!S_ISREG(status->st_mode)) {
    return failure("candidate advisory snapshot must be an unsymlinked regular file");
  }
  return std::optional<fs::path>(path);
}

}  // namespace

// The inputs form a chain: workspace advisories need candidate advisories, which need a policy. So
// a catalog with advisoryDigest bound can pass only when all three are given. The facts come from
// the candidate's plan, and they can demand inputs even when the catalog binds nothing.
TextResult<void> validate_promotion_governance(
    const fs::path& workspace, CandidatePolicyFacts facts, const std::optional<fs::path>& policy,
    const std::optional<fs::path>& candidate_advisories,
    const std::optional<fs::path>& workspace_advisories) {
  // Also catches a snapshot taken from the candidate itself: if the user chose no files and the
  // candidate holds one, this is the message they get, ahead of the policy-evaluated one.
  if (candidate_advisories && !policy) {
    return failure("candidate advisories require the reviewed package policy");
  }
  if (workspace_advisories && !candidate_advisories) {
    return failure("workspace advisory merging requires candidate advisories");
  }
  if (facts.policy_evaluated && !policy) {
    return failure("this candidate was policy-evaluated; choose the same reviewed policy");
  }
  if (facts.advisory_evaluated && !candidate_advisories) {
    return failure("this candidate was advisory-evaluated; choose its snapshot");
  }
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return failure(std::move(catalog.error()));
  if (bound(*catalog, "policyDigest") && !policy) {
    return failure("this governed workspace requires its reviewed package policy");
  }
  if (bound(*catalog, "advisoryDigest") && !workspace_advisories) {
    return failure("this advisory-bound workspace requires its current reviewed advisory snapshot");
  }
  return {};
}

// Returns the candidate's real path once it is shown to sit directly in this workspace's
// candidates directory and its plan names the same places. Callers should use the returned path
// from then on, not the text they passed in.
TextResult<fs::path> candidate_in_workspace(const fs::path& workspace,
                                            std::string_view candidate_text) {
  const fs::path root = workspace / ".vexo" / "candidates";
  if (auto ok = reject_symlinked_package_parent(root, kCandidatesDirLabel); !ok) {
    return failure(std::move(ok.error()));
  }
  // The parent comparison below is between real paths, so the root must be resolved too; otherwise
  // a workspace reached through a link would never match.
  auto real_root = resolve_real_path(root);
  if (!real_root) {
    return failure(fmt::format("open Package Center candidate directory: {}",
                               os_error_text(real_root.error())));
  }
  auto inspect = [](const fs::path& path) -> TextResult<struct stat> {
    auto status = link_lookup(path);
    if (!status) {
      return failure(
          fmt::format("inspect Package Center candidate: {}", os_error_text(status.error())));
    }
    return *status;
  };
  // The path is inspected as given before it is resolved, because resolving follows links and
  // would hide that the candidate was one.
  auto given = inspect(fs::path(candidate_text));
  if (!given) return failure(std::move(given.error()));
  if (!S_ISDIR(given->st_mode))
    return failure("upgrade candidate must be an unsymlinked directory");
  auto candidate = resolve_real_path(fs::path(candidate_text));
  if (!candidate) {
    return failure(
        fmt::format("open Package Center candidate: {}", os_error_text(candidate.error())));
  }
  auto resolved = inspect(*candidate);
  if (!resolved) return failure(std::move(resolved.error()));
  // Comparing the parent allows exactly one level: "candidates/a" passes, while "candidates/a/b"
  // fails because its parent is "candidates/a". Text such as "candidates/.." fails as well, since
  // it resolves to a directory outside the root.
  if (!S_ISDIR(resolved->st_mode) || !candidate->has_parent_path() ||
      candidate->parent_path() != *real_root) {
    return failure("upgrade candidate must be a direct, unsymlinked workspace candidate");
  }
  const fs::path plan_file = *candidate / kUpgradePlanFile;
  auto plan = read_upgrade_plan(plan_file);
  if (!plan) return failure(std::move(plan.error()));
  // The plan binds this directory, this plan file and a slot of the workspace's real package
  // directory; a foreign plan naming folders elsewhere is refused.
  auto packages = resolve_real_path(workspace / ".vexo" / "packages");
  const fs::path existing(plan->existing_directory);
  // plan_file is built from the real candidate path, so a plan file that is itself a link resolves
  // elsewhere and is refused. For the installed slot just the parent is resolved and compared with
  // the packages directory. An unresolvable packages directory also counts as not bound.
  if (!resolves_to(plan->candidate_directory, *candidate) ||
      !resolves_to(plan->plan_path, plan_file) || !packages || !existing.has_parent_path() ||
      !resolves_to(path_text(existing.parent_path()), *packages)) {
    return failure(std::string(kNotBoundText));
  }
  return *candidate;
}

TextResult<PackageCenterJobSnapshot> start_package_center_promotion(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, PackageCenterPromotionRequest request) {
  auto workspace = state->approved_workspace(request.workspace);
  if (!workspace) return failure(std::move(workspace.error()));
  // Limits the length and form of the text before it is used for file system lookups.
  if (auto ok =
          validate_field(request.candidate_directory, "candidate path", kInputPathMaxBytes, false);
      !ok) {
    return failure(std::move(ok.error()));
  }
  auto candidate = candidate_in_workspace(*workspace, request.candidate_directory);
  if (!candidate) return failure(std::move(candidate.error()));
  if (auto ok = granted_candidate_inputs(*state, request); !ok)
    return failure(std::move(ok.error()));
  if (auto ok =
          granted_input(*state, request.workspace_advisories_path, "workspace advisory snapshot");
      !ok) {
    return failure(std::move(ok.error()));
  }
  // candidate_in_workspace hands back only the path, so the plan is read again here for its policy
  // facts.
  auto plan = read_upgrade_plan(*candidate / kUpgradePlanFile);
  if (!plan) return failure(std::move(plan.error()));
  // The advisory digest is stored inside the plan's policy, so advisory_evaluated can be true only
  // when policy_evaluated is.
  CandidatePolicyFacts facts{plan->policy.has_value(),
                             plan->policy && plan->policy->advisory_digest.has_value()};
  std::optional<fs::path> candidate_advisories = as_path(request.advisories_path);
  // A snapshot chosen by the user wins. The candidate's own is looked up only when the plan says
  // advisories were evaluated, so a stray file in any other candidate is not picked up.
  if (!candidate_advisories && facts.advisory_evaluated) {
    auto own = own_advisories(*candidate);
    if (!own) return failure(std::move(own.error()));
    candidate_advisories = std::move(*own);
  }
  const auto policy = as_path(request.policy_path);
  const auto workspace_advisories = as_path(request.workspace_advisories_path);
  // Runs after the fallback above, so a snapshot found in the candidate satisfies the advisory
  // requirement just as a chosen one does.
  if (auto ok = validate_promotion_governance(*workspace, facts, policy, candidate_advisories,
                                              workspace_advisories);
      !ok) {
    return failure(std::move(ok.error()));
  }
  // Uses the resolved candidate path, not the request's text, so the command gets the directory
  // that was checked.
  std::vector<std::string> args = {"--json",
                                   "package",
                                   "upgrade",
                                   "promote",
                                   path_text(*candidate),
                                   "--workspace",
                                   path_text(*workspace)};
  push_path_option(args, "--policy", policy);
  push_path_option(args, "--advisories", candidate_advisories);
  push_path_option(args, "--workspace-advisories", workspace_advisories);
  return start_lifecycle_job(
      std::move(state), std::move(runtime), std::move(pool), clock,
      LifecycleCommandPlan{*workspace, std::move(args),
                           "Promoting the reviewed candidate "
                           "transactionally\u2026",
                           std::nullopt, PackageCenterJobOperation::Promotion,
                           PackageCenterJobPhase::Promoting});
}

}  // namespace vexo::desktop::package_center
