// vexo-media-profiler: lists this computer's cameras and microphones for the local media
// sources, in the JSON shape the desktop reads from a hardware profiler:
//
//   {"SPCameraDataType":[{"_name":"..."}],"SPAudioDataType":[{"_name":"..."}],
//    "SPMIDIDataType":[]}
//
// Devices come from GStreamer's device monitor (video and audio sources). GStreamer is loaded
// at run time rather than linked: it comes with WebKitGTK's media support, and a machine
// without it, or without devices, gets empty lists instead of a program that cannot start.
// Only sources are listed, so an audio source whose name says neither "microphone" nor "input"
// is marked as an input, which is what it is. The arguments are accepted and not read.

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json.hpp"

namespace {

struct GList {
  void* data;
  GList* next;
  GList* prev;
};

struct Gst {
  int (*init_check)(int*, char***, void**) = nullptr;
  void* (*monitor_new)() = nullptr;
  unsigned (*add_filter)(void*, const char*, void*) = nullptr;
  int (*start)(void*) = nullptr;
  void (*stop)(void*) = nullptr;
  GList* (*get_devices)(void*) = nullptr;
  char* (*display_name)(void*) = nullptr;
  char* (*device_class)(void*) = nullptr;
  void (*unref)(void*) = nullptr;
  void (*free)(void*) = nullptr;
  void (*list_free)(GList*) = nullptr;

  template <class F>
  static bool bind(void* library, const char* name, F& slot) {
    slot = reinterpret_cast<F>(::dlsym(library, name));
    return slot != nullptr;
  }

  bool load() {
    void* library = ::dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    return bind(library, "gst_init_check", init_check) &&
           bind(library, "gst_device_monitor_new", monitor_new) &&
           bind(library, "gst_device_monitor_add_filter", add_filter) &&
           bind(library, "gst_device_monitor_start", start) &&
           bind(library, "gst_device_monitor_stop", stop) &&
           bind(library, "gst_device_monitor_get_devices", get_devices) &&
           bind(library, "gst_device_get_display_name", display_name) &&
           bind(library, "gst_device_get_device_class", device_class) &&
           bind(library, "gst_object_unref", unref) && bind(library, "g_free", free) &&
           bind(library, "g_list_free", list_free);
  }
};

struct Found {
  std::vector<std::string> cameras;
  std::vector<std::string> microphones;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

Found probe() {
  Found found;
  Gst gst;
  if (!gst.load() || !gst.init_check(nullptr, nullptr, nullptr)) return found;
  void* monitor = gst.monitor_new();
  if (!monitor) return found;
  gst.add_filter(monitor, "Video/Source", nullptr);
  gst.add_filter(monitor, "Audio/Source", nullptr);
  bool started = gst.start(monitor) != 0;
  GList* devices = gst.get_devices(monitor);
  for (GList* at = devices; at; at = at->next) {
    char* name = gst.display_name(at->data);
    char* klass = gst.device_class(at->data);
    std::string device_name = name ? name : "";
    std::string device_class = klass ? klass : "";
    gst.free(name);
    gst.free(klass);
    gst.unref(at->data);
    if (device_name.empty()) continue;
    if (device_class.find("Video/Source") != std::string::npos) {
      found.cameras.push_back(device_name);
    } else if (device_class.find("Audio/Source") != std::string::npos) {
      // The sound server's monitors of its outputs are sources too, but no one's input.
      if (lower(device_name).starts_with("monitor of ")) continue;
      auto named = lower(device_name);
      if (!named.contains("microphone") && !named.contains("input")) device_name += " (input)";
      found.microphones.push_back(device_name);
    }
  }
  if (devices) gst.list_free(devices);
  if (started) gst.stop(monitor);
  gst.unref(monitor);
  return found;
}

vexo::json::Value names(const std::vector<std::string>& list) {
  vexo::json::Array items;
  for (const auto& name : list) {
    vexo::json::Object item;
    item.emplace_back("_name", vexo::json::Value(name));
    items.emplace_back(std::move(item));
  }
  return vexo::json::Value(std::move(items));
}

}  // namespace

int main() {
  auto found = probe();
  vexo::json::Object root;
  root.emplace_back("SPCameraDataType", names(found.cameras));
  root.emplace_back("SPAudioDataType", names(found.microphones));
  root.emplace_back("SPMIDIDataType", vexo::json::Value(vexo::json::Array{}));
  auto text = vexo::json::write_compact(vexo::json::Value(std::move(root)));
  std::printf("%s\n", text.c_str());
  return 0;
}
