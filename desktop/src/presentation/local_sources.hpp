#pragma once

// Local media sources: the inventory of what this computer can feed into the workbench
// (cameras, microphones and MIDI devices from the hardware profiler, then a local file watch,
// a synthetic sensor and a summary of network flows) with the permission state of each source
// kind, and the request for camera or microphone access. Nothing here opens a device: each
// entry names how a consumer reaches its source.
//
// Both commands wait on outside programs (the profiler, a permission prompt), so they run on
// the blocking pool, and both waits are bounded.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

#if defined(__APPLE__)
inline constexpr std::string_view kLocalSourcePlatform = "macos";
#else
inline constexpr std::string_view kLocalSourcePlatform = "linux";
#endif
inline constexpr std::string_view kSystemProfilerPath = "/usr/sbin/system_profiler";
// Our profiler where the system has none, in the resource directory's bin folder.
inline constexpr std::string_view kMediaProfilerName = "vexo-media-profiler";
inline constexpr std::chrono::seconds kProfilerTimeLimit{10};
inline constexpr std::size_t kProfilerOutputCapBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kPermissionPromptWait{120};

struct LocalSourcePermission {
  std::string kind;
  std::string status;
  bool requires_prompt = false;
  bool operator==(const LocalSourcePermission&) const = default;
};

struct LocalSourceDevice {
  std::string kind;
  std::string id;
  std::string label;
  bool range_frame_capable = false;
  std::optional<std::string> source_mode;
  std::optional<std::string> source;
  std::optional<std::vector<std::string>> source_args;
  std::optional<std::string> permission_kind;
  bool available = true;
  bool operator==(const LocalSourceDevice&) const = default;
};

struct LocalSourceInventory {
  std::string platform;
  std::vector<LocalSourcePermission> permissions;
  std::vector<LocalSourceDevice> devices;
};

// The operating system's camera and microphone permissions.
class MediaPermissionService {
 public:
  virtual ~MediaPermissionService() = default;
  // Whether the system has the service at all.
  virtual bool present() const = 0;
  // The system's decision for a media type ("vide", "soun"): 0 not determined, 1 restricted,
  // 2 denied, 3 authorized; other numbers are unknown.
  virtual int authorization_status(std::string_view media_type) const = 0;
  // Shows the prompt. `granted` is called at most once, on any thread, possibly never.
  virtual void request_access(std::string_view media_type,
                              std::function<void(bool granted)> granted) = 0;
};

// The platform's service: on systems without one (Linux outside sandboxes) it is missing, so
// camera and microphone report "unknown" and no prompt is shown.
std::shared_ptr<MediaPermissionService> platform_media_permission_service();

// Where the inventory and the permissions come from; managed by the application, with these
// defaults when it is not.
struct LocalSourceServices {
  std::string profiler = std::string(kSystemProfilerPath);
  std::shared_ptr<MediaPermissionService> permissions = platform_media_permission_service();
  std::chrono::milliseconds profiler_limit = kProfilerTimeLimit;
  std::chrono::milliseconds prompt_wait = kPermissionPromptWait;
};

// The services of a packaged desktop: the system profiler where the system has one, else ours
// in `resource_dir`/bin.
std::shared_ptr<LocalSourceServices> local_source_services_for(
    const std::filesystem::path& resource_dir);

// The sorted, de-duplicated names under `key` of the profiler's answer.
std::vector<std::string> profiler_names(const json::Value& root, std::string_view key);
// Adds every trimmed, non-empty "_name" text anywhere inside `value`.
void collect_profiler_names(const json::Value& value, std::vector<std::string>& names);

// The address an ffmpeg-style consumer opens a device at, from the GStreamer source element that
// reads it and that element's "device": "v4l2:" and the Video4Linux device path, "pulse:" and the
// PulseAudio source name, "alsa:" and the ALSA PCM name. Other elements (PipeWire's, libcamera's)
// have no such address: nullopt.
std::optional<std::string> ffmpeg_source(std::string_view element, std::string_view device);
// The sources of the devices under `key` of our profiler's answer, by trimmed name: each item's
// "element" and "device" made into `ffmpeg_source`, the first one of a name kept. ALSA sources
// are left out when a PulseAudio source is there: the sound server holds the ALSA devices it
// serves.
std::map<std::string, std::string, std::less<>> profiler_sources(const json::Value& root,
                                                                 std::string_view key);
// The cameras, microphones and MIDI devices that the profiler's answer names, each kind
// numbered in name order.
std::vector<LocalSourceDevice> profiler_devices(const json::Value& root);

// The profiler's standard output as one JSON value; nullopt when it cannot start, fails,
// exceeds its time limit or output cap (it is killed), or prints something else.
std::optional<json::Value> run_profiler(const std::string& program,
                                        std::chrono::milliseconds limit);

LocalSourceInventory local_source_inventory(const LocalSourceServices& services);
LocalSourcePermission local_source_permission(const MediaPermissionService& service,
                                              std::string_view kind);
LocalSourcePermission request_or_read_local_source_permission(MediaPermissionService& service,
                                                              std::string_view kind,
                                                              std::chrono::milliseconds wait);
LocalSourcePermission request_local_source_permission(const LocalSourceServices& services,
                                                      std::string_view kind);

struct LocalSourcePermissionArgs {
  std::string kind;
};

commands::Outcome<LocalSourceInventory> list_local_source_devices(const commands::NoArguments&,
                                                                  commands::Invocation& invocation);
commands::Outcome<LocalSourcePermission> request_local_source_permission_command(
    const LocalSourcePermissionArgs& args, commands::Invocation& invocation);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::LocalSourcePermission> {
  using R = desktop::LocalSourcePermission;
  static constexpr std::string_view expectation = "struct LocalSourcePermission";
  static constexpr auto fields =
      json::fields(required("kind", &R::kind), required("status", &R::status),
                   required("requiresPrompt", &R::requires_prompt));
};

template <>
struct Record<desktop::LocalSourceDevice> {
  using R = desktop::LocalSourceDevice;
  static constexpr std::string_view expectation = "struct LocalSourceDevice";
  static constexpr auto fields =
      json::fields(required("kind", &R::kind), required("id", &R::id), required("label", &R::label),
                   required("rangeFrameCapable", &R::range_frame_capable),
                   optional("sourceMode", &R::source_mode).write_null_when_absent(),
                   optional("source", &R::source).write_null_when_absent(),
                   optional("sourceArgs", &R::source_args).write_null_when_absent(),
                   optional("permissionKind", &R::permission_kind).write_null_when_absent(),
                   required("available", &R::available));
};

template <>
struct Record<desktop::LocalSourceInventory> {
  using R = desktop::LocalSourceInventory;
  static constexpr std::string_view expectation = "struct LocalSourceInventory";
  static constexpr auto fields =
      json::fields(required("platform", &R::platform), required("permissions", &R::permissions),
                   required("devices", &R::devices));
};

template <>
struct Record<desktop::LocalSourcePermissionArgs> {
  static constexpr std::string_view expectation = "struct LocalSourcePermissionArgs";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("kind", &desktop::LocalSourcePermissionArgs::kind));
};

}  // namespace vexo::json

namespace vexo::desktop {

inline constexpr auto kLocalSourceCommands =
    commands::family_table<context::CommandFamily::LocalSourcesAndUpdates>(
        commands::body<list_local_source_devices>("list_local_source_devices").on_blocking_pool(),
        commands::body<request_local_source_permission_command>("request_local_source_permission")
            .on_blocking_pool());

}  // namespace vexo::desktop
