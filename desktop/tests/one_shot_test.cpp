// The one-shot hand-over to a waiting task, on the real task runtime: the value sent first is
// the one delivered whichever side comes first, a dropped sender closes, and a limit ends the
// wait with its own answer.

#include "support/one_shot.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "shell/runtime.hpp"

namespace vexo::desktop {
namespace {

using namespace std::chrono_literals;

struct Waiting {
  shell::AsyncRuntime runtime{2, 1};
  std::shared_ptr<OneShot<std::string>> channel = std::make_shared<OneShot<std::string>>();

  std::future<std::string> wait(std::optional<WaitLimit<std::string>> limit = std::nullopt) {
    return asio::co_spawn(runtime.executor(), receive_one(channel, std::move(limit)),
                          asio::use_future);
  }
};

std::string answer(std::future<std::string>& future) {
  if (future.wait_for(10s) != std::future_status::ready) return "(no answer)";
  return future.get();
}

TEST(OneShot, TheFirstValueIsDeliveredWhicheverSideComesFirst) {
  Waiting before;
  before.channel->send("first");
  before.channel->send("second");
  auto sent_before = before.wait();
  EXPECT_EQ(answer(sent_before), "first");

  Waiting after;
  auto sent_after = after.wait(WaitLimit<std::string>{10s, "timed out"});
  after.channel->send("first");
  after.channel->send("second");
  EXPECT_EQ(answer(sent_after), "first");
}

TEST(OneShot, ADroppedSenderClosesAndALimitEndsTheWait) {
  Waiting dropped;
  auto sender = std::make_shared<OneShotSender<std::string>>(dropped.channel, "closed");
  auto closing = dropped.wait();
  sender.reset();
  EXPECT_EQ(answer(closing), "closed");

  Waiting late;
  auto late_sender = std::make_shared<OneShotSender<std::string>>(late.channel, "closed");
  auto timing_out = late.wait(WaitLimit<std::string>{50ms, "timed out"});
  EXPECT_EQ(answer(timing_out), "timed out");
  // Neither the late value nor the sender's own closing reaches anyone.
  late_sender->send("late");
  late_sender.reset();
}

}  // namespace
}  // namespace vexo::desktop
