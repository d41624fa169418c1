#pragma once

// Every family's table of rows, joined at compile time and held to commands.def. The dispatcher
// (command_table.cpp) makes its table of entry points from them, and the build reads the
// argument shapes of their declarations for the page's command form
// (tools/write_command_arguments.cpp), which instantiates no body.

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

// Every family's table, handed to `each` at once: the one list of them.
consteval auto with_family_tables(auto each) {
  // clang-format off
  return each(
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
}

namespace detail {

// The rows `rows_of` takes from each table, joined in byte order of the names.
template <class Row, class... Tables>
consteval auto join(auto rows_of, const Tables&... tables) {
  std::array<Row, (Tables::size + ...)> joined{};
  std::size_t at = 0;
  ((std::ranges::copy(rows_of(tables), joined.begin() + at), at += Tables::size), ...);
  std::ranges::sort(joined, {}, &Row::name);
  return joined;
}

}  // namespace detail

static_assert(with_family_tables([](const auto&... tables) consteval {
  return (rows_belong_to_family(tables) && ...);
}));

// What every row declares, without its body: the command form's writer reads these, and
// links no body. The dispatcher's table of the same rows is command_table.cpp's.
inline constexpr auto kCommandDeclarations =
    with_family_tables([](const auto&... tables) consteval {
      return detail::join<CommandDeclaration>(
          [](const auto& table) { return table.declarations(); }, tables...);
    });

namespace detail {

// The joined table held to commands.def: every name is a command of the list, the names stand
// in strictly increasing byte order (no command has two bodies), and each body is of its row's
// kind. A body's kind follows from its type, so a body declared asynchronous (returning an
// asio::awaitable) for a Sync row of commands.def, or the reverse, fails the build here.
consteval bool bodies_match_command_list() {
  for (std::size_t i = 0; i < kCommandDeclarations.size(); ++i) {
    auto listed = context::find_app_command(kCommandDeclarations[i].name);
    if (!listed || listed->dispatch != kCommandDeclarations[i].dispatch) return false;
    if (i > 0 && !(kCommandDeclarations[i - 1].name < kCommandDeclarations[i].name)) return false;
  }
  return true;
}

}  // namespace detail

static_assert(detail::bodies_match_command_list());

}  // namespace vexo::desktop::commands
