#pragma once

// Every family's table of bodies, joined at compile time and held to commands.def. The
// dispatcher (command_table.cpp) runs calls through it, and the build reads the argument shapes
// of its rows for the page's command form (tools/write_command_arguments.cpp).

#include <algorithm>
#include <array>
#include <cstddef>

#include "app/update_relaunch.hpp"
#include "app/window_commands.hpp"
#include "browser/surfaces.hpp"
#include "commands/dispatch.hpp"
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
namespace detail {

// The family tables joined, in byte order of the names.
template <std::size_t... N>
consteval auto join(const FamilyTable<N>&... tables) {
  std::array<CommandBody, (N + ...)> joined{};
  std::size_t at = 0;
  ((std::ranges::copy(tables.bodies, joined.begin() + at), at += N), ...);
  std::ranges::sort(joined, {}, &CommandBody::name);
  return joined;
}

}  // namespace detail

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
inline constexpr auto kCommandBodies = detail::join(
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

namespace detail {

// The joined table held to commands.def: every name is a command of the list, the names stand
// in strictly increasing byte order (no command has two bodies), and each body is of its row's
// kind. A body's kind follows from its type, so a body declared asynchronous (returning an
// asio::awaitable) for a Sync row of commands.def, or the reverse, fails the build here.
consteval bool bodies_match_command_list() {
  for (std::size_t i = 0; i < kCommandBodies.size(); ++i) {
    auto listed = context::find_app_command(kCommandBodies[i].name);
    if (!listed || listed->dispatch != kCommandBodies[i].dispatch) return false;
    if (i > 0 && !(kCommandBodies[i - 1].name < kCommandBodies[i].name)) return false;
  }
  return true;
}

}  // namespace detail

static_assert(detail::bodies_match_command_list());

}  // namespace vexo::desktop::commands
