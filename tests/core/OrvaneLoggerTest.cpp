#include "core/OrvaneLogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "ErrorCapture.h"
#include "ScopedEnv.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/TextConversion.h"
#include "core/ZStdFilters.h"
#include "support/OutputTreeLooks.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;
using ::testing::MatchesRegex;

namespace {

const std::string kMark = "\xEF\xBB\xBF";

void WriteFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points TMPDIR at a folder that does not exist, so any use of the system temporary folder fails.
struct NoTempFolder : orvtest::ScopedEnv {
  NoTempFolder() : ScopedEnv("TMPDIR", "/nonexistent-orvtest-tmp") {}
};

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// "line 000\r\n" ... ten bytes per line.
std::string Lines(int count) {
  std::string s;
  char buf[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "line %03d\r\n", i);
    s += buf;
  }
  return s;
}

}  // namespace

TEST(OrvaneLogger, NewLogIsJustTheMark) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "Detailed Conversion Report.txt";
  OrvaneLogger log(p.string(), false, 0);
  EXPECT_EQ(ReadFile(p), kMark);
  EXPECT_EQ(log.GetLogFilePath(), p.string());
}

// The log of a run is made by an exclusive create: another run's log is never shared.
TEST(OrvaneLogger, CreateNewNeverOpensAnExistingLog) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "Detailed Conversion Report.txt";
  auto log = OrvaneLogger::CreateNew(p.string());
  log->Log(L"mine", false, true);
  EXPECT_EQ(ReadFile(p), kMark + "mine\r\n");
  EXPECT_THROW(OrvaneLogger::CreateNew(p.string()), std::system_error);
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");  // not followed to make a file
  EXPECT_THROW(OrvaneLogger::CreateNew((dir.path() / "link").string()), std::system_error);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_EQ(ReadFile(p), kMark + "mine\r\n");
}

TEST(OrvaneLogger, MarkIsAddedOnceAndOnlyWhenMissing) {
  orvtest::TempDir dir;
  NoTempFolder noTemp;  // the rewrite must happen beside the log
  const fs::path p = dir.path() / "log.txt";
  WriteFile(p, "old line\r\n");
  { OrvaneLogger log(p.string(), false, 0); }
  EXPECT_EQ(ReadFile(p), kMark + "old line\r\n");
  { OrvaneLogger log(p.string(), false, 0); }
  EXPECT_EQ(ReadFile(p), kMark + "old line\r\n");
  EXPECT_THAT(Names(dir.path()), ::testing::ElementsAre("log.txt"));
  WriteFile(p, "");
  { OrvaneLogger log(p.string(), false, 0); }
  EXPECT_EQ(ReadFile(p), kMark);
}

// Below an anchored output folder, the mark is added to a log reached through
// no link: a folder swapped for a link leaves what it leads to untouched.
TEST(OrvaneLogger, MarkIsNotAddedThroughALinkBelowTheOutputFolder) {
  orvtest::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  WriteFile(outside / "log.txt", "theirs\r\n");
  const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
  ASSERT_TRUE(anchor);
  fs::create_directory_symlink(outside, out / "run");
  { OrvaneLogger log((out / "run" / "log.txt").string(), false, 0, anchor); }
  EXPECT_EQ(ReadFile(outside / "log.txt"), "theirs\r\n");
  EXPECT_THAT(Names(outside), ::testing::ElementsAre("log.txt"));
  // Reached through no link, the same log gets its mark.
  fs::remove(out / "run");
  fs::create_directory(out / "run");
  WriteFile(out / "run" / "log.txt", "ours\r\n");
  { OrvaneLogger log((out / "run" / "log.txt").string(), false, 0, anchor); }
  EXPECT_EQ(ReadFile(out / "run" / "log.txt"), kMark + "ours\r\n");
  EXPECT_THAT(Names(out / "run"), ::testing::ElementsAre("log.txt"));
}

TEST(OrvaneLogger, LineBytesAndReportText) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "log.txt";
  OrvaneLogger log(p.string(), false, 0);
  log.Log(L"abc", false, true);
  EXPECT_EQ(ReadFile(p), kMark + "abc\r\n");
  log.Log(L"", false, true);
  log.Log(L"na\u00EFve \u65E5\u672C", true, true);
  log.Log(L"memory only", true, false);
  EXPECT_EQ(ReadFile(p), kMark + "abc\r\n\r\nna\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC\r\n");
  EXPECT_EQ(log.GetReportText(), L"na\u00EFve \u65E5\u672C\r\nmemory only\r\n");
}

// Texts with line ends of their own (the summary's status lines end in "\n")
// still give a file and a report whose every line ends in CR LF.
TEST(OrvaneLogger, LineEndsInsideATextBecomeCRLF) {
  struct Row {
    const char* name;
    std::wstring text;
    std::string file;
  };
  const Row rows[] = {
      {"trailing LF", L"Operation completed successfully.\n", "Operation completed successfully.\r\n\r\n"},
      {"trailing CR LF", L"ERROR : item.\r\n", "ERROR : item.\r\n\r\n"},
      {"LF inside", L"a\nb", "a\r\nb\r\n"},
      {"lone CR", L"a\rb", "a\r\nb\r\n"},
      {"LF CR", L"a\n\rb", "a\r\n\r\nb\r\n"},
      {"only LF", L"\n", "\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir dir;
    const fs::path p = dir.path() / "log.txt";
    OrvaneLogger log(p.string(), false, 0);
    log.Log(row.text, true, true);
    EXPECT_EQ(ReadFile(p), kMark + row.file);
    EXPECT_EQ(WStringToUTF8(log.GetReportText()), row.file);
  }
}

// Errors and warnings are told by how a line begins, whatever follows; a line logged nowhere
// counts for neither.
TEST(OrvaneLogger, ErrorAndWarningLinesAreToldByHowTheyBegin) {
  struct Row {
    std::wstring text;
    bool error;
    bool warning;
  };
  const Row rows[] = {
      {L"ERROR : Error occurred while converting this item.", true, false},
      {L"ERROR", true, false},
      {L"Error while writing file: /out/a.eml (No space left on device)", true, false},
      {L"Exception occurred during conversion of the item", true, false},
      {L"Unknown error occurred during conversion", true, false},
      {L"WARNING: 2 lines could not be written", false, true},
      {L"WARNING", false, true},
      {L"Error", false, false},
      {L"Errors: 0", false, false},
      {L"Unknown", false, false},
      {L"Exception", false, false},
      {L"E", false, false},
      {L"Warning: not in capitals", false, false},
      {L" ERROR after a blank", false, false},
      {L"", false, false},
      {L"Item 3 of folder Inbox was not converted.", false, false},
  };
  orvtest::TempDir dir;
  OrvaneLogger log((dir.path() / "log.txt").string(), false, 0);
  std::int64_t errors = 0, warnings = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(WStringToUTF8(row.text));
    EXPECT_EQ(IsErrorLine(row.text), row.error);
    EXPECT_EQ(IsWarningLine(row.text), row.warning);
    log.Log(row.text, false, true);
    log.Log(row.text, false, false);  // logged nowhere
    errors += row.error ? 1 : 0;
    warnings += row.warning ? 1 : 0;
  }
  EXPECT_EQ(log.ErrorLines(), errors);
  EXPECT_EQ(log.WarningLines(), warnings);
}

// A group is what its lines logged one by one would give, file and report
// alike, and a deleted log comes back for it as for a single line.
TEST(OrvaneLogger, GroupsAreTheirLinesLoggedOneByOne) {
  const std::vector<ILogger::Line> group = {{L"abc", true, true},
                                            {L"", false, true},
                                            {L"na\u00EFve \u65E5\u672C", true, true},
                                            {L"memory only", true, false},
                                            {L"nowhere", false, false},
                                            {L"", true, true}};
  orvtest::TempDir dir;
  const fs::path single = dir.path() / "single.txt";
  const fs::path grouped = dir.path() / "grouped.txt";
  OrvaneLogger one(single.string(), false, 0);
  OrvaneLogger all(grouped.string(), false, 0);
  for (int round = 0; round < 2; ++round) {
    for (const auto& line : group) one.Log(line.text, line.toMemory, line.toFile);
    all.LogLines(group);
    EXPECT_EQ(ReadFile(grouped), ReadFile(single));
    EXPECT_EQ(all.GetReportText(), one.GetReportText());
    fs::remove(single);
    fs::remove(grouped);
  }
  all.LogLines({});
  EXPECT_FALSE(fs::exists(grouped));  // an empty group touches nothing
  all.LogLines({{L"x", false, false}});
  EXPECT_EQ(ReadFile(grouped), "");
}

// The log is opened once and held: whatever is put under its name meanwhile
// (a file renamed over it, a hard link to a file elsewhere, a pipe) receives
// nothing and never blocks a line, and the lines stay together in the file
// the logger made, whose identity it tells.
TEST(OrvaneLogger, LinesGoToTheFileItMadeNeverToOnePutUnderItsName) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& elsewhere)> plant;
  };
  const Row rows[] = {
      {"removed", [](const fs::path& log, const fs::path&) { fs::remove(log); }},
      {"a file renamed over it",
       [](const fs::path& log, const fs::path&) {
         WriteFile(log.string() + ".new", "");
         fs::rename(log.string() + ".new", log);
       }},
      {"a hard link to a file elsewhere",
       [](const fs::path& log, const fs::path& elsewhere) {
         fs::create_hard_link(elsewhere, log.string() + ".new");
         fs::rename(log.string() + ".new", log);
       }},
      {"a pipe without a reader",
       [](const fs::path& log, const fs::path&) {
         fs::remove(log);
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir dir;
    const fs::path p = dir.path() / "log.txt";
    const fs::path elsewhere = dir.path() / "elsewhere.txt";
    WriteFile(elsewhere, "theirs\r\n");
    auto log = OrvaneLogger::CreateNew(p.string());
    log->Log(L"a", false, true);
    EXPECT_EQ(log->GetLossText(), L"");
    struct stat made {};
    ASSERT_EQ(::stat(p.c_str(), &made), 0);
    const auto identity = log->FileIdentity();
    const auto folder = OVFileSystem::AnchorOutputFolder(nullptr, dir.path().string());
    EXPECT_EQ(orvtest::Reaches(*folder, p.string(), identity), 0);
    row.plant(p, elsewhere);
    EXPECT_EQ(orvtest::Reaches(*folder, p.string(), identity), kErrorReplaced) << "what is at its name is not the log";
    log->Log(L"b", false, true);
    log->LogLines({{L"c", false, true}});
    EXPECT_EQ(ReadFile(elsewhere), "theirs\r\n");
    if (fs::is_regular_file(p)) {
      EXPECT_EQ(ReadFile(p), fs::equivalent(p, elsewhere) ? "theirs\r\n" : "");
    }
    EXPECT_EQ(log->GetLogTail(100), L"a\r\nb\r\nc\r\n");
    // No line was lost; the file that holds them, which its reader compares
    // with what the path names when it looks, is the one made.
    EXPECT_EQ(log->GetLossText(), L"");
    EXPECT_TRUE(log->FileIdentity().Matches(made));
  }
}

// Lines that do not reach the file are counted with the first cause.
TEST(OrvaneLogger, LinesThatCannotBeWrittenAreCountedWithTheirCause) {
  orvtest::TempDir dir;
  OrvaneLogger log((dir.path() / "missing" / "log.txt").string(), false, 0);
  log.Log(L"a", true, true);
  log.LogLines({{L"b", false, true}, {L"only in memory", true, false}});
  EXPECT_EQ(log.GetLossText(), L"2 lines could not be written (No such file or directory)");
  EXPECT_EQ(log.GetReportText(), L"a\r\nonly in memory\r\n");
}

TEST(OrvaneLogger, TimeStampPattern) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "log.txt";
  OrvaneLogger log(p.string(), true, 0);
  log.Log(L"stamped", true, true);
  EXPECT_THAT(ReadFile(p).substr(3),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [01][0-9]:[0-5][0-9]:[0-6][0-9] (AM|PM)\tstamped\r\n"));
  const std::wstring report = log.GetReportText();
  EXPECT_EQ(report.size(), 23 + 7 + 2u);
  EXPECT_EQ(report.substr(22), L"\tstamped\r\n");
}

TEST(OrvaneLogger, TrimKeepsTheLastLinesAndUsesNoTemporaryFolder) {
  struct Row {
    const char* name;
    int lines;          // ten bytes each, after the 3-byte mark
    bool cut;
  };
  const Row rows[] = {{"1303 bytes > 1200", 130, true}, {"1103 bytes <= 1200", 110, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir dir;
    NoTempFolder noTemp;
    const fs::path p = dir.path() / "log.txt";
    const std::string old = kMark + Lines(row.lines);
    WriteFile(p, old);
    OrvaneLogger log(p.string(), false, 1000);
    log.Log(L"next", false, true);
    std::string expected;
    if (row.cut) {
      // The last 1000 bytes start inside a line; the cut begins after its line feed.
      const std::string tail = old.substr(old.size() - 1000);
      expected = kMark + tail.substr(tail.find('\n') + 1) + "next\r\n";
    } else {
      expected = old + "next\r\n";
    }
    EXPECT_EQ(ReadFile(p), expected);
    EXPECT_THAT(Names(dir.path()), ::testing::ElementsAre("log.txt"));  // no stray copy
  }
}

// When no copy can be made beside the log (here its name leaves no room for the copy's longer
// name), the log stays as it was and keeps taking lines.
TEST(OrvaneLogger, FailedRewriteLeavesTheLogWhole) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / (std::string(240, 'L') + ".txt");
  const std::string old = Lines(130);  // no mark, and past 1.2 x the limit
  WriteFile(p, old);
  OrvaneLogger log(p.string(), false, 1000);
  EXPECT_EQ(ReadFile(p), old);
  log.Log(L"next", false, true);
  EXPECT_EQ(ReadFile(p), old + "next\r\n");
  EXPECT_THAT(Names(dir.path()), ::testing::ElementsAre(p.filename().string()));
}

TEST(OrvaneLogger, LogTail) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "log.txt";
  OrvaneLogger log(p.string(), false, 0);
  log.Log(L"first", false, true);
  log.Log(L"second", false, true);
  log.Log(L"third", false, true);
  const std::string body = "first\r\nsecond\r\nthird\r\n";
  EXPECT_EQ(log.GetLogTail(0), L"");
  EXPECT_EQ(log.GetLogTail(10000), L"first\r\nsecond\r\nthird\r\n");  // the first real line stays
  EXPECT_EQ(log.GetLogTail(body.size()), L"first\r\nsecond\r\nthird\r\n");
  EXPECT_EQ(log.GetLogTail(body.size() + 2), L"first\r\nsecond\r\nthird\r\n");
  EXPECT_EQ(log.GetLogTail(10), L"third\r\n");  // the partial line is dropped
  fs::remove(p);
  EXPECT_EQ(log.GetLogTail(10), L"third\r\n");  // from the file it holds, whatever the path names now
}

TEST(OrvaneLogger, CompressedLogIsTheFilesBytes) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "log.txt";
  OrvaneLogger log(p.string(), false, 0);
  for (int i = 0; i < 500; ++i) log.Log(L"a line of the log " + std::to_wstring(i), false, true);
  auto compressed = log.GetCompressedLog();
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->Seek(0, kSeekCurrent), compressed->GetSize());
  compressed->Seek(0, kSeekBegin);
  auto plain = std::make_shared<std::vector<unsigned char>>();
  ASSERT_TRUE(CopyDataStream(std::make_shared<ZStdDecompressionFilter>(compressed, UINT64_MAX),
                             std::make_shared<OVVectorData>(plain)));
  EXPECT_EQ(std::string(plain->begin(), plain->end()), ReadFile(p));
}

TEST(OrvaneLogger, UnreadableLogGivesNoFrame) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "missing" / "log.txt";
  OrvaneLogger log(p.string(), false, 0);
  orvtest::ErrorCapture errors;
  auto compressed = log.GetCompressedLog();
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->GetSize(), 0u);
  EXPECT_EQ(errors.Text(), "ERROR: OVFileData - fopen failed to open file - " + p.string() + "\n");
}

TEST(OrvaneLogger, LinesFromThreadsDoNotInterleave) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "log.txt";
  auto log = std::make_shared<OrvaneLogger>(p.string(), false, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) log->Log(std::wstring(100, static_cast<wchar_t>(L'a' + t)), true, true);
    });
  for (auto& t : threads) t.join();
  std::string text = ReadFile(p).substr(3);
  ASSERT_EQ(text.size(), 200 * 102u);
  for (size_t at = 0; at < text.size(); at += 102) {
    ASSERT_EQ(text.find_first_not_of(text[at], at), at + 100);
    ASSERT_EQ(text.compare(at + 100, 2, "\r\n"), 0);
  }
}

TEST(OrvaneLogger, NonAsciiFolderWithCLocale) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  orvtest::TempDir dir;
  const fs::path folder = dir.path() / "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本
  fs::create_directory(folder);
  const fs::path p = folder / "\xE6\x97\xA5\xE6\x9C\xAC.txt";
  {
    OrvaneLogger log(p.string(), false, 50);
    for (int i = 0; i < 20; ++i) log.Log(L"\u65E5\u672C line", false, true);
    EXPECT_FALSE(log.GetLogTail(20).empty());
  }
  EXPECT_EQ(ReadFile(p).substr(0, 3), kMark);
  std::setlocale(LC_ALL, saved.c_str());
}

// When the output fills the disk the log still takes the lines that say so:
// it holds room on disk past its end, and gives it back when closed. A 256 KB
// tmpfs, in a child with a mount namespace of its own, is filled to the last
// byte after the first line.
TEST(OrvaneLogger, AFullDiskStillTakesTheNextLines) {
  orvtest::TempDir dir;
  const fs::path mountPoint = dir.path() / "small";
  fs::create_directory(mountPoint);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0)
      _exit(77);
    const fs::path p = mountPoint / "log.txt";
    int failed = 0;
    {
      OrvaneLogger log(p.string(), false, 0);
      log.Log(L"first", false, true);
      // Everything else the disk has goes to another file.
      const int fd = ::open((mountPoint / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
      const std::string block(4096, 'x');
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      while (::write(fd, block.data(), 1) > 0) {
      }
      ::close(fd);
      // Lines worth more than the pages the log has already.
      const std::wstring line(100, L'y');
      for (int i = 0; i < 200; ++i) log.Log(line, false, true);
      log.Log(L"last", false, true);
      const std::string bytes = ReadFile(p);
      if (bytes.size() != kMark.size() + 7 + 200 * 102 + 6) failed |= 1;
      if (bytes.size() < 6 || bytes.compare(bytes.size() - 6, 6, "last\r\n") != 0) failed |= 2;
    }
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || st.st_blocks * 512 > st.st_size + 4096) failed |= 4;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here to make a small file system";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: lines lost, 2: the last line lost, 4: room kept after close";
}

// Elsewhere the room stays with the closed log: giving it back frees blocks,
// which a disk mounted to discard them pays for at once.
TEST(OrvaneLogger, ALogOnARoomyDiskKeepsItsRoomWhenClosed) {
  orvtest::TempDir dir;
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &disk), 0);
  if (static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) < 1024.0 * 1024 * 1024)
    GTEST_SKIP() << "less than 1 GB free here";
  const fs::path p = dir.path() / "log.txt";
  {
    OrvaneLogger log(p.string(), false, 0);
    log.Log(L"first", false, true);
    struct stat open {};
    ASSERT_EQ(::stat(p.c_str(), &open), 0);
    if (open.st_blocks * 512 < 64 * 1024) GTEST_SKIP() << "this file system holds no room past a file's end";
  }
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(p), kMark + "first\r\n");
  EXPECT_GE(st.st_blocks * 512, 64 * 1024);
}
