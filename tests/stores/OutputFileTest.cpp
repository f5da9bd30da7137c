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
