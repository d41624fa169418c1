#pragma once

// The front-end join scenario: the real front end, loaded in the self-test window, opens two
// browser panes of its own; the run drives that page (clicks, typing, keys, theme and window
// size) and checks through the native side that the child panes follow it.

#include <array>

#include "browser/self_test/run.hpp"

namespace vexo::desktop::browser_surface_qa::frontend {

struct JoinPane {
  std::string_view name;
  std::string_view session_id;
};

// The front end's fixture workspace, always walked in this order.
inline constexpr std::array<JoinPane, 2> kJoinPanes{{
    {"primary", "native-join:Browser_1"},
    {"reference",
     R"(["browser-pane",1,"account","native-join",0,"live",null,"reference","reference"])"},
}};

inline constexpr std::size_t kWaitAttempts = 300;
inline constexpr std::size_t kCallAttempts = 300;
inline constexpr std::size_t kAdmissionAttempts = 300;
inline constexpr std::size_t kLayoutAttempts = 300;
inline constexpr std::size_t kHideAttempts = 100;
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::uint64_t kLoadWaitMs = 10'000;
inline constexpr double kWindowHeightPoints = 900;
inline constexpr double kBoundsTolerance = 1;

// The page scripts, built from their parts.
std::string ui_script(std::string_view expression);
std::string click_script(std::string_view selector);
std::string address_script(std::string_view address);
std::string draft_expression(std::string_view address);

// A native layout entry from a pane's native state: visible only when "hidden" is false.
json::Value native_layout_entry(std::string_view pane, const json::Value& state);
// Whether every native entry agrees with the front end's view of the same pane.
bool layout_matches(const json::Value& views, const json::Value& native);

// The value of `expression` in the page of `webview`.
asio::awaitable<Outcome<json::Value>> ui(shell::App app, std::string webview,
                                         std::string expression);
// Polls until `expression` is the boolean true; an evaluation error ends it at once.
asio::awaitable<Status> wait_ui(shell::App app, std::string webview, std::string expression);
asio::awaitable<Status> click(shell::App app, std::string webview, std::string selector);
// Types into the reference pane's address field; submits the form when asked.
asio::awaitable<Status> set_address(shell::App app, std::string webview, std::string address,
                                    bool submit);
// One automation call on a session the front end drives too, waiting out its exclusive calls.
asio::awaitable<Outcome<json::Value>> joined_call(shell::App app, std::string session_id,
                                                  std::string method, json::Value args);

struct Layout {
  json::Value views;
  json::Value native;
};
asio::awaitable<Outcome<Layout>> layout(shell::App app, std::string webview);

asio::awaitable<Status> run(shell::App app, std::string webview,
                            const BrowserSurfaceQaConfig& config,
                            BrowserSurfaceQaRecorder& recorder);

}  // namespace vexo::desktop::browser_surface_qa::frontend
