/*
 * Builds the tool's arguments in pieces: query_arguments starts a new list from the kind's table
 * row, and push_registry_options appends to a list the caller holds.
 */
#include "package_center/query_frame.hpp"

namespace vexo::desktop::package_center {

std::vector<std::string> query_arguments(QueryKind kind) {
  const QuerySpec& spec = query_spec(kind);
  std::vector<std::string> args{"--json"};
  // Updates yields "--json --timeout-ms 12000 package updates"; Explain, without a budget, yields
  // "--json extension explain".
  if (spec.tool_budget) {
    args.emplace_back("--timeout-ms");
    args.emplace_back(kToolBudgetMs);
  }
  args.insert(args.end(), spec.words.begin(), spec.words.end());
  return args;
}

void push_registry_options(std::vector<std::string>& args, const std::optional<std::string>& url,
                           const std::optional<std::string>& credential_env,
                           const std::optional<std::string>& username) {
  push_option(args, "--registry", url);
  push_option(args, "--credential-env", credential_env);
  push_option(args, "--registry-user", username);
}

}  // namespace vexo::desktop::package_center
