#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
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
// the run) where they lie, without opening them again: untouched they are in
// place; one on the way moved and a copy or a link to it put at its name costs
// the folder below it.
TEST(OutputTreeChecks, AFolderLetGoIsLookedAtWhereItLies) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& b)> change;
    int expected;
  };
  const Row rows[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, 0},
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
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path b = out / "a" / "b";
    fs::create_directories(out);
    const auto top = OVFileSystem::HoldDestination(out.string());
    ASSERT_TRUE(top);
    ASSERT_TRUE(OVFileSystem::CreateFolderTree(top.get(), Local(b / "c")));
    // Another branch made and used after it: the first is let go.
    ASSERT_TRUE(OVFileSystem::CreateFolderTree(top.get(), Local(out / "x" / "y")));
    const auto other = OVFileSystem::AnchorOutputFolder(top, (out / "x" / "y").string(), true);
    ASSERT_EQ(Item(*other, out / "x" / "y" / "1.eml"), 0);
    if (HandlesAt(b / "c")) EXPECT_FALSE(OpenOn(b / "c"));
    row.change(dir.path(), b);
    const OVFileSystem::WholeLookPass pass;
    EXPECT_EQ(OVFileSystem::OutputPathInPlace(top.get(), (b / "c").string(), true), row.expected);
  }
}
