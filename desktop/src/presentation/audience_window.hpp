#pragma once

// The deck audience window: a second, audience-facing window of one presentation session,
// showing the front end's audience page from the node facade for one presenter window. Its
// label is derived from the presenter and the session, so there is at most one per pair, and
// only the presenter that opened it reaches it. It may navigate nowhere but its own address,
// is not a workbench window (the registry never holds it) and keeps no state here: whether it
// exists is read from the shell's windows on every call.

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "vexo/foundation/url.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kInvalidSessionText = "Invalid presentation session";
inline constexpr std::string_view kNotAWorkbenchText =
    "Only a workbench can open an audience window";
inline constexpr std::string_view kAudiencePagePath = "/deck-audience.html";
inline constexpr std::string_view kAudienceTitle = "Vexo presentation";
inline constexpr double kAudienceWidth = 1280;
inline constexpr double kAudienceHeight = 760;
inline constexpr std::string_view kAudienceInitializationScript =
    "window.__VEXO_SHELL_PLATFORM__ = 'desktop';";

// "deck-audience-{presenter}-{session}"; the session is checked first.
std::expected<std::string, std::string> audience_label(std::string_view presenter,
                                                       std::string_view session);

// The node facade's base address with the audience page's path, the presenter as the only
// query pair and the session as the fragment; the URL parser's text when the base is invalid.
std::expected<Url, std::string> audience_url(std::string_view node_api_url,
                                             std::string_view presenter, std::string_view session);

// Whether an audience window at `audience` may go to `candidate`: the same origin (an opaque
// one equals none), path, query and fragment.
bool audience_navigation_allowed(const Url& audience, std::string_view candidate);

struct DeckAudienceArgs {
  std::string session;
};

asio::awaitable<commands::Outcome<std::string>> open_deck_audience(
    const DeckAudienceArgs& args, commands::Invocation& invocation);
commands::Outcome<void> close_deck_audience(const DeckAudienceArgs& args,
                                            commands::Invocation& invocation);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::DeckAudienceArgs> {
  static constexpr std::string_view expectation = "struct DeckAudienceArgs";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("session", &desktop::DeckAudienceArgs::session));
};

}  // namespace vexo::json

namespace vexo::desktop {

inline constexpr auto kDeckAudienceCommands =
    commands::family_table<context::CommandFamily::Windows>(
        commands::body<close_deck_audience>("close_deck_audience"),
        commands::body<open_deck_audience>("open_deck_audience"));

}  // namespace vexo::desktop
