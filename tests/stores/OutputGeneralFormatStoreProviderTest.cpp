/*
 * Tests the provider that maps each source folder and item kind to a mirrored folder in a per-kind
 * output store under one root directory. The ProviderTest fixture builds two open source stores
 * and a provider that writes EML mail into a temporary directory. A test first calls
 * GetTargetFolder, which makes and opens the needed store on first use, then inspects GetStores
 * and the files on disk, and calls CloseStores last. The cases cover store and directory creation,
 * name clashes, per-store splitting, companion stores for non-mail kinds, folder reuse, error
 * reporting and a full EML-to-EML conversion through RunConversion.
 */
#include "stores/OutputGeneralFormatStoreProvider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/ErrorCapture.h"
#include "stores/ConversionDriver.h"
#include "stores/StoresTestDoubles.h"
#include "stores/eml/EMLAssetStore.h"
#include "stores/eml/EMLOutputFormat.h"
#include "support/TestSupport.h"

namespace storestest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Lists only the direct entries of dir and sorts them, because directory iteration order is
// unspecified and the ElementsAre checks need a fixed order.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ProviderTest : public ::testing::Test {
 protected:
  // Builds a mail folder with an empty id and links it under the store's root. Without
  // AddSubFolder the folder could not be traced to the root; the orphan test below shows that
  // case.
  std::shared_ptr<SourceFolder> AddSource(const std::shared_ptr<assettest::TestStore>& store, const std::wstring& name) {
    auto root = store->Root();
    auto folder = std::make_shared<SourceFolder>(name, std::string(), store,
                                                 std::static_pointer_cast<IAssetFolderMutable>(root), FolderTypeMail);
    root->AddSubFolder(folder);
    return folder;
  }
  static std::shared_ptr<FakeAsset> Asset(std::int32_t kind) {
    ItemSpec spec;
    spec.name = "item";
    spec.kind = kind;
    return std::make_shared<FakeAsset>(spec);
  }
  // With topFolder true, each source store gets its own top folder in the mirror, named after the
  // store. With false, all source stores share one tree.
  std::shared_ptr<OutputGeneralFormatStoreProvider> Make(bool topFolder = false) {
    return std::make_shared<OutputGeneralFormatStoreProvider>(tmp.path().string(), EMLMailOutput(),
                                                              std::vector<std::int32_t>{},
                                                              std::vector<std::int32_t>{}, topFolder);
  }

  orvtest::TempDir tmp;
  // Both stores have the display name "archive.pst" but different paths. This lets the split test
  // see the second top folder get the next free name.
  std::shared_ptr<assettest::TestStore> first = assettest::MakeOpenStore("/data/a.pst", L"archive.pst");
  std::shared_ptr<assettest::TestStore> second = assettest::MakeOpenStore("/data/b.pst", L"archive.pst");
};

TEST_F(ProviderTest, MailOnlyMakesOnlyTheMailDirectoryAndMirrorsTheSourceFolder) {
  auto provider = Make();
  // A provider that has made no store has nothing to close and reports 0.
  EXPECT_TRUE(provider->GetStores().empty());
  EXPECT_EQ(provider->CloseStores(nullptr, nullptr), 0);
  auto inbox = AddSource(first, L"Inbox");
  auto target = provider->GetTargetFolder(inbox, Asset(AssetKindEmail), false);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->GetPath(), L"/Inbox/");
  // A second request for the same folder and kind gives back the same mirror rather than a new
  // one.
  EXPECT_EQ(provider->GetTargetFolder(inbox, Asset(AssetKindEmail), false), target);
  // Only the mail store's directory exists, so companion stores are not made in advance.
  EXPECT_THAT(Entries(tmp.path()), ElementsAre("Mails"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Mails" / "Inbox"));
  // Kinds without a store get no folder and make nothing.
  for (std::int32_t kind : {AssetKindJournal, AssetKindGeneric, AssetKindAny}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(provider->GetTargetFolder(inbox, Asset(kind), false));
  }
  EXPECT_THAT(Entries(tmp.path()), ElementsAre("Mails"));
  // The default folder when the structure is not kept.
  EXPECT_EQ(provider->GetTargetFolder(inbox, Asset(AssetKindEmail), true), provider->GetStores()[0]->GetRootFolder(0));
  ASSERT_EQ(provider->GetStores().size(), 1u);
  EXPECT_EQ(provider->CloseStores(nullptr, nullptr), 0);
  // Closing leaves the store in GetStores but no longer open.
  EXPECT_FALSE(provider->GetStores()[0]->IsOpen());
}

// Each kind's folder is planned under its own name and made, when first
// needed, under that name or the next free one: never the one found there.
TEST_F(ProviderTest, OutputPathsTakeTheNextFreeNameWhenMade) {
  // A leftover Mails directory that the provider must not write into.
  fs::create_directories(tmp.path() / "Mails");
  auto provider = Make();
  // Before any store is made, the reported path is the plain planned name, even though it is
  // taken.
  EXPECT_EQ(provider->GetOutputPath(AssetKindEmail), (tmp.path() / "Mails").string());
  EXPECT_EQ(provider->GetOutputPath(AssetKindNote), (tmp.path() / "Notes").string());
  EXPECT_TRUE(provider->GetTargetFolder(AddSource(first, L"Inbox"), Asset(AssetKindEmail), false));
  // Once the store is made, the reported path follows the free name "Mails (1)", and the old
  // directory stays empty.
  EXPECT_EQ(provider->GetOutputPath(AssetKindEmail), (tmp.path() / "Mails (1)").string());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Mails (1)" / "Inbox"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "Mails"));
}

TEST_F(ProviderTest, SourceStoresShareOrSplitTheMirroredTree) {
  {
    // The block ends the shared provider before the split case runs. Mails is then removed so the
    // split provider starts from an empty root.
    auto shared = Make(false);
    auto a = shared->GetTargetFolder(AddSource(first, L"Inbox"), Asset(AssetKindEmail), false);
    auto b = shared->GetTargetFolder(AddSource(second, L"Inbox"), Asset(AssetKindEmail), false);
    EXPECT_EQ(a, b);
  }
  fs::remove_all(tmp.path() / "Mails");
  auto split = Make(true);
  auto a = split->GetTargetFolder(AddSource(first, L"Sent"), Asset(AssetKindEmail), false);
  auto b = split->GetTargetFolder(AddSource(second, L"Sent"), Asset(AssetKindEmail), false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->GetPath(), L"/archive.pst/Sent/");
  // The second store has the same display name, so its top folder takes the next free name with "
  // (1)".
  EXPECT_EQ(b->GetPath(), L"/archive.pst (1)/Sent/");
}

TEST(ProviderFormats, WhichKindsHaveAStore) {
  EXPECT_TRUE(OutputGeneralFormatStoreProvider::HasStoreFor(AssetKindEmail, StoreTypeEML));
  // Mail has a store even for a store type outside the named ones.
  EXPECT_TRUE(OutputGeneralFormatStoreProvider::HasStoreFor(AssetKindEmail, 99));
  EXPECT_TRUE(OutputGeneralFormatStoreProvider::HasStoreFor(AssetKindEmail, StoreTypeMbox));
  EXPECT_TRUE(OutputGeneralFormatStoreProvider::HasStoreFor(AssetKindEmail, StoreTypeAppleMailArchive));
  // Journal items have no store in any format.
  EXPECT_FALSE(OutputGeneralFormatStoreProvider::HasStoreFor(AssetKindJournal, StoreTypeEML));
  for (std::int32_t kind : {AssetKindContact, AssetKindCalendarEvent, AssetKindTask, AssetKindNote})
    for (std::int32_t format : {StoreTypeEML, StoreTypeMbox, StoreTypeAppleMailArchive})
      EXPECT_TRUE(OutputGeneralFormatStoreProvider::HasStoreFor(kind, format));
}

TEST_F(ProviderTest, CompanionStoresPerKind) {
  struct Row {
    std::int32_t kind;
    const char* directory;
    std::int32_t storeType;
    std::int32_t folderType;  // of a mirrored folder before any item is written
  };
  // Contacts and notes both use the VCard-and-notes store type, but each kind gets its own
  // directory.
  const Row rows[] = {{AssetKindContact, "Contacts", StoreTypeVCardAndNotes, FolderTypeSubFolder},
                      {AssetKindCalendarEvent, "Calendar", StoreTypeICalendar, FolderTypeCalendar},
                      {AssetKindTask, "Tasks", StoreTypeICalendar, FolderTypeTasks},
                      {AssetKindNote, "Notes", StoreTypeVCardAndNotes, FolderTypeSubFolder}};
  auto provider = Make();
  auto inbox = AddSource(first, L"Inbox");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.directory);
    auto target = provider->GetTargetFolder(inbox, Asset(row.kind), false);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->GetPath(), L"/Inbox/");
    EXPECT_EQ(target->GetFolderType(), row.folderType);
    EXPECT_EQ(target->GetStore()->GetStoreType(), row.storeType);
    EXPECT_TRUE(fs::is_directory(tmp.path() / row.directory / "Inbox"));
    // The default folder lies over the store's own directory.
    auto fallback = provider->GetTargetFolder(inbox, Asset(row.kind), true);
    ASSERT_TRUE(fallback);
    // The default folder of a companion store sits over that store's directory, not over a
    // mirrored subfolder.
    EXPECT_EQ(fallback->GetLocation(), (tmp.path() / row.directory).string());
  }
  // One directory per kind, with no Mails directory, since no mail was asked for.
  EXPECT_THAT(Entries(tmp.path()), ElementsAre("Calendar", "Contacts", "Notes", "Tasks"));
  ASSERT_EQ(provider->GetStores().size(), 4u);
  EXPECT_EQ(provider->GetStores()[2]->GetPath(), (tmp.path() / "Notes").string());
  EXPECT_EQ(provider->CloseStores(nullptr, nullptr), 0);
}

// Items come folder by folder, and a folder may come back: each gets its own
// mirror every time, the same one it got before.
TEST_F(ProviderTest, FoldersComingAndGoingKeepTheirMirrors) {
  auto provider = Make();
  auto inbox = AddSource(first, L"Inbox");
  auto sent = AddSource(first, L"Sent");
  auto sub = std::make_shared<SourceFolder>(L"Sub", std::string("sub"), first,
                                            std::static_pointer_cast<IAssetFolderMutable>(inbox), FolderTypeMail);
  inbox->AddSubFolder(sub);
  std::vector<std::shared_ptr<IAssetFolderMutable>> targets;
  // The visit order is inbox, sent, inbox, sub, sub, inbox. Indexes 2, 4 and 5 are repeats that
  // must reuse the mirrors from indexes 0, 3 and 0.
  for (const auto& folder : {inbox, sent, inbox, sub, sub, inbox}) {
    targets.push_back(provider->GetTargetFolder(folder, Asset(AssetKindEmail), false));
    ASSERT_TRUE(targets.back());
  }
  EXPECT_EQ(targets[0]->GetPath(), L"/Inbox/");
  EXPECT_EQ(targets[1]->GetPath(), L"/Sent/");
  // The mirror keeps the nesting: Sub lies under the Inbox mirror.
  EXPECT_EQ(targets[3]->GetPath(), L"/Inbox/Sub/");
  EXPECT_EQ(targets[2], targets[0]);
  EXPECT_EQ(targets[4], targets[3]);
  EXPECT_EQ(targets[5], targets[0]);
  // A contact of the same folder goes to its own store's mirror.
  auto contactTarget = provider->GetTargetFolder(inbox, Asset(AssetKindContact), false);
  ASSERT_TRUE(contactTarget);
  // The same source folder gets a separate mirror for each kind's store.
  EXPECT_NE(contactTarget, targets[0]);
  EXPECT_EQ(provider->GetTargetFolder(inbox, Asset(AssetKindEmail), false), targets[0]);
}

// A folder cut off from its store's root is reported for every item, as each
// item maps its folder again.
TEST_F(ProviderTest, AFolderOutsideItsTreeIsReportedForEveryItem) {
  auto provider = Make();
  // The null parent cuts the folder off from its store's root.
  auto orphan = std::make_shared<SourceFolder>(L"Lost", std::string("lost"), first,
                                               std::shared_ptr<IAssetFolderMutable>(), FolderTypeMail);
  orvtest::ErrorCapture errors;
  // A folder is still returned each time, yet each call logs its own traversal failure.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(provider->GetTargetFolder(orphan, Asset(AssetKindEmail), false));
  const std::string text = errors.Text();
  std::size_t reports = 0;
  // The search restarts one character past each hit, so every occurrence is counted once.
  for (auto at = text.find("Failed to traverse to root"); at != std::string::npos;
       at = text.find("Failed to traverse to root", at + 1))
    ++reports;
  EXPECT_EQ(reports, 3u);
}

// A store that cannot open, and a provider that makes it.
class UnopenableStore : public EMLAssetStore {
 public:
  using EMLAssetStore::EMLAssetStore;
  // Counts attempts and always fails, so the test can check how often the provider tries to open.
  StoreOpenResult Open(const StoreOpenOptions&) override {
    ++opens;
    return StoreOpenResult::Failed;
  }
  int opens = 0;
};

class UnopenableProvider : public OutputGeneralFormatStoreProvider {
 public:
  using OutputGeneralFormatStoreProvider::OutputGeneralFormatStoreProvider;
  std::shared_ptr<UnopenableStore> made;

 protected:
  // Replaces store construction for every kind and keeps the last store made, so the test can read
  // its open count.
  std::shared_ptr<IAssetStoreMutable> MakeStore(std::int32_t, const std::string& path, bool) override {
    made = std::make_shared<UnopenableStore>(path, L"", true, "");
    return made;
  }
};

TEST_F(ProviderTest, StoreThatFailedToOpenFailsEveryItemOfItsKind) {
  auto provider = std::make_shared<UnopenableProvider>(tmp.path().string(), EMLMailOutput(), std::vector<std::int32_t>{},
                                                       std::vector<std::int32_t>{}, false);
  auto logger = std::make_shared<RecordingLogger>();
  auto inbox = AddSource(first, L"Inbox");
  ItemSpec spec;
  spec.name = "a";
  // Three items in one folder, all of the mail kind that this provider stores.
  inbox->spec.items = {spec, spec, spec};
  auto result = RunConversion({inbox}, {.totalFolders = 1, .logger = logger, .provider = provider});
  EXPECT_EQ(result.status, ExportCompletedWithFailures);
  EXPECT_EQ(result.failed, 3);
  EXPECT_EQ(result.processed, 0);
  ASSERT_TRUE(provider->made);
  // The store is tried only once. The failure is remembered, so the later items fail without a new
  // attempt, and the failed store never enters GetStores.
  EXPECT_EQ(provider->made->opens, 1);
  EXPECT_TRUE(provider->GetStores().empty());
  auto texts = logger->Texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), storestest::IsItemErrorText), 3);
  // Each item's ERROR line has the store's failure above it.
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       L"ERROR : Failed to open output store at " + ToWString((tmp.path() / "Mails").string())),
            3);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"Failed/Skipped Item Count: 3"), 1);
}

// EML files in, EML files out: the driver, the provider and both directions of the EML store.
TEST_F(ProviderTest, EmlTreeConvertsToAMirroredEmlTree) {
  const fs::path in = tmp.path() / "in";
  // CRLF line ends, so the byte-for-byte comparison at the end also checks that line endings pass
  // through unchanged.
  const std::string message = "Subject: Hi\r\nFrom: a@example.com\r\n\r\nbody\r\n";
  for (const char* file : {"Inbox/one.eml", "Inbox/two.eml", "Inbox/Sub/three.eml", "Sent/four.eml"}) {
    fs::create_directories((in / file).parent_path());
    std::ofstream(in / file, std::ios::binary) << message;
  }
  auto source = std::make_shared<EMLAssetStore>(in.string(), L"in", true, "");
  ASSERT_EQ(source->Open({}), StoreOpenResult::Loaded);
  std::vector<std::shared_ptr<IAssetFolder>> folders;
  // Collects every folder below the root, depth first. The root itself is left out, giving Inbox,
  // Inbox/Sub and Sent.
  std::function<void(const std::shared_ptr<IAssetFolder>&)> collect = [&](const std::shared_ptr<IAssetFolder>& f) {
    for (const auto& child : f->GetSubFolders()) {
      folders.push_back(child);
      collect(child);
    }
  };
  collect(source->GetRootFolder(0));
  ASSERT_EQ(folders.size(), 3u);

  const fs::path out = tmp.path() / "out";
  auto provider = std::make_shared<OutputGeneralFormatStoreProvider>(out.string(), EMLMailOutput(),
                                                                     std::vector<std::int32_t>{},
                                                                     std::vector<std::int32_t>{}, false);
  auto logger = std::make_shared<RecordingLogger>();
  auto result = RunConversion(
      folders,
      {.totalFolders = 3, .presenter = std::make_shared<RecordingPresenter>(), .logger = logger, .provider = provider});
  // The stores are closed before the output files are read. CloseStores returns 0 here, as in the
  // tests above.
  EXPECT_EQ(provider->CloseStores(nullptr, logger), 0);
  EXPECT_EQ(result.status, ExportSuccess);
  EXPECT_EQ(result.processed, 4);
  // Output file names come from the subject "Hi" plus a number counted per folder, so each folder
  // starts again at Hi_1. Sub is mirrored as a directory.
  EXPECT_THAT(Entries(out / "Mails" / "Inbox"), ElementsAre("Hi_1.eml", "Hi_2.eml", "Sub"));
  EXPECT_THAT(Entries(out / "Mails" / "Inbox" / "Sub"), ElementsAre("Hi_1.eml"));
  EXPECT_THAT(Entries(out / "Mails" / "Sent"), ElementsAre("Hi_1.eml"));
  std::ifstream copy(out / "Mails" / "Sent" / "Hi_1.eml", std::ios::binary);
  // The written message is byte-identical to the source file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), message);
}

}  // namespace
}  // namespace storestest
