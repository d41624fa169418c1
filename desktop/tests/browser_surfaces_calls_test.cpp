// The automation command on the headless shell: the argument rules, the page invocation text,
// the readiness and navigation rules, evaluate_json's bounds and its late or missing answers,
// and calls through the dispatcher with the page's answers queued in the shell.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "browser_surfaces_desktop.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

// Dereferences the parse result without checking it, so the text passed in has to be valid JSON.
// It suits literals written in the tests, not input that might fail to parse.
json::Value parsed(std::string_view text) {
  return *json::parse(text);
}

// Builds the success object that the page wrapper returns. The value goes in as raw JSON text, so
// a string needs its own quotes: ok_value("3") gives {"ok":true,"value":3}. The doubled braces are
// fmt's escape for literal ones.
std::string ok_value(std::string_view value_json) {
  return fmt::format(R"({{"ok":true,"value":{}}})", value_json);
}

// Table test for automation_script. When several arguments are wrong, the refusal names the first
// one checked: a click with no selector and a text timeoutMs is refused for the selector.
TEST(BrowserAutomationArguments, EachMethodChecksItsArgumentsInOrder) {
  struct Case {
    std::string method;
    std::string args;
    std::string refusal;  // empty: accepted
  };
  // Exactly at the text limit. The fill cases below accept this value and refuse it with one more
  // byte.
  const std::string mib(kMaxTextBytes, 'v');
  const std::string long_item(kMaxSelectValueBytes, 'i');
  std::string values_128 = "[";
  // The closing bracket is left off so that the 129-item list can be built from the same prefix.
  // The bracket is appended to values_128 only after values_129 has copied it; swapping those two
  // steps would make the longer list invalid JSON.
  for (int i = 0; i < 128; ++i) values_128 += i ? ",\"x\"" : "\"x\"";
  const std::string values_129 = values_128 + ",\"x\"]";
  values_128 += "]";
  // 16 items of 65,536 bytes: exactly 1 MiB; one byte more in a 17th.
  std::string full = "[";
  // Each item is exactly at the per-item limit and 17 items stay well below 128, so neither of
  // those rules can refuse the longer list. Only the total size is left to do so. As above, the
  // array stays open until the longer variant has been copied from it.
  for (int i = 0; i < 16; ++i) full += (i ? ",\"" : "\"") + long_item + "\"";
  const std::string over = full + ",\"y\"]";
  full += "]";
  // Limits are tested on both sides of the edge: 4096 and 4097 selector bytes, 30000 and 30001 ms.
  // An explicit null is not the same as an absent key: press works without a selector but refuses
  // "selector":null. Methods that take no arguments ignore the shape of what they get, so revision
  // accepts [], back accepts [1] and pageState accepts 7. waitForSelector is refused here because
  // it has no page script of its own, although the dispatcher accepts it in the tests further
  // down.
  const Case cases[] = {
      {"nope", "{}", "browser automation method is not supported"},
      {"waitForSelector", "{}", "browser automation method is not supported"},
      {"count", "{}", "browser automation requires string 'selector'"},
      {"count", "[]", "browser automation requires string 'selector'"},
      {"count", R"({"selector":""})", "browser automation 'selector' is empty or too long"},
      {"count", fmt::format(R"({{"selector":"{}"}})", std::string(4096, 'a')), ""},
      {"count", fmt::format(R"({{"selector":"{}"}})", std::string(4097, 'a')),
       "browser automation 'selector' is empty or too long"},
      {"click", R"({"selector":"a","timeoutMs":0})", ""},
      {"click", R"({"selector":"a","timeoutMs":30000})", ""},
      {"click", R"({"selector":"a","timeoutMs":30001})",
       "browser automation timeout must not exceed 30000 ms"},
      {"click", R"({"selector":"a","timeoutMs":1.5})",
       "browser automation 'timeoutMs' must be an integer"},
      {"click", R"({"selector":"a","timeoutMs":-1})",
       "browser automation 'timeoutMs' must be an integer"},
      {"click", R"({"selector":"a","timeoutMs":"5"})",
       "browser automation 'timeoutMs' must be an integer"},
      {"click", R"({"timeoutMs":"5"})", "browser automation requires string 'selector'"},
      {"fill", R"({"selector":"a"})", "browser automation requires string 'value'"},
      {"fill", R"({"selector":"a","value":""})", ""},
      {"fill", fmt::format(R"({{"selector":"a","value":"{}"}})", mib), ""},
      {"fill", fmt::format(R"({{"selector":"a","value":"{}x"}})", mib),
       "browser automation 'value' is too long"},
      {"press", "{}", "browser automation requires string 'key'"},
      {"press", R"({"key":"Enter"})", ""},
      {"press", R"({"key":"Enter","selector":null})",
       "browser automation selector must be a string"},
      {"press", R"({"key":"Enter","selector":""})",
       "browser automation selector is empty or too long"},
      {"press", R"({"key":"Enter","shiftKey":null})",
       "browser automation 'shiftKey' must be boolean"},
      {"press", fmt::format(R"({{"key":"{}"}})", std::string(65, 'k')),
       "browser automation 'key' is empty or too long"},
      {"selectOption", R"({"selector":"s"})", "browser automation requires string array 'values'"},
      {"selectOption", R"({"selector":"s","values":[]})",
       "browser automation 'values' must contain 1 to 128 values"},
      {"selectOption", fmt::format(R"({{"selector":"s","values":{}}})", values_128), ""},
      {"selectOption", fmt::format(R"({{"selector":"s","values":{}}})", values_129),
       "browser automation 'values' must contain 1 to 128 values"},
      {"selectOption", R"({"selector":"s","values":[1]})",
       "browser automation 'values' values must be strings"},
      {"selectOption", fmt::format(R"({{"selector":"s","values":["{}x"]}})", long_item),
       "browser automation 'values' value is too long"},
      {"selectOption", fmt::format(R"({{"selector":"s","values":{}}})", full), ""},
      {"selectOption", fmt::format(R"({{"selector":"s","values":{}}})", over),
       "browser selected values exceed 1 MiB"},
      {"snapshot", R"({"includeStorage":null})",
       "browser automation 'includeStorage' must be boolean"},
      {"revision", "[]", ""},
      {"address", "{}", "browser automation requires string 'plane'"},
      {"address", R"({"plane":"css"})", "browser address plane is not supported"},
      {"address", R"({"plane":"page","field":"cookie"})", "page address field is not supported"},
      {"address", R"({"plane":"page","field":"url"})", ""},
      {"address", R"({"plane":"dom","selector":"a","all":1})",
       "browser automation 'all' must be boolean"},
      {"address", R"({"plane":"storage","area":"disk"})",
       "storage area must be 'local' or 'session'"},
      {"address", R"({"plane":"storage","area":"local","key":7})",
       "browser storage key must be a string"},
      {"address", R"({"plane":"storage","area":"local","key":""})",
       "browser storage key is empty or too long"},
      {"address", R"({"plane":"storage","area":"session"})", ""},
      {"address", R"({"plane":"computed","selector":"a","properties":["color"]})", ""},
      {"address", R"({"plane":"computed","properties":["color"]})",
       "browser automation requires string 'selector'"},
      {"storageSet", R"({"area":"local","key":"k"})", "browser automation requires string 'value'"},
      {"storageRemove", R"({"area":"","key":"k"})",
       "browser automation 'area' is empty or too long"},
      {"storageRemove", R"({"area":"local","key":"k"})", ""},
      {"back", "[1]", ""},
      {"pageState", "7", ""},
  };
  for (const auto& c : cases) {
    auto script = automation_script(c.method, parsed(c.args));
    if (c.refusal.empty()) {
      // The streamed message runs only when the expectation fails, so script.error() is never read
      // while the result holds a value. The arguments are cut to 80 characters because some cases
      // carry very long strings.
      EXPECT_TRUE(script.has_value())
          << c.method << " " << c.args.substr(0, 80) << ": " << script.error();
    } else {
      EXPECT_EQ(error_of(script), c.refusal) << c.method << " " << c.args.substr(0, 80);
    }
  }
}

TEST(BrowserAutomationArguments, TheInvocationTextWrapsTheCallInASuccessObject) {
  // Compares the whole text, since the page runs exactly this. The quote inside the selector has
  // to be escaped again when the arguments are written back as JSON, or it would end the string
  // early. The try/catch turns a page exception into an object with ok set to false, so
  // evaluate_json reads both outcomes in the same form.
  EXPECT_EQ(*automation_script("count", parsed(R"({"selector":"a\"b"})")),
            "(() => { try { return { ok: true, value: "
            "(globalThis.__VEXO_BROWSER_SURFACE__.call(\"count\", {\"selector\":\"a\\\"b\"})) }; "
            "} catch (error) { return { ok: false, error: String(error?.message || error) }; } "
            "})()");
}

TEST(BrowserAutomationRules, MethodKindsAndReadiness) {
  // Each of these waits for an element and changes the page, so it is both an element action and
  // exclusive.
  for (std::string_view method : {"click", "fill", "press", "selectOption", "scrollIntoView"}) {
    EXPECT_TRUE(is_element_action(method)) << method;
    EXPECT_TRUE(browser_call_requires_exclusive_automation(method)) << method;
  }
  // Exclusive without being element actions: these hold the session's lease but have no target
  // element to wait for.
  for (std::string_view method : {"back", "reload", "waitForLoad", "storageSet"}) {
    EXPECT_FALSE(is_element_action(method)) << method;
    EXPECT_TRUE(browser_call_requires_exclusive_automation(method)) << method;
  }
  // Reads may run beside an exclusive call. An unknown name also counts as not exclusive, so this
  // check does not replace the one for supported methods.
  for (std::string_view method : {"snapshot", "pageState", "count", "nope"}) {
    EXPECT_FALSE(browser_call_requires_exclusive_automation(method)) << method;
  }
  struct Case {
    std::string method;
    std::string state;
    bool ready;
  };
  // Flags count only as real booleans: "attached":"true" is not attached, and "disabled":"yes"
  // does not disable. Readiness depends on the method: click refuses a disabled element while
  // hover does not, fill also needs editable to be true, and scrollIntoView needs only attachment,
  // even with no element object.
  const Case cases[] = {
      {"click", R"({"attached":true,"element":{"visible":true}})", true},
      {"click", R"({"attached":true,"element":{"visible":true,"disabled":true}})", false},
      {"click", R"({"attached":true,"element":{"visible":true,"disabled":"yes"}})", true},
      {"click", R"({"attached":"true","element":{"visible":true}})", false},
      {"fill", R"({"attached":true,"element":{"visible":true}})", false},
      {"fill", R"({"attached":true,"element":{"visible":true,"editable":true}})", true},
      {"hover", R"({"attached":true,"element":{"visible":true,"disabled":true}})", true},
      {"hover", R"({"attached":true,"element":null})", false},
      {"scrollIntoView", R"({"attached":true})", true},
      {"scrollIntoView", R"({"attached":false})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(action_is_ready(c.method, parsed(c.state)), c.ready) << c.method << " " << c.state;
  }
}

// The arguments are the current page, the earlier time origin and the earlier URL. A missing
// earlier value means that the caller did not ask for that comparison.
TEST(BrowserAutomationRules, NavigationChanged) {
  const auto page = parsed(R"({"url":"https://a/","timeOrigin":1e-15})");
  // With nothing to compare against, any page counts as changed, even one that is not an object,
  // as the next line shows.
  EXPECT_TRUE(navigation_changed(page, std::nullopt, std::nullopt));
  EXPECT_TRUE(navigation_changed(parsed("7"), std::nullopt, std::nullopt));
  EXPECT_FALSE(navigation_changed(page, std::nullopt, "https://a/"));
  EXPECT_TRUE(navigation_changed(page, std::nullopt, "https://b/"));
  // Time origins are compared with a tiny tolerance rather than exactly: a difference of 1e-15 is
  // a change, 1e-17 is not.
  EXPECT_TRUE(navigation_changed(page, 0.0, std::nullopt));
  EXPECT_FALSE(navigation_changed(parsed(R"({"timeOrigin":1e-17})"), 0.0, std::nullopt));
  // A field of the wrong type is no evidence of a navigation. The same holds below for a page that
  // is not an object and for a numeric URL.
  EXPECT_FALSE(navigation_changed(parsed(R"({"timeOrigin":"1"})"), 0.0, std::nullopt));
  EXPECT_TRUE(navigation_changed(page, 1e-15, "https://b/")) << "either change suffices";
  EXPECT_FALSE(navigation_changed(parsed("7"), 0.0, "https://b/"));
  EXPECT_FALSE(navigation_changed(parsed(R"({"url":7})"), std::nullopt, "https://b/"));
}

// --- On a surface ------------------------------------------------------------------------------

class BrowserCalls : public ::testing::Test {
 protected:
  // Opens the session the tests share and keeps its label, which evaluate_json needs in place of
  // the session id. Reading the events also clears them, so the last line discards those from
  // opening and later checks see only what their own calls emit.
  void SetUp() override {
    ASSERT_TRUE(desktop_.invoke("open_browser_surface", open_request("s1")).resolved);
    label_ = desktop_.label("s1");
    desktop_.events("browser-surface://state");
  }

  // Runs the coroutine on the app's runtime and blocks the test thread until it ends. An answer
  // must therefore be queued before this is called; a test that has to act in the middle spawns
  // evaluate_json itself and keeps the future.
  Outcome<json::Value> evaluate(std::string script, AutomationLimits limits = {}) {
    auto future = asio::co_spawn(desktop_.app().runtime(),
                                 evaluate_json(desktop_.app(), label_, std::move(script), limits),
                                 asio::use_future);
    return future.get();
  }

  // Goes through the dispatcher, unlike evaluate, so argument checks, waiting and the lease all
  // apply. Both method and args are pasted in unescaped, and args must be JSON text.
  Answer call(std::string_view method, std::string_view args = "null") {
    return desktop_.invoke(
        "call_browser_surface",
        fmt::format(R"({{"sessionId":"s1","method":"{}","args":{}}})", method, args));
  }

  // Scripts pile up over the life of the surface, so the sizes checked in a test are running
  // totals, not counts for the latest call.
  std::vector<std::string> evaluated() { return desktop_.surface("s1")->evaluated; }

  SurfaceDesktop desktop_;
  std::string label_;
};

TEST_F(BrowserCalls, EvaluateJsonBoundsAndReadsThePageAnswer) {
  const std::string frame = R"({"ok":true,"value":""})";
  const std::size_t limit = AutomationLimits{}.result_bytes;
  // Pads the value so that the whole answer is exactly total bytes long. The frame takes 22 bytes,
  // so the value gets total minus 22. The limit covers the complete JSON text, not just the value
  // inside it.
  auto sized = [&](std::size_t total) {
    return fmt::format(R"({{"ok":true,"value":"{}"}})", std::string(total - frame.size(), 'x'));
  };
  desktop_.backend().queue_script_answer(sized(limit));
  auto whole = evaluate("s");
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->as_string().size(), limit - frame.size());
  desktop_.backend().queue_script_answer(sized(limit + 1));
  EXPECT_EQ(error_of(evaluate("s")), "browser automation result exceeds 2 MiB");

  struct Case {
    std::string answer;
    Outcome<json::Value> expected;
  };
  // A success without a value reads as null. An empty error text is passed on as it is, while an
  // answer without a boolean ok, or one that is not an object, gets the general failure message.
  const Case cases[] = {
      {R"({"ok":true})", json::Value()},
      {R"({"ok":true,"value":{"a":[1]}})", parsed(R"({"a":[1]})")},
      {R"({"ok":false,"error":""})", std::unexpected(std::string())},
      {R"({"ok":false,"error":"boom"})", std::unexpected(std::string("boom"))},
      {R"({"ok":"yes","value":1})", std::unexpected(std::string("browser automation failed"))},
      {R"([true])", std::unexpected(std::string("browser automation failed"))},
  };
  for (const auto& c : cases) {
    desktop_.backend().queue_script_answer(c.answer);
    EXPECT_EQ(evaluate("s"), c.expected) << c.answer;
  }
  // Only the prefix is compared, because the rest of the message comes from the JSON parser.
  desktop_.backend().queue_script_answer(std::string("{"));
  EXPECT_TRUE(error_of(evaluate("s")).starts_with("browser automation returned invalid JSON: "));
}

TEST_F(BrowserCalls, EvaluateJsonEndsWhenTheAnswerIsLateOrNeverComes) {
  AutomationLimits quick;
  // Shortens only the evaluation time; the other limits keep their defaults. The test really waits
  // this long.
  quick.evaluation = 200ms;
  desktop_.backend().hold_next_script_answer();
  EXPECT_EQ(error_of(evaluate("late", quick)), "browser automation timed out");
  // The late answer finds the channel closed and is dropped.
  EXPECT_TRUE(desktop_.backend().answer_held_script(ok_value("1")));

  desktop_.backend().hold_next_script_answer();
  auto future = asio::co_spawn(desktop_.app().runtime(),
                               evaluate_json(desktop_.app(), label_, "never"), asio::use_future);
  // The count is 2 because the script "late" was recorded first. The wait is needed so that the
  // shell already holds the callback when the next line releases it.
  ASSERT_TRUE(desktop_.backend().wait_until([&](const auto&) { return evaluated().size() == 2; }));
  // Releasing without an answer ends the wait at once with a message of its own, distinct from the
  // timeout above.
  EXPECT_TRUE(desktop_.backend().answer_held_script(std::nullopt));
  EXPECT_EQ(error_of(future.get()), "browser automation callback closed");

  // No surface has this label, so the script cannot even be started, and that failure has its own
  // prefix.
  auto gone =
      asio::co_spawn(desktop_.app().runtime(),
                     evaluate_json(desktop_.app(), "vexo-browser-gone", "s"), asio::use_future);
  EXPECT_TRUE(error_of(gone.get()).starts_with("failed to start browser automation: "));
}

TEST_F(BrowserCalls, SessionsMethodsAndTheirAnswers) {
  // The missing selector goes unreported here, which shows that the session is looked up before
  // the arguments are checked.
  EXPECT_EQ(desktop_.invoke("call_browser_surface", R"({"sessionId":"s2","method":"count"})"),
            rejected("browser surface session is not open"));
  EXPECT_EQ(call("nope"), rejected("browser automation method is not supported"));
  EXPECT_EQ(call("count"), rejected("browser automation requires string 'selector'"));
  EXPECT_TRUE(evaluated().empty()) << "refused arguments never reach the page";

  desktop_.backend().queue_script_answer(ok_value("3"));
  // The caller gets the bare value; the ok wrapper has been removed on the way.
  EXPECT_EQ(call("count", R"({"selector":"li"})"), (Answer{true, "3"}));
  EXPECT_EQ(evaluated().back(), *automation_script("count", parsed(R"({"selector":"li"})")));

  // The page reports only its URL. The two history flags are added on the native side and merged
  // into the page's object.
  desktop_.backend().queue_script_answer(ok_value(R"({"url":"https://example.com/"})"));
  EXPECT_EQ(
      call("pageState"),
      (Answer{true, R"({"url":"https://example.com/","canGoBack":false,"canGoForward":false})"}));

  // Reload goes to the surface itself instead of running a page script, so no answer is queued for
  // it. It emits no state event of its own.
  EXPECT_EQ(call("reload"), kNull);
  EXPECT_EQ(desktop_.surface("s1")->reloads, 1u);
  EXPECT_TRUE(desktop_.events("browser-surface://state").empty());

  // A successful call that changes the page emits one state event, even when its answer is null.
  desktop_.backend().queue_script_answer(ok_value("null"));
  EXPECT_EQ(call("storageSet", R"({"area":"local","key":"k","value":"v"})"), kNull);
  EXPECT_EQ(desktop_.events("browser-surface://state"),
            std::vector<std::string>{
                R"({"sessionId":"s1","url":"https://example.com/","loading":false})"});
}

TEST_F(BrowserCalls, ElementActionsWaitThenActOnce) {
  const std::string ready = ok_value(R"({"attached":true,"element":{"visible":true}})");
  const std::string hidden = ok_value(R"({"attached":true,"element":{"visible":false}})");
  // Answers are used in the order they are queued: the first query finds the element hidden, the
  // second finds it ready, and the third answer belongs to the click itself.
  desktop_.backend().queue_script_answer(hidden);
  desktop_.backend().queue_script_answer(ready);
  desktop_.backend().queue_script_answer(ok_value("true"));
  EXPECT_EQ(call("click", R"({"selector":"#a"})"), (Answer{true, "true"}));
  auto scripts = evaluated();
  ASSERT_EQ(scripts.size(), 3u);
  // The readiness query is sent with the selector alone.
  EXPECT_EQ(scripts[0], *automation_script("queryState", parsed(R"({"selector":"#a"})")));
  // Three scripts ran but only one event came out, so polling does not announce state. This read
  // also empties the list for the check after the next call.
  EXPECT_EQ(desktop_.events("browser-surface://state").size(), 1u);

  desktop_.backend().queue_script_answer(ready);
  // The element can change between the query and the action. A false from the action means that it
  // no longer qualified, and the call is refused without a retry or a state event.
  desktop_.backend().queue_script_answer(ok_value("false"));
  EXPECT_EQ(call("click", R"({"selector":"#a"})"),
            rejected("browser click target selector '#a' was no longer actionable"));
  EXPECT_TRUE(desktop_.events("browser-surface://state").empty());

  // A timeout of 0 queries exactly once.
  desktop_.backend().queue_script_answer(hidden);
  EXPECT_EQ(call("fill", R"({"selector":"#a","value":"x","timeoutMs":0})"),
            rejected("timed out after 0 ms waiting for selector '#a' to become visible, enabled, "
                     "and editable for fill"));
  // Three scripts from the first click, two from the second and one query here. The fill itself
  // never ran, or the total would be 7.
  EXPECT_EQ(evaluated().size(), 6u);

  // Without a selector, "press" acts at once.
  desktop_.backend().queue_script_answer(ok_value("true"));
  EXPECT_EQ(call("press", R"({"key":"Enter"})"), (Answer{true, "true"}));
  EXPECT_EQ(evaluated().size(), 7u);
}

TEST_F(BrowserCalls, WaitsMeetTheirConditionOrTimeOut) {
  // Absence is what this wait asks for, so it succeeds on its single query and has no element to
  // return.
  desktop_.backend().queue_script_answer(ok_value(R"({"attached":false})"));
  EXPECT_EQ(call("waitForSelector", R"({"selector":"#a","state":"detached","timeoutMs":0})"),
            kNull);
  desktop_.backend().queue_script_answer(ok_value(R"({"attached":true,"visible":false})"));
  // A state that is not a string falls back to visible, as the message shows. An unknown string,
  // tried next, is refused instead.
  EXPECT_EQ(call("waitForSelector", R"({"selector":"#a","state":7,"timeoutMs":0})"),
            rejected("timed out after 0 ms waiting for selector '#a' to become visible"));
  EXPECT_EQ(call("waitForSelector", R"({"selector":"#a","state":"gone"})"),
            rejected("browser selector wait state must be attached, visible, hidden, or detached"));

  // Errors are retried until the wait ends; then the last one is the answer.
  desktop_.backend().queue_script_answer(std::unexpected(std::string("page busy")));
  desktop_.backend().queue_script_answer(
      ok_value(R"({"attached":true,"visible":true,"element":{"tag":"a"}})"));
  // A met wait returns the element object from the state, not the whole state.
  EXPECT_EQ(call("waitForSelector", R"({"selector":"#a","timeoutMs":5000})"),
            (Answer{true, R"({"tag":"a"})"}));

  const std::string page =
      R"({"url":"https://example.com/","readyState":"complete","timeOrigin":5})";
  desktop_.backend().queue_script_answer(ok_value(page));
  EXPECT_EQ(call("waitForLoad", R"({"readyState":"interactive","url":"HTTPS://example.com"})"),
            (Answer{true, page}));
  desktop_.backend().queue_script_answer(ok_value(page));
  // The page is complete, but its URL still equals afterUrl, so no navigation has been seen and
  // the wait runs out. Without a readyState argument the wait is for complete.
  EXPECT_EQ(call("waitForLoad", R"({"afterUrl":"https://example.com/","timeoutMs":0})"),
            rejected("timed out after 0 ms waiting for page to become complete after navigation"));
  desktop_.backend().queue_script_answer(ok_value(page));
  EXPECT_EQ(call("waitForLoad", R"({"url":"https://other.example/","timeoutMs":0})"),
            rejected("timed out after 0 ms waiting for page at 'https://other.example/' to "
                     "become complete"));
  EXPECT_EQ(call("waitForLoad", R"({"afterTimeOrigin":"5"})"),
            rejected("browser page wait time origin must be a number"));
  EXPECT_EQ(call("waitForLoad", R"({"url":5})"),
            rejected("browser page wait URL must be a string"));
}

TEST_F(BrowserCalls, ASecondExclusiveCallIsRefusedBesideASnapshot) {
  // Holding the answer freezes the click inside its readiness query, which keeps the session's
  // lease taken while the other calls are tried.
  desktop_.backend().hold_next_script_answer();
  auto first =
      std::async(std::launch::async, [&] { return call("click", R"({"selector":"#a"})"); });
  // Seeing the script proves that the first click is past its lease check; without this wait, the
  // second click could win the lease.
  ASSERT_TRUE(desktop_.backend().wait_until([&](const auto&) { return evaluated().size() == 1; }));
  EXPECT_EQ(call("click", R"({"selector":"#a"})"),
            rejected("another browser automation operation is already running for this session"));
  // The held query takes nothing from the queue, so this answer goes to the snapshot, which needs
  // no lease.
  desktop_.backend().queue_script_answer(ok_value(R"({"title":"x"})"));
  EXPECT_EQ(call("snapshot"), (Answer{true, R"({"title":"x"})"}));
  // Queued before the held answer is released, because the click may run its action immediately
  // afterwards. Queued before the snapshot's answer, it would have been used up by the snapshot.
  desktop_.backend().queue_script_answer(ok_value("true"));
  ASSERT_TRUE(desktop_.backend().answer_held_script(
      ok_value(R"({"attached":true,"element":{"visible":true}})")));
  EXPECT_EQ(first.get(), (Answer{true, "true"}));
  // The lease is gone with the call.
  desktop_.backend().queue_script_answer(ok_value("null"));
  EXPECT_EQ(call("back"), kNull);
}

}  // namespace
}  // namespace vexo::desktop::browser_surfaces
