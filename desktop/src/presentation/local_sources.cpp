/*
 * Builds the inventory of local capture sources and answers permission queries for them. For the
 * inventory, a profiler child process prints JSON, which is reduced to names and, outside macOS,
 * to a map from name to openable source; the two are joined into device entries, and three fixed
 * entries follow. Hardware discovery is best effort: when the profiler fails in some way, the
 * fixed entries and permissions are still returned. Permission answers come from a
 * MediaPermissionService for camera and microphone and from constants for the other known kinds.
 * No state is kept here between calls, so each inventory runs the profiler again.
 */
#include "presentation/local_sources.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <future>

#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/line_reader.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop {
namespace {

constexpr std::string_view kNotDetermined = "notDetermined";
constexpr std::string_view kUnknown = "unknown";

// What a prompt's answer arrives through: the waiter may be gone when it comes.
struct PromptAnswer {
  // A promise takes one value and throws on a second, so it is set only through the once flag,
  // which absorbs a callback that fires twice.
  std::promise<bool> granted;
  std::once_flag once;
};

class MissingPermissionService final : public MediaPermissionService {
 public:
  bool present() const override { return false; }
  int authorization_status(std::string_view) const override { return -1; }
  void request_access(std::string_view, std::function<void(bool)>) override {}
};

// Maps a kind to the four-character media type that AVFoundation uses. Empty for other kinds,
// which tells the callers that no platform status exists for them.
std::optional<std::string_view> media_type(std::string_view kind) {
  if (kind == "camera") return "vide";
  if (kind == "microphone") return "soun";
  return std::nullopt;
}

// The codes follow AVFoundation's authorization status values. An empty result means that nobody
// could be asked, which differs from a service answering with an unlisted code: for "camera" the
// first leads to "unknown" with a prompt required, while a code of 7 leads to "unknown" without
// one.
std::optional<std::string> platform_permission_status(const MediaPermissionService& service,
                                                      std::string_view kind) {
  auto type = media_type(kind);
  if (!type || !service.present()) return std::nullopt;
  switch (service.authorization_status(*type)) {
    case 0:
      return std::string(kNotDetermined);
    case 1:
      return "restricted";
    case 2:
      return "denied";
    case 3:
      return "authorized";
    default:
      return std::string(kUnknown);
  }
}

LocalSourcePermission permission(std::string_view kind, std::string_view status,
                                 bool requires_prompt) {
  return {std::string(kind), std::string(status), requires_prompt};
}

LocalSourceDevice device(std::string kind, std::string id, std::string label,
                         bool range_frame_capable, std::optional<std::string> source_mode = {},
                         std::optional<std::string> source = {},
                         std::optional<std::vector<std::string>> source_args = {},
                         std::optional<std::string> permission_kind = {}) {
  return {std::move(kind),        std::move(id),
          std::move(label),       range_frame_capable,
          std::move(source_mode), std::move(source),
          std::move(source_args), std::move(permission_kind)};
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// in a device name pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// The hardware entries of one kind, numbered in name order. A name without a source is left out:
// no consumer could open it.
void add_hardware(std::vector<LocalSourceDevice>& devices, const std::vector<std::string>& names,
                  std::string_view kind, std::string_view mode,
                  const std::function<std::optional<std::string>(const std::string&)>& source_of,
                  bool range_frame_capable) {
  // Advances only for names that are kept. With names A, B and C where B has no source, A gets
  // "macos-camera-0" and C gets "macos-camera-1". An id is therefore a position in one inventory
  // and can shift when devices come or go.
  std::size_t i = 0;
  for (const auto& name : names) {
    auto source = source_of(name);
    if (!source) continue;
    devices.push_back(device(std::string(kind), fmt::format("macos-{}-{}", kind, i++), name,
                             range_frame_capable, std::string(mode), std::move(*source),
                             std::nullopt, std::string(kind)));
  }
}

// Sources named by a prefix and the device's name, as AVFoundation and CoreMIDI open them.
auto named_source(std::string_view prefix) {
  // The closure holds a view, not a copy, so the prefix must outlive it; the callers here pass
  // string literals.
  return [prefix](const std::string& name) -> std::optional<std::string> {
    return fmt::format("{}{}", prefix, name);
  };
}

// Camera and microphone sources: by name on macOS, from the profiler's devices elsewhere.
auto media_source([[maybe_unused]] const json::Value& root, [[maybe_unused]] std::string_view key,
                  [[maybe_unused]] std::string_view macos_prefix) {
#if defined(__APPLE__)
  return named_source(macos_prefix);
#else
  // The map is built once and owned by the closure, so looking up each name does not walk the JSON
  // again.
  return [sources = profiler_sources(root, key)](const std::string& name) {
    auto found = sources.find(name);
    return found == sources.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
#endif
}

// Walks the whole subtree, since devices may be nested at any depth, and records objects that
// carry a name, an element and a device path as strings.
void collect_profiler_sources(const json::Value& value,
                              std::map<std::string, std::string, std::less<>>& sources) {
  if (value.is_array()) {
    for (const auto& element : value.as_array()) collect_profiler_sources(element, sources);
    return;
  }
  if (!value.is_object()) return;
  const auto* name = value.find("_name");
  const auto* element = value.find("element");
  const auto* path = value.find("device");
  if (name && name->is_string() && element && element->is_string() && path && path->is_string()) {
    auto trimmed = trim_unicode_whitespace(name->as_string());
    auto source = ffmpeg_source(element->as_string(), path->as_string());
    // The name is trimmed exactly as in collect_profiler_names; otherwise the later lookup by name
    // would miss. If two devices share a name, the first one visited keeps it.
    if (!trimmed.empty() && source) sources.try_emplace(std::string(trimmed), std::move(*source));
  }
  for (const auto& [key, member] : value.as_object()) collect_profiler_sources(member, sources);
}

// Reads the child's output to its end, the deadline or past the cap.
std::optional<std::string> read_bounded_output(UniqueFd pipe, SteadyClock::time_point deadline) {
  LineReader reader(std::move(pipe), kProfilerOutputCapBytes + 1);
  std::string output;
  for (;;) {
    // Two levels of emptiness: an empty outer result abandons the read, an empty inner one ends
    // the loop. The failure check after the loop keeps output that was cut short by an error from
    // passing as complete.
    auto line = reader.next_line_until(deadline);
    if (!line) return std::nullopt;
    if (!*line) break;
    output += **line;
    output += '\n';
    // The loop adds a newline even if the last line had none, hence the extra byte: output of
    // exactly the cap without a final newline grows to cap + 1 and is still accepted.
    if (output.size() > kProfilerOutputCapBytes + 1) return std::nullopt;
  }
  if (reader.failure()) return std::nullopt;
  return output;
}

}  // namespace

std::shared_ptr<MediaPermissionService> platform_media_permission_service() {
  return std::make_shared<MissingPermissionService>();
}

std::shared_ptr<LocalSourceServices> local_source_services_for(
    const std::filesystem::path& resource_dir) {
  auto services = std::make_shared<LocalSourceServices>();
#if !defined(__APPLE__)
  services->profiler = (resource_dir / "bin" / kMediaProfilerName).string();
#else
  (void)resource_dir;
#endif
  return services;
}

// Gathers each non-blank "_name" at any depth, including those of enclosing groups, in visiting
// order and with duplicates; profiler_names sorts and dedupes them.
void collect_profiler_names(const json::Value& value, std::vector<std::string>& names) {
  if (value.is_array()) {
    for (const auto& element : value.as_array()) collect_profiler_names(element, names);
  } else if (value.is_object()) {
    if (const auto* name = value.find("_name"); name && name->is_string()) {
      auto trimmed = trim_unicode_whitespace(name->as_string());
      if (!trimmed.empty()) names.emplace_back(trimmed);
    }
    for (const auto& [key, member] : value.as_object()) collect_profiler_names(member, names);
  }
}

std::vector<std::string> profiler_names(const json::Value& root, std::string_view key) {
  std::vector<std::string> names;
  const auto* member = root.is_object() ? root.find(key) : nullptr;
  if (!member) return names;
  collect_profiler_names(*member, names);
  // Sorting must come first, because std::unique drops only adjacent duplicates. It also makes the
  // numbering in add_hardware independent of the order in the JSON.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<json::Value> run_profiler(const std::string& program,
                                        std::chrono::milliseconds limit) {
  Command command(program);
  command.args = {"-json", "SPCameraDataType", "SPAudioDataType", "SPMIDIDataType"};
  command.stdout_mode = Stdio::Pipe;
  // Discarded rather than piped: nobody reads stderr here, and a child that filled such a pipe
  // would block.
  command.stderr_mode = Stdio::Null;
  auto child = spawn(command);
  if (!child) return std::nullopt;
  // One deadline covers both reading and exiting, so a slow read leaves less time for the exit.
  const auto deadline = SteadyClock::now() + limit;
  auto output = read_bounded_output(std::move(child->stdout_pipe), deadline);
  // Clamped to zero, as the deadline may have passed during the read.
  auto left = std::max<SteadyClock::duration>(deadline - SteadyClock::now(), {});
  // A closed stdout does not prove that the child has exited, so the exit is awaited too. On
  // failure the child is killed and then waited for, which reaps it instead of leaving a zombie.
  if (!output || !child->wait_for(left)) {
    (void)child->signal(SIGKILL);
    (void)child->wait();
    return std::nullopt;
  }
  // Output of a child that exited with an error is dropped, even if it would parse.
  if (!child->status() || !child->status()->success()) return std::nullopt;
  auto value = json::parse(*output);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> ffmpeg_source(std::string_view element, std::string_view device) {
  if (device.empty()) return std::nullopt;
  if (element == "v4l2src") return fmt::format("v4l2:{}", device);
  if (element == "pulsesrc") return fmt::format("pulse:{}", device);
  if (element == "alsasrc") return fmt::format("alsa:{}", device);
  return std::nullopt;
}

std::map<std::string, std::string, std::less<>> profiler_sources(const json::Value& root,
                                                                 std::string_view key) {
  std::map<std::string, std::string, std::less<>> sources;
  const auto* member = root.is_object() ? root.find(key) : nullptr;
  if (!member) return sources;
  collect_profiler_sources(*member, sources);
  const auto is_pulse = [](const auto& entry) { return entry.second.starts_with("pulse:"); };
  // A single pulse entry removes the alsa ones. From {"A": "pulse:x", "B": "alsa:hw:0"} only A
  // remains, and add_hardware then leaves B out for want of a source. Without a pulse entry the
  // alsa ones stay.
  if (std::ranges::any_of(sources, is_pulse)) {
    std::erase_if(sources, [](const auto& entry) { return entry.second.starts_with("alsa:"); });
  }
  return sources;
}

std::vector<LocalSourceDevice> profiler_devices(const json::Value& root) {
  std::vector<LocalSourceDevice> devices;
  add_hardware(devices, profiler_names(root, "SPCameraDataType"), "camera", "ffmpeg",
               media_source(root, "SPCameraDataType", "avfoundation:"), true);
  std::vector<std::string> microphones;
  for (auto& name : profiler_names(root, "SPAudioDataType")) {
    auto lower = ascii_lower(name);
    // The audio section is filtered by name alone: "USB Input 2" is kept, "Speakers" is not.
    if (lower.contains("microphone") || lower.contains("input")) microphones.push_back(name);
  }
  add_hardware(devices, microphones, "microphone", "ffmpeg",
               media_source(root, "SPAudioDataType", "avfoundation-audio:"), true);
  add_hardware(devices, profiler_names(root, "SPMIDIDataType"), "midi", "coremidi",
               named_source("coremidi:"), false);
  return devices;
}

LocalSourceInventory local_source_inventory(const LocalSourceServices& services) {
  std::vector<LocalSourceDevice> devices;
  if (auto root = run_profiler(services.profiler, services.profiler_limit)) {
    devices = profiler_devices(*root);
  }
  devices.push_back(device("files", "local-file-watch", "Local file watch event source", false,
                           std::nullopt, std::nullopt, std::nullopt, "files"));
  devices.push_back(
      device("sensor-vexo", "synthetic-sensor-vexo", "Synthetic sensor vexo", true, "synthetic"));
  devices.push_back(device("network-heatmap", "local-network-flow-summary",
                           "OS network flow summary", true, "flows", std::nullopt,
                           std::vector<std::string>{"-nP", "-i"}, "network-flows"));
  // The permissions pointer must be set, as it is dereferenced unchecked.
  const auto& service = *services.permissions;
  return {std::string(kLocalSourcePlatform),
          {local_source_permission(service, "camera"),
           local_source_permission(service, "microphone"), permission("midi", "available", false),
           permission("files", "available", false), permission("network-flows", "available", false),
           permission("network-capture", "disabled", true)},
          std::move(devices)};
}

LocalSourcePermission local_source_permission(const MediaPermissionService& service,
                                              std::string_view kind) {
  if (auto status = platform_permission_status(service, kind)) {
    // Only an undecided status calls for a prompt; a denied or restricted one is reported as it
    // stands.
    return permission(kind, *status, *status == kNotDetermined);
  }
  return permission(kind, kUnknown, kind == "camera" || kind == "microphone");
}

LocalSourcePermission request_or_read_local_source_permission(MediaPermissionService& service,
                                                              std::string_view kind,
                                                              std::chrono::milliseconds wait) {
  auto status = platform_permission_status(service, kind);
  // An empty status also compares unequal, so kinds without a platform status leave here. Past
  // this line the kind has a media type, which the dereference below relies on.
  if (status != kNotDetermined || !service.present()) return local_source_permission(service, kind);
  auto answer = std::make_shared<PromptAnswer>();
  auto granted = answer->granted.get_future();
  // The callback shares ownership of the answer, so it may fire after the wait has run out and
  // this function has returned. Because the local pointer keeps the promise alive meanwhile, a
  // dropped callback just uses up the wait, during which the calling thread is blocked.
  service.request_access(*media_type(kind), [answer](bool value) {
    std::call_once(answer->once, [&] { answer->granted.set_value(value); });
  });
  // Whatever arrives, or nothing, is not used: the status is read again.
  (void)granted.wait_for(wait);
  return local_source_permission(service, kind);
}

LocalSourcePermission request_local_source_permission(const LocalSourceServices& services,
                                                      std::string_view kind) {
  // These constants must agree with the ones local_source_inventory lists, or a request would
  // contradict the inventory.
  if (kind == "midi" || kind == "files" || kind == "network-flows") {
    return permission(kind, "available", false);
  }
  if (kind == "network-capture") return permission(kind, "disabled", true);
  if (kind == "camera" || kind == "microphone") {
    return request_or_read_local_source_permission(*services.permissions, kind,
                                                   services.prompt_wait);
  }
  // An unrecognised kind is answered rather than refused. Unlike local_source_permission, which
  // reports no prompt for such a kind, this sets the prompt flag.
  return permission(kind, kUnknown, true);
}

}  // namespace vexo::desktop
