#pragma once

// The page side of the IPC benchmark, one text for both of its programs (ipc_bench on the
// desktop's bridge, bare_webkit beside it), so that both pages time their calls alike.

#include <string>
#include <string_view>

namespace vexo::bench {

inline constexpr long kWarmUpRoundTrips = 500;

// Script statements for the body of an async function in which `invoke(command, args)`
// returns a promise of one call's answer. They leave the milliseconds of `round_trips`
// awaited calls, one after the other, in `elapsedMs`. Before the timed calls the page stops
// scrolling and waits for three frames, so that neither its first paint nor a scroll bar's
// fading runs beside them; then the calls warm up.
inline std::string timed_calls(std::string_view invoke, std::string_view command,
                               long round_trips) {
  auto calls = [&](long count) {
    return " for (let i = 0; i < " + std::to_string(count) + "; ++i) await " + std::string(invoke) +
           "('" + std::string(command) + "', {i});";
  };
  return " document.documentElement.style.overflow = 'hidden';"
         " for (let f = 0; f < 3; ++f) await new Promise((r) => requestAnimationFrame(r));" +
         calls(kWarmUpRoundTrips) + " const t0 = performance.now();" + calls(round_trips) +
         " const elapsedMs = performance.now() - t0;";
}

}  // namespace vexo::bench
