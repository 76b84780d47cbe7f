#pragma once
// Where the C allocator (glibc malloc) puts large blocks. A block of at least the mapping
// threshold gets its own mapping, returned to the system when it is freed. glibc starts that
// threshold at 128 KiB but raises it to the size of each mapped block freed (up to 32 MiB), and
// its heaps' trim threshold to twice that: after the first video picture is freed, every later
// picture-sized block is carved from the heap (arena) of the thread that asks for it, and what
// is freed there stays with that arena. LibVLC starts a new set of threads (input, decoders and
// their frame threads, outputs) for every file it opens, so for every pass of a looping file,
// and each set lands on other arenas (up to eight per core): the memory held free grows pass
// after pass with the arenas it has touched (a looping 720p file: about 100 MiB in a quarter
// of an hour, while what is in use stays the same). A fixed threshold keeps large blocks
// mapped on their own: freed, they go back at once, whichever thread frees them, and the
// heaps keep only small blocks.

#include <cstddef>
#include <optional>

namespace large_allocations {

// The fixed threshold: glibc's own starting value.
inline constexpr std::size_t kMappingThreshold = 128 * 1024;

// Fixes the allocator's mapping threshold at kMappingThreshold (which also fixes its trim
// threshold at its default). Called on the main thread at start, before any other thread. A
// threshold the user gave the allocator (MALLOC_MMAP_THRESHOLD_, or glibc.malloc.mmap_threshold
// in GLIBC_TUNABLES) is left in force. The threshold set, or none when the user's was kept or
// the allocator refused.
std::optional<std::size_t> fix_mapping_threshold();

}  // namespace large_allocations
