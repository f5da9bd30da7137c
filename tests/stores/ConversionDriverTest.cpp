#include "stores/ConversionDriver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/AppInfo.h"
#include "core/TextConversion.h"
#include "stores/StoresTestDoubles.h"

namespace storestest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::wstring kSquares(70, L'\u25A0');
const std::wstring kEquals(70, L'=');
const std::wstring kHyphens(70, L'-');

ItemSpec Item(std::string name, std::int32_t addStatus = AddAssetWritten) {
  ItemSpec spec;
  spec.name = std::move(name);
  spec.addStatus = addStatus;
  return spec;
}

class ConversionDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
    output = assettest::MakeOpenStore("/out/Mails", L"Mails");
    inbox = AddOutput(L"Inbox");
    provider->map = [this](auto, auto, bool) { return inbox; };
  }

  std::shared_ptr<SourceFolder> AddSource(const std::wstring& name, std::vector<ItemSpec> items,
                                          std::shared_ptr<assettest::TestStore> store = nullptr) {
    if (!store) store = source;
    auto root = store->Root();
    auto folder = std::make_shared<SourceFolder>(name, std::string(), store,
                                                 std::static_pointer_cast<IAssetFolderMutable>(root), FolderTypeMail);
    folder->SetCount(static_cast<std::int64_t>(items.size()));
    folder->spec.items = std::move(items);
    folder->journal = &journal;
    root->AddSubFolder(folder);
    return folder;
  }

  std::shared_ptr<OutputFolder> AddOutput(const std::wstring& name) {
    auto root = output->Root();
    auto folder = std::make_shared<OutputFolder>(name, std::string(), output,
                                                 std::static_pointer_cast<IAssetFolderMutable>(root), FolderTypeMail);
    folder->journal = &journal;
    root->AddSubFolder(folder);
    return folder;
  }

  // With threads above 1, items are opened ahead by workers from the first folder on.
  ConversionResult Run(const std::vector<std::shared_ptr<IAssetFolder>>& folders, bool withPresenter = true,
                       unsigned threads = 1) {
    return RunConversion(folders, {.totalFolders = totalFolders,
                                   .folderCounter = &counter,
                                   .presenter = withPresenter ? presenter : nullptr,
                                   .logger = logger,
                                   .cancel = presenter,
                                   .provider = provider,
                                   .threads = threads,
                                   .itemsWorthWorkers = 1});
  }

  bool Logged(const std::wstring& text) const {
    auto texts = logger->Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  std::shared_ptr<assettest::TestStore> source;
  std::shared_ptr<assettest::TestStore> output;
  std::shared_ptr<OutputFolder> inbox;
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
  Journal journal;
  std::int64_t totalFolders = 2;
  std::int64_t counter = 0;
};

TEST_F(ConversionDriverTest, EmptyListWritesOnlyTheSummary) {
  auto result = Run({});
  EXPECT_EQ(result.status, ExportSuccess);
  EXPECT_EQ(result.processed + result.failed + result.skipped, 0);
  EXPECT_THAT(logger->lines, ElementsAre(LogLine{kSquares, true, true},
                                         LogLine{L"Operation completed successfully.\n", true, true}));
  EXPECT_TRUE(presenter->calls.empty());
}

TEST_F(ConversionDriverTest, LogLinesFlagsAndPresenterCallsOfARun) {
  auto empty = AddSource(L"Drafts", {});
  auto mail = AddSource(L"Inbox", {Item("a"), Item("b")});
  auto result = Run({empty, mail});
  EXPECT_EQ(result.status, ExportSuccess);
  EXPECT_EQ(result.processed, 2);

  const std::vector<LogLine> expected = {
      {kSquares, true, true},
      {L"Processing Content From: /data/source.pst", true, true},
      {kEquals, true, true},
      {L"Begin processing Folder: /Drafts/", true, true},
      {kEquals, false, true},
      {kHyphens, false, true},
      {L"End processing Folder: Drafts", false, true},
      {L"Processed Item Count: 0", true, true},
      {L"", true, true},
      {kEquals, true, true},
      {L"Begin processing Folder: /Inbox/", true, true},
      {kEquals, false, true},
      {L"Item a", false, true},
      {L"", false, true},
      {L"Item b", false, true},
      {L"", false, true},
      {kHyphens, false, true},
      {L"Saved As: /out/Mails/Inbox/", false, true},
      {L"", true, true},
      {kHyphens, false, true},
      {L"End processing Folder: Inbox", false, true},
      {L"Processed Item Count: 2", true, true},
      {L"", true, true},
      {kSquares, true, true},
      {L"Operation completed successfully.\n", true, true},
      {L"Total number of items processed:2", true, true},
  };
  EXPECT_THAT(logger->lines, ElementsAreArray(expected));
  EXPECT_THAT(presenter->calls,
              ElementsAre(L"PostFilePath /data/source.pst", L"SetOverallFoldersText Overall: Folders [ 1 / 2 ]",
                          L"SetCurrentTotal 0", L"SetCurrentText Folder: Drafts",
                          L"SetOverallFoldersText Overall: Folders [ 2 / 2 ]", L"SetCurrentTotal 2",
                          L"SetCurrentText Folder: Inbox", L"PostProgressMessage Item a", L"Step 1",
                          L"PostProgressMessage Item b", L"Step 1"));
  EXPECT_THAT(journal, ElementsAre("Begin Inbox", "Add a to Inbox", "Increment", "Add b to Inbox", "Increment",
                                   "End Inbox"));
}

TEST_F(ConversionDriverTest, StoreBannerOncePerStoreChange) {
  auto other = assettest::MakeOpenStore("/data/other.pst", L"other.pst");
  auto a = AddSource(L"A", {});
  auto b = AddSource(L"B", {});
  auto c = AddSource(L"C", {}, other);
  totalFolders = 3;
  Run({a, b, c});
  auto texts = logger->Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"Processing Content From: /data/source.pst"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"Processing Content From: /data/other.pst"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kSquares), 3);  // two banners and the summary
}

TEST_F(ConversionDriverTest, FolderCounterContinuesFromItsStart) {
  counter = 5;
  totalFolders = 10;
  Run({AddSource(L"A", {}), AddSource(L"B", {}), AddSource(L"C", {})});
  std::vector<std::wstring> texts;
  for (const auto& call : presenter->calls)
    if (call.rfind(L"SetOverallFoldersText", 0) == 0) texts.push_back(call);
  EXPECT_THAT(texts, ElementsAre(L"SetOverallFoldersText Overall: Folders [ 6 / 10 ]",
                                 L"SetOverallFoldersText Overall: Folders [ 7 / 10 ]",
                                 L"SetOverallFoldersText Overall: Folders [ 8 / 10 ]"));
  EXPECT_EQ(counter, 8);
}

TEST_F(ConversionDriverTest, CancelAlreadySetStopsBeforeTheFirstFolder) {
  presenter->canceled = true;
  auto empty = AddSource(L"Empty", {});
  auto full = AddSource(L"Full", {Item("a"), Item("b")});
  totalFolders = 2;
  auto result = Run({empty, full});
  EXPECT_EQ(result.status, ExportCancelled);
  EXPECT_EQ(result.processed, 0);
  EXPECT_TRUE(journal.empty());
  EXPECT_FALSE(Logged(L"Begin processing Folder: /Empty/"));
  EXPECT_EQ(logger->lines[logger->lines.size() - 1], (LogLine{L"Operation canceled by user.\n", true, true}));
}

// A cancel that arrives while one folder is converted stops at the next item,
// or before the next folder when a later folder holds items. When only empty
// folders follow, the cancel came after the last item and changes nothing.
TEST_F(ConversionDriverTest, CancelDuringARunStopsAtTheNextItemOrFolder) {
  struct Case {
    const char* name;
    std::vector<ItemSpec> first;
    std::vector<ItemSpec> second;
    std::vector<ItemSpec> third;
    std::int32_t status;
    bool secondBegun;
  };
  const std::vector<Case> cases = {
      {"NextItem", {Item("a"), Item("b")}, {Item("c")}, {}, ExportCancelled, false},
      {"NextFolder", {Item("a")}, {Item("c")}, {}, ExportCancelled, false},
      {"ItemsAfterAnEmptyFolder", {Item("a")}, {}, {Item("c")}, ExportCancelled, false},
      {"OnlyEmptyFoldersLeft", {Item("a")}, {}, {}, ExportSuccess, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger = std::make_shared<RecordingLogger>();
    presenter = std::make_shared<RecordingPresenter>();
    presenter->onStep = [p = presenter.get()] { p->canceled = true; };
    counter = 0;
    auto first = AddSource(L"First", c.first);
    auto second = AddSource(L"Second", c.second);
    auto third = AddSource(L"Third", c.third);
    auto result = Run({first, second, third});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.processed, 1);
    EXPECT_EQ(Logged(L"Begin processing Folder: /Second/"), c.secondBegun);
    EXPECT_EQ(Logged(L"Operation canceled by user.\n"), c.status == ExportCancelled);
  }
}

// A press during the last item of the last folder leaves nothing undone: the
// run ends as it would have, and the log claims no cancel.
TEST_F(ConversionDriverTest, CancelAfterTheLastLookChangesNothing) {
  auto only = AddSource(L"Only", {Item("a"), Item("b")});
  int steps = 0;
  presenter->onStep = [&] {
    if (++steps == 2) presenter->canceled = true;
  };
  auto result = Run({only});
  EXPECT_EQ(result.status, ExportSuccess);
  EXPECT_EQ(result.processed, 2);
  EXPECT_TRUE(Logged(L"Operation completed successfully.\n"));
  EXPECT_FALSE(Logged(L"Operation canceled by user.\n"));
}

// Nothing is left out in silence: an item no folder takes and an item the
// folder skips are each counted, say why under their own lines, show in the
// folder's and the run's counts, and keep the run from a plain success.
TEST_F(ConversionDriverTest, SkippedItemsAreReportedAndCounted) {
  ItemSpec note = Item("note", AddAssetSkipped);
  note.skipReason = L"the archive has no place for notes.";
  ItemSpec journalEntry = Item("journal");
  journalEntry.kind = AssetKindJournal;
  provider->map = [this](auto, std::shared_ptr<IAsset> asset, bool) {
    return asset->GetAssetType() == AssetKindJournal ? nullptr : inbox;
  };
  auto result = Run({AddSource(L"Inbox", {Item("a"), note, journalEntry})});
  EXPECT_EQ(result.status, ExportCompletedWithFailures);
  EXPECT_EQ(result.processed, 1);
  EXPECT_EQ(result.failed, 0);
  EXPECT_EQ(result.skipped, 2);

  auto texts = logger->Texts();
  auto after = [&](const std::wstring& line) {
    auto at = std::find(texts.begin(), texts.end(), line);
    return at == texts.end() || at + 2 >= texts.end() ? std::wstring() : *(at + 2);
  };
  EXPECT_EQ(after(L"Item note"), L"WARNING: Skipped (not converted): the archive has no place for notes.");
  EXPECT_EQ(after(L"Item journal"), L"Failed to map this folder for current asset.");
  EXPECT_TRUE(Logged(L"WARNING: Skipped (not converted): the chosen output format has no place for this kind of item."));
  EXPECT_TRUE(Logged(L"Failed/Skipped Item Count: 2"));
  EXPECT_TRUE(Logged(L"Operation completed with warnings. Please look for WARNING in export log emitted above.\n"));
  EXPECT_TRUE(Logged(L"Total number of items skipped:2"));
  EXPECT_FALSE(Logged(L"Operation completed successfully.\n"));
  // Every item is stepped, so the progress reaches its total.
  EXPECT_EQ(std::count(presenter->calls.begin(), presenter->calls.end(), L"Step 1"), 3);
}

// A folder name from the file is shown on one line wherever the driver shows it.
TEST_F(ConversionDriverTest, FolderNamesWithLineBreaksStayOnTheirLine) {
  auto result = Run({AddSource(L"Forged\r\nOperation completed successfully.\u2028", {Item("a")})});
  EXPECT_EQ(result.status, ExportSuccess);
  const std::wstring shown = L"Forged\\r\\nOperation completed successfully.\\u2028";
  EXPECT_TRUE(Logged(L"Begin processing Folder: /" + shown + L"/"));
  EXPECT_TRUE(Logged(L"End processing Folder: " + shown));
  EXPECT_THAT(presenter->calls, ::testing::Contains(L"SetCurrentText Folder: " + shown));
  // Only the program's own line ends, at the end of a few of its own texts.
  for (std::wstring line : logger->Texts()) {
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
    EXPECT_EQ(line.find_first_of(L"\r\n\u2028"), std::wstring::npos) << WStringToUTF8(line);
  }
}

// A skip never hides an error met before it.
TEST_F(ConversionDriverTest, SkipAfterAnErrorLeavesTheError) {
  auto result = Run({AddSource(L"Inbox", {Item("bad", AddAssetError), Item("note", AddAssetSkipped)})});
  EXPECT_EQ(result.status, ExportCompletedWithFailures);
  EXPECT_TRUE(Logged(L"WARNING: Skipped (not converted): the output folder did not take it."));
  EXPECT_TRUE(Logged(L"Failed/Skipped Item Count: 2"));
  EXPECT_TRUE(Logged(L"Operation completed with errors. Please look for ERROR in export log emitted above.\n"));
}

// Add results in sequence, and what the run and the folder make of them.
struct AddCase {
  const char* name;
  std::vector<std::int32_t> statuses;
  std::int32_t status;
  std::int64_t processed, failed, skipped;
  int errorLines;
};

class AddResults : public ConversionDriverTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddResults, CountAndStatus) {
  const AddCase& c = GetParam();
  std::vector<ItemSpec> items;
  for (std::size_t i = 0; i < c.statuses.size(); ++i) items.push_back(Item("i" + std::to_string(i), c.statuses[i]));
  auto result = Run({AddSource(L"Inbox", items)});
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.processed, c.processed);
  EXPECT_EQ(result.failed, c.failed);
  EXPECT_EQ(result.skipped, c.skipped);
  auto texts = logger->Texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), storestest::IsItemErrorText), c.errorLines);
  // Every failure and skip shows in the folder's count, whatever its cause.
  EXPECT_EQ(Logged(L"Failed/Skipped Item Count: " + std::to_wstring(c.failed + c.skipped)), c.failed + c.skipped > 0);
  // No support contact is configured: the sentence that would name it is left out.
  EXPECT_EQ(Logged(L"Total number of items failed:" + std::to_wstring(c.failed)), c.failed > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, AddResults,
    ::testing::ValuesIn(std::vector<AddCase>{
        {"AllWritten", {0, 0}, ExportSuccess, 2, 0, 0, 0},
        // An item that fails costs that item: the run ends with item failures.
        {"FailedThenError", {1, 3}, ExportCompletedWithFailures, 0, 2, 0, 1},
        {"ErrorThenFailed", {3, 1}, ExportCompletedWithFailures, 0, 2, 0, 1},
        {"ErrorsDoNotStopTheLoop", {3, 4, 0}, ExportCompletedWithFailures, 1, 2, 0, 2},
        {"Skipped", {2, 0}, ExportCompletedWithFailures, 1, 0, 1, 0},
        {"UnknownIsAnError", {-7, 99}, ExportCompletedWithFailures, 0, 2, 0, 2},
        // A full store twice over costs the item instead of offering it for ever.
        {"StoreFullTwice", {5, 0}, ExportCompletedWithFailures, 1, 1, 0, 1},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConversionDriverTest, FailedItemsNameTheSupportContactWhenOneIsConfigured) {
  auto saved = GetAppInfo();
  OVAppInfo::Settings settings;
  settings.supportContact = "help@example.org";
  GetAppInfo() = std::make_shared<OVAppInfo>(settings);
  Run({AddSource(L"Inbox", {Item("a", AddAssetFailed)})});
  GetAppInfo() = saved;
  EXPECT_TRUE(Logged(L"Total number of items failed:1 (Please contact our Support Team for assistance at "
                     L"help@example.org)"));
}

// An error met earlier in the run stays its status: a later failed item does
// not make it a mere "completed with failures".
TEST_F(ConversionDriverTest, AFailedItemKeepsAnEarlierError) {
  presenter->onStep = [&] {
    presenter->onStep = nullptr;
    throw std::runtime_error("display gone");  // after the first item's outcome
  };
  auto result = Run({AddSource(L"Inbox", {Item("a"), Item("b", AddAssetFailed)})});
  EXPECT_EQ(result.status, ExportError);
  EXPECT_EQ(result.processed, 1);
  EXPECT_EQ(result.failed, 1);
}

ItemSpec Lossy(std::string name, std::vector<ItemLoss> losses, std::int32_t addStatus = AddAssetWritten) {
  ItemSpec spec = Item(std::move(name), addStatus);
  spec.losses = std::move(losses);
  return spec;
}

TEST_F(ConversionDriverTest, LossesAreLoggedUnderTheirItemAndCountedAsWrittenIncomplete) {
  auto mail = AddSource(L"Inbox", {Lossy("a", {{"property 0x8002101F", "block 0x1a40 not found"},
                                               {"attachment 1 (report.pdf)", "block 0x2000 not found"},
                                               {"attachment 2 (two\nlines.pdf)", "block 0x2004 not found"}}),
                                   Lossy("b", {{"message 0x200044", "not listed in the folder's contents table",
                                                false}}),
                                   Item("c")});
  auto result = Run({mail});
  EXPECT_EQ(result.status, ExportCompletedWithFailures);
  EXPECT_EQ(result.processed, 3);
  EXPECT_EQ(result.incomplete, 1);
  EXPECT_EQ(result.failed, 0);

  const std::vector<LogLine> expected = {
      {kSquares, true, true},
      {L"Processing Content From: /data/source.pst", true, true},
      {kEquals, true, true},
      {L"Begin processing Folder: /Inbox/", true, true},
      {kEquals, false, true},
      {L"Item a", false, true},
      {L"", false, true},
      {L"WARNING: property 0x8002101F: block 0x1a40 not found", false, true},
      {L"WARNING: attachment 1 (report.pdf): block 0x2000 not found", false, true},
      {L"WARNING: attachment 2 (two\\nlines.pdf): block 0x2004 not found", false, true},
      {L"Item b", false, true},
      {L"", false, true},
      {L"WARNING: message 0x200044: not listed in the folder's contents table", false, true},
      {L"Item c", false, true},
      {L"", false, true},
      {kHyphens, false, true},
      {L"Saved As: /out/Mails/Inbox/", false, true},
      {L"", true, true},
      {kHyphens, false, true},
      {L"End processing Folder: Inbox", false, true},
      {L"Processed Item Count: 3", true, true},
      {L"Written Incomplete Item Count: 1", true, true},
      {L"", true, true},
      {kSquares, true, true},
      {L"Operation completed with warnings. Please look for WARNING in export log emitted above.\n", true, true},
      {L"Total number of items processed:3", true, true},
      {L"Total number of items written incomplete:1", true, true},
  };
  EXPECT_THAT(logger->lines, ElementsAreArray(expected));
}

TEST_F(ConversionDriverTest, StatusOfARunWithItemsWrittenIncomplete) {
  const ItemLoss loss{"property 0x0037001F", "block 0x40 not found"};
  struct Case {
    const char* name;
    std::vector<ItemSpec> items;
    std::int32_t status;
    std::int64_t incomplete;
    const wchar_t* summary;
  };
  const std::vector<Case> cases = {
      // A notice costs nothing, but its WARNING line makes no plain success.
      {"only a notice", {Lossy("a", {{"message 0x24", "not listed", false}})}, ExportCompletedWithFailures, 0,
       L"Operation completed with warnings. Please look for WARNING in export log emitted above.\n"},
      // An error stays the worse outcome, whichever comes first.
      {"incomplete then error", {Lossy("a", {loss}), Item("b", AddAssetError)}, ExportCompletedWithFailures, 1,
       L"Operation completed with errors. Please look for ERROR in export log emitted above.\n"},
      {"error then incomplete", {Item("a", AddAssetError), Lossy("b", {loss})}, ExportCompletedWithFailures, 1,
       L"Operation completed with errors. Please look for ERROR in export log emitted above.\n"},
      // Skipped and written incomplete, nothing failed: warnings, not errors.
      {"incomplete and skipped", {Lossy("a", {loss}), Item("b", AddAssetSkipped)}, ExportCompletedWithFailures, 1,
       L"Operation completed with warnings. Please look for WARNING in export log emitted above.\n"},
      // The losses of an item that failed are still logged, but it is not written incomplete;
      // an output folder's soft failure logs no ERROR line, so none is pointed at.
      {"failed item with losses", {Lossy("a", {loss}, AddAssetFailed)}, ExportCompletedWithFailures, 0,
       L"Operation completed with warnings. Please look for WARNING in export log emitted above.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger->lines.clear();
    auto result = Run({AddSource(L"Inbox", c.items)});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.incomplete, c.incomplete);
    EXPECT_TRUE(Logged(c.summary));
    const auto texts = logger->Texts();
    const auto lossLines =
        std::count(texts.begin(), texts.end(), L"WARNING: property 0x0037001F: block 0x40 not found");
    EXPECT_EQ(lossLines, std::string(c.name) == "only a notice" ? 0 : 1);
  }
}

TEST_F(ConversionDriverTest, StoreFullIsOfferedToTheProviderOnceMore) {
  auto spare = AddOutput(L"Spare");
  int asked = 0;
  provider->map = [&](auto, auto, bool) -> std::shared_ptr<IAssetFolderMutable> {
    return ++asked == 1 ? std::static_pointer_cast<IAssetFolderMutable>(inbox) : spare;
  };
  // Both folders answer 5: the provider is asked once more, then the item fails.
  auto folder = AddSource(L"Inbox", {Item("a", AddAssetStoreFull)});
  auto result = Run({folder});
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(result.failed, 1);
  EXPECT_THAT(journal, ElementsAre("Begin Inbox", "Add a to Inbox", "End Inbox", "Begin Spare", "Add a to Spare",
                                   "Increment", "End Spare"));
}

TEST_F(ConversionDriverTest, AlternatingOutputFoldersAreEndedAndBegunAtEverySwitch) {
  auto contacts = AddOutput(L"Contacts");
  provider->map = [&](auto, std::shared_ptr<IAsset> asset, bool) -> std::shared_ptr<IAssetFolderMutable> {
    if (asset->GetAssetType() == AssetKindContact) return contacts;
    return inbox;
  };
  ItemSpec contact = Item("c1");
  contact.kind = AssetKindContact;
  auto result = Run({AddSource(L"Mixed", {Item("m1"), contact, Item("m2")})});
  EXPECT_EQ(result.processed, 3);
  EXPECT_THAT(journal, ElementsAre("Begin Inbox", "Add m1 to Inbox", "Increment", "End Inbox", "Begin Contacts",
                                   "Add c1 to Contacts", "Increment", "End Contacts", "Begin Inbox", "Add m2 to Inbox",
                                   "Increment", "End Inbox"));
  auto texts = logger->Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"Saved As: /out/Mails/Inbox/"), 2);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"Saved As: /out/Mails/Contacts/"), 1);
}

// An item's header, its warnings and its "Saved As:" stand together: the
// previous output's footer comes before the header of the item that goes
// elsewhere.
TEST_F(ConversionDriverTest, APreviousOutputsFooterComesBeforeTheNextItemsHeader) {
  auto contacts = AddOutput(L"Contacts");
  provider->map = [&](auto, std::shared_ptr<IAsset> asset, bool) -> std::shared_ptr<IAssetFolderMutable> {
    if (asset->GetAssetType() == AssetKindContact) return contacts;
    return inbox;
  };
  ItemSpec contact = Lossy("c1", {{"named properties", "the map cannot be read"}});
  contact.kind = AssetKindContact;
  Run({AddSource(L"Mixed", {Item("m1"), contact, Lossy("m2", {{"attachment 1", "block 0x40 not found"}})})});
  auto texts = logger->Texts();
  const auto from = std::find(texts.begin(), texts.end(), L"Item m1");
  ASSERT_NE(from, texts.end());
  const std::vector<std::wstring> expected = {
      L"Item m1", L"", kHyphens, L"Saved As: /out/Mails/Inbox/", L"",
      L"Item c1", L"", L"WARNING: named properties: the map cannot be read", kHyphens,
      L"Saved As: /out/Mails/Contacts/", L"",
      L"Item m2", L"", L"WARNING: attachment 1: block 0x40 not found", kHyphens, L"Saved As: /out/Mails/Inbox/", L"",
  };
  EXPECT_THAT(std::vector<std::wstring>(from, from + std::min<std::ptrdiff_t>(texts.end() - from, expected.size())),
              ElementsAreArray(expected));
}

// What the source says a folder lost stands in the folder's lines, after its
// items: its damage as WARNINGs, the items it counts but did not give counted
// failed under an ERROR line; a damaged folder leaves a reason for the file.
TEST_F(ConversionDriverTest, AFoldersShortfallIsToldInItsLinesAndCounted) {
  auto folder = AddSource(L"Inbox", {Item("a")});
  folder->spec.shortfall = {{L"its list of items may be wrong: block 0x40: stored CRC 0x1 does not match its bytes (0x2)"},
                            3,
                            L"its contents table cannot be read (block 0x40 not found)",
                            true};
  auto result = Run({folder});
  EXPECT_EQ(result.status, ExportCompletedWithFailures);
  EXPECT_EQ(result.processed, 1);
  EXPECT_EQ(result.failed, 3);
  EXPECT_EQ(result.itemsMayBeMissing, L"folder /Inbox/ is damaged, items of it may be missing");
  EXPECT_EQ(result.firstFailure,
            L"3 items of folder /Inbox/ could not be read: its contents table cannot be read (block 0x40 not found)");
  auto texts = logger->Texts();
  const auto from = std::find(texts.begin(), texts.end(), L"Saved As: /out/Mails/Inbox/");
  ASSERT_NE(from, texts.end());
  const std::vector<std::wstring> expected = {
      L"Saved As: /out/Mails/Inbox/",
      L"",
      L"WARNING: its list of items may be wrong: block 0x40: stored CRC 0x1 does not match its bytes (0x2)",
      L"ERROR : 3 items this folder lists could not be read: its contents table cannot be read (block 0x40 not "
      L"found)",
      kHyphens,
      L"End processing Folder: Inbox",
      L"Processed Item Count: 1",
      L"Failed/Skipped Item Count: 3",
  };
  EXPECT_THAT(std::vector<std::wstring>(from, from + std::min<std::ptrdiff_t>(texts.end() - from, expected.size())),
              ElementsAreArray(expected));
}

TEST_F(ConversionDriverTest, ExceptionCostsOneItemAndTheOutputFolderIsStillEnded) {
  ItemSpec broken = Item("b");
  broken.throwOnAdd = true;
  ItemSpec odd = Item("c");
  odd.throwOnDisplay = true;
  odd.throwNonStandard = true;
  auto first = AddSource(L"Inbox", {Item("a"), broken, odd, Item("d")});
  auto second = AddSource(L"Sent", {Item("e")});
  auto result = Run({first, second});
  EXPECT_EQ(result.status, ExportCompletedWithFailures);
  EXPECT_EQ(result.processed, 3);
  EXPECT_EQ(result.failed, 2);
  EXPECT_TRUE(Logged(L"ERROR : Error occurred while converting this item.\r\n"
                     L"Item 2 of folder /Inbox/ (b) was not converted: disk on fire\r\n"));
  // Whatever failed, the item is named under the lines that say it failed.
  EXPECT_TRUE(Logged(L"Unknown error occurred during conversion."));
  EXPECT_TRUE(Logged(L"Item 3 of folder /Inbox/ (c) was not converted: Unknown error"));
  EXPECT_EQ(result.firstFailure, L"disk on fire");
  EXPECT_TRUE(Logged(L"Failed/Skipped Item Count: 2"));
  EXPECT_THAT(journal, ElementsAre("Begin Inbox", "Add a to Inbox", "Increment", "Add b to Inbox", "Increment",
                                   "Increment", "Add d to Inbox", "Increment", "End Inbox", "Begin Inbox",
                                   "Add e to Inbox", "Increment", "End Inbox"));
}

// A failed item is named under its ERROR line and says why once: there, or in
// the output folder's own line above it. When the output takes nothing more
// (no space, quota, a file size limit, a read-only file system: told by the
// error code, not by the wording of the text; or a refused write where the
// output's own folder takes no new entry), the run ends after that item's
// folder, says why, and begins no further folder; another error costs its
// item only.
TEST_F(ConversionDriverTest, FailedItemsSayWhyAndAnExhaustedOutputEndsTheRun) {
  struct Row {
    const char* name;
    int addErrno;             // thrown as a std::system_error
    std::string addWhat;      // else, not empty: thrown as a std::runtime_error
    std::int32_t addStatus;   // else answered ...
    std::wstring reason;      // ... with this reason
    int resultErrno;          // ... and code
    bool folderLogs;          // ... which the folder logged
    std::wstring cause;       // the cause the run gives
    bool endsTheRun;
    int refusal = 0;          // the output's own folder refuses new entries so
  };
  const std::wstring full = L"/out/x.eml (No space left on device)";
  const std::wstring french = L"/out/x.eml (Aucun espace disponible sur le p\u00E9riph\u00E9rique)";
  const Row rows[] = {
      {"no space", ENOSPC, "", 0, L"", 0, false, L"cannot write b: No space left on device", true},
      {"quota", EDQUOT, "", 0, L"", 0, false, L"cannot write b: Disk quota exceeded", true},
      {"file size limit", EFBIG, "", 0, L"", 0, false, L"cannot write b: File too large", true},
      {"read-only", EROFS, "", 0, L"", 0, false, L"cannot write b: Read-only file system", true},
      {"permission", EACCES, "", 0, L"", 0, false, L"cannot write b: Permission denied", false},
      {"thrown without a code", 0, "/out/x.eml: No space left on device", 0, L"", 0, false,
       L"/out/x.eml: No space left on device", false},
      {"no space, in other words", 0, "", AddAssetError, french, ENOSPC, false, french, true},
      {"no space, logged by the folder", 0, "", AddAssetError, full, ENOSPC, true, full, true},
      {"quota, logged by the folder", 0, "", AddAssetError, L"/out/x.eml (Disk quota exceeded)", EDQUOT, true,
       L"/out/x.eml (Disk quota exceeded)", true},
      {"permission, in words of a full disk", 0, "", AddAssetError, full, EACCES, false, full, false},
      {"permission, logged by the folder", 0, "", AddAssetError, L"/out/x.eml (Permission denied)", EACCES, true,
       L"/out/x.eml (Permission denied)", false},
      {"permission, the output's folder refusing", EACCES, "", 0, L"", 0, false,
       L"cannot write b: Permission denied", true, EACCES},
      {"not permitted, logged by the folder, its folder immutable", 0, "", AddAssetError,
       L"/out/x.eml (Operation not permitted)", EPERM, true, L"/out/x.eml (Operation not permitted)", true, EPERM},
      {"no space, whatever the folder", ENOSPC, "", 0, L"", 0, false, L"cannot write b: No space left on device", true,
       0},
      // Only a refusal asks the folder.
      {"an error of another kind", EIO, "", 0, L"", 0, false, L"cannot write b: Input/output error", false, EPERM},
      {"words of a full disk without a code", 0, "", AddAssetError, full, 0, true, full, false},
      {"answered without a cause", 0, "", AddAssetError, L"", 0, false, L"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logger = std::make_shared<RecordingLogger>();
    journal.clear();
    provider->refusal = row.refusal;
    ItemSpec failing = Item("b", row.addStatus);
    failing.addErrno = row.addErrno;
    failing.throwOnAdd = !row.addWhat.empty();
    failing.addWhat = row.addWhat;
    failing.skipReason = row.reason;
    failing.resultErrno = row.resultErrno;
    failing.reasonLogged = row.folderLogs;
    auto first = AddSource(L"Inbox", {Item("a"), failing, Item("c")});
    auto second = AddSource(L"Sent", {Item("d")});
    auto result = Run({first, second});
    EXPECT_EQ(result.status, row.endsTheRun ? ExportError : ExportCompletedWithFailures);
    EXPECT_EQ(result.outputExhausted, row.endsTheRun);
    // An end there leaves c and d unreached: counted failed, as not converted.
    EXPECT_EQ(result.failed, row.endsTheRun ? 3 : 1);
    EXPECT_EQ(result.processed + result.failed + result.skipped, 4);
    EXPECT_EQ(Logged(L"ERROR : The run ended after item 2 of folder /Inbox/: 1 more item not converted."),
              row.endsTheRun);
    EXPECT_EQ(Logged(L"ERROR : The run ended before 1 more folder of this file: 1 item not converted."),
              row.endsTheRun);
    // The cause once: in the folder's line, else under the ERROR line.
    const std::vector<std::wstring> texts = logger->Texts();
    const auto item = std::find(texts.begin(), texts.end(), L"Item b");
    ASSERT_NE(item, texts.end());
    std::vector<std::wstring> itemLines(item + 2, item + (row.folderLogs ? 4 : 3));
    const std::wstring errorLine = L"ERROR : Error occurred while converting this item.\r\n";
    const std::wstring named = L"Item 2 of folder /Inbox/ (b) was not converted";
    if (row.folderLogs)
      EXPECT_THAT(itemLines, ElementsAre(row.cause, errorLine + named + L".\r\n"));
    else if (row.cause.empty())
      EXPECT_THAT(itemLines, ElementsAre(errorLine + named + L".\r\n"));
    else
      EXPECT_THAT(itemLines, ElementsAre(errorLine + named + L": " + row.cause + L"\r\n"));
    EXPECT_EQ(result.firstFailure, row.cause);
    if (!row.cause.empty()) {
      EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                              [&](const std::wstring& text) { return text.find(row.cause) != std::wstring::npos; }),
                1);
    }
    EXPECT_EQ(result.processed, row.endsTheRun ? 1 : 3);
    EXPECT_EQ(result.stopReason, row.endsTheRun ? row.cause : L"");
    EXPECT_EQ(Logged(L"Begin processing Folder: /Sent/"), !row.endsTheRun);
    // The folder that stopped still ends: its output folder and its counts.
    EXPECT_TRUE(Logged(L"End processing Folder: Inbox"));
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "Add c to Inbox"), row.endsTheRun ? 0 : 1);
  }
}

TEST_F(ConversionDriverTest, BrokenIteratorCostsItsFolderOnly) {
  auto unlistable = AddSource(L"Broken", {Item("x")});
  unlistable->spec.throwOnCreate = true;
  auto lost = AddSource(L"Lost", {Item("a"), Item("b")});
  lost->spec.throwOnIncrementAt = 0;
  auto fine = AddSource(L"Fine", {Item("c")});
  totalFolders = 3;
  auto result = Run({unlistable, lost, fine});
  EXPECT_EQ(result.status, ExportCompletedWithFailures);
  EXPECT_EQ(result.processed, 2);
  EXPECT_EQ(result.failed, 2);
  EXPECT_TRUE(Logged(L"Exception occurred during conversion - folder table unreadable"));
  EXPECT_TRUE(Logged(L"Exception occurred during conversion - cursor lost"));
  EXPECT_TRUE(Logged(L"ERROR : The items of folder /Lost/ after item 1 could not be read: 1 item not converted."));
  EXPECT_FALSE(Logged(L"End processing Folder: Broken"));
  EXPECT_TRUE(Logged(L"End processing Folder: Lost"));
  EXPECT_THAT(journal, ElementsAre("Begin Inbox", "Add a to Inbox", "End Inbox", "Begin Inbox", "Add c to Inbox",
                                   "Increment", "End Inbox"));
}

// A cursor lost in the middle of a folder costs the items after it: counted
// failed in the run and in the folder's own block, the status says items
// failed, and the next folder is converted. The same when workers open items
// ahead of the writer.
TEST_F(ConversionDriverTest, ACursorLostMidFolderCostsTheItemsAfterIt) {
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    logger->lines.clear();
    auto lost = AddSource(L"Lost", {Item("a"), Item("b"), Item("c"), Item("d"), Item("e")});
    lost->spec.throwOnIncrementAt = 1;
    ConversionResult result = Run({lost, AddSource(L"Next", {Item("f")})}, true, threads);
    EXPECT_EQ(result.status, ExportCompletedWithFailures);
    EXPECT_EQ(result.processed, 3);
    EXPECT_EQ(result.failed, 3);
    EXPECT_TRUE(Logged(L"Exception occurred during conversion - cursor lost"));
    EXPECT_TRUE(
        Logged(L"ERROR : The items of folder /Lost/ after item 2 could not be read: 3 items not converted."));
    EXPECT_TRUE(Logged(L"Failed/Skipped Item Count: 3"));
    EXPECT_TRUE(Logged(L"End processing Folder: Next"));

    // Lost past its last item: nothing is counted lost, and the log says so
    // as a warning, not as "0 items not converted".
    logger->lines.clear();
    auto past = AddSource(L"Past", {Item("a"), Item("b")});
    past->spec.throwOnIncrementAt = 1;
    result = Run({past}, true, threads);
    EXPECT_EQ(result.status, ExportCompletedWithFailures);
    EXPECT_EQ(result.processed, 2);
    EXPECT_EQ(result.failed, 0);
    EXPECT_TRUE(Logged(L"WARNING: Folder /Past/ could not be read after item 2; it says it holds 2 items."));
  }
}

TEST_F(ConversionDriverTest, IteratorFailures) {
  {
    SCOPED_TRACE("no iterator: passed over silently");
    auto none = AddSource(L"None", {Item("x")});
    none->spec.noIterator = true;
    auto result = Run({none, AddSource(L"Next", {Item("a")})});
    EXPECT_EQ(result.status, ExportSuccess);
    EXPECT_EQ(result.processed, 1);
    EXPECT_FALSE(Logged(L"End processing Folder: None"));
  }
  {
    SCOPED_TRACE("Start fails: the folder's items are lost, the run goes on");
    logger->lines.clear();
    auto failing = AddSource(L"NoStart", {Item("x"), Item("y")});
    failing->spec.startResult = 1;
    auto result = Run({failing, AddSource(L"Next", {Item("a")})});
    EXPECT_EQ(result.status, ExportCompletedWithFailures);
    EXPECT_EQ(result.processed, 1);
    EXPECT_EQ(result.failed, 2);
    EXPECT_TRUE(Logged(L"ERROR : The items of folder /NoStart/ could not be read: 2 items not converted."));
    EXPECT_TRUE(Logged(L"End processing Folder: Next"));
  }
  {
    SCOPED_TRACE("count unreadable: the folder's items are lost, the run goes on");
    logger->lines.clear();
    auto uncounted = AddSource(L"Uncounted", {Item("x")});
    uncounted->spec.countResult = 1;
    auto result = Run({uncounted, AddSource(L"After", {Item("a")})});
    EXPECT_EQ(result.status, ExportCompletedWithFailures);
    EXPECT_EQ(result.processed, 1);
    EXPECT_EQ(result.failed, 1);
    EXPECT_THAT(logger->lines, ::testing::Contains(LogLine{
                                   L"ERROR : Failed to retrieve Unit count for this folder.", false, true}));
    EXPECT_TRUE(Logged(L"ERROR : The items of folder /Uncounted/ could not be read: 1 item not converted."));
    EXPECT_FALSE(Logged(L"End processing Folder: Uncounted"));
  }
}

ItemSpec Undelivered(std::string name, DeliveryFailure failure, std::int32_t status = QueryResultNoItem) {
  ItemSpec spec = Item(std::move(name));
  spec.queryStatus = status;
  spec.failure = std::move(failure);
  return spec;
}

// An item the source cannot deliver costs that item: its ERROR line, then a
// line naming it (its folder, its position there, the source's name for it)
// with the reader's cause. The run goes on and ends with item failures.
TEST_F(ConversionDriverTest, ItemsTheSourceCannotDeliver) {
  ItemSpec hidden = Item("h");
  hidden.disposition = 2;
  auto result = Run({AddSource(L"Inbox", {Item("a"),
                                          Undelivered("m", {L"node 0x200024, subject \"Lunch\r\nItem 9\"",
                                                            L"block 0x1a40: wrong page id"}),
                                          hidden, Undelivered("n", {L"", L"node or tag 0x2000a4 not found"}),
                                          Undelivered("o", {}), Item("b")})});
  EXPECT_EQ(result.status, ExportCompletedWithFailures);
  EXPECT_EQ(result.failed, 3);
  EXPECT_EQ(result.processed, 2);
  EXPECT_TRUE(result.stopReason.empty());
  EXPECT_TRUE(Logged(L"Failed/Skipped Item Count: 3"));
  EXPECT_FALSE(Logged(L"Item h"));
  const std::wstring error =
      L"ERROR : Failed to retrieve item from data source. Please check if backup location is accessible or network "
      L"issue in case backup is stored at cloud.";
  const std::vector<std::wstring> named = {
      // Texts from the file stay on their line.
      L"Item 2 of folder /Inbox/ (node 0x200024, subject \"Lunch\\r\\nItem 9\") could not be read: block 0x1a40: "
      L"wrong page id",
      L"Item 4 of folder /Inbox/ could not be read: node or tag 0x2000a4 not found",
      L"Item 5 of folder /Inbox/ could not be read: the source gave no reason.",
  };
  std::vector<std::wstring> underErrors;
  const auto texts = logger->Texts();
  for (std::size_t i = 0; i + 1 < texts.size(); ++i)
    if (texts[i] == error) underErrors.push_back(texts[i + 1]);
  EXPECT_EQ(underErrors, named);
  for (const auto& line : logger->lines) {
    if (line.text == error || std::find(named.begin(), named.end(), line.text) != named.end()) {
      EXPECT_FALSE(line.toMemory) << WStringToUTF8(line.text);
    }
  }
  EXPECT_THAT(journal, ElementsAre("Begin Inbox", "Add a to Inbox", "Increment", "Increment", "Increment",
                                   "Increment", "Increment", "Add b to Inbox", "Increment", "End Inbox"));

  // A source that stops giving its items ends its own file's run, not because
  // of the output: the caller goes on with the next file.
  logger->lines.clear();
  journal.clear();
  result = Run({AddSource(L"Dying", {Undelivered("f", {L"node 0x24", L"cut short"}, QueryResultFatalError),
                                     Item("b")}),
                AddSource(L"Never", {Item("c")})});
  EXPECT_EQ(result.status, ExportError);
  // The item after it, and the folder after, are not reached: counted failed.
  EXPECT_EQ(result.failed, 3);
  EXPECT_EQ(result.processed, 0);
  EXPECT_TRUE(Logged(L"ERROR : The run ended after item 1 of folder /Dying/: 1 more item not converted."));
  EXPECT_TRUE(Logged(L"ERROR : The run ended before 1 more folder of this file: 1 item not converted."));
  EXPECT_FALSE(result.stopReason.empty());
  EXPECT_FALSE(result.outputExhausted);
  EXPECT_TRUE(Logged(L"Item 1 of folder /Dying/ (node 0x24) could not be read: cut short"));
  EXPECT_TRUE(Logged(L"End processing Folder: Dying"));
  EXPECT_FALSE(Logged(L"Begin processing Folder: /Never/"));
  EXPECT_THAT(journal, ElementsAre("Increment"));
}

TEST_F(ConversionDriverTest, WithoutPresenterTheCountIsNotRead) {
  auto uncounted = AddSource(L"Uncounted", {Item("a")});
  uncounted->spec.countResult = 1;
  auto result = Run({uncounted}, false);
  EXPECT_EQ(result.status, ExportSuccess);
  EXPECT_EQ(result.processed, 1);
}

}  // namespace
}  // namespace storestest
