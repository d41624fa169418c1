#pragma once

// The caller of a call as a way in that bounds its calls makes one (the page server): it may
// wait for a person, and the test sees whether the call's command told it that it waits for its
// turn, which is when such a way in gives back the call's place.

#include <atomic>
#include <memory>

#include "shell/shell.hpp"

namespace vexo::desktop::testing {

struct TurnWatch {
  bool told() const { return told_->load(); }

  std::shared_ptr<std::atomic<bool>> told_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<shell::CallerPresence> presence = std::make_shared<shell::CallerPresence>(
      [] { return true; }, shell::CallerPresence::Look{}, [told = told_] { *told = true; });
};

}  // namespace vexo::desktop::testing
