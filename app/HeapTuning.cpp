#include "app/HeapTuning.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace OrvaneConverter {

void TuneMemoryForConversion(unsigned threads) {
  // Messages with attachments need buffers of a few MB each: keep them in the heap.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  // A first touch of a 4 KB page costs about as much as converting a small
  // message, and a run touches tens of MB. So a run of one conversion thread
  // allocates from the one heap, which grows in large steps and is backed by
  // huge pages where the system allows it (asked for, never required).
  constexpr std::size_t kHugePage = 2 * 1024 * 1024;
  constexpr std::size_t kHeapStep = 64 * 1024 * 1024;
  // Threads converting at once allocate from arenas of their own: sharing the
  // one arena's lock, they waited on each other more than they worked.
  mallopt(M_ARENA_MAX, threads > 1 ? static_cast<int>(std::min(2 * threads + 2, 64u)) : 1);
  mallopt(M_TOP_PAD, static_cast<int>(kHeapStep));
  // The range must be asked for before any byte of a huge page in it is
  // touched: a touched 4 KB page makes its whole 2 MB go on 4 KB pages. A
  // block just larger than the heap's free top grows the heap by a step and
  // touches only the bytes beside the old end (the new top's header).
  const auto before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* grow = std::malloc(mallinfo2().keepcost + 64);
  if (grow == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(grow);
  const std::uintptr_t touched = start + malloc_usable_size(grow) + 2 * sizeof(std::size_t);
  std::free(grow);
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  if (end <= before || start > before || touched > end) return;  // another allocator, a free block reused, no room
  const std::uintptr_t from = (touched + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = end & ~(kHugePage - 1);
  if (to <= from || madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) != 0) return;
  // The heap below the first huge page is taken by a block kept to exit
  // (address space only, never touched), so blocks come from huge pages.
  const std::uintptr_t top = end - mallinfo2().keepcost;  // where the heap's free top starts
  if (top % (2 * sizeof(std::size_t)) != 0 || top >= from) return;
  void* below = std::malloc(from - top - sizeof(std::size_t));
  if (below != nullptr && reinterpret_cast<std::uintptr_t>(below) != top + 2 * sizeof(std::size_t))
    std::free(below);  // not where expected: leave the heap as it is
}

}  // namespace OrvaneConverter
