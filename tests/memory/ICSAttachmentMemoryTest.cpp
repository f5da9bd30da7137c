// What writing a calendar item with a large attachment holds in memory: this
// program counts its allocations through operator new while a test asks, and
// the largest single one shows whether something held the attachment whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetStore.h"
#include "pim/PimTestSupport.h"
#include "stores/ics/ICSAssetStore.h"
#include "support/EventStore.h"
#include "support/TestSupport.h"

// GCC says so by its macros, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORV_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ORV_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> largest{0};

#ifdef ORV_SANITIZED_ALLOCATOR
// A sanitizer's allocator serves operator new, inside its own libraries too:
// a replacement here would free what it allocated. Nothing is counted.
constexpr bool kCounted = false;
#else
constexpr bool kCounted = true;

void Count(std::size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
#endif

}  // namespace

#ifndef ORV_SANITIZED_ALLOCATOR
// The replacement pairs malloc with free on purpose; GCC sees only new and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  Count(size);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An appointment with an 8 MiB attachment goes into its iCalendar file, a file
// of its own or a merged one, without any buffer near the attachment's size:
// the largest allocation stays below 1 MiB (the file's chunk, 256 KiB; 16 to
// 23 MiB while the item was held whole). The file holds the attachment's
// bytes, folded.
TEST(ICSAttachmentMemory, AnEventStreamsIntoItsFileWithoutHoldingItsAttachment) {
  orvtest::TempDir tmp;
  const auto data = orvtest::PatternBytes(8 << 20);
  const auto path = tmp.path() / "event.pst";
  orvtest::WriteEventStore(path, {{{L"large.bin", data}}});
  auto source = orvtest::OpenPSTStore(path, false);
  auto calendar = source->GetDefaultFolderMutable(AssetKindCalendarEvent, false);
  ASSERT_TRUE(calendar);
  auto it = calendar->CreateIterator(0, nullptr, nullptr, nullptr);
  it->Start();
  ASSERT_TRUE(it->HasMore());
  auto asset = it->Current()->GetAsset();
  ASSERT_TRUE(asset);
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merged" : "a file of its own");
    const fs::path dir = tmp.path() / (merge ? "merged" : "single");
    auto output = std::make_shared<ICSAssetStore>(dir.string(), dir.string(), L"", merge, ":memory:", false);
    ASSERT_EQ(output->Open({.writable = true}), StoreOpenResult::Loaded);
    auto folder = output->GetDefaultFolderMutable(AssetKindCalendarEvent, true);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->BeginWrite(nullptr, nullptr, nullptr));
    largest = 0;
    counting = true;
    const AddAssetResult added = folder->AddAsset(asset, nullptr, nullptr, nullptr, L"");
    counting = false;
    folder->EndWrite(nullptr, nullptr, nullptr);
    EXPECT_EQ(added.status, AddAssetWritten);
    if (kCounted) {
      EXPECT_LT(largest.load(), std::size_t{1} << 20);
    }

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.path().extension() == ".ics") files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadAll(files[0]);
    EXPECT_EQ(text.rfind("END:VCALENDAR\r\n"), text.size() - 15);
    EXPECT_LE(pimtest::Shape(text).longest, 75u);
    const std::string unfolded = orvtest::Unfolded(text);
    const std::string head = "\r\nATTACH;FMTTYPE=application/octet-stream;ENCODING=BASE64;VALUE=BINARY;X-FILENAME=large.bin:";
    const std::size_t begin = unfolded.find(head);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = unfolded.find("\r\n", begin + head.size());
    bool ok = false;
    EXPECT_TRUE(pimtest::DecodeBase64(unfolded.substr(begin + head.size(), end - begin - head.size()), ok) == data);
    EXPECT_TRUE(ok);
  }
  if (!kCounted) GTEST_SKIP() << "the file is checked; allocations are not counted under a sanitizer";
}

}  // namespace
