/*
 * Takes the audience window from its parts to the whole: the label made of presenter and session,
 * the page URL built from them, the filter that holds navigation to that URL, and last the open
 * and close commands on a headless desktop. The label is the window's identity, so opening,
 * refocusing and closing all depend on the same presenter and session giving the same string. The
 * command tests call through FrameDesktop::invoke, whose Answer pairs a success flag with JSON
 * text. The pure functions report failure in the error half of a std::expected, and the commands
 * pass that text on as a rejection.
 */
#include "presentation/audience_window.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_desktop.hpp"

namespace vexo::desktop {
namespace {

using frame_test::Answer;
using frame_test::FrameDesktop;
using frame_test::rejected;

// The two constants differ only in letter case. The case is kept and not folded, so the code
// treats them as two sessions with two labels and two windows.
constexpr std::string_view kSession = "0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c01";
constexpr std::string_view kUpperSession = "0F8E3C2A-5B7D-4E91-A3C6-2D4F6B8A9C01";

// Doubled braces are how fmt writes a literal brace, so "nope" becomes {"session":"nope"}. The
// session is pasted in without JSON escaping and must not hold quotes or backslashes.
std::string session_args(std::string_view session) {
  return fmt::format(R"({{"session":"{}"}})", session);
}

TEST(DeckAudience, LabelsCheckTheSessionThenThePresenter) {
  struct Case {
    std::string presenter;
    std::string session;
    // Holds either the label or the refusal text, so one comparison covers both the outcome and
    // its wording.
    std::expected<std::string, std::string> label;
  };
  auto refused = [](std::string_view text) { return std::unexpected(std::string(text)); };
  // The refused sessions lack hyphens, have one hyphen moved by a place while the length stays 36,
  // end in a digit that is not hex, or are empty. A presenter is "main" or "workbench-" with a
  // non-empty suffix; the prefix is case-sensitive and a slash is refused. An audience label is no
  // presenter either, so an audience window cannot present in its turn.
  const std::vector<Case> cases{
      {"main", std::string(kSession), "deck-audience-main-" + std::string(kSession)},
      {"workbench-2", std::string(kUpperSession),
       "deck-audience-workbench-2-" + std::string(kUpperSession)},
      {"workbench-a_b-c", std::string(kSession),
       "deck-audience-workbench-a_b-c-" + std::string(kSession)},
      {"main", "0f8e3c2a5b7d4e91a3c62d4f6b8a9c01", refused(kInvalidSessionText)},
      {"main", "0f8e3c2a5-b7d-4e91-a3c6-2d4f6b8a9c01", refused(kInvalidSessionText)},
      {"main", "0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c0g", refused(kInvalidSessionText)},
      {"main", "", refused(kInvalidSessionText)},
      {"workbench-", std::string(kSession), refused(kNotAWorkbenchText)},
      {"workbench-1/2", std::string(kSession), refused(kNotAWorkbenchText)},
      {"Workbench-1", std::string(kSession), refused(kNotAWorkbenchText)},
      {"deck-audience-main-" + std::string(kSession), std::string(kSession),
       refused(kNotAWorkbenchText)},
      // Both wrong: the session is reported.
      {"Workbench-1", "nope", refused(kInvalidSessionText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.presenter + " " + c.session);
    EXPECT_EQ(audience_label(c.presenter, c.session), c.label);
  }
}

TEST(DeckAudience, TheUrlIsThePageOnTheFacadesOrigin) {
  // The base carries a path, a query and a fragment to show that just its origin survives. The
  // presenter goes into the query and the session into the fragment, which a browser does not send
  // to the server.
  auto url = audience_url("http://127.0.0.1:4567/some/base?x=1#y", "workbench-3", kUpperSession);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "http://127.0.0.1:4567/deck-audience.html?presenter=workbench-3#" +
                             std::string(kUpperSession));
  // With an empty base there is no origin to build on, so the result is an error although
  // presenter and session are valid.
  EXPECT_FALSE(audience_url("", "main", kSession));
}

TEST(DeckAudience, NavigationStaysOnTheAudienceUrl) {
  auto url = audience_url("http://127.0.0.1:4567", "main", kSession);
  ASSERT_TRUE(url);
  const std::string page = url->href();
  const std::string fragment = "#" + std::string(kSession);
  struct Case {
    std::string candidate;
    bool allowed;
  };
  // Each refused web address departs from the page in one part: path, presenter, missing query,
  // fragment, port, scheme or host. The host is compared as text, so localhost does not pass for
  // 127.0.0.1. Text that does not parse as a URL is refused as well.
  const std::vector<Case> cases{
      {page, true},
      {"http://127.0.0.1:4567/deck-audience.html?presenter=main" + fragment, true},
      {"http://127.0.0.1:4567/other.html?presenter=main" + fragment, false},
      {"http://127.0.0.1:4567/deck-audience.html?presenter=workbench-1" + fragment, false},
      {"http://127.0.0.1:4567/deck-audience.html" + fragment, false},
      {"http://127.0.0.1:4567/deck-audience.html?presenter=main#other", false},
      {"http://127.0.0.1:4567/deck-audience.html?presenter=main", false},
      {"http://127.0.0.1:4568/deck-audience.html?presenter=main" + fragment, false},
      {"https://127.0.0.1:4567/deck-audience.html?presenter=main" + fragment, false},
      {"http://localhost:4567/deck-audience.html?presenter=main" + fragment, false},
      {"data:text/html,hello", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(audience_navigation_allowed(*url, c.candidate), c.allowed);
  }
}

TEST(DeckAudience, OpensFocusesAndClosesOneWindowPerPresenterAndSession) {
  FrameDesktop desktop;
  // The presenter is taken from the window that makes the call; the arguments carry nothing but
  // the session. The first workbench has the label "main", which is why that word appears in the
  // audience label.
  auto main = desktop.open_workbench();
  auto other = desktop.open_workbench();
  const std::string label = "deck-audience-main-" + std::string(kUpperSession);
  // The answer is JSON, so the label comes back inside quotes.
  EXPECT_EQ(desktop.invoke("open_deck_audience", session_args(kUpperSession), main),
            (Answer{true, "\"" + label + "\""}));
  auto window = desktop.backend().window_state(label);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->options.url, std::string(frame_test::kNodeUrl) +
                                     "/deck-audience.html?presenter=main#" +
                                     std::string(kUpperSession));
  EXPECT_EQ(window->options.title, "Vexo presentation");
  EXPECT_EQ(window->options.width, 1280);
  EXPECT_EQ(window->options.height, 760);
  EXPECT_EQ(window->options.initialization_scripts,
            std::vector<std::string>{"window.__VEXO_SHELL_PLATFORM__ = 'desktop';"});
  ASSERT_TRUE(window->options.navigation_filter);
  // The filter installed on the window accepts its own address and refuses the root of the same
  // origin.
  EXPECT_TRUE(window->options.navigation_filter(window->options.url));
  EXPECT_FALSE(window->options.navigation_filter(std::string(frame_test::kNodeUrl) + "/"));
  // Never a workbench window.
  EXPECT_FALSE(desktop.windows().chrome(label));

  // Opened again: the same window is focused, not rebuilt.
  ASSERT_TRUE(desktop.backend().user_focus(main));
  EXPECT_EQ(desktop.invoke("open_deck_audience", session_args(kUpperSession), main),
            (Answer{true, "\"" + label + "\""}));
  // The focus was moved to the main window just before, so it can be here only because the second
  // open brought it back.
  EXPECT_TRUE(desktop.backend().window_state(label)->focused);
  // Two workbenches and one audience window; a rebuilt window or a second one would show in this
  // count or in the label.
  EXPECT_EQ(desktop.backend().window_labels().size(), 3u);
  // Another session gives another window.
  EXPECT_TRUE(desktop.invoke("open_deck_audience", session_args(kSession), main).resolved);
  EXPECT_EQ(desktop.backend().window_labels().size(), 4u);

  // Another presenter does not reach it.
  EXPECT_EQ(desktop.invoke("close_deck_audience", session_args(kUpperSession), other),
            (Answer{true, "null"}));
  EXPECT_EQ(desktop.invoke("open_deck_audience", session_args("nope"), main),
            rejected(kInvalidSessionText));
  // Closing from the other workbench answered null, just as a real close does, so the window
  // itself has to be looked up to see that it survived.
  EXPECT_TRUE(desktop.backend().window_state(label));

  EXPECT_EQ(desktop.invoke("close_deck_audience", session_args(kUpperSession), main),
            (Answer{true, "null"}));
  // The window may go away after the command has answered, so its absence is waited for.
  EXPECT_TRUE(desktop.backend().wait_until(
      [&](const auto& backend) { return !backend.window_state(label); }));
  // Closing a window that is already gone still succeeds, which lets a page repeat the call.
  EXPECT_EQ(desktop.invoke("close_deck_audience", session_args(kUpperSession), main),
            (Answer{true, "null"}));
}

TEST(DeckAudience, AnInvalidFacadeAddressOpensNothing) {
  // The empty second argument is the facade address. The slot allocated next registers the label
  // "main" without opening a window, so the command has a caller while the backend's list stays
  // empty.
  FrameDesktop desktop({}, "");
  ASSERT_TRUE(desktop.windows().allocate().has_value());
  auto answer = desktop.invoke("open_deck_audience", session_args(kSession), "main");
  // The page is told the URL parser's own error text, unchanged.
  EXPECT_EQ(answer, rejected(parse_url("").error()));
  EXPECT_TRUE(desktop.backend().window_labels().empty());
}

}  // namespace
}  // namespace vexo::desktop
