// vexo-media-profiler: lists this computer's cameras and microphones for the local media
// sources, in the JSON shape the desktop reads from a hardware profiler:
//
//   {"SPCameraDataType":[{"_name":"...","element":"v4l2src","device":"/dev/video0"}],
//    "SPAudioDataType":[{"_name":"...","element":"pulsesrc","device":"alsa_input..."}],
//    "SPMIDIDataType":[]}
//
// Devices come from GStreamer's device monitor (video and audio sources). Beside each name stand
// the GStreamer element that reads the device and that element's "device" property, from which
// the desktop makes the address a consumer opens. The monitor is asked for every provider's
// devices: PipeWire's and libcamera's providers hide the Video4Linux one, whose devices are the
// ones a consumer can open by path. GStreamer is loaded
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
  void (*show_all)(void*, int) = nullptr;
  void* (*create_element)(void*, const char*) = nullptr;
  void* (*ref_sink)(void*) = nullptr;
  void* (*element_factory)(void*) = nullptr;
  char* (*object_name)(void*) = nullptr;
  void* (*find_property)(void*, const char*) = nullptr;
  void (*object_get)(void*, const char*, ...) = nullptr;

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
           bind(library, "g_list_free", list_free) &&
           bind(library, "gst_device_monitor_set_show_all_devices", show_all) &&
           bind(library, "gst_device_create_element", create_element) &&
           bind(library, "gst_object_ref_sink", ref_sink) &&
           bind(library, "gst_element_get_factory", element_factory) &&
           bind(library, "gst_object_get_name", object_name) &&
           bind(library, "g_object_class_find_property", find_property) &&
           bind(library, "g_object_get", object_get);
  }
};

struct Device {
  std::string name;
  std::string element;  // the factory name of the element that reads it
  std::string device;   // that element's "device" property
};

struct Found {
  std::vector<Device> cameras;
  std::vector<Device> microphones;
};

// The element GStreamer makes to read `device`, and its "device" property when it has one.
void read_element(const Gst& gst, void* gst_device, Device& out) {
  void* element = gst.create_element(gst_device, nullptr);
  if (!element) return;
  gst.ref_sink(element);
  if (void* factory = gst.element_factory(element)) {
    char* name = gst.object_name(factory);
    out.element = name ? name : "";
    gst.free(name);
  }
  // A GObject starts with its class pointer.
  if (gst.find_property(*static_cast<void**>(element), "device")) {
    char* path = nullptr;
    gst.object_get(element, "device", &path, nullptr);
    out.device = path ? path : "";
    gst.free(path);
  }
  gst.unref(element);
}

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
  gst.show_all(monitor, 1);
  bool started = gst.start(monitor) != 0;
  GList* devices = gst.get_devices(monitor);
  for (GList* at = devices; at; at = at->next) {
    char* name = gst.display_name(at->data);
    char* klass = gst.device_class(at->data);
    Device device{name ? name : "", "", ""};
    std::string device_class = klass ? klass : "";
    gst.free(name);
    gst.free(klass);
    const bool video = device_class.find("Video/Source") != std::string::npos;
    const bool audio = !video && device_class.find("Audio/Source") != std::string::npos;
    // The sound server's monitors of its outputs are sources too, but no one's input.
    const bool wanted = !device.name.empty() &&
                        (video || (audio && !lower(device.name).starts_with("monitor of ")));
    if (wanted) read_element(gst, at->data, device);
    gst.unref(at->data);
    if (!wanted) continue;
    if (video) {
      found.cameras.push_back(std::move(device));
    } else {
      auto named = lower(device.name);
      if (!named.contains("microphone") && !named.contains("input")) device.name += " (input)";
      found.microphones.push_back(std::move(device));
    }
  }
  if (devices) gst.list_free(devices);
  if (started) gst.stop(monitor);
  gst.unref(monitor);
  return found;
}

vexo::json::Value names(const std::vector<Device>& list) {
  vexo::json::Array items;
  for (const auto& device : list) {
    vexo::json::Object item;
    item.emplace_back("_name", vexo::json::Value(device.name));
    item.emplace_back("element", vexo::json::Value(device.element));
    item.emplace_back("device", vexo::json::Value(device.device));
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
