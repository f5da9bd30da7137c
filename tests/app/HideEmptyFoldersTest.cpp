// "Hide empty folders" over a file whose folders' stored counts and tables
// disagree with the messages they hold: the tree counts what a conversion
// finds, so a folder whose message its table and count do not show yet is
// shown, collected and converted, and a folder counted but empty is hidden.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/ExportRun.h"
#include "app/FolderViewController.h"
#include "AppTestSupport.h"
#include "core/TextConversion.h"
#include "support/MiscountedFoldersStore.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

// Empty overrides, so the controller can be given a view without anything being drawn.
class NoView : public IFolderView {
 public:
  void reloadData() override {}
  void updateDisplay() override {}
  void propertiesChanged() override {}
};

// Answers icon and tooltip queries with fixed values; the test reads only the rows' titles.
class NoIcons : public IStoreViewDelegate {
 public:
  std::string getFolderIconNameForFolderType(std::int32_t, std::int32_t) override { return "icon"; }
  std::wstring getTooltipForStore(const std::shared_ptr<IAssetStore>&) override { return L""; }
  void removedStoreFromView(const std::shared_ptr<IAssetStore>&) override {}
};

using apptest::CountingPresenter;

// The visible rows below the file's row, depth first, as the tree titles them.
std::vector<std::wstring> FolderRows(const FolderViewController& tree) {
  std::vector<std::wstring> rows;
  // Held in a std::function so the lambda can call itself; each row is pushed before its children,
  // giving depth-first order.
  std::function<void(const TreeNode::Ptr&)> walk = [&](const TreeNode::Ptr& item) {
    for (std::size_t i = 0; i < tree.numberOfChildren(item); ++i) {
      auto row = tree.child(item, i);
      rows.push_back(FolderViewController::payload(row)->attributedDescription());
      walk(row);
    }
  };
  // Starts below the file's row, so the file's own title is not among the rows; only one store was
  // added, so it is child 0 of the root.
  walk(tree.child(nullptr, 0));
  return rows;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads in binary so the CRLF line ends survive for the checks on "\r\n" below.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HideEmptyFolders, FoldersShowAndConvertWhatAConversionFinds) {
  orvtest::TempDir tmp;
  const auto written = orvtest::WriteMiscountedFoldersStore(tmp.path());
  auto store = orvtest::OpenPSTStore(written.path, false);
  NoView view;
  NoIcons icons;
  FolderViewController tree;
  tree.setView(&view);
  tree.setStoreViewDelegate(&icons);
  tree.addStoreToFolderView(store);
  // Set after the store is added, so the rows read next are those left once empty folders are
  // hidden.
  tree.setIgnoreEmptyFolders(true);
  const auto rows = FolderRows(tree);
  // The bracketed number is the item count the tree found, e.g. "Sound  [2]" holds the two
  // messages "first" and "second" checked below.
  for (const wchar_t* row : {L"Left mid-write  [1]", L"Moved to  [1]", L"Sound  [2]"})
    EXPECT_THAT(rows, ::testing::Contains(std::wstring(row)));
  for (const std::wstring& row : rows)
    for (const wchar_t* hidden : {L"Moved from", L"Counted empty"})
      EXPECT_EQ(row.find(hidden), std::wstring::npos) << WStringToUTF8(row);

  std::vector<std::shared_ptr<FolderNodeData>> selected;
  // A null parent collects ticked folders from the whole tree; hidden folders must not be among
  // them.
  tree.getSelectedItems(nullptr, selected);
  ExportOptions options;
  options.destination = (tmp.path() / "out").string();
  options.outputFormatIndex = OutputFormatEML;
  options.threads = 1;
  for (const auto& item : selected) {
    EXPECT_GT(item->contentCount(), 0) << WStringToUTF8(item->name());
    options.folders.push_back(item->getFolder());
  }
  // One folder for each of the three visible rows.
  EXPECT_EQ(options.folders.size(), 3u);
  auto presenter = std::make_shared<CountingPresenter>();
  const auto outcome = ExportRun(options, presenter, std::make_shared<ExportRunHost>()).Run();
  ASSERT_TRUE(outcome.rootCreated);
  EXPECT_NE(outcome.status, ExportError);
  // Shown counts summed: 1 + 1 + 2 = 4 items, one step each.
  EXPECT_EQ(presenter->overallTotal, 4);
  EXPECT_EQ(presenter->steps, 4);
  std::string tasks, mails;
  // Every task file and every mail file is appended into one string, so the checks below find text
  // in any file, whatever it is named.
  for (const auto& entry : fs::recursive_directory_iterator(outcome.outputRoot)) {
    if (entry.path().extension() == ".ics") tasks += ReadAll(entry.path());
    if (entry.path().extension() == ".eml") mails += ReadAll(entry.path());
  }
  EXPECT_THAT(tasks, ::testing::HasSubstr("BEGIN:VTODO\r\n"));
  EXPECT_THAT(tasks, ::testing::HasSubstr("SUMMARY:task left mid-write\r\n"));
  for (const char* subject : {"moved message", "first", "second"})
    EXPECT_THAT(mails, ::testing::HasSubstr(std::string("Subject: ") + subject + "\r\n"));
}

}  // namespace
}  // namespace OrvaneConverter
