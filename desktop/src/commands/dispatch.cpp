#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "stores/view_capture.hpp"
#include "package_center/authoring/commands.hpp"
#include "browser/surfaces.hpp"
#include "documents/commercial_commands.hpp"
#include "documents/connected_update_commands.hpp"
#include "stores/conversation_commands.hpp"
#include "presentation/audience_window.hpp"
#include "support/desktop_log.hpp"
#include "stores/preferences.hpp"
#include "documents/runtime_documents.hpp"
#include "documents/copy_commands.hpp"
#include "documents/export_commands.hpp"
#include "documents/recovery_commands.hpp"
#include "presentation/frame_leases.hpp"
#include "presentation/local_sources.hpp"
#include "package_center/commands.hpp"
#include "documents/print/print_commands.hpp"
#include "package_center/publication/commands.hpp"
#include "documents/receiving_save_commands.hpp"
#include "package_center/setup/commands.hpp"
#include "sidecars/log_commands.hpp"
#include "windows/update_gate_commands.hpp"
#include "app/window_commands.hpp"

namespace vexo::desktop::commands {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string unmanaged_state_text(std::string_view param, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`", param, command);
}

Invocation::Invocation(shell::App app, shell::IpcCall call)
    : app_(std::move(app)), call_(std::move(call)) {}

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

namespace vexo::desktop {

asio::awaitable<commands::Outcome<PrepareForUpdateRelaunchResult>> prepare_for_update_relaunch(
    package_center::PackageCenterState& state, SidecarState& sidecars, const commands::NoArguments&,
    commands::Invocation& invocation) {
  if (auto windows = invocation.app().state<DesktopWindows>()) {
    if (auto gate = windows->begin_update(invocation.window_label()); !gate) {
      co_return std::unexpected(std::move(gate.error()));
    }
  }
  // The flag is set under the registry's mutex, so a job is either registered before it (and
  // named here) or refused.
  auto active = state.jobs().with_jobs([&](const auto& jobs) {
    std::vector<std::string> named;
    for (const auto& [id, job] : jobs) {
      job->with_snapshot([&](const package_center::PackageCenterJobSnapshot& snapshot) {
        if (package_center::is_final(snapshot.phase)) return;
        named.push_back(fmt::format("{} ({}, {})", id,
                                    package_center::display_name(snapshot.operation),
                                    package_center::display_name(snapshot.phase)));
      });
    }
    if (named.empty()) state.set_relaunch_flag();
    return named;
  });
  if (!active.empty()) {
    std::string joined = active.front();
    for (std::size_t i = 1; i < active.size(); ++i) joined += ", " + active[i];
    co_return std::unexpected(fmt::format(
        "Vexo cannot prepare an update while Package Center jobs are active: {}. Wait for them "
        "to finish or cancel a safely cancellable phase, then try again.",
        joined));
  }
  auto activation_locking = state.activation_lock().acquire();
  auto activation = co_await std::move(activation_locking);
  auto check_locking = state.runtime_check_lock().acquire();
  auto check = co_await std::move(check_locking);
  auto gate_writing = state.operation_gate().write();
  auto gate = co_await std::move(gate_writing);
  if (auto stopped = state.shutdown_activation_worker_observable(); !stopped) {
    state.add_relaunch_warning(std::move(stopped.error()));
  }
  auto warnings = state.relaunch_warnings();
  gate.release();
  check.release();
  activation.release();
  emit_log(LogRecord{LogLevel::Info, "vexo_desktop_lib::commands",
                     "preparing for update relaunch: shutting down Vexo sidecars"});
  // Stopping the sidecars waits on them: on the blocking pool.
  auto stopping =
      shell::run_blocking(invocation.app().blocking(),
                          [&sidecars]() -> std::expected<std::vector<std::string>, std::string> {
                            return sidecars.shutdown_owned_processes(true);
                          });
  auto sidecar_warnings = co_await std::move(stopping);
  if (sidecar_warnings) {
    warnings.insert(warnings.end(), sidecar_warnings->begin(), sidecar_warnings->end());
  } else {
    warnings.push_back(std::move(sidecar_warnings.error()));
  }
  std::ranges::sort(warnings);
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  PrepareForUpdateRelaunchResult result;
  result.ready_for_install = warnings.empty();
  result.warnings = std::move(warnings);
  co_return result;
}

}  // namespace vexo::desktop
