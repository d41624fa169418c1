#pragma once

// The package lifecycle commands in front of the package tool: each reads its request, proves
// every path was granted through a picker, enforces the slot, coordinate, candidate and
// governance rules, builds one exact argument list and hands it over as a lifecycle job.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "package_center/lifecycle_jobs.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

class PackageCenterState;

inline constexpr std::string_view kTransactionJournal = "vexo-package-transaction.json";
inline constexpr std::string_view kCandidatesDirLabel = "candidate directory";

struct PackageCenterUpgradeCandidateRequest {
  std::string workspace;
  std::string slot;
  std::string to_coordinate;
  std::optional<std::string> policy_path;
  std::optional<std::string> advisories_path;
  bool allow_package_disclosure = false;
  std::optional<std::string> registry_credential_env;
  std::optional<std::string> registry_username;

  friend bool operator==(const PackageCenterUpgradeCandidateRequest&,
                         const PackageCenterUpgradeCandidateRequest&) = default;
};

struct PackageCenterPromotionRequest {
  std::string workspace;
  std::string candidate_directory;
  std::optional<std::string> policy_path;
  std::optional<std::string> advisories_path;
  std::optional<std::string> workspace_advisories_path;

  friend bool operator==(const PackageCenterPromotionRequest&,
                         const PackageCenterPromotionRequest&) = default;
};

struct PackageCenterRollbackRequest {
  std::string workspace;
  std::string slot;
  std::optional<std::string> policy_path;
  std::optional<std::string> advisories_path;

  friend bool operator==(const PackageCenterRollbackRequest&,
                         const PackageCenterRollbackRequest&) = default;
};

struct PackageCenterRecoveryRequest {
  std::string workspace;

  friend bool operator==(const PackageCenterRecoveryRequest&,
                         const PackageCenterRecoveryRequest&) = default;
};

inline constexpr std::uint64_t kDefaultRetention = 3;
inline constexpr std::uint64_t kMaxRetention = 100;

struct PackageCenterPruneRequest {
  std::string workspace;
  std::uint64_t keep = kDefaultRetention;
  bool apply = false;

  friend bool operator==(const PackageCenterPruneRequest&,
                         const PackageCenterPruneRequest&) = default;
};

// The candidate counter of the process: 1 at start, one fetch-and-add per candidate name.
std::uint64_t take_candidate_number();

// The governance rule of an upgrade candidate against the workspace's catalog.
TextResult<void> validate_candidate_governance(const std::filesystem::path& workspace,
                                               const PackageCenterUpgradeCandidateRequest& request);

// The candidate checks, the candidate name and the argument list; the request's input paths
// are already canonical.
TextResult<LifecycleCommandPlan> build_upgrade_candidate_plan(
    const PackageCenterUpgradeCandidateRequest& request, const Clock& clock);

// The command body: the frame's checks in order, then the job.
TextResult<PackageCenterJobSnapshot> start_package_center_upgrade_candidate(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, PackageCenterUpgradeCandidateRequest request);

// What a candidate's plan says of its evaluation, for the promotion's governance.
struct CandidatePolicyFacts {
  bool policy_evaluated = false;
  bool advisory_evaluated = false;
};

// The promotion's governance rule: the evidence the candidate was evaluated with and the
// workspace's own bindings, by presence only.
TextResult<void> validate_promotion_governance(
    const std::filesystem::path& workspace, CandidatePolicyFacts facts,
    const std::optional<std::filesystem::path>& policy,
    const std::optional<std::filesystem::path>& candidate_advisories,
    const std::optional<std::filesystem::path>& workspace_advisories);

// A direct, unsymlinked entry of the workspace's `.vexo/candidates`, resolved, whose own plan
// binds exactly that directory, that plan file and a slot of the real `.vexo/packages`.
TextResult<std::filesystem::path> candidate_in_workspace(const std::filesystem::path& workspace,
                                                         std::string_view candidate_text);

TextResult<PackageCenterJobSnapshot> start_package_center_promotion(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, PackageCenterPromotionRequest request);

// The plans of the three transaction commands; the request's input paths are already canonical.
LifecycleCommandPlan rollback_plan(const std::filesystem::path& workspace,
                                   const PackageCenterRollbackRequest& request);
LifecycleCommandPlan recovery_plan(const std::filesystem::path& workspace);
LifecycleCommandPlan prune_plan(const std::filesystem::path& workspace,
                                const PackageCenterPruneRequest& request);

TextResult<PackageCenterJobSnapshot> start_package_center_rollback(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, PackageCenterRollbackRequest request);
TextResult<PackageCenterJobSnapshot> start_package_center_recovery(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, const PackageCenterRecoveryRequest& request);
TextResult<PackageCenterJobSnapshot> start_package_center_prune(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, const PackageCenterPruneRequest& request);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterPromotionRequest> {
  using R = desktop::package_center::PackageCenterPromotionRequest;
  static constexpr std::string_view expectation = "struct PackageCenterPromotionRequest";
  static constexpr auto fields = json::fields(
      required("workspace", &R::workspace), required("candidateDirectory", &R::candidate_directory),
      optional("policyPath", &R::policy_path), optional("advisoriesPath", &R::advisories_path),
      optional("workspaceAdvisoriesPath", &R::workspace_advisories_path));
};

template <>
struct Record<desktop::package_center::PackageCenterRollbackRequest> {
  using R = desktop::package_center::PackageCenterRollbackRequest;
  static constexpr std::string_view expectation = "struct PackageCenterRollbackRequest";
  static constexpr auto fields = json::fields(
      required("workspace", &R::workspace), required("slot", &R::slot),
      optional("policyPath", &R::policy_path), optional("advisoriesPath", &R::advisories_path));
};

template <>
struct Record<desktop::package_center::PackageCenterRecoveryRequest> {
  using R = desktop::package_center::PackageCenterRecoveryRequest;
  static constexpr std::string_view expectation = "struct PackageCenterRecoveryRequest";
  static constexpr auto fields = json::fields(required("workspace", &R::workspace));
};

template <>
struct Record<desktop::package_center::PackageCenterPruneRequest> {
  using R = desktop::package_center::PackageCenterPruneRequest;
  static constexpr std::string_view expectation = "struct PackageCenterPruneRequest";
  static constexpr auto fields =
      json::fields(required("workspace", &R::workspace), defaulted("keep", &R::keep).null_refused(),
                   defaulted("apply", &R::apply).null_refused());
};

template <>
struct Record<desktop::package_center::PackageCenterUpgradeCandidateRequest> {
  using R = desktop::package_center::PackageCenterUpgradeCandidateRequest;
  static constexpr std::string_view expectation = "struct PackageCenterUpgradeCandidateRequest";
  static constexpr auto fields = json::fields(
      required("workspace", &R::workspace), required("slot", &R::slot),
      required("toCoordinate", &R::to_coordinate), optional("policyPath", &R::policy_path),
      optional("advisoriesPath", &R::advisories_path),
      defaulted("allowPackageDisclosure", &R::allow_package_disclosure).null_refused(),
      optional("registryCredentialEnv", &R::registry_credential_env),
      optional("registryUsername", &R::registry_username));
};

}  // namespace vexo::json
