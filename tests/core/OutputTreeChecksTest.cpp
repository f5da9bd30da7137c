#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "support/OutputTreeSeam.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

OVPath Local(const fs::path& p) { return OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), p.string()); }

// An item made in `folder` the way a store makes one: 0, or the errno.
int Item(const OVFileSystem::OutputAnchor& folder, const fs::path& path) {
  const int fd = OVFileSystem::OpenOutputFile(&folder, path.string(), O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

std::size_t Entries(const fs::path& folder) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

// A folder on the way moved, renamed, removed, replaced by another renamed over
// its name, or swapped for a new one between two items of a folder the store
// holds open: the next item is refused before it is made (at once for the
// item's own folder, once the tree's clock comes round for a folder above it),
// and nothing lands in the moved folder or in one put at its name.
TEST(OutputTreeChecks, AFolderChangedBetweenTwoItemsIsCaught) {
  struct Row {
    const char* name;
    // The change is above the item's own folder: looked at on the tree's clock, not per item.
    bool above;
    // Changes the output between the items; gives the folder that must stay empty, if any.
    std::function<fs::path(const fs::path& dir, const fs::path& store, const fs::path& inbox)> change;
  };
  const Row rows[] = {
      {"store moved out", true,
       [](const fs::path& dir, const fs::path& store, const fs::path&) {
         fs::rename(store, dir / "moved");
         return dir / "moved" / "Inbox";
       }},
      {"store renamed", true,
       [](const fs::path&, const fs::path& store, const fs::path&) {
         fs::rename(store, store.parent_path() / "renamed");
         return store.parent_path() / "renamed" / "Inbox";
       }},
      {"inbox removed", false, [](const fs::path&, const fs::path&, const fs::path& inbox) {
         fs::remove_all(inbox);
         return fs::path();
       }},
      {"inbox replaced by a folder renamed over it", false,
       [](const fs::path& dir, const fs::path&, const fs::path& inbox) {
         fs::create_directory(dir / "other");
         fs::rename(dir / "other", inbox);
         return inbox;
       }},
      {"store swapped for a new one", true,
       [](const fs::path& dir, const fs::path& store, const fs::path& inbox) {
         fs::rename(store, dir / "moved");
         fs::create_directories(inbox);
         return inbox;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path store = out / "Converted Data" / "store";
    const fs::path inbox = store / "Inbox";
    fs::create_directories(out);
    const auto top = OVFileSystem::HoldDestination(out.string());
    ASSERT_TRUE(top);
    ASSERT_TRUE(OVFileSystem::CreateFolderTree(top.get(), Local(inbox)));
    // The store's folder stays held, as a store holds it while it writes.
    const auto folder = OVFileSystem::AnchorOutputFolder(top, inbox.string(), true);
    ASSERT_TRUE(folder);
    ASSERT_EQ(Item(*folder, inbox / "1.eml"), 0);
    ASSERT_EQ(Item(*folder, inbox / "2.eml"), 0);
    // The replacement goes over an empty folder only.
    ASSERT_EQ(OVFileSystem::RemoveOutputFile(folder.get(), (inbox / "1.eml").string()), 0);
    ASSERT_EQ(OVFileSystem::RemoveOutputFile(folder.get(), (inbox / "2.eml").string()), 0);

    const fs::path empty = row.change(dir.path(), store, inbox);
    if (row.above) std::this_thread::sleep_for(2 * OVFileSystem::kChainLookEvery);
    EXPECT_NE(Item(*folder, inbox / "3.eml"), 0);
    EXPECT_NE(folder->GoneError(), 0);
    EXPECT_FALSE(fs::exists(inbox / "3.eml"));
    if (!empty.empty()) {
      EXPECT_EQ(Entries(empty), 0U);
    }
  }
}

// A held file renamed away, or given another name outside and its own removed,
// between two items is no longer in place.
TEST(OutputTreeChecks, AHeldFileMovedBetweenTwoItemsIsCaught) {
  for (const bool linkAway : {false, true}) {
    SCOPED_TRACE(linkAway ? "linked away" : "renamed away");
    orvtest::TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path inbox = out / "Converted Data" / "store" / "Inbox";
    fs::create_directories(out);
    const auto top = OVFileSystem::HoldDestination(out.string());
    ASSERT_TRUE(OVFileSystem::CreateFolderTree(top.get(), Local(inbox)));
    const auto folder = OVFileSystem::AnchorOutputFolder(top, inbox.string(), true);
    ASSERT_TRUE(folder);
    const fs::path mailbox = inbox / "Inbox.mbox";
    const int fd = OVFileSystem::OpenOutputFile(folder.get(), mailbox.string(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(OVFileSystem::OutputFileInPlace(folder.get(), mailbox.string(), fd), 0);
    EXPECT_EQ(OVFileSystem::OutputFileInPlace(folder.get(), mailbox.string(), fd), 0);
    if (linkAway) {
      fs::create_hard_link(mailbox, dir.path() / "elsewhere.mbox");
      fs::remove(mailbox);
    } else {
      fs::rename(mailbox, inbox / "renamed.mbox");
    }
    EXPECT_EQ(OVFileSystem::OutputFileInPlace(folder.get(), mailbox.string(), fd), kErrorReplaced);
    ::close(fd);
  }
}

namespace {

// Whether the volume of `path` gives handles of its entries: a folder let go is known again by
// its handle there, so nothing need stay open on it.
bool HandlesAt(const fs::path& path) {
  int error = 0;
  return !OVFileSystem::HandleStampAt(AT_FDCWD, path.string(), error).empty();
}

// Whether a descriptor of this process is open on `path` (the kernel's name of it).
bool OpenOn(const fs::path& path) {
  const std::string wanted = fs::canonical(path).string();
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() == wanted) return true;
  }
  return false;
}

}  // namespace

// Where the volume's changes all go through this kernel, the look that ends an
// item is the kernel's path of the open file: a move anywhere between the
// output and the item (the item's folder, a folder above it, the file itself)
// is caught by that item at once, not when the clock comes round, and the
// folder takes nothing more; so with the place the open gave or without it.
TEST(OutputTreeChecks, AMoveAnywhereAboveAnItemIsCaughtByTheItemItself) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& out)> change;
    int expected;
    const char* file = "1.eml";
  };
  const Row rows[] = {
      {"nothing moved", [](const fs::path&, const fs::path&) {}, 0},
      {"the store two folders up renamed",
       [](const fs::path&, const fs::path& out) { fs::rename(out / "Converted Data" / "store", out / "Converted Data" / "s2"); },
       kErrorFolderReplaced},
      {"Converted Data moved out",
       [](const fs::path& dir, const fs::path& out) { fs::rename(out / "Converted Data", dir / "away"); },
       kErrorFolderReplaced},
      {"the store swapped for a copy",
       [](const fs::path& dir, const fs::path& out) {
         const fs::path store = out / "Converted Data" / "store";
         fs::rename(store, dir / "away");
         fs::create_directories(store / "Inbox");
         std::ofstream(store / "Inbox" / "1.eml") << "x";
       },
       kErrorFolderReplaced},
      {"the file renamed in its folder",
       [](const fs::path&, const fs::path& out) {
         const fs::path inbox = out / "Converted Data" / "store" / "Inbox";
         fs::rename(inbox / "1.eml", inbox / "other.eml");
       },
       kErrorReplaced},
      // The kernel names a removed file by its path and " (deleted)".
      {"a file named as a removed one is, renamed to that name and removed",
       [](const fs::path&, const fs::path& out) {
         const fs::path inbox = out / "Converted Data" / "store" / "Inbox";
         fs::rename(inbox / "1 (deleted)", inbox / "1");
         fs::remove(inbox / "1");
       },
       kErrorReplaced, "1 (deleted)"},
  };
  for (const bool withPlace : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (withPlace ? ", the place kept from the open" : ", found by its path"));
      orvtest::TempDir dir;
      const fs::path out = dir.path() / "out";
      const fs::path inbox = out / "Converted Data" / "store" / "Inbox";
      fs::create_directories(out);
      const auto top = OVFileSystem::HoldDestination(out.string());
      ASSERT_TRUE(top);
      if (!top->PathsTold()) GTEST_SKIP() << "the kernel does not tell where the temporary folder's entries lie";
      ASSERT_TRUE(OVFileSystem::CreateFolderTree(top.get(), Local(inbox)));
      const auto folder = OVFileSystem::AnchorOutputFolder(top, inbox.string(), true);
      ASSERT_TRUE(folder);
      const fs::path item = inbox / row.file;
      OVFileSystem::OutputPlace place;
      const int fd = OVFileSystem::OpenOutputFile(folder.get(), item.string(), O_WRONLY | O_CREAT | O_EXCL, 0666,
                                                  nullptr, &place);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      row.change(dir.path(), out);
      EXPECT_EQ(OVFileSystem::OutputFileInPlace(folder.get(), item.string(), fd, nullptr, nullptr, false,
                                                withPlace ? &place : nullptr),
                row.expected);
      ::close(fd);
      if (row.expected == kErrorFolderReplaced) {
        EXPECT_NE(Item(*folder, inbox / "2.eml"), 0);
        EXPECT_FALSE(fs::exists(dir.path() / "away" / "Inbox" / "2.eml"));
      }
    }
  }
}

// Folders the run let go are looked at by a whole look (the end of a file or of
// the run) where they lie, without opening them again: untouched, or moved away
// and back, they are in place; one on the way moved and a copy or a link to it
// put at its name costs the folder below it. So too on a volume whose folders
// are known again by their contents, where a folder let go is looked at by its
// name and the number it had, and opened again only when that is not enough.
TEST(OutputTreeChecks, AFolderLetGoIsLookedAtWhereItLies) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& b)> change;
    int expected;
  };
  const Row rows[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, 0},
      {"moved away and back",
       [](const fs::path& dir, const fs::path& b) {
         fs::rename(b, dir / "away");
         fs::rename(dir / "away", b);
       },
       0},
      {"a folder on the way made anew",
       [](const fs::path& dir, const fs::path& b) {
         fs::rename(b, dir / "away");
         fs::create_directories(b / "c");
       },
       kErrorFolderReplaced},
      {"a link to the moved folder put on the way",
       [](const fs::path& dir, const fs::path& b) {
         fs::rename(b, dir / "away");
         fs::create_directory_symlink(dir / "away", b);
       },
       kErrorFolderReplaced},
      {"the folder itself removed",
       [](const fs::path&, const fs::path& b) { fs::remove_all(b / "c"); },
       kErrorFolderReplaced},
  };
  for (const bool madeUp : {false, true}) {
    const OVFileSystem::ScopedOutputTreeSeam seam(madeUp ? OVFileSystem::MadeUpVolumeSeam()
                                                         : OVFileSystem::OutputTreeSeam{});
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (madeUp ? ", known by contents" : ""));
      orvtest::TempDir dir;
      const fs::path out = dir.path() / "out";
      const fs::path b = out / "a" / "b";
      fs::create_directories(out);
      const auto top = OVFileSystem::HoldDestination(out.string());
      ASSERT_TRUE(top);
      ASSERT_TRUE(OVFileSystem::CreateFolderTree(top.get(), Local(b / "c")));
      {
        // A folder known by its contents holding nothing is kept open: one item lets it go.
        const auto c = OVFileSystem::AnchorOutputFolder(top, (b / "c").string(), true);
        ASSERT_EQ(Item(*c, b / "c" / "1.eml"), 0);
      }
      // Another branch made and used after it: the first is let go.
      ASSERT_TRUE(OVFileSystem::CreateFolderTree(top.get(), Local(out / "x" / "y")));
      const auto other = OVFileSystem::AnchorOutputFolder(top, (out / "x" / "y").string(), true);
      ASSERT_EQ(Item(*other, out / "x" / "y" / "1.eml"), 0);
      if (madeUp || HandlesAt(b / "c")) EXPECT_FALSE(OpenOn(b / "c"));
      row.change(dir.path(), b);
      const OVFileSystem::WholeLookPass pass;
      EXPECT_EQ(OVFileSystem::OutputPathInPlace(top.get(), (b / "c").string(), true), row.expected);
    }
  }
}

namespace {

// An item of `size` bytes written in `folder` and looked at once at its close, as a store
// writes one: 0, or the errno.
int WrittenItem(const OVFileSystem::OutputAnchor& folder, const fs::path& path, std::size_t size) {
  const int fd = OVFileSystem::OpenOutputFile(&folder, path.string(), O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return errno;
  const std::string bytes(size, 'x');
  int error = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : EIO;
  if (error == 0) error = OVFileSystem::OutputFileInPlace(&folder, path.string(), fd);
  ::close(fd);
  return error;
}

}  // namespace

// A folder moved right after a look of its own found it in place (its end, say) and before its
// first sub-folder is made there: the make does not look again, so the sub-folder may go with
// it; a whole look (a file's end) then tells the sub-folder lost, on every volume kind, and
// nothing is made at the moved folder's name.
TEST(OutputTreeChecks, AFolderMovedRightAfterItsOwnLookLosesWhatGoesBelowIt) {
  for (const bool madeUp : {false, true}) {
    SCOPED_TRACE(madeUp ? "known by contents" : "local");
    const OVFileSystem::ScopedOutputTreeSeam seam(madeUp ? OVFileSystem::MadeUpVolumeSeam()
                                                         : OVFileSystem::OutputTreeSeam{});
    orvtest::TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path inbox = out / "store" / "Inbox";
    fs::create_directories(out);
    const auto top = OVFileSystem::HoldDestination(out.string());
    ASSERT_TRUE(top);
    ASSERT_TRUE(OVFileSystem::CreateFolderTree(top.get(), Local(inbox)));
    {
      const auto folder = OVFileSystem::AnchorOutputFolder(top, inbox.string(), true);
      ASSERT_EQ(WrittenItem(*folder, inbox / "1.eml", 10), 0);
    }
    ASSERT_EQ(OVFileSystem::OutputPathInPlace(top.get(), inbox.string()), 0);
    fs::rename(inbox, dir.path() / "away");
    int error = 0;
    const std::string sub = MakeNewFolderUnderFreeName(top.get(), inbox.string(), "Sub", "", nullptr, &error);
    if (!sub.empty()) {
      const auto folder = OVFileSystem::AnchorOutputFolder(top, sub, true);
      if (folder) WrittenItem(*folder, fs::path(sub) / "1.eml", 10);
    }
    const OVFileSystem::WholeLookPass pass;
    EXPECT_EQ(OVFileSystem::OutputPathInPlace(top.get(), (inbox / "Sub").string(), true), kErrorFolderReplaced);
    EXPECT_FALSE(fs::exists(inbox));
  }
}

// On a volume whose folders are known again by their contents, a folder let go, moved away and
// made again with the run's files copied back is the run's only when every file the run wrote
// into it is there with the size written: a copy of the last files only, or one cut short, is
// not, and what was in it is told lost. The folder itself moved away and back is the run's.
TEST(OutputTreeChecks, AFolderFoundAgainByItsContentsIsTheRunsOnlyWhenAllOfItIsThere) {
  struct Row {
    const char* name;
    int from;       // the first of the 40 files copied back; -1: the folder itself moved back
    bool cutShort;  // the first of them copied back a byte short
    int expected;
  };
  const Row rows[] = {
      {"the folder moved back", -1, false, 0},
      {"every file copied back", 0, false, 0},
      {"the last 32 copied back", 8, false, kErrorFolderReplaced},
      {"every file, one a byte short", 0, true, kErrorFolderReplaced},
  };
  const OVFileSystem::ScopedOutputTreeSeam seam(OVFileSystem::MadeUpVolumeSeam());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path personal = out / "store" / "Personal";
    fs::create_directories(out);
    const auto top = OVFileSystem::HoldDestination(out.string());
    ASSERT_TRUE(top);
    ASSERT_TRUE(OVFileSystem::CreateFolderTree(top.get(), Local(personal)));
    {
      const auto folder = OVFileSystem::AnchorOutputFolder(top, personal.string(), true);
      ASSERT_TRUE(folder);
      for (int i = 0; i < 40; ++i)
        ASSERT_EQ(WrittenItem(*folder, personal / (std::to_string(i) + ".eml"), 100 + i), 0) << i;
    }
    // Two other folders written after it: it is let go.
    for (const char* other : {"x", "y"}) {
      ASSERT_TRUE(OVFileSystem::CreateFolderTree(top.get(), Local(out / "store" / other)));
      const auto folder = OVFileSystem::AnchorOutputFolder(top, (out / "store" / other).string(), true);
      ASSERT_EQ(WrittenItem(*folder, out / "store" / other / "1.eml", 10), 0);
    }
    fs::rename(personal, dir.path() / "away");
    if (row.from < 0) fs::rename(dir.path() / "away", personal);
    else fs::create_directory(personal);
    for (int i = std::max(row.from, 0); row.from >= 0 && i < 40; ++i) {
      const std::string name = std::to_string(i) + ".eml";
      fs::copy_file(dir.path() / "away" / name, personal / name);
      if (row.cutShort && i == row.from) fs::resize_file(personal / name, 99 + i);
    }
    const OVFileSystem::WholeLookPass pass;
    EXPECT_EQ(OVFileSystem::OutputPathInPlace(top.get(), (personal / "39.eml").string(), true), row.expected);
  }
}

// Chains of folders deeper than the descriptors the process may open, then many folders beside
// them, on a local volume and on one whose folders are known again by their contents: the tree
// lets go of what it holds (idle folders, then the folders above the one written) and opens
// again, so that every item is written. Run in a child process under a limit of 16.
TEST(OutputTreeChecks, ChainsDeeperThanTheDescriptorsAreWrittenWhole) {
  for (const bool madeUp : {false, true}) {
    SCOPED_TRACE(madeUp ? "made-up volume" : "local volume");
    orvtest::TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      const struct rlimit limit {16, 16};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(250);
      if (madeUp) OVFileSystem::SetOutputTreeSeam(OVFileSystem::MadeUpVolumeSeam());
      const auto top = OVFileSystem::HoldDestination(out.string());
      if (!top) ::_exit(251);
      int failed = 0;
      auto write = [&](const fs::path& folder, int items) {
        if (!OVFileSystem::CreateFolderTree(top.get(), Local(folder))) {
          failed += items;
          return;
        }
        const auto held = OVFileSystem::AnchorOutputFolder(top, folder.string(), true);
        for (int i = 0; i < items; ++i)
          if (!held || WrittenItem(*held, folder / (std::to_string(i) + ".eml"), 10) != 0) ++failed;
      };
      for (int chain = 0; chain < 3; ++chain) {
        fs::path folder = out / "store";
        for (int level = 0; level < 40; ++level)
          write(folder /= "c" + std::to_string(chain) + "-" + std::to_string(level), 2);
      }
      for (int i = 0; i < 100; ++i) write(out / "store" / ("flat " + std::to_string(i)), 1);
      ::_exit(std::min(failed, 249));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "items not written (250 and up: the child could not start)";
  }
}
