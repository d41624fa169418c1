#include "app/command_table.hpp"

#include <algorithm>
#include <array>

#include "app/update_relaunch.hpp"
#include "app/window_commands.hpp"
#include "browser/surfaces.hpp"
#include "documents/commercial_commands.hpp"
#include "documents/connected_update_commands.hpp"
#include "documents/copy_commands.hpp"
#include "documents/export_commands.hpp"
#include "documents/print/print_commands.hpp"
#include "documents/receiving_save_commands.hpp"
#include "documents/recovery_commands.hpp"
#include "documents/runtime_documents.hpp"
#include "package_center/authoring/commands.hpp"
#include "package_center/commands.hpp"
#include "package_center/publication/commands.hpp"
#include "package_center/setup/commands.hpp"
#include "presentation/audience_window.hpp"
#include "presentation/frame_leases.hpp"
#include "presentation/local_sources.hpp"
#include "sidecars/log_commands.hpp"
#include "stores/conversation_commands.hpp"
#include "stores/preferences.hpp"
#include "stores/view_capture.hpp"
#include "windows/update_gate_commands.hpp"

namespace vexo::desktop::commands {
namespace {

// The family tables joined, in byte order of the names.
template <std::size_t... N>
consteval auto join(const FamilyTable<N>&... tables) {
  std::array<CommandBody, (N + ...)> joined{};
  std::size_t at = 0;
  ((std::ranges::copy(tables.bodies, joined.begin() + at), at += N), ...);
  std::ranges::sort(joined, {}, &CommandBody::name);
  return joined;
}

static_assert(rows_belong_to_family(kUpdateCommands));
static_assert(rows_belong_to_family(kWindowCommands));
static_assert(rows_belong_to_family(kLoggingCommands));
static_assert(rows_belong_to_family(kConversationCommands));
static_assert(rows_belong_to_family(kPreferenceCommands));
static_assert(rows_belong_to_family(kCaptureCommands));
static_assert(rows_belong_to_family(kPackageCenterCommands));
static_assert(rows_belong_to_family(kUpdateRelaunchCommands));
static_assert(rows_belong_to_family(kDocumentCommands));
static_assert(rows_belong_to_family(kReceivingSaveCommands));
static_assert(rows_belong_to_family(kCommercialDocumentCommands));
static_assert(rows_belong_to_family(kConnectedDocumentCommands));
static_assert(rows_belong_to_family(kDocumentCopyCommands));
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
static_assert(rows_belong_to_family(kSetupRegistryCommands));
static_assert(rows_belong_to_family(kCodePublicationCommands));
static_assert(rows_belong_to_family(kLifecycleCommands));
static_assert(rows_belong_to_family(kSetupModelCommands));
static_assert(rows_belong_to_family(kSetupInstallCommands));
static_assert(rows_belong_to_family(kCodeRegistryCommands));
static_assert(rows_belong_to_family(kCodeAuthoringCommands));
static_assert(rows_belong_to_family(kCodeScaffoldCommands));

// clang-format off
constexpr auto kBodies = join(
    kUpdateCommands,
    kWindowCommands,
    kLoggingCommands,
    kConversationCommands,
    kPreferenceCommands,
    kCaptureCommands,
    kPackageCenterCommands,
    kUpdateRelaunchCommands,
    kLifecycleCommands,
    kCodePublicationCommands,
    kDocumentCommands,
    kReceivingSaveCommands,
    kCommercialDocumentCommands,
    kConnectedDocumentCommands,
    kDocumentCopyCommands,
    kRecoveryCommands,
    kExportCommands,
    kWorkspaceRuntimeCommands,
    kPrintStudioCommands,
    kDiscoveryCommands,
    kExplanationCommands,
    kFrameCommands,
    kDeckAudienceCommands,
    kLocalSourceCommands,
    kBrowserSurfaceCommands,
    kSetupRegistryCommands,
    kSetupModelCommands,
    kSetupInstallCommands,
    kCodeRegistryCommands,
    kCodeAuthoringCommands,
    kCodeScaffoldCommands);
// clang-format on

// The joined table held to commands.def: every name is a command of the list, the names stand
// in strictly increasing byte order (no command has two bodies), and each body is of its row's
// kind. A body's kind follows from its type, so a body declared asynchronous (returning an
// asio::awaitable) for a Sync row of commands.def, or the reverse, fails the build here.
consteval bool bodies_match_command_list() {
  for (std::size_t i = 0; i < kBodies.size(); ++i) {
    auto listed = context::find_app_command(kBodies[i].name);
    if (!listed || listed->dispatch != kBodies[i].dispatch) return false;
    if (i > 0 && !(kBodies[i - 1].name < kBodies[i].name)) return false;
  }
  return true;
}
static_assert(bodies_match_command_list());

}  // namespace

std::span<const CommandBody> command_bodies() {
  return kBodies;
}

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
  auto found = std::ranges::lower_bound(kBodies, call.command, {}, &CommandBody::name);
  if (found == kBodies.end() || found->name != call.command) return false;
  invoke(*found, app, call);
  return true;
}

}  // namespace vexo::desktop::commands
