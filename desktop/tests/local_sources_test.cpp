#include "presentation/local_sources.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop {
namespace {

using namespace std::chrono_literals;

// The tail of each expected device list. The last entry has no trailing comma while every hardware
// entry ends in one, so joining the two gives valid JSON even with no hardware at all.
const std::string kBuiltIns =
    R"({"kind":"files","id":"local-file-watch","label":"Local file watch event source",)"
    R"("rangeFrameCapable":false,"sourceMode":null,"source":null,"sourceArgs":null,)"
    R"("permissionKind":"files","available":true},)"
    R"({"kind":"sensor-vexo","id":"synthetic-sensor-vexo","label":"Synthetic sensor vexo",)"
    R"("rangeFrameCapable":true,"sourceMode":"synthetic","source":null,"sourceArgs":null,)"
    R"("permissionKind":null,"available":true},)"
    R"({"kind":"network-heatmap","id":"local-network-flow-summary",)"
    R"("label":"OS network flow summary","rangeFrameCapable":true,"sourceMode":"flows",)"
    R"("source":null,"sourceArgs":["-nP","-i"],"permissionKind":"network-flows",)"
    R"("available":true})";

// The permission entries that follow camera and microphone. Their status is the same in each
// expected inventory, whatever the profiler prints.
const std::string kFixedPermissions =
    R"({"kind":"midi","status":"available","requiresPrompt":false},)"
    R"({"kind":"files","status":"available","requiresPrompt":false},)"
    R"({"kind":"network-flows","status":"available","requiresPrompt":false},)"
    R"({"kind":"network-capture","status":"disabled","requiresPrompt":true})";

// One hardware entry; `source` is the whole address, or a prefix that the name completes when it
// ends in a colon.
std::string hardware(std::string_view kind, int i, std::string_view name, std::string_view mode,
                     std::string_view source) {
  // With the source "coremidi:" and the name "Drums" the address becomes "coremidi:Drums";
  // "v4l2:/dev/video2" does not end in a colon and stays as given. The id keeps its "macos-"
  // prefix in the Linux inventory too, and midi is the one kind that is not range-frame capable.
  return fmt::format(R"({{"kind":"{}","id":"macos-{}-{}","label":"{}","rangeFrameCapable":{},)"
                     R"("sourceMode":"{}","source":"{}{}","sourceArgs":null,"permissionKind":"{}",)"
                     R"("available":true}},)",
                     kind, kind, i, name, kind == "midi" ? "false" : "true", mode, source,
                     source.ends_with(':') ? name : "", kind);
}

// A device as our profiler lists it: its name, the GStreamer element that reads it and that
// element's device.
std::string profiled(std::string_view name, std::string_view element, std::string_view device) {
  // The values go in unescaped, so a name with a quote or a backslash would break the JSON.
  return fmt::format(R"({{"_name":"{}","element":"{}","device":"{}"}})", name, element, device);
}

// The operating system's side of camera and microphone permissions, as a test plays it.
class ScriptedPermissions final : public MediaPermissionService {
 public:
  // Leaving `decision` empty plays a user who never answers the prompt; otherwise it is the status
  // the system reports from then on.
  ScriptedPermissions(bool present, int status, std::optional<int> decision = {})
      : present_(present), status_(status), decision_(decision) {}
  bool present() const override { return present_; }
  // The status is the same for either kind of device. It can change in request_access, so reading
  // it takes the same lock.
  int authorization_status(std::string_view) const override {
    std::scoped_lock lock(mutex_);
    return status_;
  }
  // The user decides at once, or never.
  void request_access(std::string_view, std::function<void(bool)> granted) override {
    std::scoped_lock lock(mutex_);
    // Counted before the decision is looked at, so a prompt left open still counts as one.
    ++prompts_;
    if (!decision_) return;
    // The new status is in place before the callback can run, so code woken by the callback reads
    // the decision and not the old 0.
    status_ = *decision_;
    // The callback runs on its own thread because this one still holds the mutex: a callback that
    // asked for the status here would deadlock. The thread captures copies and not `this`, so it
    // may outlive the service.
    std::thread([granted, yes = *decision_ == 3] { granted(yes); }).detach();
  }
  int prompts() const {
    std::scoped_lock lock(mutex_);
    return prompts_;
  }

 private:
  mutable std::mutex mutex_;
  bool present_;
  int status_;
  std::optional<int> decision_;
  int prompts_ = 0;
};

// Keeps the scripts and their JSON in one temporary directory, so an instance has to live as long
// as the paths it hands out are in use.
class Profilers {
 public:
  // A profiler script that runs `body` in sh.
  std::string script(const std::string& name, const std::string& body) {
    auto path = (dir_.path() / name).string();
    // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
    // file that is still open for writing, so the order matters.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The JSON goes to a file that the script prints, so its quotes need no shell escaping. Calling
  // again with the same name replaces both files.
  std::string answering(const std::string& name, const std::string& json) {
    std::ofstream(dir_.path() / (name + ".json")) << json;
    return script(name, "cat '" + (dir_.path() / (name + ".json")).string() + "'");
  }

 private:
  test_support::TempDir dir_{"profilers"};
};

// No permission service is set here, which is why the expected inventories report camera and
// microphone as unknown. The limit is generous by default so that a slow machine does not turn a
// good profiler into a failed one.
std::string inventory_json(const std::string& profiler, std::chrono::milliseconds limit = 5s) {
  LocalSourceServices services;
  services.profiler = profiler;
  services.profiler_limit = limit;
  return json::to_compact(local_source_inventory(services));
}

// Pass an empty string for no hardware; otherwise each entry must bring its own trailing comma, as
// hardware() does.
std::string expected_inventory(const std::string& hardware_devices) {
  return R"({"platform":"linux","permissions":[)"
         R"({"kind":"camera","status":"unknown","requiresPrompt":true},)"
         R"({"kind":"microphone","status":"unknown","requiresPrompt":true},)" +
         kFixedPermissions + R"(],"devices":[)" + hardware_devices + kBuiltIns + "]}";
}

TEST(LocalSources, ListsProfiledDevicesThenTheBuiltIns) {
  Profilers profilers;
  // The names come out sorted, so "Built-in Microphone" gets id 0 although it is listed second.
  // Its padded twin trims to the same name and loses its source "other". The blank name, the
  // speakers and the numeric MIDI name give no entry.
  auto profiler = profilers.answering(
      "profiler",
      R"({"SPAudioDataType":[{"_name":"Audio devices","_items":[)"
      R"({"_name":"MacBook Speakers"},)" +
          profiled("External Line Input", "pulsesrc", "alsa_input.usb-line.analog-stereo") + "," +
          profiled("Built-in Microphone", "pulsesrc", "alsa_input.pci.analog-stereo") + "," +
          profiled("  Built-in Microphone ", "pulsesrc", "other") +
          R"(,{"_name":"   "}]}],)"
          R"("SPCameraDataType":[)" +
          profiled("Studio Camera", "v4l2src", "/dev/video2") +
          R"(,{"_name":"Studio Camera","model":{"_name":"Studio Camera"}}],)"
          R"("SPMIDIDataType":{"_name":7}})");
  // The group name counts too, and has neither "microphone" nor "input" in it. A name keeps the
  // first source given for it.
  EXPECT_EQ(
      inventory_json(profiler),
      expected_inventory(hardware("camera", 0, "Studio Camera", "ffmpeg", "v4l2:/dev/video2") +
                         hardware("microphone", 0, "Built-in Microphone", "ffmpeg",
                                  "pulse:alsa_input.pci.analog-stereo") +
                         hardware("microphone", 1, "External Line Input", "ffmpeg",
                                  "pulse:alsa_input.usb-line.analog-stereo")));

  // MIDI devices need no element, since their address is made from the name. "Keys" comes first in
  // the input but sorts after "Drums", and the absent audio section counts as empty.
  auto midi_only = profilers.answering(
      "midi", R"({"SPMIDIDataType":[{"_name":"Keys"},{"_name":"Drums"}],"SPCameraDataType":[]})");
  EXPECT_EQ(inventory_json(midi_only),
            expected_inventory(hardware("midi", 0, "Drums", "coremidi", "coremidi:") +
                               hardware("midi", 1, "Keys", "coremidi", "coremidi:")));
}

// On Linux a camera or microphone is listed with the address an ffmpeg-style consumer opens it at,
// made from the element that reads it; one without such an address is left out, and the ids count
// the entries listed.
TEST(LocalSources, LinuxSourcesComeFromTheElementThatReadsTheDevice) {
  Profilers profilers;
  // `cameras` and `audio` are the insides of JSON arrays, so an empty string means an empty
  // section.
  struct Case {
    std::string name;
    std::string cameras;
    std::string audio;
    std::string expected;
  };
  // An ALSA microphone is listed when it stands alone, but dropped once a PulseAudio source is
  // present. In the last case Cam A has an element without an address, Cam B an empty device and
  // Cam C no element, so Cam D is the first one listed and gets id 0.
  const std::vector<Case> cases{
      {"Video4Linux, PulseAudio and ALSA",
       profiled("Cam A", "v4l2src", "/dev/video0") + "," +
           profiled("Cam B", "v4l2src", "/dev/video2"),
       profiled("USB Microphone", "alsasrc", "hw:1,0"),
       hardware("camera", 0, "Cam A", "ffmpeg", "v4l2:/dev/video0") +
           hardware("camera", 1, "Cam B", "ffmpeg", "v4l2:/dev/video2") +
           hardware("microphone", 0, "USB Microphone", "ffmpeg", "alsa:hw:1,0")},
      {"ALSA devices left to the sound server that serves them", "",
       profiled("USB Microphone", "alsasrc", "hw:1,0") + "," +
           profiled("USB Audio Input", "pulsesrc", "alsa_input.usb") + "," +
           profiled("Monitor of Speakers", "pulsesrc", "alsa_output.monitor"),
       hardware("microphone", 0, "USB Audio Input", "ffmpeg", "pulse:alsa_input.usb")},
      {"devices no consumer can open by address",
       profiled("Cam A", "pipewiresrc", "") + "," + profiled("Cam B", "v4l2src", "") + "," +
           R"({"_name":"Cam C"},)" + profiled("Cam D", "v4l2src", "/dev/video4"),
       profiled("Line Input", "pipewiresrc", "42") + "," +
           R"({"_name":"Mic Input","element":7,"device":"x"})",
       hardware("camera", 0, "Cam D", "ffmpeg", "v4l2:/dev/video4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the same script and JSON file, so the inventory has to be taken before
    // the next case is written.
    auto profiler = profilers.answering("linux", R"({"SPCameraDataType":[)" + c.cameras +
                                                     R"(],"SPAudioDataType":[)" + c.audio +
                                                     R"(],"SPMIDIDataType":[]})");
    EXPECT_EQ(inventory_json(profiler), expected_inventory(c.expected));
  }
}

TEST(LocalSources, AProfilerThatFailsGivesTheBuiltInsOnly) {
  Profilers profilers;
  const std::string camera = R"({"SPCameraDataType":[{"_name":"Cam"}]})";
  struct Case {
    std::string name;
    std::string profiler;
  };
  // The failing script prints good JSON before exiting with 1, so the exit status alone must
  // discard it, and two JSON values in a row are not one document. `exec` replaces the shell with
  // the sleeping or flooding command, so killing the started process ends that command too.
  const std::vector<Case> cases{
      {"missing", (std::filesystem::temp_directory_path() / "no-such-profiler-here").string()},
      {"failing", profilers.script("failing", "echo '" + camera + "'; exit 1")},
      {"not JSON", profilers.script("text", "echo 'Cameras: Cam'")},
      {"two values", profilers.script("two", "echo '" + camera + camera + "'")},
      // Never ends: killed at the limit.
      {"never ending", profilers.script("sleeper", "echo '" + camera + "'; exec sleep 600")},
      // Output past the cap: killed.
      {"endless output", profilers.script("flood", "exec yes '" + camera + "'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shorter limit keeps the never-ending case to about a second.
    EXPECT_EQ(inventory_json(c.profiler, 1s), expected_inventory(""));
  }
}

TEST(LocalSources, ProfilerNamesAreSortedTrimmedAndUnique) {
  // " b " and the nested "b" collapse into one name, showing that the search goes into any member,
  // here "x". The empty and the numeric name are dropped, and "z" belongs to another key.
  auto root = json::parse(
      R"({"K":[{"_name":" b "},{"_name":"a","x":[{"_name":"b"}]},{"_name":""},{"_name":1}],)"
      R"("L":[{"_name":"z"}]})");
  ASSERT_TRUE(root);
  EXPECT_EQ(profiler_names(*root, "K"), (std::vector<std::string>{"a", "b"}));
  // A missing key and a root that is not an object both give an empty list instead of an error.
  EXPECT_TRUE(profiler_names(*root, "M").empty());
  EXPECT_TRUE(profiler_names(json::Value(json::Array{}), "K").empty());
}

TEST(LocalSources, PermissionsFollowTheKindAndTheSystemsDecision) {
  struct Case {
    std::string name;
    bool present;
    int status;
    std::optional<int> decision;
    std::string kind;
    LocalSourcePermission answer;
    int prompts;
  };
  // The rows fix the status numbers: 0 is not determined, 1 restricted, 2 denied and 3 authorized.
  // Only 0 leads to a prompt, and only for camera and microphone. An unlisted number such as 9 is
  // "unknown" without a prompt to come, while a missing service is "unknown" with one. Kinds match
  // by exact case, so "MIDI" is an unknown kind and is echoed back as written.
  const std::vector<Case> cases{
      {"no service", false, 0, 3, "camera", {"camera", "unknown", true}, 0},
      {"no service, microphone", false, 0, 3, "microphone", {"microphone", "unknown", true}, 0},
      {"authorized", true, 3, {}, "camera", {"camera", "authorized", false}, 0},
      {"denied", true, 2, 3, "camera", {"camera", "denied", false}, 0},
      {"restricted", true, 1, 3, "microphone", {"microphone", "restricted", false}, 0},
      {"odd number", true, 9, 3, "camera", {"camera", "unknown", false}, 0},
      {"granted at the prompt", true, 0, 3, "camera", {"camera", "authorized", false}, 1},
      {"refused at the prompt", true, 0, 2, "microphone", {"microphone", "denied", false}, 1},
      {"prompt left open", true, 0, std::nullopt, "camera", {"camera", "notDetermined", true}, 1},
      {"midi", true, 0, 3, "midi", {"midi", "available", false}, 0},
      {"files", true, 0, 3, "files", {"files", "available", false}, 0},
      {"network flows", true, 0, 3, "network-flows", {"network-flows", "available", false}, 0},
      {"network capture", true, 0, 3, "network-capture", {"network-capture", "disabled", true}, 0},
      {"letter case", true, 0, 3, "MIDI", {"MIDI", "unknown", true}, 0},
      {"other kind", true, 0, 3, "screen", {"screen", "unknown", true}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case starts the prompt count at zero; the test keeps its own pointer
    // to read that count afterwards.
    auto service = std::make_shared<ScriptedPermissions>(c.present, c.status, c.decision);
    LocalSourceServices services;
    services.permissions = service;
    // Only the prompt left open waits this long, and it then reports the status as still
    // undetermined.
    services.prompt_wait = 200ms;
    EXPECT_EQ(request_local_source_permission(services, c.kind), c.answer);
    EXPECT_EQ(service->prompts(), c.prompts);
  }
}

}  // namespace
}  // namespace vexo::desktop
