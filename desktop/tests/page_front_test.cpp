// The budget of request bodies that the page server's front and its serving threads share.

#include "app/page_front.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "app/page_limits.hpp"

namespace vexo::desktop {
namespace {

// A serving thread takes a queued request by moving it out of the queue, whose entry then goes:
// the body still counts until the thread has served it.
TEST(BodyBudget, ABodyMovedToItsNextHolderCountsUntilThatOneLetsItGo) {
  BodyBudget budget;
  BodyBudget::Share served;
  {
    auto queued = budget.share();
    ASSERT_TRUE(queued.grow(kHeldBodiesCapBytes));
    served = std::move(queued);
  }
  EXPECT_FALSE(budget.share().grow(1));

  // A holder given another body lets the one it held go.
  served = budget.share();
  EXPECT_TRUE(budget.share().grow(kHeldBodiesCapBytes));
}

}  // namespace
}  // namespace vexo::desktop
