#include "presentation/audience_window.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sidecars/supervisor.hpp"

namespace vexo::desktop {
namespace {

constexpr std::size_t kSessionLength = 36;
constexpr std::string_view kWorkbenchPrefix = "workbench-";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The textual form of a UUID, any version, either case.
bool is_session_id(std::string_view session) {
  if (session.size() != kSessionLength) return false;
  for (std::size_t i = 0; i < session.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? session[i] != '-' : !is_hex_digit(session[i])) return false;
  }
  return true;
}

bool is_presenter_label(std::string_view label) {
  if (label == "main") return true;
  if (label.size() <= kWorkbenchPrefix.size() || !label.starts_with(kWorkbenchPrefix)) {
    return false;
  }
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Main: the audience window focused when it exists (whatever the address now reads), else
// built at `url`.
commands::Outcome<std::string> show_audience_window(shell::App& app, const std::string& label,
                                                    const std::expected<Url, std::string>& url) {
  if (auto existing = app.window(label)) {
    if (auto focused = existing->set_focus(); !focused) return std::unexpected(focused.error());
    return label;
  }
  if (!url) return std::unexpected(url.error());
  shell::WindowOptions options;
  options.label = label;
  options.url = url->href();
  options.title = std::string(kAudienceTitle);
  options.width = kAudienceWidth;
  options.height = kAudienceHeight;
  options.initialization_scripts = {std::string(kAudienceInitializationScript)};
  options.navigation_filter = [audience = *url](std::string_view candidate) {
    return audience_navigation_allowed(audience, candidate);
  };
  if (auto built = app.create_window(options); !built) return std::unexpected(built.error());
  return label;
}

}  // namespace

std::expected<std::string, std::string> audience_label(std::string_view presenter,
                                                       std::string_view session) {
  if (!is_session_id(session)) return std::unexpected(std::string(kInvalidSessionText));
  if (!is_presenter_label(presenter)) return std::unexpected(std::string(kNotAWorkbenchText));
  return fmt::format("deck-audience-{}-{}", presenter, session);
}

std::expected<Url, std::string> audience_url(std::string_view node_api_url,
                                             std::string_view presenter, std::string_view session) {
  auto url = parse_url(node_api_url);
  if (!url) return std::unexpected(std::move(url.error()));
  url->path = std::string(kAudiencePagePath);
  url->opaque_path = false;
  url->query = "presenter=" + form_urlencode(presenter);
  url->fragment = std::string(session);
  // Serialized and read back, so that what is compared later is what the page is given.
  return parse_url(url->href());
}

bool audience_navigation_allowed(const Url& audience, std::string_view candidate) {
  auto url = parse_url(candidate);
  if (!url) return false;
  auto origin = url->origin();
  if (origin == "null" || origin != audience.origin()) return false;
  return url->path == audience.path && url->query == audience.query &&
         url->fragment == audience.fragment;
}

asio::awaitable<commands::Outcome<std::string>> open_deck_audience(
    const DeckAudienceArgs& args, commands::Invocation& invocation) {
  auto label = audience_label(invocation.window_label(), args.session);
  if (!label) co_return std::unexpected(std::move(label.error()));
  auto app = invocation.app();
  auto sidecars = app.state<SidecarState>();
  // The node facade serves the audience page.
  if (auto stopped = sidecars ? sidecars->stopped(Sidecar::NodeFacade) : std::nullopt) {
    co_return std::unexpected(std::move(*stopped));
  }
  auto url = audience_url(sidecars ? sidecars->node_api_url() : std::string(),
                          invocation.window_label(), args.session);
  auto shown = commands::on_main_thread(app, [app, label = *label, url = std::move(url)]() mutable {
    return show_audience_window(app, label, url);
  });
  co_return co_await std::move(shown);
}

commands::Outcome<void> close_deck_audience(const DeckAudienceArgs& args,
                                            commands::Invocation& invocation) {
  auto label = audience_label(invocation.window_label(), args.session);
  if (!label) return std::unexpected(std::move(label.error()));
  auto app = invocation.app();
  // The shell's window calls belong to the main thread; the destroy is queued there.
  auto posted = app.run_on_main_thread([app, label = std::move(*label)]() {
    if (auto window = app.window(label)) (void)window->destroy();
  });
  if (!posted) return std::unexpected(posted.error());
  return {};
}

}  // namespace vexo::desktop
