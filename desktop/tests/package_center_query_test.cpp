// The read-only package tool queries against the vexoctl stand-in: the argument list of each
// query, the request checks (which start no process), the frame's sentences, and the strict
// reading and compact writing of every receipt.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "package_center/callables.hpp"
#include "package_center/discovery.hpp"
#include "package_center/explanation.hpp"
#include "package_center/field_rules.hpp"
#include "package_center_query_fixture.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::QueryBench;
using ::testing::StartsWith;

// Name of the environment variable that the credential requests refer to. The request texts and
// the expected argument lists spell the same name out as a literal, so it cannot be changed here
// alone. What reaches the tool is this name after `--credential-env`, not the value the tests
// store under it.
constexpr std::string_view kToken = "DISCOVERY_TEST_TOKEN";

constexpr std::string_view kSearchReceipt =
    R"({"query":"csv","ecosystems":["npm"],"results":[{"ecosystem":"npm","name":"csv",)"
    R"("version":"1.0.0","coordinate":"npm:csv@1.0.0","discovery":"registry"}],)"
    R"("compatibility":[{"coordinate":"npm:csv@1.0.0","status":"unknown","evidenceSource":"none"}],)"
    R"("notices":[]})";
// The compact writing of kSearchReceipt, compared character by character, so the order of the keys
// counts as much as their values. Keys missing from the receipt appear with their empty value:
// null, an empty text, false or an empty list, depending on the field.
constexpr std::string_view kSearchAnswer =
    R"({"query":"csv","ecosystems":["npm"],"results":[{"ecosystem":"npm","name":"csv",)"
    R"("version":"1.0.0","coordinate":"npm:csv@1.0.0","description":null,"license":null,)"
    R"("homepage":null,"publishedAt":null,"score":null,"downloads":null,"verified":null,)"
    R"("discovery":"registry"}],"compatibility":[{"coordinate":"npm:csv@1.0.0","status":"unknown",)"
    R"("evidenceSource":"none","evidenceState":"","evidenceExplanation":"","upstreamDigest":null,)"
    R"("vexoVersion":null,"engineProfile":null,"targetTriple":null,"testedAt":null,)"
    R"("validUntil":null,"source":null,"runId":null,"queued":false,"queueAgeSeconds":null,)"
    R"("failureClass":null,"recipeDigest":null,"recipe":null,"notes":[]}],"notices":[]})";

// Reads a request through the same JSON reader as the records themselves. A text that does not
// parse or decode throws instead of returning an error, so a mistake in a test's own text ends
// that test and cannot pass for a refusal by one of the plan functions.
template <class T>
T request(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error("bad request text in a test");
  auto read = json::from_value<T>(*value);
  if (!read) throw std::runtime_error("request: " + read.error().text());
  return std::move(*read);
}

// The plan of one query from its request text, as the command makes it.
TextResult<QueryPlan> plan(QueryKind kind, std::string_view text, const PackageCenterState& state) {
  // Only Updates and Explain consult the state, which the workspace grants belong to. Ecosystems
  // takes no request, so its text is ignored.
  switch (kind) {
    case QueryKind::Search:
      return plan_search(request<PackageCenterSearchRequest>(text));
    case QueryKind::Ecosystems:
      return plan_ecosystems();
    case QueryKind::Preflight:
      return plan_preflight(request<PackageCenterPreflightRequest>(text));
    case QueryKind::Updates:
      return plan_updates(state, request<PackageCenterUpdatesRequest>(text));
    case QueryKind::Explain: {
      // The explain plan carries more than the query, and only its query member is kept. The error
      // has to be wrapped again because the two results hold different value types.
      auto explained = plan_explain(state, request<PackageCenterExtensionExplainRequest>(text));
      if (!explained) return std::unexpected(explained.error());
      return std::move(explained->query);
    }
    case QueryKind::Explore:
      return plan_callables(request<PackageCenterCallableRequest>(text));
  }
  // Reached only when `kind` holds a value outside the cases above; it gives the function a result
  // on that path too.
  return std::unexpected(std::string("unknown query"));
}

// Works on its own copy, so a shared fixture text can be varied many times. `from` must not be
// empty, since an empty text is found at every position and the loop would not end. A fragment
// that does not occur leaves the text as it was, so callers must spell it exactly as the fixture
// does.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. Replacing `"required":false` by
  // `"required":false,"x":1` puts the searched text back in, and starting again at the same place
  // would find it for ever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(PackageCenterQueries, ArgumentListsReachTheToolAsBuilt) {
  desktop::testing::EnvGuard env;
  // Set before any planning, because a plan that names a credential variable is refused when that
  // variable is missing or empty.
  env.set(std::string(kToken), "secret-value");
  // Both command groups answer with an empty object. The runs below decode into a plain
  // json::Value, so this one answer serves every kind of query.
  QueryBench bench(R"({"package":{"stdout":"{}"},"extension":{"stdout":"{}"}})");
  const std::string ws = bench.workspace.string();
  // Explain receives a workspace and a slot but hands the tool one path, built from the two: slot
  // `stats` becomes `.vexo/packages/stats` below the workspace.
  const std::string slot_dir = (bench.workspace / ".vexo" / "packages" / "stats").string();
  const std::string tool_dir = bench.tool_dir.string();
  // `cwd` is the folder the tool must run in: the workspace for Updates and Explain, which work on
  // a chosen folder, and the tool's own folder for the other kinds.
  struct Case {
    QueryKind kind;
    std::string request;
    std::vector<std::string> args;
    std::string cwd;
  };
  // The query text is trimmed, while an ecosystem such as ` npm` is passed on with its blank.
  // Repeated ecosystems stay repeated, and a null registry URL adds no option. Without a limit,
  // search asks for 8 and explore for 40. Ecosystems and Explain carry no `--timeout-ms`. The
  // persistent flag and its method are absent from the preflight arguments; complete_preflight
  // deals with them after the receipt is read. A trailing slash on the workspace is dropped.
  const std::vector<Case> cases = {
      {QueryKind::Search,
       R"({"query":"  csv parser "})",
       {"--json", "--timeout-ms", "12000", "package", "search", "csv parser", "--limit", "8"},
       tool_dir},
      {QueryKind::Search,
       R"({"query":"csv","ecosystems":[" npm"],"limit":25,"registryUrl":"https://r.example/x",)"
       R"("registryCredentialEnv":"DISCOVERY_TEST_TOKEN","registryUsername":"ann"})",
       {"--json", "--timeout-ms", "12000", "package", "search", "csv", "--limit", "25",
        "--ecosystem", " npm", "--registry", "https://r.example/x", "--credential-env",
        "DISCOVERY_TEST_TOKEN", "--registry-user", "ann"},
       tool_dir},
      {QueryKind::Search,
       R"({"query":"csv","ecosystems":["all","npm","npm"],"limit":1,"registryUrl":null})",
       {"--json", "--timeout-ms", "12000", "package", "search", "csv", "--limit", "1",
        "--ecosystem", "all", "--ecosystem", "npm", "--ecosystem", "npm"},
       tool_dir},
      {QueryKind::Ecosystems, "{}", {"--json", "package", "ecosystems"}, tool_dir},
      {QueryKind::Preflight,
       R"({"coordinate":"npm:left-pad@1.3.0"})",
       {"--json", "--timeout-ms", "12000", "package", "preflight", "npm:left-pad@1.3.0"},
       tool_dir},
      {QueryKind::Preflight,
       R"({"coordinate":"cargo:serde@1.0.0","selectedExport":" new","instance":true,)"
       R"("persistent":true,"persistentMethod":"call","module":"serde::de","library":"serde",)"
       R"("baseline":"2024","allowBuildScripts":true,"registryUrl":"http://localhost:8080/r",)"
       R"("registryCredentialEnv":"DISCOVERY_TEST_TOKEN","registryUsername":"ann"})",
       {"--json",
        "--timeout-ms",
        "12000",
        "package",
        "preflight",
        "cargo:serde@1.0.0",
        "--export",
        " new",
        "--instance",
        "--module",
        "serde::de",
        "--library",
        "serde",
        "--baseline",
        "2024",
        "--allow-build-scripts",
        "--registry",
        "http://localhost:8080/r",
        "--credential-env",
        "DISCOVERY_TEST_TOKEN",
        "--registry-user",
        "ann"},
       tool_dir},
      {QueryKind::Updates,
       fmt::format(R"({{"workspace":"{}/"}})", ws),
       {"--json", "--timeout-ms", "12000", "package", "updates", ws},
       ws},
      {QueryKind::Updates,
       fmt::format(
           R"({{"workspace":"{}","registryCredentialEnv":"DISCOVERY_TEST_TOKEN","registryUsername":"ann"}})",
           ws),
       {"--json", "--timeout-ms", "12000", "package", "updates", ws, "--credential-env",
        "DISCOVERY_TEST_TOKEN", "--registry-user", "ann"},
       ws},
      {QueryKind::Explain,
       fmt::format(R"({{"workspace":"{}","slot":"stats","export":null}})", ws),
       {"--json", "extension", "explain", slot_dir},
       ws},
      {QueryKind::Explain,
       fmt::format(R"({{"workspace":"{}","slot":"stats","export":"mean"}})", ws),
       {"--json", "extension", "explain", slot_dir, "--export", "mean"},
       ws},
      {QueryKind::Explore,
       R"({"coordinate":"pypi:numpy@2.0.0"})",
       {"--json", "--timeout-ms", "12000", "package", "explore", "pypi:numpy@2.0.0", "--limit",
        "40"},
       tool_dir},
      {QueryKind::Explore,
       R"({"coordinate":"pypi:numpy@2.0.0","module":"numpy.linalg","limit":100,)"
       R"("registryUrl":"https://r.example","registryCredentialEnv":"DISCOVERY_TEST_TOKEN"})",
       {"--json", "--timeout-ms", "12000", "package", "explore", "pypi:numpy@2.0.0", "--limit",
        "100", "--module", "numpy.linalg", "--registry", "https://r.example", "--credential-env",
        "DISCOVERY_TEST_TOKEN"},
       tool_dir},
  };
  for (const auto& c : cases) {
    auto planned = plan(c.kind, c.request, bench.state);
    ASSERT_TRUE(planned) << c.request << ": " << planned.error();
    // Compared before the run below, which takes the plan by move and leaves nothing dependable to
    // compare afterwards.
    EXPECT_EQ(planned->args, c.args) << c.request;
    // The run itself: what the tool received, where.
    auto ran = bench.run<json::Value>(c.kind, std::move(*planned));
    ASSERT_TRUE(ran) << c.request << ": " << ran.error();
    auto runs = bench.runs();
    ASSERT_FALSE(runs.empty());
    // One bench serves all cases and its records add up, so the last record is the one that
    // belongs to this case.
    EXPECT_EQ(runs.back().first, c.args) << c.request;
    EXPECT_EQ(runs.back().second, c.cwd) << c.request;
  }
  // Present but empty options are left out; values stand as given.
  std::vector<std::string> args;
  // The URL is present but empty, the credential name has a leading blank and the username is
  // absent, so one option remains out of three.
  push_registry_options(args, std::string(), std::string(" T"), std::nullopt);
  EXPECT_EQ(args, (std::vector<std::string>{"--credential-env", " T"}));
}

// Calls the check directly with an ecosystem of the test's choosing, which allows pairs that a
// request could not produce, such as a 65-character ecosystem beside the coordinate `x:a@1`.
TEST(PackageCenterQueries, ExactCoordinateRule) {
  struct Case {
    std::string ecosystem;
    std::string coordinate;
    std::string verdict;
  };
  // The sentence names the ecosystem passed in. Here that is `eco`; the preflight test below meets
  // the same sentence with `npm`.
  const std::string exact = "coordinate must use an exact eco:name@version identity";
  const std::string spaced = "package coordinate cannot contain whitespace";
  // The prefix must equal the ecosystem, letter case included, and an '@' must follow the ':'.
  // Name and version may both be empty, as in `eco:@`. The length bound is 512: `eco:` with 506
  // letters and `@1` makes 4 + 506 + 2 = 512 and passes, one letter more is refused. A tab gets
  // the general sentence and not the whitespace one, so that check comes first. Where ecosystem
  // and coordinate are both wrong, the ecosystem's sentence wins.
  const std::vector<Case> cases = {
      {"eco", "eco:name@1.0", "ok"},
      {"eco", "eco:@", "ok"},
      {"eco", "eco:a:b@1@2", "ok"},
      {"eco", "eco:name", exact},
      {"eco", "ECO:name@1", exact},
      {"eco", "eco@1:name", exact},
      {"eco", "eco", exact},
      {"eco", "eco:na me@1", spaced},
      {"eco", "eco:name@1\u00a0", spaced},
      {"eco", "eco:name@1\u2028", spaced},
      {"eco", "eco:name@1\t", "Package Center coordinate is invalid"},
      {"eco", "eco:" + std::string(507, 'n') + "@1", "Package Center coordinate is invalid"},
      {"eco", "eco:" + std::string(506, 'n') + "@1", "ok"},
      {std::string(65, 'e'), "x:a@1", "Package Center ecosystem is invalid"},
      {"", ":a@1", "Package Center ecosystem is invalid"},
      {"--registry=https", "--registry=https://host/@1", "Package Center ecosystem is invalid"},
      {"-", "-:a@1", "Package Center ecosystem is invalid"},
  };
  for (const auto& c : cases) {
    auto checked = validate_ecosystem_coordinate(c.ecosystem, c.coordinate);
    // "ok" stands for a passed check, so success and refusal are compared as one text.
    EXPECT_EQ(checked ? "ok" : checked.error(), c.verdict) << c.coordinate;
  }
}

// One request that must be refused. `message` is the complete sentence and is compared for
// equality, so a reworded refusal has to be changed here as well.
struct CheckCase {
  std::string request;
  std::string message;
};

// Plans each request and expects its exact sentence, without ever running a plan. A failed ASSERT
// leaves this helper only: the remaining cases and the process check are then skipped, while the
// calling test goes on with its next statement.
void expect_refusals(QueryBench& bench, QueryKind kind, const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    auto planned = plan(kind, c.request, bench.state);
    ASSERT_FALSE(planned) << c.request;
    EXPECT_EQ(planned.error(), c.message) << c.request;
  }
  // The records cover the whole life of the bench, so callers must pass one that has not run
  // anything yet.
  EXPECT_TRUE(bench.runs().empty());
}

// Several requests break more than one rule, and the expected sentence then shows which check
// comes first. Reordering the checks in the search plan therefore changes results here even when
// each check stays the same.
TEST(PackageCenterQueries, SearchChecksStopAtTheirSentence) {
  desktop::testing::EnvGuard env;
  // The second name is removed explicitly, so a variable of that name on the machine running the
  // tests cannot turn the refusal into a pass.
  env.set(std::string(kToken), "secret-value").unset("DISCOVERY_UNSET");
  // A JSON list of 33 entries, one above the accepted 32. The first entry gets no comma in front.
  const std::string many = [] {
    std::string list;
    for (int i = 0; i < 33; ++i) list += std::string(i ? "," : "") + R"("all")";
    return "[" + list + "]";
  }();
  const std::string long_ecosystem(65, 'e');
  QueryBench bench;
  // A query of 161 characters is refused, and so is one that starts with a dash once its blanks
  // are trimmed. A username that is present but empty already makes the lookup private: with two
  // ecosystems the request stops at the single-adapter rule, with one it goes on to the missing
  // credential. `all` does not count as one adapter. The 65-character ecosystem comes with a valid
  // registry URL, which leaves its length as the reason for the refusal.
  expect_refusals(
      bench, QueryKind::Search,
      {
          {R"({"query":"   "})", "Package Center search query is invalid"},
          {R"({"query":"a\tb"})", "Package Center search query is invalid"},
          {fmt::format(R"({{"query":"{}"}})", std::string(161, 'q')),
           "Package Center search query is invalid"},
          {R"({"query":" --registry=https://evil"})", "Package Center search query is invalid"},
          {R"({"query":"csv","limit":0})", "Package Center search limit must be between 1 and 25"},
          {R"({"query":"csv","limit":26})", "Package Center search limit must be between 1 and 25"},
          {fmt::format(R"({{"query":"csv","ecosystems":{}}})", many),
           "Package Center search accepts at most 32 ecosystems"},
          {R"({"query":"csv","ecosystems":["npm","pypi"],"registryUsername":""})",
           "private Package Center lookup requires exactly one ecosystem adapter"},
          {R"({"query":"csv","ecosystems":["all"],"registryUrl":"https://r.example"})",
           "private Package Center lookup requires exactly one ecosystem adapter"},
          {R"({"query":"csv","ecosystems":["npm"],"registryUsername":""})",
           "a registry username requires a credential environment variable"},
          {R"({"query":"csv","ecosystems":["npm"],"registryUrl":"http://example.com"})",
           "registry URL must use HTTPS and cannot contain credentials, query, or fragment"},
          {R"({"query":"csv","ecosystems":["npm"],"registryUrl":"https://a@b"})",
           "registry URL must use HTTPS and cannot contain credentials, query, or fragment"},
          {R"({"query":"csv","ecosystems":["npm"],"registryCredentialEnv":"DISCOVERY_TEST_TOKEN"})",
           "a registry credential requires an explicit registry URL"},
          {R"({"query":"csv","ecosystems":["npm"],"registryUrl":"https://r",)"
           R"("registryCredentialEnv":"DISCOVERY_UNSET"})",
           "credential environment variable `DISCOVERY_UNSET` is not available to Vexo desktop"},
          {fmt::format(R"({{"query":"csv","ecosystems":["{}"],"registryUrl":"https://r"}})",
                       long_ecosystem),
           "Package Center search ecosystem is invalid"},
          {R"({"query":"csv","ecosystems":["npm"," "]})",
           "Package Center search ecosystem is invalid"},
      });
}

// Preflight takes its ecosystem from the coordinate, so faults in that text can surface as
// ecosystem sentences. The registry options are checked ahead of the export, and the persistent
// rules have cases of their own.
TEST(PackageCenterQueries, PreflightChecksStopAtTheirSentence) {
  desktop::testing::EnvGuard env;
  env.set(std::string(kToken), "secret-value");
  QueryBench bench;
  expect_refusals(
      bench, QueryKind::Preflight,
      {
          {R"({"coordinate":"left-pad@1.3.0"})", "Package Center ecosystem is invalid"},
          {R"({"coordinate":"--registry=https://host/@1"})", "Package Center ecosystem is invalid"},
          {R"({"coordinate":"-x:a@1"})", "Package Center ecosystem is invalid"},
          {R"({"coordinate":"npm:left-pad"})",
           "coordinate must use an exact npm:name@version identity"},
          {R"({"coordinate":"npm:left pad@1"})", "package coordinate cannot contain whitespace"},
          {R"({"coordinate":"npm:left\u3000pad@1"})",
           "package coordinate cannot contain whitespace"},
          {fmt::format(R"({{"coordinate":"npm:{}@1"}})", std::string(507, 'a')),
           "Package Center coordinate is invalid"},
          {fmt::format(R"({{"coordinate":"{}:a@1"}})", std::string(65, 'e')),
           "Package Center ecosystem is invalid"},
          {R"({"coordinate":"npm:a@1","registryCredentialEnv":"DISCOVERY_TEST_TOKEN",)"
           R"("selectedExport":""})",
           "a registry credential requires an explicit registry URL"},
          {R"({"coordinate":"npm:a@1","selectedExport":""})", "Package Center export is invalid"},
          {fmt::format(R"({{"coordinate":"npm:a@1","persistentMethod":"{}"}})",
                       std::string(257, 'm')),
           "Package Center persistent method is invalid"},
          {fmt::format(R"({{"coordinate":"npm:a@1","module":"{}"}})", std::string(513, 'm')),
           "Package Center module or header is invalid"},
          {R"({"coordinate":"npm:a@1","library":" "})", "Package Center library is invalid"},
          {fmt::format(R"({{"coordinate":"npm:a@1","baseline":"{}"}})", std::string(129, 'b')),
           "Package Center baseline is invalid"},
          {R"({"coordinate":"NuGet:a@1","persistent":true,"selectedExport":"new",)"
           R"("persistentMethod":"call"})",
           "Persistent Package Center components require NuGet, the cargo ecosystem's registry, "
           "or vcpkg"},
          {R"({"coordinate":"nuget:a@1","persistent":true,"selectedExport":"new"})",
           "Persistent Package Center preflight requires one constructor/factory and one receiver "
           "method"},
      });
  // The bounds themselves pass, and a coordinate may hold more ':' and '@'.
  for (std::string_view text :
       {R"({"coordinate":"eco:@"})", R"({"coordinate":"eco:a:b@1@2","persistent":false})"}) {
    // The ecosystem ends at the first ':', so `eco:a:b@1@2` belongs to `eco`. A persistent flag of
    // false asks for neither constructor nor method.
    EXPECT_TRUE(plan(QueryKind::Preflight, text, bench.state)) << text;
  }
  // 512 and 128 characters are the longest accepted module and baseline; the refused cases above
  // are each one character longer.
  EXPECT_TRUE(plan(QueryKind::Preflight,
                   fmt::format(R"({{"coordinate":"npm:a@1","module":"{}","baseline":"{}"}})",
                               std::string(512, 'm'), std::string(128, 'b')),
                   bench.state));
}

// Covers the workspace grant and the registry login of an update check. The bench's own workspace
// is accepted, which lets the later cases get past the grant and reach the credential rules.
TEST(PackageCenterQueries, UpdateChecksStopAtTheirSentence) {
  desktop::testing::EnvGuard env;
  // A variable that exists but is empty must be refused with the same sentence as one that does
  // not exist.
  env.set(std::string(kToken), "secret-value").set("DISCOVERY_EMPTY", "").unset("DISCOVERY_UNSET");
  QueryBench bench;
  const std::string ws = bench.workspace.string();
  // The subfolder really exists, so its refusal is about the grant and not about a missing folder:
  // a grant covers the chosen folder itself and does not extend to what lies below it.
  fs::create_directories(bench.workspace / "sub");
  fs::create_symlink(bench.workspace, bench.dir.path() / "link");
  // An existing file outside the grant must get the same sentence as an ungranted folder; a
  // sentence about its type would reveal that it is there.
  desktop::testing::write_file(bench.dir.path() / "file", "x");
  // Adds members behind the workspace. `rest` must bring its own leading comma, and the path goes
  // into the JSON text without escaping, so it may hold neither quotes nor backslashes.
  auto with = [&](std::string_view rest) {
    return fmt::format(R"({{"workspace":"{}"{}}})", ws, rest);
  };
  // Unlike search and preflight, an update check accepts a credential without a registry URL, as
  // its request has no such field. A credential name may not begin with a digit or contain a dash.
  // Blank values are caught by the general field check and get its sentence, while `a b` passes
  // that check and fails the username's own rule.
  expect_refusals(
      bench, QueryKind::Updates,
      {
          {R"({"workspace":" "})", "Package Center workspace is invalid"},
          // A path never granted tells nothing of what is there, a file included.
          {fmt::format(R"({{"workspace":"{}"}})", (bench.dir.path() / "file").string()),
           "choose this workspace through the Package Center folder picker first"},
          {fmt::format(R"({{"workspace":"{}/sub"}})", ws),
           "choose this workspace through the Package Center folder picker first"},
          {with(R"(,"registryUsername":"")"),
           "a registry username requires a credential environment variable"},
          {with(R"(,"registryCredentialEnv":"1TOKEN")"),
           "credential environment-variable name is invalid"},
          {with(R"(,"registryCredentialEnv":"A-B")"),
           "credential environment-variable name is invalid"},
          {with(R"(,"registryCredentialEnv":" ")"),
           "Package Center credential environment variable is invalid"},
          {with(R"(,"registryCredentialEnv":"DISCOVERY_EMPTY")"),
           "credential environment variable `DISCOVERY_EMPTY` is not available to Vexo desktop"},
          {with(R"(,"registryCredentialEnv":"DISCOVERY_TEST_TOKEN","registryUsername":"a b")"),
           "registry username is invalid"},
          {with(R"(,"registryCredentialEnv":"DISCOVERY_TEST_TOKEN","registryUsername":"  ")"),
           "Package Center registry username is invalid"},
      });
  // A granted folder named through a link to it passes.
  EXPECT_TRUE(plan(QueryKind::Updates,
                   fmt::format(R"({{"workspace":"{}"}})", (bench.dir.path() / "link").string()),
                   bench.state));
}

// The coordinate rules are shared with preflight; what is particular to exploration is the limit
// from 1 to 100 and the optional module. No environment is prepared because no request here names
// a credential variable.
TEST(PackageCenterQueries, ExplorationChecksStopAtTheirSentence) {
  QueryBench bench;
  // The request with both a lone username and a limit of 0 gets the username's sentence, so the
  // registry options are checked before the limit. A module that is present must have content: an
  // empty text is refused just like a blank one.
  expect_refusals(
      bench, QueryKind::Explore,
      {
          {R"({"coordinate":"numpy@2"})", "Package Center ecosystem is invalid"},
          {R"({"coordinate":"--registry=https://host/@1"})", "Package Center ecosystem is invalid"},
          {R"({"coordinate":"pypi:numpy@2","registryUsername":"a","limit":0})",
           "a registry username requires a credential environment variable"},
          {R"({"coordinate":"pypi:numpy@2","limit":0})",
           "Package Center callable limit must be between 1 and 100"},
          {R"({"coordinate":"pypi:numpy@2","limit":101})",
           "Package Center callable limit must be between 1 and 100"},
          {R"({"coordinate":"pypi:numpy@2","module":" "})",
           "Package Center module or type is invalid"},
          {R"({"coordinate":"pypi:numpy@2","module":""})",
           "Package Center module or type is invalid"},
      });
  for (std::string_view text : {R"({"coordinate":"pypi:numpy@2","limit":1,"module":null})",
                                R"({"coordinate":"pypi:numpy@2","limit":100})"}) {
    // Both ends of the limit pass, and a null module is treated as one that was not given.
    EXPECT_TRUE(plan(QueryKind::Explore, text, bench.state)) << text;
  }
}

// Concerns reading alone: these requests fail while being turned into their record, before any
// plan function could see them.
TEST(PackageCenterQueries, RequestsRefuseWhatTheirRecordsDoNotDeclare) {
  struct Case {
    std::string_view text;
    std::string_view fault;
  };
  // The tag carries the record type into the lambda, since its only other argument has no
  // connection to it. The expected fault is a part of the reader's text, so the remaining wording
  // stays open.
  auto refuse = [](auto tag, std::initializer_list<Case> cases) {
    using T = typename decltype(tag)::type;
    for (const auto& c : cases) {
      // `value()` throws if the text is not JSON at all, which keeps a typing mistake apart from
      // the refusal under test.
      auto read = json::from_value<T>(json::parse(c.text).value());
      ASSERT_FALSE(read) << c.text;
      EXPECT_THAT(read.error().text(), HasSubstr(c.fault)) << c.text;
    }
  };
  // A field with a default may be left out but not set to null: leaving out `limit` gives 8, while
  // null is an error. A negative limit is an invalid value, a fraction an invalid type. Field
  // names are compared with their letter case, and a list is not accepted in place of an object.
  refuse(std::type_identity<PackageCenterSearchRequest>{},
         {{R"({"query":"a","limit":-1})", "invalid value"},
          {R"({"query":"a","limit":1.5})", "invalid type"},
          {R"({"query":"a","limit":null})", "invalid type"},
          {R"({"query":"a","ecosystems":null})", "invalid type"},
          {R"({"query":"a","Limit":3})", "unknown field `Limit`"},
          {R"(["a"])", "expected struct PackageCenterSearchRequest"}});
  // The three flags follow the same rule as the limit above: absent is fine, null is not. The
  // coordinate has no default.
  refuse(std::type_identity<PackageCenterPreflightRequest>{},
         {{R"({"coordinate":"a:b@1","instance":null})", "invalid type"},
          {R"({"coordinate":"a:b@1","persistent":null})", "invalid type"},
          {R"({"coordinate":"a:b@1","allowBuildScripts":null})", "invalid type"},
          {R"({})", "missing field `coordinate`"}});
  // The ecosystem is part of the coordinate, so naming it separately is an unknown field and not a
  // second source for it.
  refuse(std::type_identity<PackageCenterCallableRequest>{},
         {{R"({"coordinate":"a:b@1","limit":null})", "invalid type"},
          {R"({"coordinate":"a:b@1","ecosystem":"a"})", "unknown field `ecosystem`"}});
  // This is the reason a credential can stand alone in an update check: there is no URL field for
  // it to require.
  refuse(std::type_identity<PackageCenterUpdatesRequest>{},
         {{R"({"workspace":"/","registryUrl":"https://r"})", "unknown field `registryUrl`"}});
  refuse(std::type_identity<PackageCenterExtensionExplainRequest>{},
         {{R"({"workspace":"/"})", "missing field `slot`"}});
}

// --- The frame ---------------------------------------------------------------------------------

QueryPlan search_plan() {
  // Dereferenced without a check, so this fixed request must keep passing every search rule. Each
  // run takes a plan of its own, which is why callers ask for a fresh one.
  return *plan_search(request<PackageCenterSearchRequest>(R"({"query":"csv"})"));
}

std::string search_scenario(std::string_view step) {
  return fmt::format(R"({{"package search":{}}})", step);
}

// Standard output must hold exactly one receipt: whitespace around it is accepted, further text or
// no text at all is a failure even though the tool itself ended normally.
TEST(PackageCenterQueryFrame, ReceiptIsOneDocumentOfTheRecord) {
  {
    QueryBench bench(search_scenario(fmt::format(
        R"({{"stdout":{}}})",
        json::write_compact(json::Value("\n \t" + std::string(kSearchReceipt) + "  \n\n")))));
    auto answer = bench.run<PackageCenterSearchResult>(QueryKind::Search, search_plan());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json::to_compact(*answer), kSearchAnswer);
  }
  {
    // The receipt is complete and valid by itself; the progress line behind it is what makes the
    // answer fail.
    QueryBench bench(search_scenario(fmt::format(
        R"({{"stdout":{}}})",
        json::write_compact(json::Value(std::string(kSearchReceipt) + "\nprogress 100%")))));
    auto answer = bench.run<PackageCenterSearchResult>(QueryKind::Search, search_plan());
    ASSERT_FALSE(answer);
    // Only the beginning is compared. It joins the frame's own sentence to the first words of the
    // reader's fault, and whatever the reader adds after that stays open.
    EXPECT_THAT(answer.error(),
                StartsWith("Package Center could not decode search package registries result: "
                           "trailing characters"));
  }
  {
    // Empty output is not taken as an empty search result; the reader reports the early end of its
    // input.
    QueryBench bench(search_scenario(R"({"stdout":""})"));
    auto answer = bench.run<PackageCenterSearchResult>(QueryKind::Search, search_plan());
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(),
                StartsWith("Package Center could not decode search package registries result: "));
    EXPECT_THAT(answer.error(), HasSubstr("EOF"));
  }
}

// Three ways to fail: the tool explains itself on standard error, it ends without a word, or it
// cannot be started. Each gets the same opening sentence with a different detail behind it.
TEST(PackageCenterQueryFrame, FailedRunsNameTheirDetail) {
  {
    // The last non-blank line of standard error, its blanks kept; standard output unread.
    QueryBench bench(search_scenario(fmt::format(
        R"({{"stdout":{},"stderr":["first failure","registry refused  ","",""],"exit":1}})",
        json::write_compact(json::Value(std::string(kSearchReceipt))))));
    // The output holds a valid receipt, yet exit code 1 alone decides the outcome. Of the four
    // error lines the last two are empty, so the search from the end settles on `registry refused
    // ` with its two trailing blanks.
    auto answer = bench.run<PackageCenterSearchResult>(QueryKind::Search, search_plan());
    EXPECT_EQ(answer,
              std::unexpected(std::string(
                  "Package Center could not search package registries: registry refused  ")));
  }
  {
    // With no error line to quote, a fixed detail takes its place, so the sentence does not end at
    // the colon.
    QueryBench bench(search_scenario(R"({"exit":1})"));
    auto answer = bench.run<PackageCenterSearchResult>(QueryKind::Search, search_plan());
    EXPECT_EQ(answer, std::unexpected(std::string(
                          "Package Center could not search package registries: Package operation "
                          "failed: vexoctl package operation failed")));
  }
  {
    QueryBench bench;
    VexoctlCommand missing = bench.tool.command;
    missing.program = bench.dir.path() / "no-such-tool";
    PackageCenterState state(missing, bench.dir.path() / "data2");
    // Calls run_query directly because `bench.run` would use the bench's state. Waiting here keeps
    // the local state alive until the query has finished.
    auto answer = testing::await(
        bench.runtime, run_query<PackageCenterSearchResult>(state, bench.runtime.blocking(),
                                                            QueryKind::Search, search_plan()));
    ASSERT_FALSE(answer);
    // The path of the program is part of the sentence; the system's reason follows the colon and
    // is not compared.
    EXPECT_THAT(
        answer.error(),
        StartsWith(fmt::format("Package Center could not search package registries: start {}: ",
                               missing.program.string())));
  }
}

// Reaching the limit must do two things: answer with the timeout sentence, and leave neither the
// tool nor the process it started running.
TEST(PackageCenterQueryFrame, TimeLimitEndsTheToolAndItsDescendants) {
  // Tool and grandchild both ignore SIGTERM and the tool sleeps for 30 seconds, so neither a
  // polite request nor waiting can end them within this test. What remains is a signal that cannot
  // be ignored, sent to both.
  QueryBench bench(
      search_scenario(R"({"ignoreSigterm":true,"grandchild":"ignoreSigterm","sleepMs":30000})"));
  RunLimits limits;
  limits.time_limit = 1s;
  auto answer = bench.run<PackageCenterSearchResult>(QueryKind::Search, search_plan(), limits);
  EXPECT_EQ(answer, std::unexpected(std::string(
                        "Package Center timed out while trying to search package registries")));
  std::vector<int> pids;
  for (const auto& line : bench.tool.records()) {
    for (const char* key : {"pid", "grandchild"}) {
      if (const json::Value* pid = line.find(key)) pids.push_back(static_cast<int>(pid->as_u64()));
    }
  }
  // Without this count the loop below could pass by checking nothing, for example if the
  // grandchild had not been started.
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) {
    // Polls instead of looking once, because a process may still be visible for a moment after the
    // answer has arrived.
    EXPECT_TRUE(testing::eventually([&] { return !desktop::testing::is_alive(pid); })) << pid;
  }
}

// The refusal belongs to the run and not to the plan: the request plans normally even though the
// flag is already set.
TEST(PackageCenterQueryFrame, RelaunchInPreparationStartsNoProcess) {
  QueryBench bench(search_scenario(R"({"stdout":"{}"})"));
  bench.state.set_relaunch_flag();
  auto answer = bench.run<PackageCenterSearchResult>(QueryKind::Search, search_plan());
  EXPECT_EQ(answer, std::unexpected(std::string(
                        "Vexo is preparing to relaunch for an update; Package Center operations "
                        "are no longer accepted in this process")));
  // The sentence alone would not show whether the tool had been started and then dropped; the
  // empty record does.
  EXPECT_TRUE(bench.runs().empty());
}

// --- Receipts ----------------------------------------------------------------------------------

struct DecodeCase {
  // The receipt exactly as the tool would print it, including faults such as repeated keys, which
  // is why it is kept as text and not as a parsed value.
  std::string text;
  // The compact answer, or a part of the reader's failure.
  std::string expected;
  // True by default, so a pair of texts describes a receipt that must be accepted; `fails` below
  // builds the other kind.
  bool ok = true;
};

// Reads each text as a complete document of type T. An accepted one is written back and must match
// exactly, which checks defaults, key order and number forms together; a refused one needs only a
// part of the reader's message. The first wrong outcome ends the list, while a wrong text is
// reported and the rest still run.
template <class T>
void expect_decodes(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    auto read = json::read_document<T>(c.text);
    if (c.ok) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      EXPECT_EQ(json::to_compact(*read), c.expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_THAT(read.error().text(), HasSubstr(c.expected)) << c.text;
    }
  }
}

// Builds a case that must be refused; the second text is then a part of the error and not an
// answer.
DecodeCase fails(std::string text, std::string fault) {
  return {std::move(text), std::move(fault), false};
}

TEST(PackageCenterReceipts, SearchResult) {
  // The closing brace is left off on purpose, here and in `signal`, so that each case can append
  // members before closing the object itself.
  const std::string item =
      R"({"ecosystem":"npm","name":"csv","version":"1","coordinate":"npm:csv@1","discovery":"r")";
  const std::string signal = R"({"coordinate":"c","status":"s","evidenceSource":"e")";
  // Both arguments are the inside of a list: an empty text gives an empty list, and several
  // objects need their commas.
  auto result = [](std::string results, std::string compatibility) {
    return fmt::format(
        R"({{"query":"q","ecosystems":[],"results":[{}],"compatibility":[{}],"notices":[]}})",
        results, compatibility);
  };
  // What a signal with just its three required members is written as. Cases with further members
  // start from this text and replace the part that changes.
  const std::string empty_signal_answer =
      R"({"coordinate":"c","status":"s","evidenceSource":"e","evidenceState":"",)"
      R"("evidenceExplanation":"","upstreamDigest":null,"vexoVersion":null,"engineProfile":null,)"
      R"("targetTriple":null,"testedAt":null,"validUntil":null,"source":null,"runId":null,)"
      R"("queued":false,"queueAgeSeconds":null,"failureClass":null,"recipeDigest":null,)"
      R"("recipe":null,"notes":[]})";
  // Downloads are unsigned 64-bit: 18446744073709551615, which is 2^64 - 1, passes, while one more
  // or -1 is refused. The queue age is signed, so -5 is kept. A recipe must name `projection` even
  // if its value is null, whereas `module` and `library` may be missing and are written as null.
  // `queued` and `notes` may be missing but not null. A repeated key is an error at the top level
  // as well as inside a signal.
  expect_decodes<PackageCenterSearchResult>({
      {std::string(kSearchReceipt), std::string(kSearchAnswer)},
      {result("", signal + "}"), result("", empty_signal_answer)},
      {result(
           item +
               R"(,"score":0.5,"downloads":18446744073709551615,"verified":true,"license":null})",
           ""),
       result(R"({"ecosystem":"npm","name":"csv","version":"1","coordinate":"npm:csv@1",)"
              R"("description":null,"license":null,"homepage":null,"publishedAt":null,)"
              R"("score":0.5,"downloads":18446744073709551615,"verified":true,"discovery":"r"})",
              "")},
      {result("", signal + R"(,"queueAgeSeconds":-5,"recipe":{"projection":null}})"),
       result("", replace_all(
                      replace_all(empty_signal_answer, R"("queueAgeSeconds":null)",
                                  R"("queueAgeSeconds":-5)"),
                      R"("recipe":null)",
                      R"("recipe":{"module":null,"library":null,"projection":null,"notes":[]})"))},
      fails(result(replace_all(item, R"(,"discovery":"r")", "") + "}", ""),
            "missing field `discovery`"),
      fails(result(item + R"(,"downloads":18446744073709551616})", ""), "u64"),
      fails(result(item + R"(,"downloads":-1})", ""), "u64"),
      fails(result("", signal + R"(,"queued":null})"), "invalid type: unit value"),
      fails(result("", signal + R"(,"notes":null})"), "invalid type: unit value"),
      fails(result("", signal + R"(,"recipe":{"notes":[]}})"), "missing field `projection`"),
      fails(result("", signal + R"(,"extra":1})"), "unknown field `extra`"),
      fails(result("", signal + R"(,"status":"t"})"), "duplicate field `status`"),
      fails(
          R"({"query":"q","query":"r","ecosystems":[],"results":[],"compatibility":[],"notices":[]})",
          "duplicate field `query`"),
      fails(
          R"({"query":"q","ecosystems":[],"results":[],"compatibility":[],"notices":[{"ecosystem":"a","level":"b"}]})",
          "missing field `message`"),
  });
}

TEST(PackageCenterReceipts, EcosystemCatalog) {
  // Open at the end like the search items, and without `discoveryNotice`, the one member of a
  // descriptor that may be missing.
  const std::string descriptor =
      R"({"id":"npm","label":"npm","aliases":["node"],"coordinatePlaceholder":"npm:name@1",)"
      R"("exportPlaceholder":"fn","profile":"p","preflightProfile":"pp","discovery":"d",)"
      R"("customRegistry":true,"callableDiscovery":"cd","module":{"label":"l","placeholder":"p",)"
      R"("required":false,"defaultFromPackage":true},"requiresLibrary":false,)"
      R"("requiresBaseline":false,"supportsBuildAuthority":false,"supportsEffectfulActions":true,)"
      R"("acquisitionReady":true,"native":false,"maturity":"beta")";
  // The finished form of `descriptor`. The absent notice is written as null at its declared place,
  // between `discovery` and `customRegistry`, not at the end.
  const std::string written =
      R"({"id":"npm","label":"npm","aliases":["node"],"coordinatePlaceholder":"npm:name@1",)"
      R"("exportPlaceholder":"fn","profile":"p","preflightProfile":"pp","discovery":"d",)"
      R"("discoveryNotice":null,"customRegistry":true,"callableDiscovery":"cd","module":{"label":"l",)"
      R"("placeholder":"p","required":false,"defaultFromPackage":true},"requiresLibrary":false,)"
      R"("requiresBaseline":false,"supportsBuildAuthority":false,"supportsEffectfulActions":true,)"
      R"("acquisitionReady":true,"native":false,"maturity":"beta"})";
  // The version is passed as text so that values no unsigned integer could hold, such as -1 or
  // 1.5, can be written into the receipt.
  auto catalog = [](std::string version, std::string entries) {
    return fmt::format(R"({{"schemaVersion":{},"ecosystems":[{}]}})", version, entries);
  };
  // The schema version is unsigned 32-bit, so 4294967295 passes and 4294967296 does not. For the
  // reordered case, `maturity` is cut from the end, `substr(1)` drops the old opening brace and a
  // new one starts with that key. The unknown `x` lands inside `module`, which shows that nested
  // objects are read as strictly as the outer one.
  expect_decodes<PackageCenterEcosystemCatalog>({
      {catalog("0", ""), catalog("0", "")},
      {catalog("4294967295", descriptor + "}," + descriptor + R"(,"discoveryNotice":null})"),
       catalog("4294967295", written + "," + written)},
      // Keys in another order are answered in the declared order.
      {catalog("1", R"({"maturity":"beta",)" +
                        replace_all(descriptor, R"(,"maturity":"beta")", "").substr(1) + "}"),
       catalog("1", written)},
      fails(catalog("-1", ""), "u32"),
      fails(catalog("4294967296", ""), "u32"),
      fails(catalog("1.5", ""), "u32"),
      fails(catalog("1", descriptor + R"(,"maturity":"x"})"), "duplicate field `maturity`"),
      fails(catalog("1", replace_all(descriptor, R"(,"maturity":"beta")", "") + "}"),
            "missing field `maturity`"),
      fails(
          catalog("1", replace_all(descriptor, R"("required":false)", R"("required":false,"x":1)") +
                           "}"),
          "unknown field `x`"),
      fails(catalog("1", replace_all(descriptor, R"("native":false)", R"("native":"no")") + "}"),
            "invalid type"),
      fails(catalog("1", replace_all(descriptor, R"("label":"npm")", R"("label":null)") + "}"),
            "invalid type: unit value"),
  });
}

TEST(PackageCenterReceipts, PreflightReport) {
  // `defaults` is inserted as it stands, which lets one case put null there. `tail` follows the
  // notes inside the same object, so it is either empty or starts with a comma.
  auto report = [](std::string requirements, std::string defaults, std::string tail) {
    return fmt::format(
        R"({{"coordinate":"cargo:serde@1","ecosystem":"cargo","package":"serde","version":"1",)"
        R"("profile":"p","status":"blocked","summary":"s","requirements":[{}],"defaults":{},)"
        R"("notes":["n"]{}}})",
        requirements, defaults, tail);
  };
  const std::string defaults = R"({"slot":"serde","packageName":"serde","resultType":"string"})";
  // The same defaults after writing: the missing module appears as null between the package name
  // and the result type.
  const std::string written_defaults =
      R"({"slot":"serde","packageName":"serde","module":null,"resultType":"string"})";
  const std::string requirement = R"({"id":"i","label":"l","status":"missing","detail":"d"})";
  // The evidence is free JSON, so keys inside it are not checked against a record and an inner
  // null survives. Its object keys come back sorted, `a` before `b`, and missing evidence is
  // written as null. Around it the report stays strict.
  expect_decodes<PackageCenterPreflightReport>({
      {report("", defaults, ""), report("", written_defaults, R"(,"ecosystemEvidence":null)")},
      {report(requirement, defaults, R"(,"ecosystemEvidence":null)"),
       report(requirement, written_defaults, R"(,"ecosystemEvidence":null)")},
      {report("", defaults, R"(,"ecosystemEvidence":{"b":[1,{"a":null}],"a":"x"})"),
       report("", written_defaults, R"(,"ecosystemEvidence":{"a":"x","b":[1,{"a":null}]})")},
      fails(report(R"({"id":"i","label":"l","status":"s"})", defaults, ""),
            "missing field `detail`"),
      fails(report("", R"({"slot":"s","packageName":"p","resultType":"r","x":1})", ""),
            "unknown field `x`"),
      fails(report("", defaults, R"(,"extra":true)"), "unknown field `extra`"),
      fails(report("", defaults, R"(,"notes":[])"), "duplicate field `notes`"),
      fails(report("", "null", ""), "invalid type: unit value"),
  });
  // The evidence may nest up to the reader's bound of 127 levels, the report the first.
  auto nested = [&](int levels) {
    // Each level is one list inside another. 126 of them plus the report's own object make 127
    // levels and pass; 127 make 128 and are refused.
    return report("", defaults,
                  R"(,"ecosystemEvidence":)" + std::string(levels, '[') + std::string(levels, ']'));
  };
  EXPECT_TRUE(json::read_document<PackageCenterPreflightReport>(nested(126)));
  EXPECT_FALSE(json::read_document<PackageCenterPreflightReport>(nested(127)));
}

// complete_preflight changes a decoded report according to the request. The tool's report here
// already holds a requirement with the same id, to show that the desktop's own entry is added
// behind it and does not replace or merge with it.
TEST(PackageCenterReceipts, PreflightAppendsThePersistentRequirementLast) {
  auto read = json::read_document<PackageCenterPreflightReport>(
      R"({"coordinate":"x:y@1","ecosystem":"x","package":"y","version":"1","profile":"p",)"
      R"("status":"blocked","summary":"s","requirements":[{"id":"persistent_instance_lifecycle",)"
      R"("label":"tool","status":"failed","detail":"d"}],"defaults":{"slot":"s","packageName":"p",)"
      R"("resultType":"r"},"notes":["tool note"]})");
  ASSERT_TRUE(read);
  auto persistent = request<PackageCenterPreflightRequest>(
      R"({"coordinate":"cargo:a@1","persistent":true,"selectedExport":"new","persistentMethod":"call"})");
  // A copy, so that the untouched report remains available for the comparison and for the
  // persistent case after it.
  auto plain = read;
  complete_preflight(*plain,
                     request<PackageCenterPreflightRequest>(R"({"coordinate":"cargo:a@1"})"));
  EXPECT_EQ(json::to_compact(*plain), json::to_compact(*read));
  // Must follow the comparison above, because it changes `read` itself. One requirement and one
  // note are appended; the status stays `blocked` although the added requirement is `ready`.
  complete_preflight(*read, persistent);
  EXPECT_EQ(
      json::to_compact(*read),
      R"({"coordinate":"x:y@1","ecosystem":"x","package":"y","version":"1","profile":"p",)"
      R"("status":"blocked","summary":"s","requirements":[{"id":"persistent_instance_lifecycle",)"
      R"("label":"tool","status":"failed","detail":"d"},{"id":"persistent_instance_lifecycle",)"
      R"("label":"Stateful receiver lifecycle","status":"ready","detail":"Constructor/factory, )"
      R"(receiver method, generated disposal, action-only execution, and stable worker ownership )"
      R"(are authorable as one component."}],"defaults":{"slot":"s","packageName":"p",)"
      R"("module":null,"resultType":"r"},"notes":["tool note","The acquisition probe will validate )"
      R"(the complete create/call/dispose projection group and generated handle kind before )"
      R"(activation."],"ecosystemEvidence":null})");
}

TEST(PackageCenterReceipts, UpdatesResult) {
  // Holds the four required members and stays open for more; the latest coordinate and the upgrade
  // command may be missing.
  const std::string entry =
      R"({"slot":"stats","ecosystem":"vexo","currentCoordinate":"a","status":"s")";
  // The count is raw text placed last in the object, so a case can also use it to slip in another
  // member, as `0,"x":1` does.
  auto result = [](std::string entries, std::string count) {
    return fmt::format(
        R"({{"workspaceDirectory":"/elsewhere","packages":[{}],"updatesAvailable":{}}})", entries,
        count);
  };
  const std::string written =
      R"({"slot":"stats","ecosystem":"vexo","currentCoordinate":"a","latestCoordinate":null,)"
      R"("status":"s","upgradeCommand":null})";
  // The count is kept as the tool sent it and is not compared with the list: 7 is accepted beside
  // a single package. It is unsigned 64-bit, hence the largest value 18446744073709551615. The
  // workspace in the receipt is likewise any text here, since reading does not relate it to a
  // request.
  expect_decodes<PackageCenterUpdatesResult>({
      {result(entry + "}", "7"), result(written, "7")},
      {result(entry + R"(,"latestCoordinate":null,"upgradeCommand":"vexoctl package upgrade"})",
              "18446744073709551615"),
       result(replace_all(written, R"("upgradeCommand":null)",
                          R"("upgradeCommand":"vexoctl package upgrade")"),
              "18446744073709551615")},
      fails(result("", "-1"), "u64"),
      fails(result("", "1.5"), "u64"),
      fails(result(entry + R"(,"x":1})", "0"), "unknown field `x`"),
      fails(result("", R"(0,"x":1)"), "unknown field `x`"),
      fails(result(R"({"slot":"s","ecosystem":"e","status":"s"})", "0"),
            "missing field `currentCoordinate`"),
  });
}

TEST(PackageCenterReceipts, CallableReport) {
  // The module list is fixed, while callables and notices are the inside of their lists and may be
  // empty.
  auto report = [](std::string callables, std::string notices) {
    return fmt::format(
        R"({{"coordinate":"pypi:numpy@2","ecosystem":"pypi","status":"ok","summary":"s",)"
        R"("callables":[{}],"modules":["numpy"],"notices":[{}]}})",
        callables, notices);
  };
  // Leaves out `module`, `resultType`, `execution`, the parameter adapters and the parameter's
  // value type, so that the plain case covers all of their defaults at once.
  const std::string callable =
      R"({"id":"f","name":"f","suggestedVexoExport":"f","parameters":[{"name":"x","optional":false}],)"
      R"("selectable":true,"confidence":"high","source":"static","notes":[])";
  // A missing `execution` is written as `pure`, not as null. The parameter adapters do not appear
  // at all, because an empty list of them is left out of the writing.
  const std::string written =
      R"({"id":"f","module":null,"name":"f","suggestedVexoExport":"f","parameters":[{"name":"x",)"
      R"("valueType":null,"optional":false}],"resultType":null,"execution":"pure",)"
      R"("selectable":true,"confidence":"high","source":"static","notes":[]})";
  // An adapter list that is sent empty disappears just like a missing one, while a filled one is
  // written ahead of `resultType`. `execution` and the adapters may be missing but not null. The
  // last case starts from a report without entries and turns its notices into null, which is
  // refused although an empty list is fine.
  expect_decodes<PackageCenterCallableReport>({
      {report(callable + "}", ""), report(written, "")},
      {report(callable + R"(,"parameterAdapters":[],"execution":"effectful","module":"linalg"})",
              R"({"level":"info","message":"m"})"),
       report(replace_all(replace_all(written, R"("module":null)", R"("module":"linalg")"),
                          R"("execution":"pure")", R"("execution":"effectful")"),
              R"({"level":"info","message":"m"})")},
      {report(callable + R"(,"parameterAdapters":["numpy-array"]})", ""),
       report(replace_all(written, R"("resultType":null)",
                          R"("parameterAdapters":["numpy-array"],"resultType":null)"),
              "")},
      fails(report(callable + R"(,"parameterAdapters":null})", ""), "invalid type: unit value"),
      fails(report(callable + R"(,"execution":null})", ""), "invalid type: unit value"),
      fails(report(replace_all(callable, R"("selectable":true,)", "") + "}", ""),
            "missing field `selectable`"),
      fails(report(replace_all(callable, R"("optional":false)", R"("optional":false,"x":1)") + "}",
                   ""),
            "unknown field `x`"),
      fails(replace_all(report("", ""), R"("notices":[])", R"("notices":null)"),
            "invalid type: unit value"),
  });
}

}  // namespace
}  // namespace vexo::desktop::package_center
