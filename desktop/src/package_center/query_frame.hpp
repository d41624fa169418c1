#pragma once

// The read-only package tool queries: one table of the six, the start of every argument list,
// the registry options, and the run itself under the read side of the operation gate. A query
// registers no job and writes nothing; its answer is the tool's receipt read strictly into the
// query's record, or one sentence.
//
// Every check of a request happens before run_query: it alone takes the gate and starts the
// tool, so a refused request never starts a process, and a relaunch in preparation refuses the
// query at the gate.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/runner.hpp"
#include "package_center/state.hpp"

namespace vexo::desktop::package_center {

enum class QueryKind : std::uint8_t { Search, Ecosystems, Preflight, Updates, Explain, Explore };

// Where the tool runs: in the VexoctlCommand's directory or in the checked workspace.
enum class QueryDirectory : std::uint8_t { Tool, Workspace };

struct QuerySpec {
  QueryKind kind;
  std::string_view command;
  std::array<std::string_view, 2> words;
  QueryDirectory directory;
  // Completes "Package Center could not ...".
  std::string_view phrase;
  // Whether the tool is given its own registry budget ("--timeout-ms" "12000").
  bool tool_budget;
};

inline constexpr std::string_view kToolBudgetMs = "12000";

inline constexpr std::array<QuerySpec, 6> kQueries = {{
    {QueryKind::Search,
     "search_package_center",
     {"package", "search"},
     QueryDirectory::Tool,
     "search package registries",
     true},
    {QueryKind::Ecosystems,
     "list_package_center_ecosystems",
     {"package", "ecosystems"},
     QueryDirectory::Tool,
     "list package ecosystem adapters",
     false},
    {QueryKind::Preflight,
     "preflight_package_center",
     {"package", "preflight"},
     QueryDirectory::Tool,
     "check package compatibility",
     true},
    {QueryKind::Updates,
     "check_package_center_updates",
     {"package", "updates"},
     QueryDirectory::Workspace,
     "check package updates",
     true},
    {QueryKind::Explain,
     "explain_package_center_extension",
     {"extension", "explain"},
     QueryDirectory::Workspace,
     "explain the installed extension",
     false},
    {QueryKind::Explore,
     "explore_package_center_callables",
     {"package", "explore"},
     QueryDirectory::Tool,
     "inspect package callables",
     true},
}};

constexpr const QuerySpec& query_spec(QueryKind kind) {
  return kQueries[static_cast<std::size_t>(kind)];
}
static_assert([] {
  for (std::size_t i = 0; i < kQueries.size(); ++i) {
    if (static_cast<std::size_t>(kQueries[i].kind) != i) return false;
  }
  return true;
}());

// What a query's checks produce: the whole argument list and, for a query that runs in the
// workspace, the canonical workspace.
struct QueryPlan {
  std::vector<std::string> args;
  std::filesystem::path workspace;
};

// "--json", the tool budget where the table says so, then the query's two words.
std::vector<std::string> query_arguments(QueryKind kind);

// "--registry", "--credential-env" and "--registry-user", each with its value when it is
// present and not empty, in that order.
void push_registry_options(std::vector<std::string>& args, const std::optional<std::string>& url,
                           const std::optional<std::string>& credential_env,
                           const std::optional<std::string>& username);

// Runs a checked query: takes the gate's read side, runs the tool once under the query limit,
// decodes its receipt as T and lets `finish` check or complete it, all before the guard is
// released.
template <class T>
asio::awaitable<std::expected<T, std::string>> run_query(
    PackageCenterState& state, asio::any_io_executor pool, QueryKind kind, QueryPlan plan,
    RunLimits limits = {}, std::function<std::expected<void, std::string>(T&)> finish = nullptr) {
  const QuerySpec& spec = query_spec(kind);
  auto entering = state.begin_process_operation();
  auto guard = co_await std::move(entering);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  std::filesystem::path directory = spec.directory == QueryDirectory::Workspace
                                        ? plan.workspace
                                        : state.vexoctl().working_directory;
  auto running = run_vexoctl_json<T>(std::move(pool), state.vexoctl(), std::move(plan.args),
                                     std::move(directory), std::string(spec.phrase), limits);
  auto decoded = co_await std::move(running);
  if (decoded && finish) {
    if (auto ok = finish(*decoded); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  co_return decoded;
}

}  // namespace vexo::desktop::package_center
