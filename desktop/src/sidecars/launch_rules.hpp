#pragma once

// The launch rules of the two sidecars: where their programs are, the identity, token and
// signing key they are started with, the switches and configuration paths of the desktop's
// environment, and the command line and environment of each child.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecars/log_files.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop {

using Millis = std::chrono::milliseconds;

struct SidecarPaths {
  std::filesystem::path resource_dir;
  std::filesystem::path runtime_host_bin;
  std::filesystem::path node_bin;
  std::filesystem::path node_entry;
  std::filesystem::path app_data_dir;

  static SidecarPaths for_resource_dir(const std::filesystem::path& resource_dir,
                                       const std::filesystem::path& app_data_dir);
};

// Crash-report values that the node facade receives.
struct CrashReportValues {
  std::string environment = "production";
  std::string release = "vexo-desktop@" VEXO_VERSION;
  float traces_sample_rate = 0;
  std::optional<std::string> dsn;
};

// Launch rules, exposed for the runtime-links environment and for tests.
std::optional<std::string> normalize_node_id(std::string_view text);
std::optional<std::string> nonempty_env_value(std::string_view text);
std::string lowercase_hex(ByteView bytes);
std::optional<std::filesystem::path> brax_sidecar_path(
    const std::filesystem::path& runtime_host_bin, std::string_view name);
std::expected<void, std::string> ensure_desktop_backbone_key_file(
    const std::filesystem::path& app_data_dir);
void configure_agent_key_store(Command& command, const std::filesystem::path& app_data_dir);
// The identity from the environment or the identity file, else a new one written there.
std::expected<std::string, std::string> resolve_node_identity(
    const std::filesystem::path& app_data_dir);
std::expected<std::string, std::string> resolve_runtime_rpc_token();
// The principal signing key from the environment or new, checked against the token.
std::expected<std::string, std::string> resolve_principal_signing_key(std::string_view token);
// The address a node facade announced is used as every window's page address.
bool is_loopback_address_with_port(std::string_view address);

namespace commercial_recovery_launch {
std::expected<std::optional<std::filesystem::path>, std::string>
commercial_recovery_launch_selection(const std::optional<std::string>& value);
void configure_commercial_recovery_zeph_launch(Command& command,
                                               const std::optional<std::filesystem::path>& path);
}  // namespace commercial_recovery_launch

// ---- What the launch takes from these rules -------------------------------------------------

// Everything the launch reads before it starts a child; reading it starts nothing.
struct LaunchInputs {
  std::string node_id;
  std::string token;
  std::string signing_key;
  std::shared_ptr<DesktopLogging> logging;
  bool receiving = false;
  std::optional<std::string> connected_origin_config;
  std::optional<std::filesystem::path> commercial_recovery_config;
};

// Switches, logging settings, identity, token and key, and the key file, in that order; the
// first failure ends the launch before any child.
std::expected<LaunchInputs, std::string> launch_inputs(const SidecarPaths& paths);

struct ZephHostAddresses {
  std::string bind_addr;
  std::string loopback_addr;
  std::optional<std::string> lan_base_url;
};

// A free port for the runtime host, on loopback or, with the LAN listener on, every address.
std::expected<ZephHostAddresses, std::string> reserve_runtime_port();

// The runtime host's directories that must exist before it starts.
std::expected<void, std::string> create_runtime_host_dirs(
    const std::filesystem::path& app_data_dir);

Command runtime_host_command(const SidecarPaths& paths, const LaunchInputs& in,
                             const ZephHostAddresses& addresses, const CrashReportValues& crash);
Command node_facade_command(const SidecarPaths& paths, const LaunchInputs& in,
                            std::string_view runtime_url,
                            const std::optional<std::string>& lan_base_url,
                            const CrashReportValues& crash);

// Texts shared by the parts of the supervisor.
namespace sidecar_text {
std::string trimmed(std::string_view text);
// "20s" or "250ms".
std::string limit_text(Millis limit);
// "20" or "0.25".
std::string seconds_text(Millis limit);
}  // namespace sidecar_text

}  // namespace vexo::desktop
