// The six package tool queries as the page calls them: through the dispatcher of a headless
// application whose Package Center state starts the vexoctl stand-in. The answer is the
// record's compact JSON in declared order; a request that cannot be read names `request`.

#include <gtest/gtest.h>

#include <future>

#include "app/command_table.hpp"
#include "context/application_context.hpp"
#include "package_center_query_fixture.hpp"
#include "shell/headless.hpp"

namespace vexo::desktop {
namespace {

using namespace std::chrono_literals;
using Answer = std::expected<std::string, std::string>;

// Runs a headless application on a thread of its own, so that the test thread can send commands
// and block on their answers. The constructor returns once the loop is running, and the destructor
// ends it.
class QueryDesktop {
 public:
  explicit QueryDesktop(std::shared_ptr<package_center::PackageCenterState> state) {
    auto backend = std::make_unique<shell::HeadlessBackend>();
    // Taken before the move below. Moving the `unique_ptr` hands over ownership but leaves the
    // backend at the same address, so the pointer can still be used for the wait.
    auto* headless = backend.get();
    auto context = context::build_application_context({});
    EXPECT_TRUE(context.has_value());
    shell::App::Builder builder;
    builder.backend = std::move(backend);
    builder.context = std::move(*context).into_shell_context();
    app_.emplace(shell::App::build(std::move(builder)));
    // The state is handed over before the loop starts, so it is in place for the first command.
    app_->manage(std::move(state));
    // The thread captures `this` and uses `app_`, so the application must exist by now and the
    // object must stay where it is.
    loop_ = std::thread([this] { app_->run(); });
    EXPECT_TRUE(headless->wait_until([](const auto& backend) { return backend.running(); }));
  }
  ~QueryDesktop() {
    // The exit request has to come before the join, which waits for `run` to return. The join in
    // turn must happen before the members go, since destroying a joinable `std::thread` terminates
    // the process.
    app_->exit(0);
    loop_.join();
  }

  // Turns the responder's callback into a return value: success gives the answer's text, failure
  // gives the message as the error.
  Answer invoke(std::string command, std::string_view arguments) {
    // Shared with the responder because `invoke` may give up waiting first. A late answer then
    // still finds a live promise and not a dead stack frame.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    call.arguments = json::parse(arguments).value();
    call.window_label = "main";
    call.webview_label = "main";
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string text) {
      if (ok) return answer->set_value(std::move(text));
      auto parsed = json::parse(text);
      // An error that is a JSON string is unwrapped, so rows can name the message without its
      // quotes. Any other error text is passed on unchanged.
      answer->set_value(
          std::unexpected(parsed && parsed->is_string() ? parsed->as_string() : text));
    });
    EXPECT_TRUE(commands::dispatch(*app_, call));
    // Bounds the wait, so a lost answer shows as a mismatch in one row and does not hang the whole
    // test.
    if (future.wait_for(30s) != std::future_status::ready) return std::unexpected("(no answer)");
    return future.get();
  }

 private:
  // Optional because the application is built in the constructor's body, after the backend and
  // context are ready.
  std::optional<shell::App> app_;
  std::thread loop_;
};

TEST(PackageCenterQueryCommands, TheSixQueriesAnswerTheirRecords) {
  // The scripted receipts differ from the expected answers on purpose. The search receipt starts
  // with `notices` and the answer with `query`, so a receipt that was merely passed through would
  // fail.
  package_center::testing::QueryBench bench(R"({
    "package search":{"stdout":"{\"notices\":[],\"query\":\"q\",\"ecosystems\":[],\"results\":[],\"compatibility\":[]}"},
    "package ecosystems":{"stdout":"{\"ecosystems\":[],\"schemaVersion\":3}"},
    "package preflight":{"stdout":"{\"coordinate\":\"cargo:a@1\",\"ecosystem\":\"cargo\",\"package\":\"a\",\"version\":\"1\",\"profile\":\"p\",\"status\":\"blocked\",\"summary\":\"s\",\"requirements\":[],\"defaults\":{\"slot\":\"a\",\"packageName\":\"a\",\"resultType\":\"r\"},\"notes\":[]}"},
    "package updates":{"stdout":"{\"workspaceDirectory\":\"/w\",\"packages\":[],\"updatesAvailable\":2}"},
    "package explore":{"stdout":"{\"coordinate\":\"c\",\"ecosystem\":\"e\",\"status\":\"s\",\"summary\":\"m\",\"callables\":[],\"modules\":[],\"notices\":[]}"}
  })");
  // A second state beside the bench's own, with `app` and not `data` as its directory. It
  // therefore needs its own approval of the workspace.
  auto state = std::make_shared<package_center::PackageCenterState>(bench.tool.command,
                                                                    bench.dir.path() / "app");
  ASSERT_TRUE(state->approve_workspace(bench.workspace));
  // Declared after `bench`, so it is destroyed first and the loop has stopped before the bench is
  // torn down.
  QueryDesktop desktop(state);
  const std::string ws = bench.workspace.string();
  struct Case {
    std::string command;
    std::string arguments;
    Answer answer;
  };
  // The persistent preflight row expects more than its receipt holds: an added lifecycle
  // requirement, an added note, and nulls for `module` and `ecosystemEvidence`. The last two rows
  // are refusals; the preflight one gets an error even though the scenario holds a receipt for
  // that command.
  const std::vector<Case> cases = {
      {"search_package_center", R"({"request":{"query":"q"}})",
       R"({"query":"q","ecosystems":[],"results":[],"compatibility":[],"notices":[]})"},
      {"list_package_center_ecosystems", "{}", R"({"schemaVersion":3,"ecosystems":[]})"},
      {"preflight_package_center",
       R"({"request":{"coordinate":"cargo:a@1","persistent":true,"selectedExport":"new","persistentMethod":"call"}})",
       R"({"coordinate":"cargo:a@1","ecosystem":"cargo","package":"a","version":"1","profile":"p",)"
       R"("status":"blocked","summary":"s","requirements":[{"id":"persistent_instance_lifecycle",)"
       R"("label":"Stateful receiver lifecycle","status":"ready","detail":"Constructor/factory, )"
       R"(receiver method, generated disposal, action-only execution, and stable worker )"
       R"(ownership are authorable as one component."}],"defaults":{"slot":"a","packageName":"a",)"
       R"("module":null,"resultType":"r"},"notes":["The acquisition probe will validate the )"
       R"(complete create/call/dispose projection group and generated handle kind before )"
       R"(activation."],"ecosystemEvidence":null})"},
      {"check_package_center_updates", fmt::format(R"({{"request":{{"workspace":"{}"}}}})", ws),
       R"({"workspaceDirectory":"/w","packages":[],"updatesAvailable":2})"},
      {"explore_package_center_callables", R"({"request":{"coordinate":"pypi:numpy@2"}})",
       R"({"coordinate":"c","ecosystem":"e","status":"s","summary":"m","callables":[],"modules":[],"notices":[]})"},
      {"search_package_center", R"({"request":{"query":"q","limit":-1}})",
       std::unexpected(
           "invalid args `request` for command `search_package_center`: invalid value: integer "
           "`-1`, expected u64")},
      {"preflight_package_center", R"({"request":{"coordinate":"--registry=https://host/@1"}})",
       std::unexpected("Package Center ecosystem is invalid")},
  };
  for (const auto& c : cases) {
    // `Answer` compares value with value and error with error, so a refusal can't match a success
    // that has the same text.
    EXPECT_EQ(desktop.invoke(c.command, c.arguments), c.answer) << c.command << " " << c.arguments;
  }
  // The explanation is held to the installed manifest before it is answered.
  auto explained = desktop.invoke("explain_package_center_extension",
                                  fmt::format(R"({{"request":{{"workspace":"{}","slot":"stats",)"
                                              R"("export":"fetch"}}}})",
                                              ws));
  ASSERT_TRUE(explained) << explained.error();
  EXPECT_TRUE(explained->starts_with(R"({"schemaVersion":1,"ok":true,"package":"acme/stats",)"))
      << *explained;
  // The manifest lists artifact `main` before `net`, but `fetch` runs on `net`. Finding `net` at
  // the head of the list shows that the artifacts follow the selected export.
  EXPECT_NE(explained->find(R"("selectedExport":"fetch","artifacts":[{"id":"net",)"),
            std::string::npos)
      << *explained;
}

}  // namespace
}  // namespace vexo::desktop
