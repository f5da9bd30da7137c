#include "app/HeapTuning.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace OrvaneConverter {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(HeapTuning, TheHeapIsAskedForHugePages) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator does not use the heap";
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  if (modes.empty() || modes.find("[never]") != std::string::npos) GTEST_SKIP() << "no huge pages here";

  // A process that has used and freed much memory (other tests before this
  // one) may hand a block out of what it freed, wherever that is.
  const bool fresh = mallinfo2().fordblks < (1 << 20);
  TuneMemoryForConversion();
  TuneMemoryForConversion();  // harmless twice
  // Blocks made afterwards come from the part asked for huge pages, not from
  // 4 KB pages below it.
  const auto block = std::make_unique_for_overwrite<char[]>(1 << 20);
  const auto at = reinterpret_cast<std::uintptr_t>(block.get());
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool inBlock = false, flagged = false, found = false;
  while (std::getline(maps, line)) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2) {
      inBlock = from <= at && at + (1 << 20) <= to;
      found = found || inBlock;
    } else if (inBlock && line.rfind("VmFlags:", 0) == 0) {
      flagged = line.find(" hg") != std::string::npos;
    }
  }
  EXPECT_TRUE(found);
  if (fresh) {
    EXPECT_TRUE(flagged);
  }
}

}  // namespace
}  // namespace OrvaneConverter
