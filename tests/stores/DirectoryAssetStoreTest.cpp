#include "stores/DirectoryAssetStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "core/ProgressPresenter.h"
#include "stores/eml/EMLAssetStore.h"
#include "stores/entourage/MSEAssetStore.h"
#include "stores/ics/ICSAssetStore.h"
#include "stores/mbox/MBOXAssetStore.h"
#include "stores/notes/TextNoteAssetStore.h"
#include "stores/vcf/VCFAssetStore.h"
#include "support/TestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;

// Answers "not cancelled" `answers` times, then "cancelled"; counts the questions.
class CancelAfter : public ICancelable {
 public:
  explicit CancelAfter(int answers) : left_(answers) {}
  bool IsCanceled() override {
    ++asked;
    return left_-- <= 0;
  }
  void Cancel() override { left_ = 0; }
  int asked = 0;

 private:
  int left_;
};

struct StoreKind {
  const char* name;
  const char* mailDirectory;  // where the mail folders lie below the store path
  std::function<std::shared_ptr<DirectoryAssetStore>(const std::string& path)> make;
};

const StoreKind kStoreKinds[] = {
    {"EML", "", [](const std::string& path) { return std::make_shared<EMLAssetStore>(path, L"", true, ":memory:"); }},
    {"Apple Mail archive", "",
     [](const std::string& path) {
       return std::make_shared<MBOXAssetStore>(path, L"", ":memory:", StoreTypeAppleMailArchive);
     }},
    {"mbox", "",
     [](const std::string& path) { return std::make_shared<MBOXAssetStore>(path, L"", ":memory:", StoreTypeMbox); }},
    {"Entourage archive", "Mail",
     [](const std::string& path) { return std::make_shared<MSEAssetStore>(path, L"", ":memory:"); }},
};

// A cancel noticed while the tree is read, or only after it was read whole,
// leaves the store closed with no tree, whatever the store's format.
TEST(DirectoryAssetStore, CancelDuringOpeningLeavesTheStoreClosedWithoutATree) {
  for (const StoreKind& kind : kStoreKinds) {
    SCOPED_TRACE(kind.name);
    orvtest::TempDir tmp;
    const fs::path store = tmp.path() / "Store";
    for (const char* folder : {"Inbox/Old", "Inbox/New", "Archive"})
      fs::create_directories(store / kind.mailDirectory / folder);

    // How many times a whole load asks; the last question comes after the load.
    auto never = std::make_shared<CancelAfter>(1 << 30);
    auto whole = kind.make(store.string());
    ASSERT_EQ(whole->Open({.cancelable = never, .writable = true}), StoreOpenResult::Loaded);
    EXPECT_TRUE(whole->IsOpen());
    ASSERT_TRUE(whole->GetRootFolderMutable());
    ASSERT_GT(never->asked, 1);

    for (const int answers : {0, never->asked - 1}) {
      SCOPED_TRACE("cancelled at question " + std::to_string(answers + 1) + " of " + std::to_string(never->asked));
      auto token = std::make_shared<CancelAfter>(answers);
      auto cancelled = kind.make(store.string());
      EXPECT_EQ(cancelled->Open({.cancelable = token, .writable = true}), StoreOpenResult::Cancelled);
      EXPECT_FALSE(cancelled->IsOpen());
      EXPECT_FALSE(cancelled->GetRootFolderMutable());
    }
  }
}

// A writable store whose root directory its open makes finds it empty without
// listing it; one opened on a directory that was there finds its items and
// folders, so numbering goes on after them.
TEST(DirectoryAssetStore, ANewRootIsEmptyAnExistingOneIsRead) {
  const struct {
    const char* name;
    const char* item;
    bool rootItemsInAFolder;  // EML: items beside folders get a folder of their own
    std::function<std::shared_ptr<DirectoryAssetStore>(const std::string& path)> make;
  } kinds[] = {
      {"EML", "a.eml", true,
       [](const std::string& path) { return std::make_shared<EMLAssetStore>(path, L"", false, ":memory:"); }},
      {"vCard", "a.vcf", false,
       [](const std::string& path) {
         return std::make_shared<VCFAssetStore>(path, path, L"", 0, false, ":memory:");
       }},
      {"iCalendar", "a.ics", false,
       [](const std::string& path) {
         return std::make_shared<ICSAssetStore>(path, path, L"", false, ":memory:", false);
       }},
      {"text notes", "a.txt", false,
       [](const std::string& path) { return std::make_shared<TextNoteAssetStore>(path, path, L"", false, ":memory:"); }},
  };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    orvtest::TempDir tmp;
    const fs::path dir = tmp.path() / "new" / "Store";
    auto fresh = kind.make(dir.string());
    ASSERT_EQ(fresh->Open({.writable = true}), StoreOpenResult::Loaded);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770 & ~mask);
    auto root = fresh->GetRootFolderMutable();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetAssetCount(), 0);
    EXPECT_EQ(root->GetSubFolderCount(), 0u);

    for (const fs::path& at : {dir / kind.item, dir / "Sub" / kind.item}) {
      fs::create_directories(at.parent_path());
      std::ofstream(at) << "x";
    }
    auto again = kind.make(dir.string());
    ASSERT_EQ(again->Open({.writable = true}), StoreOpenResult::Loaded);
    auto read = again->GetRootFolderMutable();
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->GetSubFolderMutableByName(L"Sub"));
    if (kind.rootItemsInAFolder) read = read->GetSubFolderMutableByName(L"Store");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetAssetCount(), 1);
  }
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
