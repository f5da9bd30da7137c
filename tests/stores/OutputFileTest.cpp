// Reading item files: whole regular files only, and never more than the limit,
// so one huge file costs its item and not the memory of the run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "stores/OutputFile.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "stores/ics/ICSCalendarEventAsset.h"
#include "stores/ics/ICSTaskAsset.h"
#include "stores/notes/TextNoteAsset.h"
#include "stores/vcf/VCFContactAsset.h"
#include "support/TestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;

// A file of `size` bytes: 'x' for small sizes, a sparse file (no disk used) for large ones.
void MakeFile(const fs::path& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size <= 4096 ? size : 0, 'x');
  if (size > 4096) fs::resize_file(path, size);
}

TEST(ReadWholeFile, FilesOverTheLimitAreRefusedUnread) {
  struct Row {
    const char* name;
    std::uint64_t size;
    std::uint64_t limit;
    bool read;
  };
  const Row rows[] = {
      {"empty", 0, 4, true},
      {"under the limit", 3, 4, true},
      {"at the limit", 4, 4, true},
      {"one byte over", 5, 4, false},
      {"a gigabyte against the default limit", std::uint64_t{1} << 30, kMaxItemFileBytes, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    const fs::path file = tmp.path() / "item";
    MakeFile(file, row.size);
    std::string bytes = "left from before";
    EXPECT_EQ(ReadWholeFile(file.string(), bytes, row.limit), row.read);
    EXPECT_EQ(bytes, row.read ? std::string(row.size, 'x') : std::string());
  }
}

TEST(ReadWholeFile, ItemFilesOverTheLimitAreFailedItems) {
  struct Row {
    const char* name;
    const char* file;
    std::function<bool(const std::string& path, std::ostream& out)> write;
  };
  const Row rows[] = {
      {"contact", "big.vcf",
       [](const std::string& path, std::ostream& out) { return VCFContactAsset(path).WriteVCard(out, 0); }},
      {"event", "big.ics",
       [](const std::string& path, std::ostream& out) {
         return ICSCalendarEventAsset(path).WriteICalendar(out, nullptr, nullptr);
       }},
      {"task", "big.ics",
       [](const std::string& path, std::ostream& out) {
         return ICSTaskAsset(path).WriteICalendar(out, nullptr, nullptr);
       }},
      {"note", "big.txt",
       [](const std::string& path, std::ostream& out) { return TextNoteAsset(path).WriteText(out); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    const fs::path file = tmp.path() / row.file;
    MakeFile(file, kMaxItemFileBytes + 1);
    std::ostringstream out;
    EXPECT_FALSE(row.write(file.string(), out));
    EXPECT_TRUE(out.str().empty());
  }
}


// A failure names its file as every shown path is: bytes that are not UTF-8
// as \xHH, a UTF-8 name as it is, and the system's cause after it.
// An item's file moved out of the output while a large item is written into
// it (a file of its own, or a held file items are appended to): the writing
// stops within about kInPlaceCheckBytes of the move, the item fails with the
// cause, and the file, wherever it went, is left as it is. A small item whose
// file moved before it was closed fails the same way, never counted written,
// also when a file of one name and the very size of the one moved is planted
// at its name: that one is not the run's, and is neither taken nor removed.
TEST(StreamedOutputFile, AFileMovedWhileAnItemIsWrittenStopsItAndCostsIt) {
  const std::string large(6 * kInPlaceCheckBytes, 'x');
  for (const bool held : {false, true}) {
    for (const bool big : {true, false}) {
      for (const bool planted : {false, true}) {
        SCOPED_TRACE(std::string(held ? "a held file" : "a file of its own") +
                     (big ? ", a large item" : ", a small one") + (planted ? ", a same-size file planted" : ""));
        orvtest::TempDir tmp;
        const fs::path out = tmp.path() / "out";
        fs::create_directories(out);
        const fs::path path = out / "item.txt";
        const fs::path away = tmp.path() / "away.txt";
        const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
        AppendedFile appended;
        StreamedOutputFile item;
        if (held) {
          ASSERT_TRUE(appended.Open(anchor.get(), path.string(), "head\n"));
          ASSERT_EQ(item.Append(appended), OutputFileResult::Written);
          ASSERT_TRUE(item.Write("first\n"));
          ASSERT_EQ(item.Close(), OutputFileResult::Written);
          ASSERT_EQ(item.Append(appended), OutputFileResult::Written);
        } else {
          ASSERT_EQ(item.OpenNew(anchor.get(), path.string()), OutputFileResult::Written);
        }
        ASSERT_TRUE(item.Write(std::string(100 << 10, 'y')));
        fs::rename(path, away);
        const std::string plant(fs::file_size(away), 'p');
        if (planted) std::ofstream(path, std::ios::binary) << plant;
        if (big) {
          EXPECT_FALSE(item.Write(large));
          EXPECT_EQ(item.Error(), kErrorReplaced);
          EXPECT_LE(fs::file_size(away), (110u << 10) + kInPlaceCheckBytes);
          item.Abandon();
        } else {
          int error = 0;
          EXPECT_EQ(item.Close(&error), OutputFileResult::WriteFailed);
          EXPECT_EQ(error, kErrorReplaced);
        }
        EXPECT_TRUE(fs::exists(away));  // not the run's to remove any more
        if (planted)
          EXPECT_EQ(orvtest::ReadFile(path), plant);  // never taken, written or removed
        else
          EXPECT_FALSE(fs::exists(path));
        if (held) {
          const LostItems lost = appended.TakeLost();
          EXPECT_EQ(lost.count, 1);  // the item written before the move
          EXPECT_EQ(lost.error, 0);
        }
      }
    }
  }
}

// A held file given a second name outside the output (a hard link) takes no
// more items, as one with a second name is refused at its open: the items it
// holds count lost with that cause.
TEST(AppendedFile, AHeldFileGivenASecondNameTakesNothingMore) {
  orvtest::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  const fs::path path = out / "merged.vcf";
  const fs::path outside = tmp.path() / "outside.vcf";
  const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
  AppendedFile file;
  ASSERT_TRUE(file.Open(anchor.get(), path.string()));
  for (const char* text : {"one\n", "two\n"}) {
    StreamedOutputFile item;
    ASSERT_EQ(item.Append(file), OutputFileResult::Written);
    ASSERT_TRUE(item.Write(text));
    ASSERT_EQ(item.Close(), OutputFileResult::Written);
  }
  fs::create_hard_link(path, outside);
  StreamedOutputFile item;
  int error = 0;
  EXPECT_EQ(item.Append(file, &error), OutputFileResult::WriteFailed);
  EXPECT_EQ(error, kErrorOtherNames);
  EXPECT_TRUE(file.Lost());
  const LostItems lost = file.TakeLost();
  EXPECT_EQ(lost.count, 2);
  EXPECT_EQ(lost.error, kErrorOtherNames);
  EXPECT_EQ(orvtest::ReadFile(outside), "one\ntwo\n");
  EXPECT_FALSE(file.Open(anchor.get(), path.string()));  // never taken again
}

TEST(OutputFileFailureText, PathsAreShownByteForByte) {
  struct Row {
    std::string path;
    std::wstring shown;
  };
  const Row rows[] = {
      {"/out\xff/a\xe9" "b.mbox", L"/out\\xFF/a\\xE9b.mbox"},
      {"/out/caf\xc3\xa9.mbox", L"/out/caf\u00e9.mbox"},
      {"/out/a\\xFFb.mbox", L"/out/a\\xFFb.mbox"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(OutputFileFailureText(OutputFileResult::WriteFailed, row.path, EFBIG),
              L"Error while writing file: " + row.shown + L" (File too large)");
    EXPECT_EQ(OutputFileFailureText(OutputFileResult::OpenFailed, row.path),
              L"Error while opening file: " + row.shown);
  }
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
