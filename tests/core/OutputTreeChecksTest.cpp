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
