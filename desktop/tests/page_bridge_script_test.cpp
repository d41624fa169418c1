// The script that a headless window's browser page runs, run in JavaScriptCore: what the page's
// calls post to the bridge, and how the bridge's answers, its refusals and a failed request
// come back to the page. The browser is stood in by a few globals: the page's address, `window`
// as the global object, a `fetch` that records each request and answers it from a queue the
// test fills (or holds until the test releases it), a `setInterval` that keeps the callback for
// the test to call or to run on a tick of the page's clock, and a `document` whose body records
// what the script puts at its top.

#include "app/page_bridge_script.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json.hpp"
#include "vexo/frontend/assets.hpp"

namespace vexo::desktop {
namespace {

constexpr std::string_view kBrowserStandIns = R"(
var window = globalThis;
window.__VEXO_WINDOW_ID__ = "workbench-1";
var location = { pathname: "/s3cr3t/workbench-1/" };
var sent = [];
var answers = [];
var polls = [];
var cleared = new Set();
var uncaught = [];
var release;
function setInterval(callback, period) {
  polls.push([callback, period]);
  return polls.length;
}
function clearInterval(id) { cleared.add(id); }
// One second of the page's clock: each interval still set runs once. A browser's timer drops what
// its callback returns, so a rejection of that promise is one the page left uncaught.
function tick() {
  polls.forEach(([callback], index) => {
    if (!cleared.has(index + 1)) {
      Promise.resolve(callback()).catch(reason => uncaught.push(String(reason)));
    }
  });
}
// What the script adds to the page: the elements it puts at the top of the body.
var shown = [];
var document = {
  createElement: tag => ({ tag, attributes: {},
                           setAttribute(name, value) { this.attributes[name] = value; } }),
  body: { prepend: element => shown.push(element) },
};
function respond(answer) {
  if (answer === undefined) return Promise.reject(new Error("the test queued no answer"));
  // A request that never got an answer (the desktop has gone): fetch rejects, as a browser's does.
  if (answer === null) return Promise.reject(new TypeError("Failed to fetch"));
  const [status, statusText, body] = answer;
  return Promise.resolve({
    status,
    statusText,
    text: async () => body,
    json: async () => JSON.parse(body),
  });
}
function fetch(url, init) {
  sent.push(init === undefined ? { url } : { url, method: init.method, headers: init.headers,
                                             body: init.body });
  const answer = answers.shift();
  // A request still unanswered: it settles when the test calls `release()`, with the answer queued
  // after it.
  if (answer === "held") return new Promise(settle => {
    release = () => settle(respond(answers.shift()));
  });
  return respond(answer);
}
)";

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

std::string js_text(std::string_view text) {
  return json::write_compact(json::Value(text));
}

// The virtual machine of every context of the test program, kept for its whole run. Its end
// would release what it shares through the standard library's shared pointers, from inside a
// library built without run-time type information, where the sanitizers' check of the pointer's
// type (the executable's copy of that release, which the library binds to) cannot tell its type.
JSCVirtualMachine* shared_machine() {
  static JSCVirtualMachine* const machine = jsc_virtual_machine_new();
  return machine;
}

// One JavaScriptCore context with the browser's stand-ins and the page's script loaded.
class PageScript {
 public:
  // `served` runs before the page's script, as what the page was served with.
  explicit PageScript(std::string_view served = "")
      : context_(jsc_context_new_with_virtual_machine(shared_machine())) {
    for (auto script : {kBrowserStandIns, served, kPageBridgeScript}) {
      if (auto loaded = run(script); loaded.starts_with("exception: ")) ADD_FAILURE() << loaded;
    }
  }

  // Runs `code`; the text of its value, or the exception it threw as "exception: ...". The
  // promise jobs that the code queued have run when it returns.
  std::string run(std::string_view code) {
    GObjectPtr<JSCValue> value(
        jsc_context_evaluate(context_.get(), code.data(), static_cast<gssize>(code.size())));
    if (JSCException* exception = jsc_context_get_exception(context_.get())) {
      std::unique_ptr<char, decltype(&g_free)> report(jsc_exception_report(exception), g_free);
      jsc_context_clear_exception(context_.get());
      return fmt::format("exception: {}", report.get());
    }
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value.get()), g_free);
    return text ? std::string(text.get()) : std::string("(no text)");
  }

  // The next request's answer: a status, its text and a body.
  void answer(int status, std::string_view status_text, std::string_view body) {
    run(fmt::format("answers.push([{}, {}, {}]);", status, js_text(status_text), js_text(body)));
  }
  // The next request fails before any answer.
  void fail_next_request() { run("answers.push(null);"); }
  // The next request stays unanswered until `release()`, which answers it with the answer queued
  // after it.
  void hold_next_request() { run("answers.push('held');"); }

  // How `call`, a promise, settled: {"resolved":value} or {"rejected":reason}, as JSON;
  // "unsettled" when it is still pending once the jobs it queued have run.
  std::string settle(std::string_view call) {
    auto started = run(fmt::format(
        "var outcome = 'unsettled';"
        "{}.then(value => {{ outcome = {{ resolved: value }}; }},"
        "        reason => {{ outcome = {{ rejected: reason instanceof Error ? String(reason) "
        ": reason }}; }});",
        call));
    if (started.starts_with("exception: ")) return started;
    return run("JSON.stringify(outcome)");
  }

 private:
  GObjectPtr<JSCContext> context_;
};

// Whether the style sheet that the pages link has a rule for elements of class `name`.
bool styled(const std::string& name) {
  const auto* sheet = frontend::embedded_asset_set().find("/style.css");
  const auto text = sheet ? frontend::decompress(*sheet) : std::nullopt;
  if (!text) return false;
  // The class as one selector of a rule's list, not the start of a longer name.
  const std::regex rule("(^|[\\s,}])\\." + name + "\\s*[,{]");
  return std::regex_search(*text, rule);
}

TEST(PageBridgeScript, ACallPostsItsCommandAndArgumentsAndGetsTheAnswerBack) {
  struct Case {
    std::string_view name;
    std::string_view call;
    // The bridge's answer: a status, its text and a body; a status of 0 for a request that fails.
    int status;
    std::string_view status_text;
    std::string_view answer;
    std::string_view body_sent;
    std::string_view outcome;
  };
  const std::vector<Case> cases = {
      {"the arguments given", R"(invoke("new_desktop_window", { a: [1, "two"], b: null }))", 200,
       "OK", R"({"resolved":true,"value":"workbench-2"})",
       R"({"command":"new_desktop_window","args":{"a":[1,"two"],"b":null}})",
       R"({"resolved":"workbench-2"})"},
      {"the arguments left out", R"(invoke("read_desktop_preferences"))", 200, "OK",
       R"({"resolved":true,"value":{"theme":"dark"}})",
       R"({"command":"read_desktop_preferences","args":{}})", R"({"resolved":{"theme":"dark"}})"},
      {"null for the arguments", R"(invoke("list_conversations", null))", 200, "OK",
       R"({"resolved":true,"value":[]})", R"({"command":"list_conversations","args":{}})",
       R"({"resolved":[]})"},
      {"a rejected answer", R"(invoke("begin_desktop_update", {}))", 200, "OK",
       R"({"resolved":false,"value":"Close the other Vexo windows first."})",
       R"({"command":"begin_desktop_update","args":{}})",
       R"({"rejected":"Close the other Vexo windows first."})"},
      {"a rejected answer that is an object", R"(invoke("save_open_document", {}))", 200, "OK",
       R"({"resolved":false,"value":{"kind":"locked"}})",
       R"({"command":"save_open_document","args":{}})", R"({"rejected":{"kind":"locked"}})"},
      {"a refusal in JSON keeps its own text", R"(invoke("choose_package_center_workspace"))", 503,
       "Service Unavailable", R"({"resolved":false,"value":"too many calls wait"})",
       R"({"command":"choose_package_center_workspace","args":{}})",
       R"({"rejected":"too many calls wait"})"},
      {"a refusal that is not JSON", R"(invoke("new_desktop_window"))", 503, "Service Unavailable",
       "the server is busy\n", R"({"command":"new_desktop_window","args":{}})",
       R"({"rejected":"503 Service Unavailable: the server is busy"})"},
      {"a refusal without a body", R"(invoke("new_desktop_window"))", 403, "Forbidden", "",
       R"({"command":"new_desktop_window","args":{}})", R"({"rejected":"403 Forbidden"})"},
      {"a request that fails", R"(invoke("new_desktop_window"))", 0, "", "",
       R"({"command":"new_desktop_window","args":{}})",
       R"({"rejected":"TypeError: Failed to fetch"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageScript page;
    if (c.status == 0) {
      page.fail_next_request();
    } else {
      page.answer(c.status, c.status_text, c.answer);
    }
    EXPECT_EQ(page.settle(fmt::format("window.__VEXO_IPC__.{}", c.call)), c.outcome);
    // One request, to the window's own address under the run's secret, with the call as JSON.
    EXPECT_EQ(page.run("sent.length"), "1");
    EXPECT_EQ(
        page.run("JSON.stringify([sent[0].url, sent[0].method, sent[0].headers])"),
        R"(["/s3cr3t/workbench-1/__vexo/invoke","POST",{"Content-Type":"application/json"}])");
    EXPECT_EQ(page.run("sent[0].body"), c.body_sent);
  }
}

TEST(PageBridgeScript, ThePollHandsEachEventOnceToItsListenersAndAsksForTheRestAfterIt) {
  // The page was served when the window's next event was its sixth.
  PageScript page("window.__VEXO_FIRST_EVENT__ = 5;");
  EXPECT_EQ(page.run("JSON.stringify(polls.map(([, period]) => period))"), "[1000]");
  page.run(R"(
    var heard = [];
    window.__VEXO_IPC__.listen("desktop-update", payload => heard.push(["first", payload]));
    window.__VEXO_IPC__.listen("desktop-update", payload => heard.push(["second", payload]));
    window.__VEXO_IPC__.listen("other", payload => heard.push(["other", payload]));
  )");
  const auto poll = [&] { return page.settle("polls[0][0]()"); };

  page.answer(200, "OK", R"({"events":[["desktop-update",{"phase":1}],["unheard",2]],"next":7})");
  EXPECT_EQ(poll(), R"({})");
  page.answer(200, "OK", R"({"events":[["desktop-update",{"phase":2}]],"next":8})");
  EXPECT_EQ(poll(), R"({})");
  // A poll refused with an answer that is not JSON hands nothing on and leaves the next poll
  // asking from where it stood.
  page.answer(403, "Forbidden", "");
  EXPECT_TRUE(poll().starts_with(R"({"rejected":"SyntaxError)"));
  page.answer(200, "OK", R"({"events":[],"next":8})");
  EXPECT_EQ(poll(), R"({})");

  // A poll still unanswered at the next ticks (a busy desktop): they ask for nothing, so its
  // events are handed on once, and the poll after it asks from past them.
  page.hold_next_request();
  page.answer(200, "OK", R"({"events":[["desktop-update",{"phase":3}]],"next":9})");
  EXPECT_EQ(poll(), R"("unsettled")");
  EXPECT_EQ(poll(), R"({})");
  EXPECT_EQ(poll(), R"({})");
  EXPECT_EQ(page.settle("(release(), Promise.resolve())"), R"({})");
  // The desktop let go of events the page had not been handed yet: the page goes on from the
  // number the answer gives.
  page.answer(200, "OK", R"({"events":[["desktop-update",{"phase":4}]],"next":20})");
  EXPECT_EQ(poll(), R"({})");
  page.answer(200, "OK", R"({"events":[],"next":20})");
  EXPECT_EQ(poll(), R"({})");

  EXPECT_EQ(page.run("JSON.stringify(heard)"), R"([["first",{"phase":1}],["second",{"phase":1}],)"
                                               R"(["first",{"phase":2}],["second",{"phase":2}],)"
                                               R"(["first",{"phase":3}],["second",{"phase":3}],)"
                                               R"(["first",{"phase":4}],["second",{"phase":4}]])");
  EXPECT_EQ(page.run("JSON.stringify(sent.map(request => request.url.split('?')[1]))"),
            R"(["after=5","after=7","after=8","after=8","after=8","after=9","after=20"])");

  // A page served without a number starts from the window's first event.
  PageScript unnumbered;
  unnumbered.answer(200, "OK", R"({"events":[],"next":0})");
  EXPECT_EQ(unnumbered.settle("polls[0][0]()"), R"({})");
  EXPECT_EQ(unnumbered.run("sent[0].url"), "/s3cr3t/workbench-1/__vexo/events?after=0");
}

// Once a poll gets no answer at all, the desktop has stopped: the page says so once, at the top
// where a person sees it, and does not go on failing a request every second while the tab stays
// open (each failed request and each uncaught rejection is an error in the browser's console).
TEST(PageBridgeScript, APollThatGetsNoAnswerShowsOnceThatTheDesktopHasStoppedAndStopsAsking) {
  struct Case {
    std::string_view name;
    // The poll is waiting for its answer when the desktop stops.
    bool in_flight;
  };
  for (const auto& c : {Case{"the next poll finds no desktop", false},
                        Case{"a poll in flight when the desktop stops", true}}) {
    SCOPED_TRACE(c.name);
    PageScript page;
    page.run(R"(var heard = []; window.__VEXO_IPC__.listen("e", payload => heard.push(payload));)");
    page.answer(200, "OK", R"({"events":[["e",1]],"next":1})");
    page.run("tick()");
    EXPECT_EQ(page.run("shown.length"), "0");

    if (c.in_flight) page.hold_next_request();
    // From here on no request is answered, as none is once the desktop has gone.
    page.run("for (let i = 0; i < 20; ++i) answers.push(null);");
    const auto sent_before = std::stoi(page.run("sent.length"));
    page.run("tick()");
    if (c.in_flight) {
      page.run("tick()");
      EXPECT_EQ(page.run("shown.length"), "0");
      page.run("release()");
    }
    EXPECT_EQ(page.run("shown.length"), "1");
    EXPECT_EQ(page.run("JSON.stringify([shown[0].tag, shown[0].attributes.role])"),
              R"(["p","alert"])");
    EXPECT_EQ(page.run("/not running any more/.test(shown[0].textContent) && "
                       "/runs again/.test(shown[0].textContent)"),
              "true")
        << page.run("shown[0].textContent");
    // Its class, by which the pages' style sheet sets it apart, above the page.
    EXPECT_EQ(page.run("shown[0].className"), "desktop-stopped");
    EXPECT_TRUE(styled("desktop-stopped"));

    for (int second = 0; second < 10; ++second) page.run("tick()");
    EXPECT_LE(std::stoi(page.run("sent.length")) - sent_before, 2);
    EXPECT_EQ(page.run("JSON.stringify(uncaught)"), "[]");
    EXPECT_EQ(page.run("shown.length"), "1");
    EXPECT_EQ(page.run("JSON.stringify(heard)"), "[1]");

    // A call the person makes now fails as any call whose request gets no answer does.
    EXPECT_EQ(page.settle(R"(window.__VEXO_IPC__.invoke("new_desktop_window"))"),
              R"({"rejected":"TypeError: Failed to fetch"})");
    EXPECT_EQ(page.run("shown.length"), "1");
  }
}

// Once the desktop answers that it has no window of the page's (the window was closed while the
// desktop runs on), the page says so once and stops asking: every later poll would be refused the
// same way, an error in the browser's console each second.
TEST(PageBridgeScript, APollRefusedForAClosedWindowShowsOnceThatTheWindowWasClosedAndStopsAsking) {
  PageScript page;
  page.run(R"(var heard = []; window.__VEXO_IPC__.listen("e", payload => heard.push(payload));)");
  page.answer(200, "OK", R"({"events":[["e",1]],"next":1})");
  page.run("tick()");
  const auto sent_before = std::stoi(page.run("sent.length"));
  page.run(R"(for (let i = 0; i < 20; ++i) {
                answers.push([404, "Not Found", "no window of this desktop has this label\n"]);
              })");
  for (int second = 0; second < 10; ++second) page.run("tick()");

  EXPECT_LE(std::stoi(page.run("sent.length")) - sent_before, 2);
  EXPECT_EQ(page.run("JSON.stringify(uncaught)"), "[]");
  ASSERT_EQ(page.run("shown.length"), "1");
  EXPECT_EQ(page.run("JSON.stringify([shown[0].tag, shown[0].attributes.role])"),
            R"(["p","alert"])");
  EXPECT_EQ(page.run("/window was closed/.test(shown[0].textContent) && "
                     "/desktop runs on/.test(shown[0].textContent)"),
            "true")
      << page.run("shown[0].textContent");
  EXPECT_EQ(page.run("shown[0].className"), "window-closed");
  EXPECT_TRUE(styled("window-closed"));
  EXPECT_EQ(page.run("JSON.stringify(heard)"), "[1]");
}

// A busy desktop answers a poll 503 with a reason and asks to be asked again later; a call's own
// refusal is the call's answer. Neither is a stopped desktop.
TEST(PageBridgeScript, ABusyDesktopOrARefusedCallIsNotTakenForAStoppedOne) {
  PageScript page("window.__VEXO_FIRST_EVENT__ = 3;");
  page.run(R"(var heard = []; window.__VEXO_IPC__.listen("e", payload => heard.push(payload));)");
  page.answer(503, "Service Unavailable", "the page server is busy; ask again later\n");
  page.run("tick()");
  page.answer(200, "OK", R"({"events":[["e","after the wait"]],"next":4})");
  page.run("tick()");
  page.answer(503, "Service Unavailable", "too many calls are running; ask again later\n");
  EXPECT_EQ(
      page.settle(R"(window.__VEXO_IPC__.invoke("new_desktop_window"))"),
      R"({"rejected":"503 Service Unavailable: too many calls are running; ask again later"})");
  page.answer(200, "OK", R"({"resolved":false,"value":"Close the other Vexo windows first."})");
  EXPECT_EQ(page.settle(R"(window.__VEXO_IPC__.invoke("begin_desktop_update"))"),
            R"({"rejected":"Close the other Vexo windows first."})");
  page.answer(200, "OK", R"({"events":[],"next":4})");
  page.run("tick()");

  EXPECT_EQ(page.run("shown.length"), "0");
  EXPECT_EQ(page.run("JSON.stringify(uncaught)"), "[]");
  EXPECT_EQ(page.run("JSON.stringify(heard)"), R"(["after the wait"])");
  EXPECT_EQ(page.run("JSON.stringify(sent.map(request => request.url.split('__vexo/')[1]))"),
            R"(["events?after=3","events?after=3","invoke","invoke","events?after=4"])");
}

}  // namespace
}  // namespace vexo::desktop
