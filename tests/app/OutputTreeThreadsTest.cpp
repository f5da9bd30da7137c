// The output tree driven from two threads at once, as a run with more than one writer would drive
// it: the folders above a pinned one let go for want of descriptors and looked at by name, while
// another thread's pin opens one of them again. Here (in the app tests) so that the thread
// sanitizer's run of them (scripts/test.sh) tells any descriptor or inode number read on the way
// up unguarded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/HeldFolders.h"
#include "core/OutputTree.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

namespace OVFileSystem = OrvaneMIMEEngineCommon::OVFileSystem;

TEST(OutputTreeThreads, TheWayUpLookedAtWhileAPinOpensAFolderOnItAgain) {
  orvtest::TempDir tmp;
  const auto top = OVFileSystem::HoldDestination(tmp.path().string());
  ASSERT_TRUE(top);
  std::vector<std::string> chain;
  std::string path = tmp.path().string();
  for (int level = 0; level < 30; ++level) {
    path += "/l" + std::to_string(level);
    ASSERT_EQ(OVFileSystem::CreateNewFolder(top.get(), path), 0) << path;
    chain.push_back(path);
  }
  // The deepest folder pinned for as long, as a folder an item goes in is.
  const auto deepest = OVFileSystem::AnchorOutputFolder(top, chain.back());
  ASSERT_TRUE(deepest);
  constexpr int kRounds = 300;
  std::thread looker([&] {
    for (int round = 0; round < kRounds; ++round) {
      // In a pass of whole looks each folder on the way is looked at by its name, level by level.
      const OVFileSystem::WholeLookPass pass;
      EXPECT_EQ(deepest->GoneError(), 0);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    // Descriptors run short: the idle folders go, then the way above the pinned one.
    top->Tree().Relieve();
    top->Tree().Relieve();
    struct stat st {};
    // A look into a folder on the way pins it: opened again through the nearest folder open above.
    EXPECT_EQ(OVFileSystem::OutputEntryStatus(top.get(), chain[round % 29] + "/none", st), ENOENT);
  }
  looker.join();
  EXPECT_TRUE(top->Tree().Pressed());
}

}  // namespace
}  // namespace OrvaneConverter
