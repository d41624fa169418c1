/*
 * Checks a callable query rule by rule and turns it into the arguments of an Explore query,
 * returning at the first failure so that a rejected request never yields a plan.
 */
#include "package_center/callables.hpp"

#include "package_center/acquisition_request.hpp"
#include "package_center/field_rules.hpp"

namespace vexo::desktop::package_center {
namespace {

constexpr std::uint64_t kCallableLimitMax = 100;
constexpr std::size_t kCallableModuleMaxBytes = 512;

}  // namespace

TextResult<QueryPlan> plan_callables(const PackageCenterCallableRequest& request) {
  // The ecosystem is derived from the coordinate itself, so the request has no second value that
  // could disagree with it.
  if (auto ok = validate_ecosystem_coordinate(coordinate_ecosystem(request.coordinate),
                                              request.coordinate);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = validate_registry_request(request.registry_url, request.registry_credential_env,
                                          request.registry_username);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Both ends are accepted: 1 and 100 pass, 0 and 101 are refused. The message spells the bounds
  // out, so it must change along with kCallableLimitMax.
  if (request.limit < 1 || request.limit > kCallableLimitMax) {
    return std::unexpected(std::string("Package Center callable limit must be between 1 and 100"));
  }
  if (request.module) {
    if (auto ok = validate_field(*request.module, "module or type", kCallableModuleMaxBytes, false);
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // The query's own arguments come first, then the coordinate, then the options.
  QueryPlan plan{query_arguments(QueryKind::Explore), {}};
  plan.args.push_back(request.coordinate);
  plan.args.emplace_back("--limit");
  plan.args.push_back(std::to_string(request.limit));
  push_option(plan.args, "--module", request.module);
  push_registry_options(plan.args, request.registry_url, request.registry_credential_env,
                        request.registry_username);
  return plan;
}

}  // namespace vexo::desktop::package_center
