// A loaded source file that gave its descriptor back is opened again when read: as the very file
// loaded, or its items fail with why, never read from another file.
#include "app/ExportRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "AppTestSupport.h"
#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/DescriptorRelief.h"
#include "support/PSTTestStore.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Reads the whole file as raw bytes. A path that cannot be opened gives an empty string, so a
// missing log only empties the failure messages that print it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each row loads a.pst, lets its descriptor go, changes the file on disk, then exports. The export
// must therefore open the path again and meet whatever the row did to it.
TEST(SourceFileHolding, AFileOpenedAgainIsTheFileLoadedOrItsItemsFailWithWhy) {
  const std::string replaced = "The file was changed or replaced on disk after it was loaded";
  struct Row {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& other)> change;
    std::string cause;  // empty: every item written
  };
  const Row rows[] = {
      {"left as it was", [](const fs::path&, const fs::path&) {}, ""},
      {"another file put in its place", [](const fs::path& file, const fs::path& other) { fs::rename(other, file); },
       replaced},
      {"the same bytes copied in its place",
       [](const fs::path& file, const fs::path&) {
         // Copy then rename puts a new file at the path with identical bytes. Only the file's
         // identity differs from what was loaded, so content alone cannot tell the change.
         fs::copy_file(file, file.string() + ".copy");
         fs::rename(file.string() + ".copy", file);
       },
       replaced},
      {"a byte changed where it is",
       [](const fs::path& file, const fs::path&) {
         // Past the bytes compared at the start: its modification time tells.
         const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
         // A failed ASSERT here only returns from the lambda; the ASSERT_NO_FATAL_FAILURE around
         // row.change then ends this row.
         ASSERT_GE(fd, 0);
         char byte = 0;
         EXPECT_EQ(::pread(fd, &byte, 1, 8000), 1);
         // XOR with 1 makes the byte differ from what was read, whatever its value.
         byte ^= 1;
         EXPECT_EQ(::pwrite(fd, &byte, 1, 8000), 1);
         ::close(fd);
       },
       replaced},
      {"removed", [](const fs::path& file, const fs::path&) { fs::remove(file); },
       "The file loaded cannot be opened again (No such file or directory)"},
  };
  // Every row gets its own temporary folder and freshly written files, so one row's change never
  // reaches the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    const fs::path file = tmp.path() / "a.pst";
    const fs::path other = tmp.path() / "b.pst";
    ASSERT_NO_FATAL_FAILURE(orvtest::WriteMailFile(
        file, {{L"Inbox", FolderTypeMail, {"a", "b", "c"}}, {L"Sent", FolderTypeMail, {"d", "e"}}}));
    ASSERT_NO_FATAL_FAILURE(orvtest::WriteMailFile(
        other, {{L"Inbox", FolderTypeMail, {"x", "y", "z"}}, {L"Sent", FolderTypeMail, {"v", "w"}}}));
    auto store = orvtest::OpenPSTStore(file, false);
    ExportOptions options;
    options.destination = (tmp.path() / "out").string();
    options.outputFormatIndex = OutputFormatEML;
    options.stores = {store};
    options.folders = SelectAllFolders(store->GetRootFolder(FolderTypeStoreRoot));
    options.threads = 1;
    // Descriptors run short: what nothing is using gives its descriptor back.
    while (DescriptorRelief::LetGoUnused()) {
    }
    // No descriptor under the temporary folder stays open, so the change below hits a file the
    // store no longer holds.
    ASSERT_EQ(apptest::DescriptorsUnder(tmp.path()), 0);
    ASSERT_NO_FATAL_FAILURE(row.change(file, other));
    const ExportOutcome outcome = ExportRun(options, std::make_shared<apptest::CountingPresenter>(), nullptr).Run();
    const std::string log = ReadFile(outcome.logPath);
    if (row.cause.empty()) {
      // Five is a.pst's three Inbox items plus its two Sent items.
      EXPECT_EQ(outcome.totals.processed, 5) << log;
      EXPECT_EQ(outcome.totals.failed, 0) << log;
      continue;
    }
    // Nothing of the other file is read in its place.
    EXPECT_EQ(outcome.totals.processed, 0) << log;
    EXPECT_EQ(outcome.totals.failed, 5) << log;
    EXPECT_THAT(log, HasSubstr(row.cause));
    // This subject appears in the log only if an item of b.pst was read in a.pst's place.
    EXPECT_EQ(log.find("Subject: x"), std::string::npos);
  }
}

}  // namespace
}  // namespace OrvaneConverter
