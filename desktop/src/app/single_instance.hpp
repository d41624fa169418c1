#pragma once

// One desktop process per data directory. The owner holds the lock on
// "desktop-instance.lock", listens on a loopback port and publishes the port and a random token
// in "desktop-instance.json"; a later launch sends "{token} activate" or "{token} new" there
// and exits when the owner answers "OK".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/instance_endpoint.hpp"
#include "shell/shell.hpp"
#include "support/directory_lock.hpp"
#include "vexo/foundation/loopback.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kLockFileName = "desktop-instance.lock";
inline constexpr std::string_view kEndpointFileName = "desktop-instance.json";
inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kEndpointReadCapBytes = 1024;
inline constexpr std::chrono::milliseconds kHandOffWindow = std::chrono::seconds(45);
inline constexpr std::chrono::milliseconds kAttemptPause = std::chrono::milliseconds(50);
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kWriteTimeout = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kMinimumReadTime = std::chrono::milliseconds(1);
inline constexpr std::size_t kAnswerLength = 2;
inline constexpr std::size_t kActivationRequestCapBytes = 80;
inline constexpr std::chrono::milliseconds kActivationConnectionLimit = std::chrono::seconds(3);
inline constexpr std::chrono::milliseconds kAcceptRetryPause = std::chrono::milliseconds(100);

inline constexpr std::string_view kNotRespondingText =
    "Another Vexo instance owns this data directory but is not responding. Close it before "
    "trying again; shared storage has not been opened.";
inline constexpr std::string_view kIncompatibleText =
    "The running Vexo instance uses an incompatible activation protocol. Close it before "
    "opening this version.";
inline constexpr std::string_view kNotAcceptedText =
    "Vexo is already running but did not accept the launch. Close the existing instance and try "
    "again.";
inline constexpr std::string_view kRefusedText =
    "The running Vexo instance could not open a window. Close it before retrying.";

// Carries out an activation on the main thread: bring a window forward or open a new one.
using Activate = std::function<std::expected<void, std::string>(shell::App&, bool new_window)>;

class DesktopInstance {
 public:
  struct Forwarded {};
  using Acquisition = std::variant<DesktopInstance, Forwarded>;

  // Blocks until this launch owns `data_directory`, has handed its request to the owner, or
  // has failed with a text for the user. `hand_off_window` is shortened by tests only.
  static std::expected<Acquisition, std::string> acquire(
      const std::filesystem::path& data_directory, bool new_window,
      std::chrono::milliseconds hand_off_window = kHandOffWindow);

  // Starts the activation listener on the application's runtime; it serves one connection at
  // a time, each for at most `connection_limit`, and runs activations on the main thread. A
  // transient accept failure (no descriptor or memory left for the connection) pauses it for
  // kAcceptRetryPause; it ends only with the runtime, or if the listening socket breaks.
  std::expected<void, std::string> listen(
      shell::App app, Activate activate,
      std::chrono::milliseconds connection_limit = kActivationConnectionLimit) const;

  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }

 private:
  static std::expected<Acquisition, std::string> become_owner(
      const std::filesystem::path& directory, ProcessOwnership ownership);
  DesktopInstance(ProcessOwnership ownership, loopback::Listener listener, std::string token,
                  std::uint16_t port)
      : ownership_(std::move(ownership)),
        listener_(std::move(listener)),
        token_(std::move(token)),
        port_(port) {}

  ProcessOwnership ownership_;
  loopback::Listener listener_;
  std::string token_;
  std::uint16_t port_ = 0;
};

// The main-thread activation of a second launch or a reopen. `last_focused` gives the label of
// the most recently focused workbench window, `open_window` opens a new workbench window.
struct ActivationTargets {
  std::function<std::optional<std::string>()> last_focused;
  std::function<std::expected<std::string, std::string>()> open_window;
};
std::expected<void, std::string> activate_desktop(shell::App& app, bool new_window,
                                                  const ActivationTargets& targets);

}  // namespace vexo::desktop
