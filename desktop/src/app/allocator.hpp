#pragma once

// The allocator's settings of the desktop process, made once at start-up.
//
// glibc slides two thresholds with what the process frees: freeing a block that it had mapped on
// its own raises the size from which blocks are mapped to that block's, and the free memory that
// the top of a heap may keep to twice that, up to 32 MiB and 64 MiB. Until then, what an operation
// frees goes back to the system and the next takes it again, at a page fault for every 4 KiB. A
// store's operation on a full journal frees about 48 MB at its end (the file read, its texts, the
// journal written) and takes as much again at the next, so whether it faults depended on which
// blocks the process happened to free before: on a long-lived thread, as the blocking pool runs
// it, a put into a full recovery journal took 9,450 page faults a put with the sliding thresholds
// and 12 with these fixed ones, at about 4 us a fault on a virtual machine.
//
// What the process may keep: the memory of the largest operation each thread ran (the blocking
// pool's and the main thread's), up to kAllocatorTrimThresholdBytes free at the top of each heap,
// which is also the most that the sliding rule keeps once any block near 32 MiB has been freed.
// Measured with eight pool threads taking turns at puts, reads and lists of both full journals:
// 360 MB resident with these thresholds, 330 MB with the sliding ones, which kept as much on
// those threads. A block of kAllocatorMmapThresholdBytes or more is mapped for itself and goes
// back to the system as soon as it is freed.

#include <cstddef>

namespace vexo::desktop {

// The largest value glibc accepts (half its 64 MiB per-thread heap).
inline constexpr std::size_t kAllocatorMmapThresholdBytes = std::size_t{32} << 20;
inline constexpr std::size_t kAllocatorTrimThresholdBytes = 2 * kAllocatorMmapThresholdBytes;

// Sets both thresholds; the first thing the process does. Setting either turns glibc's sliding
// off for both, so nothing is set unless the mapping threshold is accepted. Nothing where the C
// library is not glibc.
void configure_allocator();

}  // namespace vexo::desktop
