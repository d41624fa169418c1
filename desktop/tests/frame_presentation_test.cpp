#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "frame_desktop.hpp"

namespace vexo::desktop {

// Reaches what no operation does on purpose: a failure inside the leases mutex.
struct FramePresentationTestAccess {
  // The flag is set while holding the state's own mutex, as an operation would change it. Nothing
  // here clears it, so a poisoned state should belong to one test alone.
  static void poison(DesktopFramePresentationState& state) {
    std::scoped_lock lock(state.mutex_);
    state.poisoned_ = true;
  }
};

namespace frame_test {
namespace {

// Doubled braces are fmt's escape for a literal one, so ("m", 7) gives
// {"modelId":"m","renderRegionId":7}. The model is inserted without JSON escaping, so it must hold
// no quotes or backslashes.
std::string args(std::string_view model, std::uint32_t region) {
  return fmt::format(R"({{"modelId":"{}","renderRegionId":{}}})", model, region);
}

// Answers are compared as text, so the member order here matters as much as the values. The fixed
// byteLength agrees with the output: 4 x 4 pixels of 4 bytes each are 64.
std::string info(std::string_view model, std::uint32_t region, std::uint64_t generation) {
  return fmt::format(R"({{"modelId":"{}","renderRegionId":{},"byteLength":64,"generation":{},)"
                     R"("output":{{"kind":"texture_rgba8","width":4,"height":4}}}})",
                     model, region, generation);
}

// Whole lines are compared, without the "rpc " prefix that calls() strips, so a count for "m 7"
// does not include "m 70". The cast turns the signed result into the unsigned type the
// expectations use.
std::size_t count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::ranges::count(calls, call));
}

TEST(FramePresentation, ReadersOfOneRegionShareTheRuntimeLease) {
  test_support::TempDir dir("frames-host");
  StandInRuntimeHost host(dir.path());
  FrameDesktop desktop(host.address());
  auto first = desktop.open_workbench();
  auto second = desktop.open_workbench();

  // The generation rises from 1 to 3 over the three starts, so each answer describes a new lease;
  // the sharing between windows shows only in when the stop is sent.
  EXPECT_EQ(desktop.invoke("start_desktop_frame_presentation", args("m", 7), first),
            (Answer{true, info("m", 7, 1)}));
  EXPECT_EQ(desktop.invoke("start_desktop_frame_presentation", args("m", 7), second),
            (Answer{true, info("m", 7, 2)}));
  // A second start in the same window replaces its lease: still one held.
  EXPECT_EQ(desktop.invoke("start_desktop_frame_presentation", args("m", 7), second),
            (Answer{true, info("m", 7, 3)}));
  EXPECT_EQ(desktop.frames().owned_leases(second).size(), 1u);

  // The first window lets go while the second still reads: no stop is sent.
  EXPECT_EQ(desktop.invoke("stop_desktop_frame_presentation", args("m", 7), first),
            (Answer{true, "true"}));
  EXPECT_EQ(count(host.calls(), "stopDisplayFrameLease m 7"), 0u);
  // Stopping what the window no longer holds is not an error: it resolves to false.
  EXPECT_EQ(desktop.invoke("stop_desktop_frame_presentation", args("m", 7), first),
            (Answer{true, "false"}));
  // The last reader lets go: the runtime host is asked to stop, once.
  EXPECT_EQ(desktop.invoke("stop_desktop_frame_presentation", args("m", 7), second),
            (Answer{true, "true"}));
  // The record is read without polling, so this also requires the stop to have reached the runtime
  // host before the command answers.
  EXPECT_EQ(count(host.calls(), "stopDisplayFrameLease m 7"), 1u);
  EXPECT_TRUE(desktop.frames().owned_leases(second).empty());
}

TEST(FramePresentation, AFailedStartRollsBackWithItsText) {
  test_support::TempDir dir("frames-host");
  StandInRuntimeHost host(dir.path());
  FrameDesktop desktop(host.address());
  auto window = desktop.open_workbench();
  const std::string other_ids =
      "native runtime startDisplayFrameLease returned invalid result: the lease names another "
      "model or region";
  // `stop_sent` tells whether the runtime host had handed out a lease before the start failed. If
  // it had, the desktop must give it back; after a 404 or a reply that is not JSON there is none
  // to stop.
  struct Case {
    std::string model;
    std::string text;
    bool stop_sent;
  };
  const std::vector<Case> cases{
      {"fault-capacity", "desktop frame lease metadata did not match its mapped header", true},
      {"fault-length",
       "failed to open desktop frame lease: invalid frame lease header: file length does not "
       "match advertised frame capacity",
       true},
      {"fault-fifo",
       "failed to open desktop frame lease: frame lease I/O failed: the lease path is not a "
       "regular file",
       true},
      {"fault-other-model", other_ids, true},
      {"fault-other-region", other_ids, true},
      {"fault-404", "native runtime startDisplayFrameLease 404 Not Found: runtime request failed",
       false},
      {"fault-not-json",
       "native runtime startDisplayFrameLease response was not JSON: " +
           json::parse("lease ready").error().text(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(desktop.invoke("start_desktop_frame_presentation", args(c.model, 2), window),
              rejected(c.text));
    // The record grows across the cases, but the line contains the model id, so each case counts
    // its own stop only.
    EXPECT_EQ(count(host.calls(), "stopDisplayFrameLease " + c.model + " 2"), c.stop_sent ? 1 : 0);
    EXPECT_TRUE(desktop.frames().owned_leases(window).empty());
  }
}

TEST(FramePresentation, ASilentRuntimeHostTimesOutAndLetsOthersThrough) {
  test_support::TempDir dir("frames-host");
  StandInRuntimeHost host(dir.path());
  FrameDesktop desktop(host.address());
  auto window = desktop.open_workbench();
  // Both calls are started without waiting, so the stop is issued while the silent start is still
  // pending. With `invoke` the second call would begin only after the first had ended.
  auto silent = desktop.start("start_desktop_frame_presentation", args("fault-silence", 1), window);
  auto queued = desktop.start("stop_desktop_frame_presentation", args("m", 1), window);
  ASSERT_EQ(silent.wait_for(20s), std::future_status::ready);
  auto answer = silent.get();
  EXPECT_FALSE(answer.resolved);
  // Just the prefix is compared; what follows it is the detail of the failed request.
  EXPECT_TRUE(answer.json.starts_with("\"native runtime startDisplayFrameLease request failed: "))
      << answer;
  ASSERT_EQ(queued.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(queued.get(), (Answer{true, "false"}));
}

TEST(FramePresentation, AWindowClosedDuringTheStartGetsNoLease) {
  test_support::TempDir dir("frames-host");
  StandInRuntimeHost host(dir.path());
  FrameDesktop desktop(host.address());
  desktop.open_workbench();
  auto window = desktop.open_workbench();
  auto pending = desktop.start("start_desktop_frame_presentation", args("fault-slow", 4), window);
  // The window may be destroyed only once the runtime host has recorded the start. Destroyed
  // earlier, it would exercise the refusal checked at the end of this test instead.
  ASSERT_TRUE(
      eventually([&] { return count(host.calls(), "startDisplayFrameLease fault-slow 4") == 1; }));
  ASSERT_TRUE(desktop.backend().on_main([&] { (void)desktop.app().window(window)->destroy(); }));
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(pending.get(), rejected(kWindowClosedText));
  // The rejection does not wait for the stop to be recorded, so the record is polled here.
  EXPECT_TRUE(
      eventually([&] { return count(host.calls(), "stopDisplayFrameLease fault-slow 4") == 1; }));
  EXPECT_TRUE(desktop.frames().owned_leases(window).empty());
  // Starting from a window that is gone fails before the runtime host is asked.
  EXPECT_EQ(desktop.invoke("start_desktop_frame_presentation", args("m", 4), window),
            rejected(kWindowClosedText));
  EXPECT_EQ(count(host.calls(), "startDisplayFrameLease m 4"), 0u);
}

TEST(FramePresentation, AClosedWindowDropsEveryLeaseEvenWhenAStopIsRefused) {
  auto& records = testing::KeptRecords::installed();
  test_support::TempDir dir("frames-host");
  StandInRuntimeHost host(dir.path());
  FrameDesktop desktop(host.address());
  desktop.open_workbench();
  auto window = desktop.open_workbench();
  // The lease whose stop is refused sits between two ordinary ones, so the stop of "c" shows that
  // the cleanup goes on after a refusal.
  for (auto [model, region] : {std::pair{"a", 1}, {"refuse-stop-b", 1}, {"c", 2}}) {
    EXPECT_TRUE(
        desktop.invoke("start_desktop_frame_presentation", args(model, region), window).resolved);
  }
  const std::string refused =
      "native runtime stopDisplayFrameLease 500 Internal Server Error: stop refused";
  // A refused stop leaves the lease held while the window lives.
  EXPECT_EQ(desktop.invoke("stop_desktop_frame_presentation", args("refuse-stop-b", 1), window),
            rejected(refused));
  EXPECT_EQ(desktop.frames().owned_leases(window).size(), 3u);

  // Marked after the refused stop command, so that the log comparison below covers only what
  // closing the window writes.
  auto mark = records.mark();
  ASSERT_TRUE(desktop.backend().on_main([&] { (void)desktop.app().window(window)->destroy(); }));
  EXPECT_TRUE(eventually([&] { return desktop.frames().owned_leases(window).empty(); }));
  EXPECT_TRUE(eventually([&] { return count(host.calls(), "stopDisplayFrameLease c 2") == 1; }));
  // Not polled: it relies on "a" having been stopped by the time the stop of "c" is recorded.
  EXPECT_EQ(count(host.calls(), "stopDisplayFrameLease a 1"), 1u);
  EXPECT_EQ(records.texts(mark, LogLevel::Warning, kFrameCommandsLogTarget),
            std::vector<std::string>{"could not stop frame presentation for closed window " +
                                     window + ": " + refused});
}

TEST(FramePresentation, AnOverlongModelIdIsRefusedBeforeTheRuntimeHostIsAsked) {
  test_support::TempDir dir("frames-host");
  StandInRuntimeHost host(dir.path());
  FrameDesktop desktop(host.address());
  auto window = desktop.open_workbench();
  // One byte over the bound, and the length that once brought the runtime host down.
  for (std::size_t length : {kMaxFrameModelIdBytes + 1, std::size_t{26'209}}) {
    EXPECT_EQ(desktop.invoke("start_desktop_frame_presentation", args(std::string(length, 'm'), 1),
                             window),
              rejected(kFrameModelIdTooLongText))
        << length;
  }
  EXPECT_TRUE(host.calls().empty());
  // The bound is inclusive: an id of exactly kMaxFrameModelIdBytes bytes is accepted.
  const std::string longest(kMaxFrameModelIdBytes, 'm');
  EXPECT_EQ(desktop.invoke("start_desktop_frame_presentation", args(longest, 1), window),
            (Answer{true, info(longest, 1, 1)}));
}

TEST(FramePresentation, ARuntimeHostThatDiesIsNamedInTheAnswers) {
  test_support::TempDir dir("frames-host");
  StandInRuntimeHost host(dir.path());
  // Ownership of the process moves to the desktop, which watches it as its sidecar. The host
  // object is left without a child, so its destructor terminates nothing, while its address stays
  // usable.
  ChildSlot child = host.take_child();
  ASSERT_TRUE(child);
  // Read before the child is moved into the desktop below, after which this slot must not be used.
  const pid_t pid = child->pid();
  FrameDesktop desktop(host.address(), std::string(kNodeUrl),
                       {.connect_timeout = 2s, .deadline = 3s, .max_reply_bytes = 1024 * 1024},
                       std::move(child));
  auto window = desktop.open_workbench();
  EXPECT_TRUE(desktop.invoke("start_desktop_frame_presentation", args("m", 1), window).resolved);

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto stopped = rejected(
      "vexo-runtime-host has stopped (signal: 9 (SIGKILL)); restart Vexo to start it again");
  // The exit is noticed on its own: the answers name it rather than a failed connection.
  EXPECT_TRUE(eventually([&] {
    return desktop.app().state<SidecarState>()->stopped(Sidecar::RuntimeHost).has_value();
  }));
  EXPECT_EQ(desktop.invoke("start_desktop_frame_presentation", args("m", 2), window), stopped);
  // The stop names a lease the window did obtain, yet it is rejected too, with the same text as a
  // start.
  EXPECT_EQ(desktop.invoke("stop_desktop_frame_presentation", args("m", 1), window), stopped);
}

// The stand-in reads request bodies without recursing over them, so no body a test sends
// brings it down.
TEST(StandInRuntimeHost, LongRequestsAreAnsweredAndTheHostStaysUp) {
  test_support::TempDir dir("frames-host");
  StandInRuntimeHost host(dir.path());
  // 1,048,576 bytes. The requests below go straight to the host, so the desktop's limit on model
  // ids does not apply.
  const std::string long_id(1 << 20, 'm');
  auto post = [&](std::string path, std::string body) {
    auto reply = runtime_http_request(host.address(), kRpcToken, "POST", path, body);
    EXPECT_TRUE(reply) << path.substr(0, 64) << ": " << reply.error();
    // Without a reply the status becomes 0, which matches none of the expected ones, so the
    // comparison fails as well.
    return reply ? reply->status : 0;
  };
  EXPECT_EQ(post("/internal/runtime/rpc/startDisplayFrameLease",
                 fmt::format(R"({{"args":["{}",1]}})", long_id)),
            200);
  EXPECT_EQ(post("/desktop/v1/closeDocument", fmt::format(R"({{"documentId":"{}"}})", long_id)),
            404);
  EXPECT_EQ(post("/internal/runtime/rpc/" + std::string(4000, 'x'), "{}"), 404);
  // The region is larger than any 64-bit integer; it must be answered as a bad request.
  EXPECT_EQ(post("/internal/runtime/rpc/startDisplayFrameLease",
                 R"({"args":["m",99999999999999999999999]})"),
            400);
  auto health = runtime_http_request(host.address(), kRpcToken, "GET", "/healthz", "");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
}

TEST(FramePresentation, WithoutARuntimeHostNothingStarts) {
  FrameDesktop desktop;
  // The window is taken from the registry directly rather than through the command, as
  // `open_workbench` would do.
  ASSERT_TRUE(desktop.windows().allocate().has_value());
  EXPECT_EQ(desktop.invoke("start_desktop_frame_presentation", args("m", 1), "main"),
            rejected("native runtime sidecar is not initialised"));
  // With no lease held there is nothing to ask a runtime host for, so the stop resolves where the
  // start is rejected.
  EXPECT_EQ(desktop.invoke("stop_desktop_frame_presentation", args("m", 1), "main"),
            (Answer{true, "false"}));
}

TEST(FramePresentation, APoisonedStateAnswersWithItsTexts) {
  DesktopFramePresentationState state;
  FramePresentationTestAccess::poison(state);
  auto installed =
      state.install("main", RuntimeDisplayFrameLease{"m", 1, "/nonexistent", 64, 1, {}});
  // The file is refused before the mutex is taken.
  EXPECT_TRUE(installed.error().starts_with("failed to open desktop frame lease: "));
  EXPECT_EQ(state.remove("main", "m", 1), std::unexpected(std::string(kPoisonedLockText)));
  EXPECT_EQ(state.has_reader("main", "m", 1), std::unexpected(std::string(kPoisonedLockText)));
  EXPECT_EQ(state.has_other_readers("main", "m", 1),
            std::unexpected(std::string(kPoisonedLockText)));
  // This call reports no error: a poisoned state reads as an empty list, so an empty result alone
  // does not prove that nothing is held.
  EXPECT_TRUE(state.owned_leases("main").empty());
}

TEST(FramePresentation, ReadsTheLeaseInBothFormsAndWritesTheInfo) {
  // The array form gives the fields by position. The region is 2^32 - 1, the largest a u32 holds;
  // one more is refused in the cases below.
  auto lease = json::read_document<RuntimeDisplayFrameLease>(
      R"(["m",4294967295,"/p",64,0,{"kind":"scalar"}])");
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_EQ(lease->render_region_id, 4294967295u);
  struct Case {
    std::string text;
    std::string message;
  };
  // The second and third texts also lack later fields, yet the duplicate and the out-of-range
  // number are what is reported: errors met while reading come before the check for missing
  // fields.
  for (const auto& c : std::vector<Case>{
           {R"({"modelId":"m","renderRegionId":1,"path":"/p","byteLength":1,"generation":1})",
            "missing field `output`"},
           {R"({"modelId":"m","modelId":"n"})", "duplicate field `modelId`"},
           {R"({"modelId":"m","renderRegionId":4294967296})",
            "invalid value: integer `4294967296`, expected u32"},
           {R"(["m",1,"/p",64,0])",
            "invalid length 5, expected struct RuntimeDisplayFrameLease with 6 elements"},
           {R"("lease")",
            "invalid type: string \"lease\", expected struct RuntimeDisplayFrameLease"},
       }) {
    SCOPED_TRACE(c.text);
    auto read = json::read_document<RuntimeDisplayFrameLease>(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }
  // A dense_f32 output writes its element count as "length": 16 floats of 4 bytes make up the 64
  // in byteLength.
  EXPECT_EQ(json::to_compact(DesktopFramePresentationInfo{
                "m", 3, 64, 9, {zop::RenderOutputShape::DenseF32{16}}}),
            R"({"modelId":"m","renderRegionId":3,"byteLength":64,"generation":9,)"
            R"("output":{"kind":"dense_f32","length":16}})");
}

}  // namespace
}  // namespace frame_test
}  // namespace vexo::desktop
