/*
 * Turns Package Center requests into argument lists for the package tool, refusing a bad request
 * with a sentence before any tool is started. Each planner checks first, then begins with the base
 * arguments of its query kind and appends the positional value and options. Only the updates plan
 * needs the shared state, to resolve an approved workspace. After a preflight has run,
 * complete_preflight adds what the tool was not asked about.
 */
#include "package_center/discovery.hpp"

#include <algorithm>
#include <array>

#include "package_center/acquisition_request.hpp"
#include "package_center/field_rules.hpp"
#include "package_center/text_result.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center {
namespace {

constexpr std::size_t kSearchQueryMaxBytes = 160;
// The refusal texts below repeat 25 and 32 as literals, so a change to these limits must change
// the texts too.
constexpr std::uint64_t kSearchLimitMax = 25;
constexpr std::size_t kSearchEcosystemsMax = 32;
constexpr std::size_t kSearchEcosystemMaxBytes = 64;
constexpr std::string_view kAllEcosystems = "all";
constexpr std::array<std::string_view, 3> kPersistentEcosystems = {"nuget", "cargo", "vcpkg"};

// A present optional text through the field rule; an absent one passes.
std::expected<void, std::string> check_optional(const std::optional<std::string>& value,
                                                std::string_view label, std::size_t max_bytes) {
  if (!value) return {};
  return validate_field(*value, label, max_bytes, false);
}

}  // namespace

TextResult<QueryPlan> plan_search(const PackageCenterSearchRequest& request) {
  if (auto ok = validate_field(request.query, "search query", kSearchQueryMaxBytes, false); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The trimmed query is the tool's positional argument; one that begins with "-" would be
  // read as an option.
  const std::string_view query = trim_unicode_whitespace(request.query);
  // Tested on the trimmed text, because "  -x" would otherwise hide its dash behind the spaces.
  if (query.starts_with('-')) return failure("Package Center search query is invalid");
  if (request.limit < 1 || request.limit > kSearchLimitMax) {
    return failure("Package Center search limit must be between 1 and 25");
  }
  if (request.ecosystems.size() > kSearchEcosystemsMax) {
    return failure("Package Center search accepts at most 32 ecosystems");
  }
  // Any one registry field is enough to demand a single named ecosystem, so an empty list, ["all"]
  // and ["nuget", "cargo"] are all refused. The size is tested first because front() needs an
  // element.
  if (request.registry_url || request.registry_credential_env || request.registry_username) {
    if (request.ecosystems.size() != 1 || request.ecosystems.front() == kAllEcosystems) {
      return failure("private Package Center lookup requires exactly one ecosystem adapter");
    }
  }
  if (auto ok = validate_registry_request(request.registry_url, request.registry_credential_env,
                                          request.registry_username);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // A query " json " with limit 5 and ["nuget"] adds: json --limit 5 --ecosystem nuget. An empty
  // ecosystem list adds no --ecosystem option at all.
  QueryPlan plan{query_arguments(QueryKind::Search), {}};
  plan.args.emplace_back(query);
  plan.args.emplace_back("--limit");
  plan.args.push_back(std::to_string(request.limit));
  for (const std::string& ecosystem : request.ecosystems) {
    if (ecosystem != kAllEcosystems) {
      if (auto ok = validate_field(ecosystem, "search ecosystem", kSearchEcosystemMaxBytes, false);
          !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    plan.args.emplace_back("--ecosystem");
    plan.args.push_back(ecosystem);
  }
  push_registry_options(plan.args, request.registry_url, request.registry_credential_env,
                        request.registry_username);
  return plan;
}

QueryPlan plan_ecosystems() {
  return QueryPlan{query_arguments(QueryKind::Ecosystems), {}};
}

TextResult<QueryPlan> plan_preflight(const PackageCenterPreflightRequest& request) {
  const std::string_view ecosystem = coordinate_ecosystem(request.coordinate);
  if (auto ok = validate_ecosystem_coordinate(ecosystem, request.coordinate); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = validate_registry_request(request.registry_url, request.registry_credential_env,
                                          request.registry_username);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Pointers keep the optionals from being copied into the list. These limits apply whether or not
  // the request is persistent, and absent values pass.
  for (auto [value, label, max_bytes] : {
           std::tuple{&request.selected_export, "export", std::size_t{256}},
           std::tuple{&request.persistent_method, "persistent method", std::size_t{256}},
           std::tuple{&request.module, "module or header", std::size_t{512}},
           std::tuple{&request.library, "library", std::size_t{256}},
           std::tuple{&request.baseline, "baseline", std::size_t{128}},
       }) {
    if (auto ok = check_optional(*value, label, max_bytes); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (request.persistent) {
    if (std::ranges::find(kPersistentEcosystems, ecosystem) == kPersistentEcosystems.end()) {
      return failure(
          "Persistent Package Center components require NuGet, the cargo ecosystem's registry, "
          "or vcpkg");
    }
    // An empty string counts as missing here, although it is a present optional.
    auto given = [](const std::optional<std::string>& text) { return text && !text->empty(); };
    if (!given(request.selected_export) || !given(request.persistent_method)) {
      return failure(
          "Persistent Package Center preflight requires one constructor/factory and one receiver "
          "method");
    }
  }
  // Neither persistent nor persistent_method becomes an option; they matter for the checks above
  // and for complete_preflight.
  QueryPlan plan{query_arguments(QueryKind::Preflight), {}};
  plan.args.push_back(request.coordinate);
  push_option(plan.args, "--export", request.selected_export);
  if (request.instance) plan.args.emplace_back("--instance");
  push_option(plan.args, "--module", request.module);
  push_option(plan.args, "--library", request.library);
  push_option(plan.args, "--baseline", request.baseline);
  if (request.allow_build_scripts) plan.args.emplace_back("--allow-build-scripts");
  push_registry_options(plan.args, request.registry_url, request.registry_credential_env,
                        request.registry_username);
  return plan;
}

void complete_preflight(PackageCenterPreflightReport& report,
                        const PackageCenterPreflightRequest& request) {
  // Other reports are left untouched. The additions go after the tool's own entries, and a second
  // call would add them again.
  if (!request.persistent) return;
  report.requirements.push_back({std::string(kPersistentRequirementId),
                                 std::string(kPersistentRequirementLabel), "ready",
                                 std::string(kPersistentRequirementDetail)});
  report.notes.emplace_back(kPersistentNote);
}

TextResult<QueryPlan> plan_updates(const PackageCenterState& state,
                                   const PackageCenterUpdatesRequest& request) {
  // Approval comes first, so an unknown workspace is refused before its registry fields are looked
  // at.
  auto workspace = state.approved_workspace(request.workspace);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  if (auto ok =
          validate_registry_credential(request.registry_credential_env, request.registry_username);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The workspace is copied and not moved, since the next line reads it again for the positional
  // argument. The other plans here leave this second member empty.
  QueryPlan plan{query_arguments(QueryKind::Updates), *workspace};
  plan.args.push_back(path_text(*workspace));
  // No registry URL is passed for updates, only the credential and the user name.
  push_registry_options(plan.args, std::nullopt, request.registry_credential_env,
                        request.registry_username);
  return plan;
}

}  // namespace vexo::desktop::package_center
