#pragma once

// The client reaches the wall clock through the foundation's Clock interface: `now` in whole
// seconds since the Unix epoch and `sleep_ms`.

#include "vexo/foundation/clock.hpp"

namespace vexo::ns {

using Clock = vexo::Clock;
using SystemClock = vexo::SystemClock;

}  // namespace vexo::ns
