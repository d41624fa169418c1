// The front-end join scenario's pure parts (the page scripts, the native layout entry and the
// layout agreement) and its page helpers on the headless shell, whose page answers are queued.

#include "browser/self_test/frontend_scenario.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "browser_surfaces_desktop.hpp"

namespace vexo::desktop::browser_surface_qa::frontend {
namespace {

using browser_surfaces::error_of;
using browser_surfaces::open_request;
using browser_surfaces::SurfaceDesktop;

// Text that does not parse fails the test but still yields a default value, so the remaining cases
// of a table run.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Pins the exact script text, because the page tests below recognize scripts by comparing with
// these same builders.
TEST(FrontendJoinScripts, AreBuiltFromTheirPartsWithJsonQuotedText) {
  EXPECT_EQ(ui_script("innerWidth===390"), "({ok:true,value:(innerWidth===390)})");
  // The selector goes in as a JSON string, and a missing node throws, so that a click on nothing
  // becomes an error and not a silent success.
  EXPECT_EQ(click_script("[data-qa=light]"),
            "(() => {const node=document.querySelector(\"[data-qa=light]\");if(!node)throw "
            "Error('Missing QA action');node.click();return true;})()");
  // The value is set through the prototype's setter because React tracks assignments made on the
  // input itself. The bubbling input event then lets React see the change. The quotes in the
  // address show the escaping.
  EXPECT_EQ(address_script("http://127.0.0.1:1/a?b=\"c\""),
            "(() => {const input=document.querySelector('[data-workspace-pane-id=reference] "
            ".browser-surface__location input');if(!input)throw Error('Missing actual address "
            "input');Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,'value').set.call("
            "input,\"http://127.0.0.1:1/a?b=\\\"c\\\"\");input.dispatchEvent(new "
            "Event('input',{bubbles:true}));return true;})()");
  EXPECT_EQ(draft_expression("x"),
            "window.vexoBrowserNativeJoinQa.inspect().views.find(view=>view.pane==='reference')."
            "draft===\"x\"");
  EXPECT_EQ(kJoinPanes[1].session_id.size(), 80u);
}

// A pane counts as visible just for the boolean false under hidden; anything unclear becomes a
// hidden pane.
TEST(FrontendJoinLayout, NativeEntryIsVisibleOnlyWhenHiddenIsFalse) {
  struct Case {
    std::string_view state;
    std::string_view entry;
  };
  // The string "false", a missing key and a state that is no object all give visible false. Bounds
  // are carried over as they are, even an empty array, and become null when absent.
  const Case cases[] = {
      {R"({"hidden":false,"bounds":{"x":1,"y":2,"width":3,"height":4}})",
       R"({"pane":"p","visible":true,"bounds":{"x":1,"y":2,"width":3,"height":4}})"},
      {R"({"hidden":true,"bounds":[]})", R"({"pane":"p","visible":false,"bounds":[]})"},
      {R"({"hidden":"false"})", R"({"pane":"p","visible":false,"bounds":null})"},
      {R"({})", R"({"pane":"p","visible":false,"bounds":null})"},
      {R"([false])", R"({"pane":"p","visible":false,"bounds":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_json(native_layout_entry("p", parsed(c.state)), parsed(c.entry))) << c.state;
  }
}

// Compares what the page says with what the native side shows, within a tolerance of one on each
// coordinate.
TEST(FrontendJoinLayout, MatchesWithinOnePerCoordinate) {
  const std::string shown =
      R"([{"pane":"a","visible":true,"bounds":{"x":10,"y":20,"width":300,"height":400}}])";
  struct Case {
    std::string_view views;
    std::string native;
    bool matches;
  };
  // Bounds of 11, 19, 301 and 399 against 10, 20, 300 and 400 are each off by one and pass, while
  // 11.5 is off by 1.5 and fails. A coordinate given as a string fails too. Views that are no
  // array count as empty, so 7 agrees with []. The entry whose visible is 7 is left out of the
  // comparison, and a hidden entry without bounds agrees with null.
  const Case cases[] = {
      {"7", "[]", true},
      {"[]", "{}", false},
      {"[]", shown, false},
      {"{}", shown, false},
      {R"([{"pane":"b","visible":true,"bounds":{"x":10,"y":20,"width":300,"height":400}}])", shown,
       false},
      {R"([{"pane":"a","bounds":{"x":10,"y":20,"width":300,"height":400}}])", shown, false},
      {R"([{"pane":"a","visible":"true","bounds":{"x":10,"y":20,"width":300,"height":400}}])",
       shown, false},
      {R"([{"pane":"a","visible":true,"bounds":{"x":11,"y":19,"width":301,"height":399}}])", shown,
       true},
      {R"([{"pane":"a","visible":true,"bounds":{"x":11.5,"y":20,"width":300,"height":400}}])",
       shown, false},
      {R"([{"pane":"a","visible":true,"bounds":{"x":10,"y":20,"width":300,"height":"400"}}])",
       shown, false},
      {R"([{"pane":"a","visible":true}])", R"([{"pane":"a","visible":true,"bounds":null}])", false},
      {R"([{"pane":"a","visible":false}])", R"([{"pane":"a","visible":false,"bounds":null}])",
       true},
      {R"([{"pane":"a","visible":true,"bounds":{"x":10,"y":20,"width":300,"height":400}},
          {"pane":"z","visible":7}])",
       shown, true},
      {R"([{"visible":false}])", R"([{"visible":false,"bounds":null}])", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout_matches(parsed(c.views), parsed(c.native)), c.matches)
        << c.views << " / " << c.native;
  }
}

// The page helpers against a headless surface whose answers the test queues.
class FrontendJoinPage : public ::testing::Test {
 protected:
  // The helpers address a surface by its label, so the session is opened first and its label kept
  // for the tests.
  void SetUp() override {
    ASSERT_TRUE(desktop_.invoke("open_browser_surface", open_request("s1")).resolved);
    label_ = desktop_.label("s1");
  }

  template <class Awaitable>
  auto await(Awaitable awaitable) {
    // Runs the coroutine on the application's runtime and blocks the test thread until it ends. An
    // exception thrown inside it comes out of get().
    return asio::co_spawn(desktop_.app().runtime(), std::move(awaitable), asio::use_future).get();
  }

  // Returns a copy of the scripts run so far, in order, so a later evaluation does not change a
  // list that a test already holds.
  std::vector<std::string> evaluated() { return desktop_.surface("s1")->evaluated; }

  SurfaceDesktop desktop_;
  std::string label_;
};

// The values 1, "true" and an object are truthy in JavaScript but must not end the wait.
TEST_F(FrontendJoinPage, WaitUiTakesOnlyTheBooleanTrue) {
  for (auto value : {"1", R"("true")", R"({"a":1})", "false", "true"}) {
    desktop_.backend().queue_script_answer(fmt::format(R"({{"ok":true,"value":{}}})", value));
  }
  EXPECT_EQ(error_of(await(wait_ui(desktop_.app(), label_, "ready"))), "");
  auto scripts = evaluated();
  // One script for each queued answer: four attempts that did not count and the fifth, which
  // returned the boolean true.
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_EQ(scripts.back(), ui_script("ready"));
}

// A false value means not ready yet and leads to another attempt; an answer with ok false means
// the script itself failed, and repeating it is pointless.
TEST_F(FrontendJoinPage, AnEvaluationErrorEndsTheWaitAtItsFirstAttempt) {
  desktop_.backend().queue_script_answer(std::string(R"({"ok":false,"error":"boom"})"));
  EXPECT_EQ(error_of(await(wait_ui(desktop_.app(), label_, "thrown"))), "boom");
  EXPECT_EQ(evaluated().size(), 1u);
  desktop_.backend().queue_script_answer(
      std::string(R"({"ok":false,"error":"Missing QA action"})"));
  EXPECT_EQ(error_of(await(click(desktop_.app(), label_, ".absent"))), "Missing QA action");
  // The click script is wrapped by ui_script like any other expression, so its exception comes
  // back as an error text.
  EXPECT_EQ(evaluated().back(), ui_script(click_script(".absent")));
}

TEST_F(FrontendJoinPage, SetAddressTypesWaitsForTheDraftAndSubmitsWhenAsked) {
  // One answer for each step: typing the address, waiting for the draft, and submitting the form.
  for (int i = 0; i < 3; ++i) {
    desktop_.backend().queue_script_answer(std::string(R"({"ok":true,"value":true})"));
  }
  EXPECT_EQ(error_of(await(set_address(desktop_.app(), label_, "http://a/", true))), "");
  auto scripts = evaluated();
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], ui_script(address_script("http://a/")));
  // The draft is checked before the submission, since the page's state may follow the input event
  // with a delay and would otherwise submit the old address.
  EXPECT_EQ(scripts[1], ui_script(draft_expression("http://a/")));
  // requestSubmit() raises the submit event that the page's form handler needs, which a plain
  // submit() does not.
  EXPECT_TRUE(scripts[2].find("requestSubmit()") != std::string::npos) << scripts[2];
}

// Takes the expected text from a direct call, so the test states just that joined_call leaves this
// refusal unchanged.
TEST_F(FrontendJoinPage, JoinedCallPassesOtherRefusalsOnAtOnce) {
  auto args = json::Value(json::Object{{"plane", json::Value("page")}});
  auto direct = await(call(desktop_.app(), "not-open", "address", args));
  auto joined = await(joined_call(desktop_.app(), "not-open", "address", args));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(error_of(joined), direct.error());
}

}  // namespace
}  // namespace vexo::desktop::browser_surface_qa::frontend
