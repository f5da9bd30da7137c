/*
 * Tests the output-file handle and the WriteAll helper it is built on, each in its own temporary
 * folder. WriteAll must deliver every byte or report false with errno holding the cause. A handle
 * opens a file either by exclusive Create or by OpenExisting, refuses an existing file with a
 * second hard link or one that is not a regular file, and keeps the reason in Error(). CutBack
 * shortens the file, and the next write lands at the new end. Abandon removes the file only when
 * this handle made it, did not close it cleanly, and it still sits at its name; moving a handle
 * moves that ownership too.
 */
#include "core/OutputFileHandle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "support/DescriptorFaults.h"
#include "support/OutputTreeSeam.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(WriteAll, TakesEveryByteOrFailsWithTheCause) {
  orvtest::TempDir dir;
  // 3 << 20 is 3,145,728 bytes; the size check below shows every byte arrived, however many write
  // calls WriteAll needed.
  const std::string big(3 << 20, 'x');  // more than one pipe or page cache write takes at once
  const int fd = ::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WriteAll(fd, big.data(), big.size()));
  ::close(fd);
  EXPECT_EQ(fs::file_size(dir.path() / "f"), big.size());

  // Every write to /dev/full fails with ENOSPC, so WriteAll must return false and leave that errno
  // for the caller.
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  errno = 0;
  EXPECT_FALSE(WriteAll(full, "abc", 3));
  EXPECT_EQ(errno, ENOSPC);
  ::close(full);
}

TEST(OutputFileHandle, OpensOnlyWhatItMayWriteAndKeepsTheCause) {
  orvtest::TempDir dir;
  Put(dir.path() / "there", "old");
  fs::create_hard_link(dir.path() / "there", dir.path() / "linked");
  Put(dir.path() / "single", "old");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  struct Row {
    const char* name;
    const char* file;
    bool create;
    bool opens;
    int error;
  };
  // Error() holds an errno for system failures, kErrorOtherNames for a file with another hard
  // link, and for a wrong file type kErrorNotRegularFile combined with the type bits, so a pipe
  // gives kErrorNotRegularFile | S_IFIFO. Created() is true only when Create succeeded.
  for (const Row& row : {Row{"a new file", "new", true, true, 0},
                         Row{"a new file over an existing one", "single", true, false, EEXIST},
                         Row{"an existing file", "single", false, true, 0},
                         Row{"a missing file", "missing", false, false, ENOENT},
                         Row{"a file with a second name", "linked", false, false, kErrorOtherNames},
                         Row{"a pipe", "pipe", false, false, kErrorNotRegularFile | S_IFIFO}}) {
    SCOPED_TRACE(row.name);
    OutputFileHandle file;
    const std::string path = (dir.path() / row.file).string();
    EXPECT_EQ(row.create ? file.Create(nullptr, path) : file.OpenExisting(nullptr, path), row.opens);
    EXPECT_EQ(file.IsOpen(), row.opens);
    EXPECT_EQ(file.Created(), row.create && row.opens);
    EXPECT_EQ(file.Error(), row.error);
  }
}

TEST(OutputFileHandle, CutBackKeepsTheStartAndTheNextWriteFollowsIt) {
  orvtest::TempDir dir;
  // With O_APPEND every write goes to the end, so "X" lands at offset 3 only if CutBack moved the
  // end; without it the write position must follow the cut too. Both give "abcX".
  for (const int flags : {0, O_APPEND}) {
    SCOPED_TRACE(flags == 0 ? "written at its position" : "appended");
    const fs::path path = dir.path() / (flags == 0 ? "plain" : "append");
    OutputFileHandle file;
    ASSERT_TRUE(file.Create(nullptr, path.string(), flags));
    ASSERT_TRUE(file.WriteAll("abcdef"));
    ASSERT_TRUE(file.CutBack(3));
    ASSERT_TRUE(file.WriteAll("X"));
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(orvtest::ReadFile(path), "abcX");
  }
}

TEST(OutputFileHandle, AbandonRemovesOnlyAFileItMadeAndDidNotKeep) {
  orvtest::TempDir dir;
  struct Row {
    const char* name;
    bool existed;     // the file was there before
    bool closeFirst;  // closed cleanly before being abandoned
    bool remains;
  };
  // Of the three cases, only a file made by the handle and abandoned while open is removed; a
  // clean Close or a file that existed before keeps it.
  for (const Row& row : {Row{"made, abandoned", false, false, false}, Row{"made, closed", false, true, true},
                         Row{"older, abandoned", true, false, true}}) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir.path() / row.name;
    if (row.existed) Put(path, "old");
    OutputFileHandle file;
    ASSERT_TRUE(row.existed ? file.OpenExisting(nullptr, path.string()) : file.Create(nullptr, path.string()));
    ASSERT_TRUE(file.WriteAll("new"));
    if (row.closeFirst) ASSERT_TRUE(file.Close());
    file.Abandon();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(fs::exists(path), row.remains);
  }
}

// A file the handle made, moved away and another put at its name before it is
// abandoned: the other is not the handle's to remove, with or without the
// held folder, with the file still open or after a failed close, also where
// the volume makes up inode numbers once a file is closed.
TEST(OutputFileHandle, AbandonLeavesAFilePutAtItsNameSince) {
  OVFileSystem::OutputTreeSeam madeUp;
  madeUp.kind = [](unsigned long) { return 0x2011bab0UL; };  // exFAT
  madeUp.noHandles = true;
  for (const bool weak : {false, true}) {
    SCOPED_TRACE(weak ? "inode numbers made up" : "local");
    orvtest::TempDir dir;
    // The made-up seam applies only to the weak pass; the default seam is restored at the end of
    // each pass so later tests see a normal volume.
    OVFileSystem::SetOutputTreeSeam(weak ? madeUp : OVFileSystem::OutputTreeSeam());
    const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, dir.path().string());
    ASSERT_TRUE(anchor);
    for (const bool held : {false, true}) {
      for (const bool closeFails : {false, true}) {
        if (closeFails && !orvtest::DescriptorFaultsAvailable()) continue;
        SCOPED_TRACE(std::string(held ? "through the held folder" : "by its path") +
                     (closeFails ? ", its close failed" : ", open"));
        // The name encodes the case, e.g. "fhc" is through the held folder with a failed close, so
        // each case gets its own file in the shared folder.
        const fs::path path = dir.path() / (std::string("f") + (held ? "h" : "p") + (closeFails ? "c" : "o"));
        const fs::path away = path.string() + ".away";
        OutputFileHandle file;
        ASSERT_TRUE(file.Create(held ? anchor.get() : nullptr, path.string()));
        ASSERT_TRUE(file.WriteAll("ours"));
        fs::rename(path, away);
        Put(path, "theirs");
        if (closeFails) {
          // The fault is set on the moved file, so the handle's Close fails with EIO even though
          // its name now holds another file.
          ASSERT_TRUE(orvtest::FailNextOn(away, orvtest::FaultAt::Close, EIO));
          EXPECT_FALSE(file.Close());
        }
        file.Abandon();
        EXPECT_EQ(orvtest::ReadFile(path), "theirs");
        EXPECT_EQ(orvtest::ReadFile(away), "ours");  // moved by someone else: not removed either
      }
    }
    // Still at its name after a failed close: the file made goes.
    if (orvtest::DescriptorFaultsAvailable()) {
      const fs::path path = dir.path() / "failed close";
      OutputFileHandle file;
      // Here nothing moved the file, so after the failed close it is still the handle's at its
      // name and Abandon removes it.
      ASSERT_TRUE(file.Create(anchor.get(), path.string()));
      ASSERT_TRUE(orvtest::FailNextOn(path, orvtest::FaultAt::Close, EIO));
      EXPECT_FALSE(file.Close());
      file.Abandon();
      EXPECT_FALSE(fs::exists(path));
    }
    OVFileSystem::SetOutputTreeSeam({});
  }
}

TEST(OutputFileHandle, AMovedHandleOwnsTheFile) {
  orvtest::TempDir dir;
  const fs::path path = dir.path() / "moved";
  OutputFileHandle first;
  ASSERT_TRUE(first.Create(nullptr, path.string()));
  // The moved-from handle owns nothing, so its Abandon leaves the file; only the second, which now
  // owns the unclosed file it made, removes it.
  OutputFileHandle second = std::move(first);
  EXPECT_FALSE(first.IsOpen());
  first.Abandon();  // owns nothing now
  EXPECT_TRUE(fs::exists(path));
  ASSERT_TRUE(second.WriteAll("kept"));
  second.Abandon();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
