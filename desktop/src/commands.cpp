/*
 * Joins the family command tables at compile time into one table, sorted by name and checked
 * against the command list, and runs IPC calls from it. dispatch finds a call's row by binary
 * search and hands it to invoke, which wraps the app and the call in an Invocation and starts the
 * body on the calling thread or in a task on the runtime. From then on the Invocation owns the
 * call, and the body reads its arguments through it.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ai_capture.hpp"
#include "browser_surfaces.hpp"
#include "conversation_commands.hpp"
#include "deck_audience.hpp"
#include "desktop_preferences.hpp"
#include "document_commands.hpp"
#include "document_publication.hpp"
#include "document_recovery_commands.hpp"
#include "frame_presentation.hpp"
#include "local_sources.hpp"
#include "package_center_commands.hpp"
#include "print_studio_commands.hpp"
#include "publication_commands.hpp"
#include "system_logging_commands.hpp"
#include "update_commands.hpp"
#include "window_commands.hpp"

namespace vexo::desktop::commands {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Serves as the reason in invalid_args_text, so a call of `open` without `id` reads: invalid args
// `id` for command `open`: command open missing required key id.
std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string unmanaged_state_text(std::string_view param, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`", param, command);
}

Invocation::Invocation(shell::App app, shell::IpcCall call)
    : app_(std::move(app)), call_(std::move(call)) {}

// An absent key is not an error here but nullptr, which required and optional each treat in their
// own way. A pointer returned leads into this invocation's own call and must not outlive it.
Outcome<const json::Value*> Invocation::argument(std::string_view key) const {
  if (!call_.arguments.is_object()) {
    return std::unexpected(invalid_args_text(key, command(), kArgumentsNotObjectText));
  }
  return call_.arguments.find(key);
}

namespace {

// The family tables joined, in byte order of the names.
template <std::size_t... N>
consteval auto join(const FamilyTable<N>&... tables) {
  std::array<CommandBody, (N + ...)> joined{};
  // The fold runs left to right, so each table lands behind the one before: tables of 2 and 3 rows
  // start at 0 and 2.
  std::size_t at = 0;
  ((std::ranges::copy(tables.bodies, joined.begin() + at), at += N), ...);
  std::ranges::sort(joined, {}, &CommandBody::name);
  return joined;
}

// A new family needs its table in the join below as well. bodies_match_command_list goes from the
// joined rows to the list and not back, so it does not notice a table left out.
static_assert(rows_belong_to_family(kUpdateCommands));
static_assert(rows_belong_to_family(kWindowCommands));
static_assert(rows_belong_to_family(kLoggingCommands));
static_assert(rows_belong_to_family(kConversationCommands));
static_assert(rows_belong_to_family(kPreferenceCommands));
static_assert(rows_belong_to_family(kCaptureCommands));
static_assert(rows_belong_to_family(kPackageCenterCommands));
static_assert(rows_belong_to_family(kDocumentCommands));
static_assert(rows_belong_to_family(kWorkspaceRuntimeCommands));
static_assert(rows_belong_to_family(kRecoveryCommands));
static_assert(rows_belong_to_family(kExportCommands));
static_assert(rows_belong_to_family(kPrintStudioCommands));
static_assert(rows_belong_to_family(kDiscoveryCommands));
static_assert(rows_belong_to_family(kExplanationCommands));
static_assert(rows_belong_to_family(kFrameCommands));
static_assert(rows_belong_to_family(kDeckAudienceCommands));
static_assert(rows_belong_to_family(kLocalSourceCommands));
static_assert(rows_belong_to_family(kBrowserSurfaceCommands));
static_assert(rows_belong_to_family(kCodePublicationCommands));

// clang-format off
constexpr auto kBodies = join(
    kUpdateCommands,
    kWindowCommands,
    kLoggingCommands,
    kConversationCommands,
    kPreferenceCommands,
    kCaptureCommands,
    kPackageCenterCommands,
    kCodePublicationCommands,
    kDocumentCommands,
    kRecoveryCommands,
    kExportCommands,
    kWorkspaceRuntimeCommands,
    kPrintStudioCommands,
    kDiscoveryCommands,
    kExplanationCommands,
    kFrameCommands,
    kDeckAudienceCommands,
    kLocalSourceCommands,
    kBrowserSurfaceCommands);
// clang-format on

// The joined table held to commands.def: every name is a command of the list, the names stand
// in strictly increasing byte order (no command has two bodies), and each body is of its row's
// kind. A body's kind follows from its type, so a body declared asynchronous (returning an
// asio::awaitable) for a Sync row of commands.def, or the reverse, fails the build here.
consteval bool bodies_match_command_list() {
  for (std::size_t i = 0; i < kBodies.size(); ++i) {
    auto listed = context::find_app_command(kBodies[i].name);
    if (!listed || listed->dispatch != kBodies[i].dispatch) return false;
    // Equal names stand side by side after the sort, so comparing neighbours is enough to find a
    // duplicate.
    if (i > 0 && !(kBodies[i - 1].name < kBodies[i].name)) return false;
  }
  return true;
}
static_assert(bodies_match_command_list());

}  // namespace

std::span<const CommandBody> command_bodies() {
  return kBodies;
}

// Moves the call out, so the caller must not read it afterwards. The posted task keeps only a
// reference to the row, which must outlive it; the rows of kBodies are static and do.
void invoke(const CommandBody& row, shell::App& app, shell::IpcCall& call) {
  if (row.dispatch == context::Dispatch::Sync) {
    row.start(row, Invocation(app, std::move(call)));
    return;
  }
  // Everything but the move into the task runs inside it.
  asio::post(app.runtime(), [&row, invocation = Invocation(app, std::move(call))]() mutable {
    row.start(row, std::move(invocation));
  });
}

bool dispatch(shell::App& app, shell::IpcCall& call) {
  // For an unknown name this gives the next greater name or the end, hence the test for equality.
  // On false the call has not been moved from.
  auto found = std::ranges::lower_bound(kBodies, call.command, {}, &CommandBody::name);
  if (found == kBodies.end() || found->name != call.command) return false;
  invoke(*found, app, call);
  return true;
}

}  // namespace vexo::desktop::commands
