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
// All threads allocate from one arena, the main heap. By default glibc gives each thread an arena
// of its own at its first allocation, up to eight per core, each made of heaps of at most 64 MiB:
// the blocking pool's eight threads, the runtime's and the page server's each had one (32 arenas in
// all). The free memory at the top of such a heap goes back to the system only once it reaches the
// trim threshold, which a 64 MiB heap never holds, and malloc_trim leaves it too (it shrinks the
// main heap's top alone). So every thread that once ran an operation on a full journal kept its
// 46 MiB for good: after full-journal puts, reads and lists from eight callers at once, the
// desktop stayed at 455 MiB resident (59 MiB at its start), of which 1.7 MB was in use, and
// malloc_trim gave back 16 MiB. The main heap gives back its top once that passes the trim
// threshold, so the process keeps the memory of its largest operation once, not once per thread:
// 113 MiB after the same work, 117 MiB after forty rounds of puts of mixed sizes, and still no
// page fault a put. The threads now share the arena's lock for what their own caches of small
// blocks do not serve; eight callers at once took as long as before.
//
// A block of kAllocatorMmapThresholdBytes or more is mapped for itself and goes back to the system
// as soon as it is freed.

#include <cstddef>

namespace vexo::desktop {

// The largest value glibc accepts (half its 64 MiB per-thread heap).
inline constexpr std::size_t kAllocatorMmapThresholdBytes = std::size_t{32} << 20;
inline constexpr std::size_t kAllocatorTrimThresholdBytes = 2 * kAllocatorMmapThresholdBytes;
// Every thread on the main heap.
inline constexpr int kAllocatorArenas = 1;

// Bounds the arenas and sets both thresholds; the first thing the process does, before it starts
// a thread. Setting either threshold turns glibc's sliding off for both, so neither is set unless
// the mapping threshold is accepted. Nothing where the C library is not glibc.
void configure_allocator();

}  // namespace vexo::desktop
