#pragma once

// The bounds of the headless console's page server (page_server.hpp), which its front
// (page_front.hpp) and its serving threads share.

#include <chrono>
#include <cstddef>

namespace vexo::desktop {

// The threads that run handlers and write answers. A request that waits for its answer holds
// none of them meanwhile, only its connection.
inline constexpr std::size_t kServingThreads = 16;
// The calls that may wait at once for something outside the server (a command that waits for a
// person), from before their commands run until those have ended.
inline constexpr std::size_t kSetAsideWaitsAtMost = 64;
// The calls that do not wait for a person that may run at once, likewise; a call that finds every
// one taken waits for one, holding its connection and no thread. A call whose operation waits for
// its turn on a queue of its own (support/turns.hpp) holds none of these places while it waits:
// its queue bounds it, and no bound that several queues share.
inline constexpr std::size_t kRunningCallsAtMost = 64;
// The connections open at once, those the front holds and those it has handed on: the one bound
// of load, past which the front tells a newcomer to ask again.
inline constexpr std::size_t kHeldConnectionsAtMost = 512;
inline constexpr int kDescriptorReserve = 64;
// A request's head must arrive within this time of its connection's accept, and its body
// within kBodyDeadline of its head.
inline constexpr auto kHeadDeadline = std::chrono::seconds(5);
inline constexpr auto kBodyDeadline = std::chrono::seconds(5);
inline constexpr std::size_t kRequestHeadCapBytes = 32 * 1024;
inline constexpr std::size_t kRequestBodyCapBytes = 1 << 20;
// The chunk-size lines, the ends of the chunks' data and the trailers of a chunked body, beside its
// data; and each size line (the size and its extensions) before its line feed.
inline constexpr std::size_t kChunkFramingCapBytes = 64 * 1024;
inline constexpr std::size_t kChunkLineCapBytes = 4 * 1024;
// The bodies the server holds at once, from the first byte the front reads of one until its
// request has been served: past it a request with a body is told to ask again.
inline constexpr std::size_t kHeldBodiesCapBytes = std::size_t(64) << 20;

}  // namespace vexo::desktop
