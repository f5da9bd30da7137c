// Failures and hostile names, for every folder of the contact, calendar, task
// and note outputs: a file that cannot be written is an error with its log
// line and leaves the file as it was; source folder names never lead outside
// the store's directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <functional>
#include <map>

#include "assets/AssetBases.h"
#include "core/ErrorCapture.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/TextConversion.h"
#include "stores/ConversionDriver.h"
#include "stores/OutputGeneralFormatStoreProvider.h"
#include "stores/OutputMSEStoreProvider.h"
#include "stores/entourage/MSEAssetStore.h"
#include "stores/StoresTestDoubles.h"
#include "stores/TextAssets.h"
#include "stores/eml/EMLAssetFolder.h"
#include "stores/eml/EMLAssetStore.h"
#include "stores/eml/EMLOutputFormat.h"
#include "stores/ics/ICSAssetFolder.h"
#include "stores/ics/ICSAssetStore.h"
#include "stores/mbox/MBOXAssetFolder.h"
#include "stores/mbox/MBOXAssetStore.h"
#include "stores/mbox/MBOXOutputFormat.h"
#include "stores/notes/TextNoteAssetFolder.h"
#include "stores/notes/TextNoteAssetStore.h"
#include "stores/vcf/VCFAssetFolder.h"
#include "stores/vcf/VCFAssetStore.h"
#include "support/OutputTreeSeam.h"
#include "support/TestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using storestest::ReadFile;
using storestest::WriteFile;
using orvtest::WithFileSizeLimit;

// The volumes the output tree is asked on: a local one, and one that makes up
// modes, owners and inode numbers, with no handles and no rename without
// replace (as exfat-fuse or ntfs-3g), where the same must hold.
struct VolumeKind {
  const char* name;
  OVFileSystem::OutputTreeSeam hooks;
};
std::vector<VolumeKind> VolumeKinds() {
  return {{"local volume", {}}, {"volume of made-up modes and inodes", OVFileSystem::MadeUpVolumeSeam()}};
}
using ScopedVolume = OVFileSystem::ScopedOutputTreeSeam;

// One kind of output: its store, a folder of it over any directory, an item,
// and the file the item goes to in a folder named `folder`.
struct Output {
  const char* name;
  bool merge;
  std::function<std::shared_ptr<IAssetStoreMutable>(const fs::path&, bool)> makeStore;
  std::function<std::shared_ptr<AssetFolderBase>(const std::shared_ptr<IAssetStoreMutable>&, const fs::path&, bool)>
      makeFolder;
  std::function<std::shared_ptr<IAsset>(const std::string&)> item;
  std::function<std::string(const std::string& folder)> fileName;
  std::function<std::shared_ptr<IAsset>()> throwing;  // an item whose rendering throws
};

std::vector<Output> Outputs() {
  std::vector<Output> outputs;
  for (bool merge : {false, true}) {
    outputs.push_back(
        {merge ? "vCard merged" : "vCard", merge,
         [](const fs::path& dir, bool merge) {
           return std::make_shared<VCFAssetStore>(dir.string(), dir.string(), L"", 0, merge, "");
         },
         [](const std::shared_ptr<IAssetStoreMutable>& store, const fs::path& location, bool merge) {
           return std::make_shared<VCFAssetFolder>(location.string(), store, std::weak_ptr<IAssetFolderMutable>(), 0,
                                                   merge, false);
         },
         [](const std::string& text) { return std::make_shared<storestest::TextContact>(L"Ann", text); },
         [merge](const std::string& folder) { return (merge ? folder : std::string("Ann")) + ".vcf"; },
         [] { return std::make_shared<storestest::TextContact>(L"Ann", "x", storestest::Render::Throw); }});
    outputs.push_back(
        {merge ? "iCalendar merged" : "iCalendar", merge,
         [](const fs::path& dir, bool merge) {
           return std::make_shared<ICSAssetStore>(dir.string(), dir.string(), L"", merge, "", false);
         },
         [](const std::shared_ptr<IAssetStoreMutable>& store, const fs::path& location, bool merge) {
           return std::make_shared<ICSAssetFolder>(location.string(), store, std::weak_ptr<IAssetFolderMutable>(),
                                                   merge, false, false);
         },
         [](const std::string& text) { return std::make_shared<storestest::TextEvent>(L"Ann", text); },
         [merge](const std::string& folder) { return merge ? folder + ".ics" : std::string("Ann_1.ics"); },
         [] { return std::make_shared<storestest::TextEvent>(L"Ann", "x", storestest::Render::Throw); }});
    outputs.push_back(
        {merge ? "task merged" : "task", merge,
         [](const fs::path& dir, bool merge) {
           return std::make_shared<ICSAssetStore>(dir.string(), dir.string(), L"", merge, "", true);
         },
         [](const std::shared_ptr<IAssetStoreMutable>& store, const fs::path& location, bool merge) {
           return std::make_shared<ICSAssetFolder>(location.string(), store, std::weak_ptr<IAssetFolderMutable>(),
                                                   merge, false, true);
         },
         [](const std::string& text) { return std::make_shared<storestest::TextTask>(L"Ann", text); },
         [merge](const std::string& folder) { return merge ? folder + ".ics" : std::string("Ann_1.ics"); },
         [] { return std::make_shared<storestest::TextTask>(L"Ann", "x", storestest::Render::Throw); }});
    outputs.push_back(
        {merge ? "notes merged" : "notes", merge,
         [](const fs::path& dir, bool merge) {
           return std::make_shared<TextNoteAssetStore>(dir.string(), dir.string(), L"", merge, "");
         },
         [](const std::shared_ptr<IAssetStoreMutable>& store, const fs::path& location, bool merge) {
           return std::make_shared<TextNoteAssetFolder>(location.string(), store,
                                                        std::weak_ptr<IAssetFolderMutable>(), merge, false);
         },
         [](const std::string& text) { return std::make_shared<storestest::TextNote>(L"Ann", text); },
         [merge](const std::string& folder) { return merge ? folder + ".txt" : std::string("Ann_1.txt"); },
         [] { return std::make_shared<storestest::TextNote>(L"Ann", "x", storestest::Render::Throw); }});
  }
  return outputs;
}

std::shared_ptr<IAssetStoreMutable> Open(const Output& output, const fs::path& dir) {
  auto store = output.makeStore(dir, output.merge);
  EXPECT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
  return store;
}

// Runs `body` with writes past `limit` bytes failing as on a full disk.
TEST(OutputFolderFailures, FolderThatIsAFileIsAnErrorWithItsLogLine) {
  for (const Output& output : Outputs()) {
    SCOPED_TRACE(output.name);
    orvtest::TempDir tmp;
    auto store = Open(output, tmp.path() / "s");
    WriteFile(tmp.path() / "s" / "blocker", "a file where a folder should be");
    auto folder = output.makeFolder(store, tmp.path() / "s" / "blocker", output.merge);
    folder->RefreshAssetCount();
    auto logger = std::make_shared<storestest::RecordingLogger>();
    folder->BeginWrite(nullptr, nullptr, logger);
    const auto result = folder->AddAsset(output.item("text\r\n"), nullptr, logger, nullptr, L"");
    folder->EndWrite(nullptr, nullptr, logger);
    EXPECT_EQ(result.status, AddAssetError);
    EXPECT_EQ(result.error, ENOTDIR);
    const std::string path = (tmp.path() / "s" / "blocker" / output.fileName("blocker")).string();
    const storestest::LogLine line{L"Error while opening file: " + UTF8ToWString(path) + L" (Not a directory)", true,
                                   true};
    EXPECT_NE(std::find(logger->lines.begin(), logger->lines.end(), line), logger->lines.end());
    EXPECT_EQ(ReadFile(tmp.path() / "s" / "blocker"), "a file where a folder should be");
  }
}

// A link or a pipe under the file's name is never written through (even to
// /dev/full) nor waited on: it was not made by the run, and the item goes to
// a file of its own under the next free name.
TEST(OutputFolderFailures, ALinkOrAPipeUnderTheFileNameIsPassedOver) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Plant {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::function<bool(const fs::path&)> stands;
  };
  const Plant plants[] = {
      {"a link to /dev/full", [](const fs::path& at) { fs::create_symlink("/dev/full", at); },
       [](const fs::path& at) { return fs::is_symlink(at); }},
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       [](const fs::path& at) { return fs::is_fifo(at); }},
  };
  for (const Plant& plant : plants) {
    for (const Output& output : Outputs()) {
      SCOPED_TRACE(std::string(output.name) + ", " + plant.name);
      orvtest::TempDir tmp;
      auto store = Open(output, tmp.path() / "s");
      fs::create_directories(tmp.path() / "s" / "F");
      auto folder = output.makeFolder(store, tmp.path() / "s" / "F", output.merge);
      folder->RefreshAssetCount();
      const fs::path file = tmp.path() / "s" / "F" / output.fileName("F");
      plant.plant(file);
      auto logger = std::make_shared<storestest::RecordingLogger>();
      folder->BeginWrite(nullptr, nullptr, logger);
      const auto result = folder->AddAsset(output.item("text\r\n"), nullptr, logger, nullptr, L"");
      folder->EndWrite(nullptr, nullptr, logger);
      EXPECT_EQ(result.status, AddAssetWritten);
      EXPECT_TRUE(plant.stands(file));
      std::size_t written = 0;
      for (const auto& entry : fs::directory_iterator(tmp.path() / "s" / "F"))
        written += fs::is_regular_file(fs::symlink_status(entry.path()));
      EXPECT_EQ(written, 1u) << "the item in a file of its own";
    }
  }
}

TEST(OutputFolderFailures, WriteCutShortLeavesTheFileAsItWas) {
  const std::string big(64 * 1024, 'x');
  for (const Output& output : Outputs()) {
    SCOPED_TRACE(output.name);
    orvtest::TempDir tmp;
    auto store = Open(output, tmp.path() / "s");
    auto folder = output.makeFolder(store, tmp.path() / "s", output.merge);
    folder->RefreshAssetCount();
    folder->BeginWrite(nullptr, nullptr, nullptr);
    ASSERT_EQ(folder->AddAsset(output.item("first\r\n"), nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
    const std::map<std::string, std::string> before = [&] {
      std::map<std::string, std::string> files;
      for (const auto& entry : fs::directory_iterator(tmp.path() / "s"))
        files[entry.path().filename().string()] = ReadFile(entry.path());
      return files;
    }();
    auto logger = std::make_shared<storestest::RecordingLogger>();
    AddAssetResult result;
    WithFileSizeLimit(16 * 1024, [&] {
      result = folder->AddAsset(output.item(big + "\r\n"), nullptr, logger, nullptr, L"");
    });
    EXPECT_EQ(result.status, AddAssetError);
    ASSERT_FALSE(logger->lines.empty());
    EXPECT_EQ(logger->lines[0].text.rfind(L"Error while writing file: ", 0), 0u);
    EXPECT_EQ(logger->lines[0].text.substr(logger->lines[0].text.size() - 17), L" (File too large)");
    // The driver gets the same cause, said already, and its code, which ends the run.
    EXPECT_EQ(result.reason, logger->lines[0].text);
    EXPECT_TRUE(result.reasonLogged);
    EXPECT_EQ(result.error, EFBIG);
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::directory_iterator(tmp.path() / "s"))
      after[entry.path().filename().string()] = ReadFile(entry.path());
    EXPECT_EQ(after, before);
    // The folder goes on writing afterwards.
    EXPECT_EQ(folder->AddAsset(output.item("third\r\n"), nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
    folder->EndWrite(nullptr, nullptr, nullptr);
  }
}

TEST(OutputFolderFailures, SourceFolderNamesStayInsideTheStore) {
  const std::vector<std::wstring> names = {L"..",    L"a/b",   L"/abs", L"", L".hidden", L"\U0001F600\U0001F389",
                                           std::wstring(200, L'n'), L"../../escape", L"a\\..\\b"};
  for (const Output& output : Outputs()) {
    SCOPED_TRACE(output.name);
    orvtest::TempDir tmp;
    auto store = Open(output, tmp.path() / "s");
    auto root = store->GetRootFolderMutable();
    const fs::path base = fs::canonical(tmp.path() / "s");
    for (const std::wstring& name : names) {
      SCOPED_TRACE(ToNarrowString(name));
      auto child = root->CreateAssetFolder(name, FolderTypeSubFolder, "");
      ASSERT_TRUE(child);
      EXPECT_EQ(root->CreateAssetFolder(name, FolderTypeSubFolder, ""), child);  // the same raw name, the same child
      const fs::path location = fs::canonical(child->GetLocation());
      EXPECT_EQ(location.parent_path(), base);
      EXPECT_LE(location.filename().string().size(), 128u);
      auto folder = std::dynamic_pointer_cast<IAssetFolderMutable>(child);
      folder->BeginWrite(nullptr, nullptr, nullptr);
      EXPECT_EQ(folder->AddAsset(output.item("x\r\n"), nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
      folder->EndWrite(nullptr, nullptr, nullptr);
    }
    // Everything lies below the store directory, nothing beside it.
    for (const auto& entry : fs::directory_iterator(tmp.path())) EXPECT_EQ(entry.path().filename(), "s");
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path() / "s")) {
      const fs::path real = fs::canonical(entry.path());
      EXPECT_EQ(real.string().rfind(base.string() + "/", 0), 0u) << real;
    }
  }
}

TEST(OutputFolderFailures, ItemNamesStayInsideTheFolder) {
  for (const Output& output : Outputs()) {
    if (output.merge) continue;
    SCOPED_TRACE(output.name);
    orvtest::TempDir tmp;
    auto store = Open(output, tmp.path() / "s");
    auto root = store->GetRootFolderMutable();
    for (const std::wstring& name : {std::wstring(L"../up"), std::wstring(L"/etc/x"), std::wstring(L"..")}) {
      std::shared_ptr<IAsset> asset;
      if (std::string(output.name) == "vCard") asset = std::make_shared<storestest::TextContact>(name, "x\r\n");
      if (std::string(output.name) == "iCalendar") asset = std::make_shared<storestest::TextEvent>(name, "x\r\n");
      if (std::string(output.name) == "task") asset = std::make_shared<storestest::TextTask>(name, "x\r\n");
      if (std::string(output.name) == "notes") asset = std::make_shared<storestest::TextNote>(name, "x\r\n");
      EXPECT_EQ(root->AddAsset(asset, nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
    }
    for (const auto& entry : fs::directory_iterator(tmp.path())) EXPECT_EQ(entry.path().filename(), "s");
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path() / "s"))
      EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "s"), fs::directory_iterator()), 3);
  }
}

// A link already under a child folder's name is never made or written
// through: the child is made under the next free name, and a dangling link
// gets no folder made at its target, inside the store or out of it.
TEST(OutputFolderFailures, ALinkUnderAChildsNameIsNotMadeThrough) {
  for (const Output& output : Outputs()) {
    SCOPED_TRACE(output.name);
    orvtest::TempDir tmp;
    const fs::path dir = tmp.path() / "s";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    auto store = Open(output, dir);
    auto root = store->GetRootFolderMutable();
    fs::create_directory_symlink(outside, dir / "out");
    fs::create_directory_symlink(outside / "missing", dir / "gone");
    fs::create_directory_symlink(dir / "kept" / "missing", dir / "inside");
    for (const char* name : {"out", "gone", "inside"}) {
      const auto child = root->CreateAssetFolder(ToWString(name), FolderTypeSubFolder, "");
      ASSERT_TRUE(child);
      EXPECT_EQ(fs::path(child->GetLocation()), dir / (std::string(name) + " (1)"));
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dir / "kept"));
    EXPECT_TRUE(fs::is_symlink(dir / "out") && fs::is_symlink(dir / "gone") && fs::is_symlink(dir / "inside"));
  }
}

// An e-mail that writes one line, for EML and mailbox outputs alike.
class LineEmail : public EmailAssetBase {
 public:
  explicit LineEmail(std::string name, const std::string& body = "body")
      : text_("Subject: " + name + "\r\n\r\n" + body + "\r\n") {
    itemName = ToWString(name);
    displayText = L"Mail " + itemName;
  }
  bool WriteMIME(std::ostream& out) override { return static_cast<bool>(out << text_); }
  bool WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut> out) override {
    return out->Write(text_.data(), text_.size()) == text_.size();
  }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
  std::int64_t GetSize() override { return static_cast<std::int64_t>(text_.size()); }

 private:
  std::string text_;
};

// A source folder handing out e-mails.
class MailSource : public assettest::TestFolder {
 public:
  using TestFolder::TestFolder;
  class Iterator : public IAssetIterator {
   public:
    explicit Iterator(std::vector<std::shared_ptr<IAsset>> items) : items_(std::move(items)) {}
    std::int32_t Start() override { return 0; }
    std::int32_t NoOp() override { return 0; }
    std::shared_ptr<IAssetQueryResult> Current() override {
      if (at_ >= items_.size())
        return std::make_shared<NewAssetQueryResult>(nullptr, 0, std::string(), QueryResultNoItem);
      return std::make_shared<NewAssetQueryResult>(items_[at_], 1, std::string(), QueryResultItemPresent);
    }
    void Increment() override { ++at_; }
    bool IsPositioned() override { return at_ < items_.size(); }
    std::int32_t GetCount(std::int64_t& count) override {
      count = static_cast<std::int64_t>(items_.size());
      return 0;
    }

   private:
    std::vector<std::shared_ptr<IAsset>> items_;
    std::size_t at_ = 0;
  };
  std::shared_ptr<IAssetIterator> CreateIterator(std::int32_t, std::shared_ptr<IProgressPresenter>,
                                                 std::shared_ptr<ICancelable>, std::shared_ptr<ILogger>) override {
    return std::make_shared<Iterator>(items);
  }
  std::vector<std::shared_ptr<IAsset>> items;
};

// Swaps the two names at once, as someone sharing the output folder could.
void Exchange(const fs::path& a, const fs::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
}

// A folder the converter made is swapped for a link to a folder outside the
// output between two items (after the last item of Inbox, before those of
// Sent, whose output folders both exist by then): nothing is written through
// the link, Sent's items fail with their ERROR lines and the run goes on. A
// store's own folder swapped away costs the items below it, not the run: the
// output folder itself is still there.
TEST(OutputFolderFailures, AFolderSwappedForALinkMidRunIsNotWrittenThrough) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<IOutputStoreProvider>(const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor)> provider;
    const char* swapped;  // below the output folder
    std::int64_t failed;  // Inbox's mailbox, in the folder swapped away, costs its items too
  };
  const auto general = [](GeneralFormatMail format) {
    return [format](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) -> std::shared_ptr<IOutputStoreProvider> {
      return std::make_shared<OutputGeneralFormatStoreProvider>((out / "store").string(), format,
                                                                std::vector<std::int32_t>{},
                                                                std::vector<std::int32_t>{}, false, anchor);
    };
  };
  const Row rows[] = {
      {"EML, the folder of Sent", general(EMLMailOutput()), "store/Mails/Sent", 2},
      {"mbox, the store's folder", general(MBOXMailOutput()), "store/Mails", 4},
      {"Apple Mail archive, the store's folder", general(AppleMailArchiveMailOutput()), "store/Mails", 4},
      {"Entourage archive, the mail folder",
       [](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) {
         return std::make_shared<OutputMSEStoreProvider>(out.string(), L"Archive", false, false, anchor);
       },
       "Archive.rge/Mail", 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    const fs::path out = tmp.path() / "out";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(out);
    fs::create_directories(outside);
    // As a run does: everything below the output folder goes through its descriptor.
    const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
    ASSERT_TRUE(anchor);

    auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
    auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
    std::vector<std::shared_ptr<IAssetFolder>> folders;
    for (const wchar_t* name : {L"Inbox", L"Sent"}) {
      auto folder = std::make_shared<MailSource>(name, std::string(), source, root, FolderTypeMail);
      for (int i = 1; i <= 2; ++i)
        folder->items.push_back(std::make_shared<LineEmail>(ToNarrowString(name) + std::to_string(i)));
      source->Root()->AddSubFolder(folder);
      folders.push_back(folder);
    }
    auto provider = row.provider(out, anchor);
    for (const auto& folder : folders)
      ASSERT_TRUE(provider->GetTargetFolder(folder, std::make_shared<LineEmail>("probe"), false));
    ASSERT_TRUE(fs::is_directory(out / row.swapped));

    auto logger = std::make_shared<storestest::RecordingLogger>();
    auto presenter = std::make_shared<storestest::RecordingPresenter>();
    int steps = 0;
    presenter->onStep = [&] {
      if (++steps != 2) return;
      fs::create_directory_symlink(outside, out / "swap");
      Exchange(out / row.swapped, out / "swap");
    };
    const ConversionResult result = RunConversion(
        folders, {.totalFolders = 2, .presenter = presenter, .logger = logger, .cancel = presenter, .provider = provider});
    provider->CloseStores(nullptr, logger);

    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(out / row.swapped));
    EXPECT_EQ(result.processed, 4 - row.failed);
    EXPECT_EQ(result.failed, row.failed);
    EXPECT_EQ(result.status, ExportCompletedWithFailures);
    const auto texts = logger->Texts();
    // Sent's items each with their ERROR line, with its cause under it.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::wstring& text) {
                              return text.rfind(L"ERROR : Error occurred while converting this item.\r\n", 0) == 0;
                            }),
              2);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::wstring& text) {
      return (text.rfind(L"Error while opening file: ", 0) == 0 ||
              text.rfind(L"Error while creating folder: ", 0) == 0) &&
             text.back() == L')';
    })) << "no cause given";
    // Inbox's messages are where they were written (links are not followed here).
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out))
      files += entry.is_regular_file() && fs::file_size(entry.path()) > 0;
    EXPECT_GE(files, 1u);
  }
}

// A mailbox file the converter made is replaced after it was made and before
// its messages come (a hard link to a file outside, or another file renamed
// over it): the mailbox is opened again only as the file it made, so nothing
// reaches the planted file and each item fails with the cause.
TEST(OutputFolderFailures, AMailboxFileReplacedAfterItWasMadeReceivesNothing) {
  struct Format {
    const char* name;
    std::function<std::shared_ptr<IOutputStoreProvider>(const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor)> provider;
  };
  const auto general = [](GeneralFormatMail format) {
    return [format](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) -> std::shared_ptr<IOutputStoreProvider> {
      return std::make_shared<OutputGeneralFormatStoreProvider>((out / "store").string(), format,
                                                                std::vector<std::int32_t>{},
                                                                std::vector<std::int32_t>{}, false, anchor);
    };
  };
  const Format formats[] = {
      {"mbox", general(MBOXMailOutput())},
      {"Apple Mail archive", general(AppleMailArchiveMailOutput())},
      {"Entourage archive",
       [](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) {
         return std::make_shared<OutputMSEStoreProvider>(out.string(), L"Archive", false, false, anchor);
       }},
  };
  struct Plant {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& outside)> plant;
  };
  const Plant plants[] = {
      {"a hard link to a file outside",
       [](const fs::path& file, const fs::path& outside) {
         fs::create_hard_link(outside, file.string() + ".new");
         fs::rename(file.string() + ".new", file);
       }},
      {"another file renamed over it",
       [](const fs::path& file, const fs::path&) {
         WriteFile(file.string() + ".new", "");
         fs::rename(file.string() + ".new", file);
       }},
  };
  for (const Format& format : formats) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(format.name) + ", " + plant.name);
      orvtest::TempDir tmp;
      const fs::path out = tmp.path() / "out";
      const fs::path outside = tmp.path() / "outside";
      fs::create_directories(out);
      WriteFile(outside, "theirs\n");
      const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());

      auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
      auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
      auto inbox = std::make_shared<MailSource>(L"Inbox", std::string(), source, root, FolderTypeMail);
      for (int i = 1; i <= 2; ++i) inbox->items.push_back(std::make_shared<LineEmail>("Inbox" + std::to_string(i)));
      source->Root()->AddSubFolder(inbox);
      auto provider = format.provider(out, anchor);
      auto target = std::dynamic_pointer_cast<MBOXAssetFolder>(
          provider->GetTargetFolder(inbox, std::make_shared<LineEmail>("probe"), false));
      ASSERT_TRUE(target);
      const fs::path file = target->GetDataFilePath();
      ASSERT_TRUE(fs::is_regular_file(file));
      plant.plant(file, outside);

      auto logger = std::make_shared<storestest::RecordingLogger>();
      const ConversionResult result =
          RunConversion({inbox}, {.totalFolders = 2, .logger = logger, .provider = provider});
      provider->CloseStores(nullptr, logger);

      EXPECT_EQ(ReadFile(outside), "theirs\n");
      EXPECT_EQ(ReadFile(file), fs::equivalent(file, outside) ? "theirs\n" : "");
      EXPECT_EQ(result.processed, 0);
      EXPECT_EQ(result.failed, 2);
      const storestest::LogLine line{
          L"Error while opening file: " + UTF8ToWString(file.string()) +
              L" (The file was moved, removed or replaced during the run)",
          true, true};
      EXPECT_NE(std::find(logger->lines.begin(), logger->lines.end(), line), logger->lines.end());
    }
  }
}

// A file the run appends to item after item (a mailbox, a merged calendar or
// address book) removed, or replaced by another renamed over it, after its
// first item or after its last: the items it held and the ones that follow
// count failed with the cause, the file named once with the count lost; nothing
// is made under its name again, and what was put there is left alone.
TEST(OutputFolderFailures, AnAppendedFileRemovedOrReplacedMidRunCostsTheItemsItHeld) {
  using Provider = std::function<std::shared_ptr<IOutputStoreProvider>(
      const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor)>;
  const auto general = [](GeneralFormatMail format, std::vector<std::int32_t> merged) -> Provider {
    return [format, merged](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) {
      return std::make_shared<OutputGeneralFormatStoreProvider>((out / "store").string(), format, merged,
                                                                std::vector<std::int32_t>{}, false, anchor);
    };
  };
  struct Output {
    const char* name;
    Provider provider;
    std::int32_t folderType;
    std::function<std::shared_ptr<IAsset>(int)> item;
  };
  const auto mail = [](int i) -> std::shared_ptr<IAsset> { return std::make_shared<LineEmail>("m" + std::to_string(i)); };
  const Output outputs[] = {
      {"mbox mailbox", general(MBOXMailOutput(), {}), FolderTypeMail, mail},
      {"Apple Mail mailbox", general(AppleMailArchiveMailOutput(), {}), FolderTypeMail, mail},
      {"Entourage mailbox",
       [](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) {
         return std::make_shared<OutputMSEStoreProvider>(out.string(), L"Archive", false, false, anchor);
       },
       FolderTypeMail, mail},
      {"merged calendar", general(MBOXMailOutput(), {AssetKindCalendarEvent}), FolderTypeCalendar,
       [](int i) -> std::shared_ptr<IAsset> {
         return std::make_shared<storestest::TextEvent>(L"e", "BEGIN:VEVENT\r\nUID:" + std::to_string(i) +
                                                                  "\r\nEND:VEVENT\r\n");
       }},
      {"merged address book", general(MBOXMailOutput(), {AssetKindContact}), FolderTypeContacts,
       [](int i) -> std::shared_ptr<IAsset> {
         return std::make_shared<storestest::TextContact>(L"Ann", "BEGIN:VCARD\r\nFN:Ann " + std::to_string(i) +
                                                                      "\r\nEND:VCARD\r\n");
       }},
  };
  struct Change {
    const char* name;
    bool replace;  // else removed
  };
  for (const Output& output : outputs) {
    for (const Change change : {Change{"removed", false}, Change{"replaced", true}}) {
      for (const int after : {1, 3}) {  // after the first item, or after the last (found as the pass ends)
        SCOPED_TRACE(std::string(output.name) + ", " + change.name + " after item " + std::to_string(after));
        orvtest::TempDir tmp;
        const fs::path out = tmp.path() / "out";
        fs::create_directories(out);
        const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
        auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
        auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
        auto folder = std::make_shared<MailSource>(L"Folder", std::string(), source, root, output.folderType);
        for (int i = 1; i <= 3; ++i) folder->items.push_back(output.item(i));
        source->Root()->AddSubFolder(folder);
        auto provider = output.provider(out, anchor);
        auto target = provider->GetTargetFolder(folder, output.item(0), false);
        ASSERT_TRUE(target);
        const auto mailbox = std::dynamic_pointer_cast<MBOXAssetFolder>(target);
        const fs::path file = mailbox ? mailbox->GetDataFilePath() : target->GetDataLocation();

        auto logger = std::make_shared<storestest::RecordingLogger>();
        auto presenter = std::make_shared<storestest::RecordingPresenter>();
        int steps = 0;
        presenter->onStep = [&] {
          if (++steps != after) return;
          ASSERT_TRUE(fs::is_regular_file(file));
          if (change.replace) {
            WriteFile(file.string() + ".new", "theirs\n");
            fs::rename(file.string() + ".new", file);
          } else {
            fs::remove(file);
          }
        };
        const ConversionResult result = RunConversion(
            {folder}, {.totalFolders = 1, .presenter = presenter, .logger = logger, .provider = provider});
        provider->CloseStores(nullptr, logger);

        EXPECT_EQ(result.processed, 0);
        EXPECT_EQ(result.failed, 3);
        EXPECT_EQ(result.status, ExportCompletedWithFailures);
        const std::wstring cause = UTF8ToWString(file.string()) + L" was moved, removed or replaced during the run";
        EXPECT_EQ(result.firstFailure, cause);
        const std::wstring lost = L"ERROR : " + cause + L": " + std::to_wstring(after) +
                                  (after == 1 ? L" item written to it is lost." : L" items written to it are lost.");
        const auto texts = logger->Texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), lost), 1) << "no line for the items lost";
        // The folder's own lines count them failed too, and name the file nowhere as where they are.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), L"Processed Item Count: 0"), 1);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), L"Failed/Skipped Item Count: 3"), 1);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), L"Saved As: " + UTF8ToWString(file.string())), 0);
        // The items after the change fail each with the same cause.
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [&](const std::wstring& text) {
                                  return text.find(UTF8ToWString(file.string()) +
                                                   L" (The file was moved, removed or replaced during the run)") !=
                                         std::wstring::npos;
                                }),
                  3 - after);
        if (change.replace)
          EXPECT_EQ(ReadFile(file), "theirs\n");
        else
          EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "made again";
      }
    }
  }
}

// What a moved entry holds when it moved, and whatever it holds at the end of the run.
std::map<std::string, std::uintmax_t> Contents(const fs::path& at) {
  std::map<std::string, std::uintmax_t> found;
  if (fs::is_regular_file(fs::symlink_status(at))) found[at.filename().string()] = fs::file_size(at);
  if (fs::is_directory(fs::symlink_status(at)))
    for (const auto& entry : fs::recursive_directory_iterator(at))
      found[fs::relative(entry.path(), at).string()] = entry.is_regular_file() ? entry.file_size() : 0;
  return found;
}

// A folder of the output moved out of it mid-run, or a file the run appends
// to renamed out of it: no item begun after the move reaches the moved entry
// wherever it went, the items it was to take and those it took before the
// move count failed with the cause, and nothing is made again at the old
// name. With one thread and with four.
TEST(OutputFolderFailures, AnEntryMovedOutOfTheOutputMidRunTakesNothingMore) {
  using Provider = std::function<std::shared_ptr<IOutputStoreProvider>(
      const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor)>;
  const auto general = [](GeneralFormatMail format, std::vector<std::int32_t> merged) -> Provider {
    return [format, merged](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) {
      return std::make_shared<OutputGeneralFormatStoreProvider>((out / "store").string(), format, merged,
                                                                std::vector<std::int32_t>{}, false, anchor);
    };
  };
  const Provider entourage = [](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) {
    return std::make_shared<OutputMSEStoreProvider>(out.string(), L"Archive", false, false, anchor);
  };
  const auto mail = [](int i) -> std::shared_ptr<IAsset> { return std::make_shared<LineEmail>("m" + std::to_string(i)); };
  const auto contact = [](int i) -> std::shared_ptr<IAsset> {
    return std::make_shared<storestest::TextContact>(L"Ann", "BEGIN:VCARD\r\nFN:Ann " + std::to_string(i) +
                                                                 "\r\nEND:VCARD\r\n");
  };
  struct Row {
    const char* name;
    Provider provider;
    std::int32_t folderType;
    std::function<std::shared_ptr<IAsset>(int)> item;
    const char* folder;  // below the output folder: the folder moved; null: the file the items go to
    std::int64_t failed;  // of the four items, the first written before the move
    int after = 1;        // items written before the move
    // The folder moved lies above the one the items go in: looked at on the output tree's
    // clock, so items begun after the move may still reach it before they count failed.
    bool above = false;
  };
  const Row rows[] = {
      {"EML, the mail folder", general(EMLMailOutput(), {}), FolderTypeMail, mail, "store/Mails/Folder", 4},
      {"EML, the store's mail folder", general(EMLMailOutput(), {}), FolderTypeMail, mail, "store/Mails", 4, 1, true},
      // Found at the folder's end: no item after the move asks.
      {"EML, the mail folder after its last item", general(EMLMailOutput(), {}), FolderTypeMail, mail,
       "store/Mails/Folder", 4, 4},
      {"vCards, the contacts folder after its last item", general(EMLMailOutput(), {}), FolderTypeContacts, contact,
       "store/Contacts/Folder", 4, 4},
      {"EML, the merged address book", general(EMLMailOutput(), {AssetKindContact}), FolderTypeContacts, contact,
       nullptr, 4},
      {"mbox, the folder of the mailbox", general(MBOXMailOutput(), {}), FolderTypeMail, mail, "store/Mails", 4},
      {"mbox, the mailbox", general(MBOXMailOutput(), {}), FolderTypeMail, mail, nullptr, 4},
      {"Apple Mail, the store's folder", general(AppleMailArchiveMailOutput(), {}), FolderTypeMail, mail, "store",
       4, 1, true},
      {"Apple Mail, the mailbox", general(AppleMailArchiveMailOutput(), {}), FolderTypeMail, mail, nullptr, 4},
      {"Entourage, the mail folder", entourage, FolderTypeMail, mail, "Archive.rge/Mail", 4, 1, true},
      {"Entourage, the mailbox", entourage, FolderTypeMail, mail, nullptr, 4},
  };
  for (const VolumeKind& volume : VolumeKinds())
  for (const Row& row : rows) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(volume.name) + ", " + row.name + ", " + std::to_string(threads) + " threads");
      ScopedVolume onVolume(volume.hooks);
      orvtest::TempDir tmp;
      const fs::path out = tmp.path() / "out";
      const fs::path away = tmp.path() / "away";
      fs::create_directories(out);
      const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
      auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
      auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
      auto folder = std::make_shared<MailSource>(L"Folder", std::string(), source, root, row.folderType);
      for (int i = 1; i <= 4; ++i) folder->items.push_back(row.item(i));
      source->Root()->AddSubFolder(folder);
      auto provider = row.provider(out, anchor);
      auto target = provider->GetTargetFolder(folder, row.item(0), false);
      ASSERT_TRUE(target);
      const auto mailbox = std::dynamic_pointer_cast<MBOXAssetFolder>(target);
      fs::path moved;

      auto logger = std::make_shared<storestest::RecordingLogger>();
      auto presenter = std::make_shared<storestest::RecordingPresenter>();
      std::map<std::string, std::uintmax_t> whenMoved;
      int steps = 0;
      presenter->onStep = [&] {
        if (++steps != row.after) return;
        // A merged file is there once its first item is.
        moved = row.folder ? out / row.folder
                           : fs::path(mailbox ? mailbox->GetDataFilePath() : target->GetDataLocation());
        ASSERT_TRUE(fs::exists(moved)) << moved;
        fs::rename(moved, away);
        whenMoved = Contents(away);
      };
      const ConversionResult result =
          RunConversion({folder}, {.totalFolders = 1,
                                   .presenter = presenter,
                                   .logger = logger,
                                   .provider = provider,
                                   .threads = threads,
                                   .itemsWorthWorkers = 1});
      provider->CloseStores(nullptr, logger);

      EXPECT_FALSE(whenMoved.empty());
      if (row.above) {
        // What it held stays; whatever reached it since counts failed below.
        const auto now = Contents(away);
        for (const auto& [name, size] : whenMoved) EXPECT_EQ(now.count(name), 1u) << name;
      } else {
        EXPECT_EQ(Contents(away), whenMoved) << "written after the move";
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(moved))) << "made again at its name";
      EXPECT_EQ(result.failed, row.failed);
      EXPECT_EQ(result.processed + result.failed, 4);
      EXPECT_NE(result.status, ExportSuccess);
      EXPECT_THAT(result.firstFailure, ::testing::HasSubstr(L"was moved, removed or replaced during the run"));
    }
  }
}

// An Apple Mail archive's one contacts file, taking the contacts of two
// source folders, moved out of the output during the second: every item it
// held counts failed in the totals, the second folder's own lines count its
// share, and the first folder, whose lines were written before the move, is
// named with the share it wrote, so the folders' lines and the totals match.
TEST(OutputFolderFailures, AMergedFileOfSeveralFoldersMovedCountsEachFoldersShare) {
  orvtest::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
  auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
  auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
  std::vector<std::shared_ptr<IAssetFolder>> folders;
  for (const wchar_t* name : {L"First", L"Second"}) {
    auto folder = std::make_shared<MailSource>(name, std::string(), source, root, FolderTypeContacts);
    for (int i = 1; i <= 2; ++i)
      folder->items.push_back(std::make_shared<storestest::TextContact>(
          L"Ann", "BEGIN:VCARD\r\nFN:Ann " + std::to_string(i) + "\r\nEND:VCARD\r\n"));
    source->Root()->AddSubFolder(folder);
    folders.push_back(folder);
  }
  auto provider = std::make_shared<OutputGeneralFormatStoreProvider>(
      (out / "store").string(), AppleMailArchiveMailOutput(), std::vector<std::int32_t>{AssetKindContact},
      std::vector<std::int32_t>{AssetKindContact}, false, anchor);
  auto logger = std::make_shared<storestest::RecordingLogger>();
  auto presenter = std::make_shared<storestest::RecordingPresenter>();
  fs::path file;
  int steps = 0;
  presenter->onStep = [&] {
    if (++steps != 3) return;  // both of the first folder's and one of the second's written
    auto target = provider->GetTargetFolder(folders[1], std::make_shared<storestest::TextContact>(L"Ann", ""), true);
    ASSERT_TRUE(target);
    file = target->GetDataLocation();
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    fs::rename(file, tmp.path() / "away.vcf");
  };
  const ConversionResult result = RunConversion(
      folders,
      {.totalFolders = 2,
       .presenter = presenter,
       .logger = logger,
       .provider = provider,
       .keepFolderStructure = false});
  provider->CloseStores(nullptr, logger);

  EXPECT_EQ(result.processed, 0);
  EXPECT_EQ(result.failed, 4);
  const auto texts = logger->Texts();
  // The first folder's lines, written before the move, and the second's.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"Processed Item Count: 2"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"Processed Item Count: 0"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"Failed/Skipped Item Count: 2"), 1);
  const std::wstring cause = UTF8ToWString(file.string()) + L" was moved, removed or replaced during the run";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"ERROR : " + cause + L": 3 items written to it are lost."), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       L"ERROR : 2 of them were written by folder /First/ and counted there as processed."),
            1);
}

// A folder the run made, swapped for another right after it was made (a
// folder moved away and one made at its name, before the run used it): the
// run never writes into the folder put there, nor makes anything in it; the
// items it was to take fail with the cause.
TEST(OutputFolderFailures, AFolderSwappedInRightAfterItWasMadeIsNeverWrittenInto) {
  using Provider = std::function<std::shared_ptr<IOutputStoreProvider>(
      const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor)>;
  const auto general = [](GeneralFormatMail format) -> Provider {
    return [format](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) {
      return std::make_shared<OutputGeneralFormatStoreProvider>((out / "store").string(), format,
                                                                std::vector<std::int32_t>{},
                                                                std::vector<std::int32_t>{}, false, anchor);
    };
  };
  const Provider entourage = [](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) {
    return std::make_shared<OutputMSEStoreProvider>(out.string(), L"Archive", false, false, anchor);
  };
  struct Row {
    const char* name;
    Provider provider;
    const char* swapped;  // below the output folder
  };
  const Row rows[] = {
      {"EML, the mail folder", general(EMLMailOutput()), "store/Mails/Folder"},
      {"EML, the store's mail folder", general(EMLMailOutput()), "store/Mails"},
      {"mbox, the store's mail folder", general(MBOXMailOutput()), "store/Mails"},
      {"Apple Mail, the store's folder", general(AppleMailArchiveMailOutput()), "store"},
      {"Entourage, the mail folder", entourage, "Archive.rge/Mail"},
  };
  for (const VolumeKind& volume : VolumeKinds())
  for (const Row& row : rows) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(volume.name) + ", " + row.name + ", " + std::to_string(threads) + " threads");
      orvtest::TempDir tmp;
      const fs::path out = tmp.path() / "out";
      fs::create_directories(out);
      const fs::path swapped = out / row.swapped;
      bool swappedIn = false;
      OVFileSystem::OutputTreeSeam seam = volume.hooks;
      seam.folderMade = [&](const std::string& path) {
        if (fs::path(path) != swapped || swappedIn) return;
        swappedIn = true;
        fs::rename(swapped, tmp.path() / "made");
        fs::create_directory(swapped);
      };
      ScopedVolume onVolume(seam);
      const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
      auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
      auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
      auto folder = std::make_shared<MailSource>(L"Folder", std::string(), source, root, FolderTypeMail);
      for (int i = 1; i <= 3; ++i) folder->items.push_back(std::make_shared<LineEmail>("m" + std::to_string(i)));
      source->Root()->AddSubFolder(folder);
      auto provider = row.provider(out, anchor);
      auto logger = std::make_shared<storestest::RecordingLogger>();
      const ConversionResult result = RunConversion(
          {folder}, {.totalFolders = 1, .logger = logger, .provider = provider, .threads = threads, .itemsWorthWorkers = 1});
      provider->CloseStores(nullptr, logger);

      EXPECT_TRUE(swappedIn);
      EXPECT_TRUE(fs::is_directory(swapped));
      EXPECT_TRUE(fs::is_empty(swapped)) << "written into the folder put there";
      EXPECT_EQ(result.processed, 0);
      EXPECT_EQ(result.failed, 3);
      EXPECT_THAT(result.firstFailure, ::testing::HasSubstr(L"moved, removed or replaced during the run"));
    }
  }
}

// A contact's file, appended to by every contact of that name and closed in
// between, removed and made again at its name between two contacts (on ext4
// the new file mostly gets the same inode): it is never taken for the run's
// own; the contact it held and the one that follows count failed.
TEST(OutputFolderFailures, AContactFileMadeAgainAtItsNameIsNotAdopted) {
  for (const VolumeKind& volume : VolumeKinds()) {
  SCOPED_TRACE(volume.name);
  ScopedVolume onVolume(volume.hooks);
  orvtest::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
  auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
  auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
  auto folder = std::make_shared<MailSource>(L"Contacts", std::string(), source, root, FolderTypeContacts);
  for (int i = 1; i <= 2; ++i)
    folder->items.push_back(std::make_shared<storestest::TextContact>(
        L"Ann", "BEGIN:VCARD\r\nFN:Ann " + std::to_string(i) + "\r\nEND:VCARD\r\n"));
  source->Root()->AddSubFolder(folder);
  auto provider = std::make_shared<OutputGeneralFormatStoreProvider>(
      (out / "store").string(), EMLMailOutput(), std::vector<std::int32_t>{}, std::vector<std::int32_t>{}, false,
      anchor);
  auto logger = std::make_shared<storestest::RecordingLogger>();
  auto presenter = std::make_shared<storestest::RecordingPresenter>();
  fs::path file;
  int steps = 0;
  presenter->onStep = [&] {
    if (++steps != 1) return;
    for (const auto& entry : fs::recursive_directory_iterator(out))
      if (entry.path().extension() == ".vcf") file = entry.path();
    ASSERT_FALSE(file.empty());
    fs::remove(file);
    WriteFile(file, "");
  };
  const ConversionResult result =
      RunConversion({folder}, {.totalFolders = 1, .presenter = presenter, .logger = logger, .provider = provider});
  provider->CloseStores(nullptr, logger);
  EXPECT_EQ(ReadFile(file), "") << "the file made again was written";
  EXPECT_EQ(result.processed, 0);
  EXPECT_EQ(result.failed, 2);
  EXPECT_THAT(result.firstFailure, ::testing::HasSubstr(L"was moved, removed or replaced during the run"));
  }
}

// A folder put where the Entourage package's Contents goes, right after the
// package was made: the package is no archive of the run's, and the archive
// is made under the next free name, every item in it.
TEST(OutputFolderFailures, AContentsFolderPlantedInThePackageGivesTheNextFreeName) {
  orvtest::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  const fs::path planted = out / "Archive.rge" / "Contents";
  OVFileSystem::OutputTreeSeam seam;
  seam.folderMade = [&](const std::string& path) {
    if (fs::path(path) == out / "Archive.rge" / "Calendar" && !fs::exists(planted)) fs::create_directory(planted);
  };
  ScopedVolume planting(seam);
  const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
  auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
  auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
  auto folder = std::make_shared<MailSource>(L"Inbox", std::string(), source, root, FolderTypeMail);
  for (int i = 1; i <= 2; ++i) folder->items.push_back(std::make_shared<LineEmail>("m" + std::to_string(i)));
  source->Root()->AddSubFolder(folder);
  auto provider = std::make_shared<OutputMSEStoreProvider>(out.string(), L"Archive", false, false, anchor);
  auto logger = std::make_shared<storestest::RecordingLogger>();
  orvtest::ErrorCapture errors;
  const ConversionResult result = RunConversion({folder}, {.totalFolders = 1, .logger = logger, .provider = provider});
  provider->CloseStores(nullptr, logger);
  EXPECT_TRUE(fs::is_empty(planted));
  EXPECT_TRUE(fs::is_regular_file(out / "Archive (1).rge" / "Contents" / "Info.plist"));
  EXPECT_EQ(result.processed, 2);
  EXPECT_EQ(result.failed, 0);
}

// Something put by another process under the name of a mailbox or folder the
// run is about to make (a folder of no messages of its own, above the others,
// or the folder its sub-folders go in) costs nothing, whatever it is: it is
// never adopted, the mailbox or folder, and the ones below it, are made under
// the next free name, every item is written, and what was planted is left as it was.
TEST(OutputFolderFailures, AMailboxNameTakenBeforehandGetsTheNextFreeName) {
  struct Format {
    const char* name;
    std::function<std::shared_ptr<IOutputStoreProvider>(const fs::path& out,
                                                        const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor)>
        provider;
    const char* planted;  // below out: Top's mailbox file
    const char* renamed;  // below out: where Inbox's messages go instead
  };
  const auto general = [](GeneralFormatMail format) {
    return [format](const fs::path& out,
                    const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) -> std::shared_ptr<IOutputStoreProvider> {
      return std::make_shared<OutputGeneralFormatStoreProvider>((out / "store").string(), format,
                                                                std::vector<std::int32_t>{},
                                                                std::vector<std::int32_t>{}, false, anchor);
    };
  };
  const auto entourage = [](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) {
    return std::make_shared<OutputMSEStoreProvider>(out.string(), L"Archive", false, false, anchor);
  };
  const Format formats[] = {
      {"mbox", general(MBOXMailOutput()), "store/Mails/Top.mbox", "store/Mails/Top (1)/Inbox.mbox"},
      {"mbox, the sub-folders' folder", general(MBOXMailOutput()), "store/Mails/Top",
       "store/Mails/Top (1)/Inbox.mbox"},
      {"Apple Mail archive", general(AppleMailArchiveMailOutput()), "store/Mails/Top.mbox/mbox",
       "store/Mails/Top (1)/Inbox.mbox/mbox"},
      {"Apple Mail archive, the package", general(AppleMailArchiveMailOutput()), "store/Mails/Top.mbox",
       "store/Mails/Top (1)/Inbox.mbox/mbox"},
      {"Apple Mail archive, the sub-folders' folder", general(AppleMailArchiveMailOutput()), "store/Mails/Top",
       "store/Mails/Top (1)/Inbox.mbox/mbox"},
      {"Entourage archive", entourage, "Archive.rge/Mail/Top/Top.mbox", "Archive.rge/Mail/Top (1)/Inbox/Inbox.mbox"},
      {"Entourage archive, the folder", entourage, "Archive.rge/Mail/Top",
       "Archive.rge/Mail/Top (1)/Inbox/Inbox.mbox"},
      {"EML", general(EMLMailOutput()), "store/Mails/Top", "store/Mails/Top (1)/Inbox"},
  };
  struct Plant {
    const char* name;
    std::function<bool(const fs::path& at, const fs::path& outside)> plant;
    std::function<bool(const fs::path& at)> stillThere;
  };
  const Plant plants[] = {
      {"a pipe", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0600) == 0; },
       [](const fs::path& at) { return fs::is_fifo(fs::symlink_status(at)); }},
      {"a hard link to a file outside",
       [](const fs::path& at, const fs::path& outside) { return ::link(outside.c_str(), at.c_str()) == 0; },
       [](const fs::path& at) { return fs::hard_link_count(at) == 2; }},
      {"a symbolic link to a file outside",
       [](const fs::path& at, const fs::path& outside) { return ::symlink(outside.c_str(), at.c_str()) == 0; },
       [](const fs::path& at) { return fs::is_symlink(at); }},
      {"a device", [](const fs::path& at, const fs::path&) {
         return ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
       },
       [](const fs::path& at) { return fs::is_character_file(fs::symlink_status(at)); }},
      {"a folder", [](const fs::path& at, const fs::path&) { return fs::create_directory(at); },
       [](const fs::path& at) { return fs::is_directory(fs::symlink_status(at)) && fs::is_empty(at); }},
      {"a regular file",
       [](const fs::path& at, const fs::path&) {
         WriteFile(at, "From mine\n");
         return true;
       },
       [](const fs::path& at) { return fs::is_regular_file(fs::symlink_status(at)) && ReadFile(at) == "From mine\n"; }},
      {"a symbolic link to a folder outside",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_directories(outside.string() + ".d");
         return ::symlink((outside.string() + ".d").c_str(), at.c_str()) == 0;
       },
       [](const fs::path& at) { return fs::is_symlink(at) && fs::is_empty(at); }},
  };
  for (const Format& format : formats) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(format.name) + ", " + plant.name);
      orvtest::TempDir tmp;
      const fs::path out = tmp.path() / "out";
      const fs::path outside = tmp.path() / "outside";
      fs::create_directories(out);
      WriteFile(outside, "From theirs\n");
      const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());

      // Other, then Top (no messages) with Inbox and Sent below it.
      auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
      auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
      auto other = std::make_shared<MailSource>(L"Other", std::string(), source, root, FolderTypeMail);
      other->items.push_back(std::make_shared<LineEmail>("Other1"));
      source->Root()->AddSubFolder(other);
      auto top = std::make_shared<MailSource>(L"Top", std::string(), source, root, FolderTypeMail);
      source->Root()->AddSubFolder(top);
      const auto topRef = std::static_pointer_cast<IAssetFolderMutable>(top);
      auto inbox = std::make_shared<MailSource>(L"Inbox", std::string(), source, topRef, FolderTypeMail);
      auto sent = std::make_shared<MailSource>(L"Sent", std::string(), source, topRef, FolderTypeMail);
      inbox->items = {std::make_shared<LineEmail>("Inbox1"), std::make_shared<LineEmail>("Inbox2")};
      sent->items = {std::make_shared<LineEmail>("Sent1")};
      top->AddSubFolder(inbox);
      top->AddSubFolder(sent);
      const std::vector<std::shared_ptr<IAssetFolder>> folders = {other, top, inbox, sent};

      // Planted once the output exists, after the first item, before Top's mailbox is made.
      const fs::path planted = out / format.planted;
      bool made = false;
      auto presenter = std::make_shared<storestest::RecordingPresenter>();
      presenter->onStep = [&, first = true]() mutable {
        if (!first) return;
        first = false;
        fs::create_directories(planted.parent_path());
        made = plant.plant(planted, outside);
      };
      auto logger = std::make_shared<storestest::RecordingLogger>();
      auto provider = format.provider(out, anchor);
      const ConversionResult result = RunConversion(
          folders, {.totalFolders = 4, .presenter = presenter, .logger = logger, .cancel = presenter, .provider = provider});
      provider->CloseStores(nullptr, logger);
      if (!made) {
        EXPECT_EQ(std::string(plant.name), "a device") << "only a device may need privileges to be made";
        continue;
      }
      EXPECT_EQ(result.failed, 0);
      EXPECT_EQ(result.skipped, 0);
      EXPECT_EQ(result.processed, 4);
      EXPECT_EQ(result.status, ExportSuccess);
      EXPECT_TRUE(plant.stillThere(planted));
      EXPECT_EQ(ReadFile(outside), "From theirs\n");
      std::string renamed;
      if (fs::is_directory(out / format.renamed)) {
        for (const auto& entry : fs::directory_iterator(out / format.renamed)) renamed += ReadFile(entry.path());
      } else {
        renamed = ReadFile(out / format.renamed);
      }
      EXPECT_NE(renamed.find("Subject: Inbox1"), std::string::npos);
      EXPECT_NE(renamed.find("Subject: Inbox2"), std::string::npos);
      // The log names where the items are, and only that.
      const auto texts = logger->Texts();
      EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::wstring& text) {
        return text.find(L"Saved As: ") == 0 && text.find(L"Top (1)") != std::wstring::npos;
      }));
      for (const auto& text : texts) {
        if (text.find(L"Saved As: ") != 0) continue;
        const fs::path named(WStringToUTF8(text.substr(10)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(named)) && !fs::is_symlink(fs::symlink_status(named)) &&
                    named.lexically_normal() != planted.lexically_normal())
            << WStringToUTF8(text);
      }
    }
  }
}

// A general-format provider that lets a test act once a store's folder is
// made and before the store makes anything in it.
class PlantingProvider : public OutputGeneralFormatStoreProvider {
 public:
  using OutputGeneralFormatStoreProvider::OutputGeneralFormatStoreProvider;
  std::function<void(const fs::path& storeFolder)> onStoreFolder;

 protected:
  std::shared_ptr<IAssetStoreMutable> MakeStore(std::int32_t kind, const std::string& path, bool merge) override {
    if (onStoreFolder) onStoreFolder(path);
    return OutputGeneralFormatStoreProvider::MakeStore(kind, path, merge);
  }
};

// Something put by another process at the name of a store's folder, an
// Entourage package, or a merged vCard or iCalendar file the run is about to
// make (a regular file, a folder, a link) is never adopted: the run makes its
// own under the next free name and writes every item there, and what was put
// there is left as it was.
TEST(OutputFolderFailures, AStoreFolderOrMergedFileNameTakenGetsTheNextFreeName) {
  struct Row {
    const char* name;
    GeneralFormatMail format;  // unless entourage
    bool entourage;
    std::int32_t kind;      // of the items
    const char* planted;    // below out, or below the store's folder once made (merged files)
    bool inStoreFolder;
    const char* made;       // below out: where the items go instead
    const char* head;       // what the file made begins with
  };
  const Row rows[] = {
      {"merged calendar", EMLMailOutput(), false, AssetKindCalendarEvent, "Calendar.ics", true,
       "store/Calendar/Calendar (1).ics", "BEGIN:VCALENDAR"},
      {"merged contacts", MBOXMailOutput(), false, AssetKindContact, "Contacts.vcf", true,
       "store/Contacts/Contacts (1).vcf", "item 1"},
      {"EML store folder", EMLMailOutput(), false, AssetKindEmail, "store/Mails", false, "store/Mails (1)/Inbox",
       nullptr},
      {"mbox store folder", MBOXMailOutput(), false, AssetKindEmail, "store/Mails", false,
       "store/Mails (1)/Inbox.mbox", nullptr},
      {"Apple Mail archive store folder", AppleMailArchiveMailOutput(), false, AssetKindEmail, "store/Mails", false,
       "store/Mails (1)/Inbox.mbox/mbox", nullptr},
      {"Entourage package", {}, true, AssetKindEmail, "Archive.rge", false, "Archive (1).rge/Mail/Inbox/Inbox.mbox",
       nullptr},
  };
  struct Plant {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    std::function<bool(const fs::path& at)> stillThere;
  };
  const Plant plants[] = {
      {"a regular file", [](const fs::path& at, const fs::path&) { WriteFile(at, "mine\n"); },
       [](const fs::path& at) { return fs::is_regular_file(fs::symlink_status(at)) && ReadFile(at) == "mine\n"; }},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       [](const fs::path& at) { return fs::is_directory(fs::symlink_status(at)) && fs::is_empty(at); }},
      {"a symbolic link to a folder outside",
       [](const fs::path& at, const fs::path& outside) { fs::create_directory_symlink(outside, at); },
       [](const fs::path& at) { return fs::is_symlink(at); }},
  };
  for (const Row& row : rows) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(row.name) + ", " + plant.name);
      orvtest::TempDir tmp;
      const fs::path out = tmp.path() / "out";
      const fs::path outside = tmp.path() / "outside";
      fs::create_directories(out / "store");
      fs::create_directories(outside);
      const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());

      auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
      auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
      auto inbox = std::make_shared<MailSource>(L"Inbox", std::string(), source, root, FolderTypeMail);
      for (int i = 1; i <= 2; ++i) {
        const std::string text = "item " + std::to_string(i) + "\r\n";
        if (row.kind == AssetKindCalendarEvent)
          inbox->items.push_back(std::make_shared<storestest::TextEvent>(L"Ann", text));
        else if (row.kind == AssetKindContact)
          inbox->items.push_back(std::make_shared<storestest::TextContact>(L"Ann", text));
        else
          inbox->items.push_back(std::make_shared<LineEmail>("Inbox" + std::to_string(i)));
      }
      source->Root()->AddSubFolder(inbox);

      const fs::path planted = row.inStoreFolder ? fs::path() : out / row.planted;
      fs::path plantedInStore;
      if (!row.inStoreFolder) plant.plant(planted, outside);
      std::shared_ptr<IOutputStoreProvider> provider;
      if (row.entourage) {
        provider = std::make_shared<OutputMSEStoreProvider>(out.string(), L"Archive", false, false, anchor);
      } else {
        // Contacts and events go to the store's own folder, merged, as an Apple Mail archive puts them.
        auto planting = std::make_shared<PlantingProvider>(
            (out / "store").string(), row.format, std::vector<std::int32_t>{AssetKindContact, AssetKindCalendarEvent},
            std::vector<std::int32_t>{AssetKindContact, AssetKindCalendarEvent}, false, anchor);
        if (row.inStoreFolder)
          planting->onStoreFolder = [&](const fs::path& folder) {
            plantedInStore = folder / row.planted;
            plant.plant(plantedInStore, outside);
          };
        provider = planting;
      }
      auto logger = std::make_shared<storestest::RecordingLogger>();
      const ConversionResult result = RunConversion({inbox}, {.totalFolders = 1, .logger = logger, .provider = provider});
      provider->CloseStores(nullptr, logger);

      EXPECT_EQ(result.failed, 0);
      EXPECT_EQ(result.skipped, 0);
      EXPECT_EQ(result.processed, 2);
      EXPECT_EQ(result.status, ExportSuccess);
      EXPECT_TRUE(plant.stillThere(row.inStoreFolder ? plantedInStore : planted));
      EXPECT_TRUE(fs::is_empty(outside));
      std::string made;
      if (fs::is_directory(out / row.made)) {
        for (const auto& entry : fs::directory_iterator(out / row.made)) made += ReadFile(entry.path());
      } else {
        made = ReadFile(out / row.made);
      }
      if (row.head) {
        EXPECT_EQ(made.rfind(row.head, 0), 0u) << made;
      }
      const bool mail = row.kind == AssetKindEmail;
      EXPECT_NE(made.find(mail ? "Subject: Inbox1" : "item 1"), std::string::npos) << made;
      EXPECT_NE(made.find(mail ? "Subject: Inbox2" : "item 2"), std::string::npos) << made;
    }
  }
}

// A merged file made under the next free name because its own was taken is
// the one held from then on: removed after its first item, it costs the items
// it held and the ones that follow, and neither it nor the file found at its
// planned name is written again.
TEST(OutputFolderFailures, AMergedFileMadeUnderTheNextFreeNameIsTheOneHeld) {
  struct Row {
    const char* name;
    std::int32_t kind;
    const char* planned;  // below the store's folder
    const char* made;     // below out
  };
  const Row rows[] = {
      {"merged calendar", AssetKindCalendarEvent, "Calendar.ics", "store/Calendar/Calendar (1).ics"},
      {"merged contacts", AssetKindContact, "Contacts.vcf", "store/Contacts/Contacts (1).vcf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    const fs::path out = tmp.path() / "out";
    fs::create_directories(out / "store");
    const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
    auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
    auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
    auto folder = std::make_shared<MailSource>(L"Folder", std::string(), source, root, FolderTypeMail);
    for (int i = 1; i <= 3; ++i) {
      const std::string text = "item " + std::to_string(i) + "\r\n";
      if (row.kind == AssetKindCalendarEvent)
        folder->items.push_back(std::make_shared<storestest::TextEvent>(L"Ann", text));
      else
        folder->items.push_back(std::make_shared<storestest::TextContact>(L"Ann", text));
    }
    source->Root()->AddSubFolder(folder);
    auto provider = std::make_shared<PlantingProvider>(
        (out / "store").string(), MBOXMailOutput(), std::vector<std::int32_t>{AssetKindContact, AssetKindCalendarEvent},
        std::vector<std::int32_t>{AssetKindContact, AssetKindCalendarEvent}, false, anchor);
    fs::path planted;
    provider->onStoreFolder = [&](const fs::path& storeFolder) {
      planted = storeFolder / row.planned;
      WriteFile(planted, "mine\n");
    };
    const fs::path made = out / row.made;
    auto logger = std::make_shared<storestest::RecordingLogger>();
    auto presenter = std::make_shared<storestest::RecordingPresenter>();
    int steps = 0;
    presenter->onStep = [&] {
      if (++steps != 1) return;
      ASSERT_TRUE(fs::is_regular_file(made));
      fs::remove(made);
    };
    const ConversionResult result =
        RunConversion({folder}, {.totalFolders = 1, .presenter = presenter, .logger = logger, .provider = provider});
    provider->CloseStores(nullptr, logger);

    EXPECT_EQ(result.processed, 0);
    EXPECT_EQ(result.failed, 3);
    const std::wstring lost = L"ERROR : " + UTF8ToWString(made.string()) +
                              L" was moved, removed or replaced during the run: 1 item written to it is lost.";
    const auto texts = logger->Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), lost), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << "made again";
    EXPECT_EQ(ReadFile(planted), "mine\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / fs::path(row.made).parent_path() /
                                               (fs::path(row.planned).stem().string() + " (2)" +
                                                fs::path(row.planned).extension().string()))));
  }
}

// The Entourage package's own files are made new: one found under a name of
// them (an empty file, a hard link or a symbolic link to a file outside, a
// pipe, a file or a folder where Contents goes) is never taken as the archive's index nor
// changed, and the package says why it is no archive (the provider then makes
// the archive under the next free name).
TEST(OutputFolderFailures, AnArchiveFileTakenBeforehandIsNeverAdopted) {
  struct Row {
    const char* name;
    const char* at;  // below the package
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    int error;
  };
  const Row rows[] = {
      {"an empty file", "Archive.xml", [](const fs::path& at, const fs::path&) { WriteFile(at, ""); }, EEXIST},
      {"a hard link", "Archive.xml",
       [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside, at); }, EEXIST},
      {"a symbolic link", "Archive.xml",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }, EEXIST},
      {"a pipe", "Archive.xml", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       EEXIST},
      {"a file where Contents goes", "Contents", [](const fs::path& at, const fs::path&) { WriteFile(at, ""); },
       EEXIST},
      {"a folder where Contents goes", "Contents", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       EEXIST},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    const fs::path out = tmp.path() / "out";
    const fs::path outside = tmp.path() / "outside";
    const fs::path package = out / "Archive.rge";
    fs::create_directories(package);
    WriteFile(outside, "theirs");
    row.plant(package / row.at, outside);
    const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
    auto store = std::make_shared<MSEAssetStore>(package.string(), L"Archive.rge", ":memory:");
    orvtest::ErrorCapture errors;
    ASSERT_EQ(store->Open({.writable = true, .outputFolder = anchor}), StoreOpenResult::Loaded);
    EXPECT_EQ(store->PackageError(), row.error);
    EXPECT_TRUE(NameTakenByOther(store->PackageError()));
    store->GetDefaultFolderMutable(AssetKindEmail, true);  // never builds the package again
    EXPECT_EQ(store->PackageError(), row.error);
    EXPECT_EQ(ReadFile(outside), "theirs");
    EXPECT_EQ(fs::hard_link_count(outside), std::string(row.name) == "a hard link" ? 2u : 1u);
    if (fs::is_regular_file(fs::symlink_status(package / row.at))) {
      EXPECT_EQ(ReadFile(package / row.at), std::string(row.name) == "a hard link" ? "theirs" : "");
    }
  }
}

// An output folder so deep that a mailbox or folder below it finds no room in
// the system's path limit: every item it costs fails with "File name too
// long", none is passed over as having no place, and no fallback to a default
// folder is tried.
TEST(OutputFolderFailures, AnOutputPathNearTheLimitNamesTheCauseOnEveryItem) {
  orvtest::TempDir tmp;
  fs::path deep = tmp.path();
  while (deep.string().size() < 3900) deep /= std::string(std::min<std::size_t>(200, 3900 - deep.string().size() + 1), 'd');
  std::error_code made;
  fs::create_directories(deep, made);
  if (made) GTEST_SKIP() << "cannot make a folder that deep here: " << made.message();
  const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, deep.string());
  ASSERT_TRUE(anchor);
  for (const GeneralFormatMail& format : {EMLMailOutput(), MBOXMailOutput(), AppleMailArchiveMailOutput()}) {
    SCOPED_TRACE(format.formatCode);
    auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
    auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
    auto inbox = std::make_shared<MailSource>(L"Inbox", std::string(), source, root, FolderTypeMail);
    inbox->items = {std::make_shared<LineEmail>("Inbox1"), std::make_shared<LineEmail>("Inbox2")};
    source->Root()->AddSubFolder(inbox);
    auto provider = std::make_shared<OutputGeneralFormatStoreProvider>(
        (deep / ("s" + std::to_string(format.formatCode))).string(), format, std::vector<std::int32_t>{},
        std::vector<std::int32_t>{}, false, anchor);
    auto logger = std::make_shared<storestest::RecordingLogger>();
    orvtest::ErrorCapture errors;
    const ConversionResult result = RunConversion({inbox}, {.totalFolders = 1, .logger = logger, .provider = provider});
    provider->CloseStores(nullptr, logger);
    EXPECT_EQ(result.processed, 0);
    EXPECT_EQ(result.failed, 2);
    EXPECT_EQ(result.skipped, 0);
    const auto texts = logger->Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::wstring& text) {
                              return text.find(L" (File name too long)") != std::wstring::npos;
                            }),
              2);
    EXPECT_THAT(errors.Text(), ::testing::Not(::testing::HasSubstr("defaultfolder")));
  }
}

// An mbox tree already in the output folder is read back without waiting on a
// pipe put under a mailbox's name, and nothing but a regular file is taken for one.
TEST(OutputFolderFailures, APipeInAMailboxTreeIsNotWaitedOn) {
  orvtest::TempDir tmp;
  const fs::path mails = tmp.path() / "Mails";
  fs::create_directories(mails / "Sub.mbox");
  ASSERT_EQ(::mkfifo((mails / "Pipe.mbox").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((mails / "Sub.mbox" / "mbox").c_str(), 0600), 0);
  WriteFile(mails / "Real.mbox", "From a\nSubject: x\n\nbody\n");
  EXPECT_FALSE(IsMboxFile((mails / "Pipe.mbox").string()));
  EXPECT_TRUE(IsMboxFile((mails / "Real.mbox").string()));
  for (const std::int32_t type : {StoreTypeMbox, StoreTypeAppleMailArchive}) {
    SCOPED_TRACE(type);
    auto store = std::make_shared<MBOXAssetStore>(mails.string(), L"", ":memory:", type);
    ASSERT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
    auto root = store->GetRootFolderMutable();
    EXPECT_FALSE(root->GetSubFolderMutableByName(L"Pipe"));
    EXPECT_FALSE(root->GetSubFolderMutableByName(L"Sub"));
    EXPECT_TRUE(root->GetSubFolderMutableByName(L"Real"));
  }
}

// The EML and mailbox outputs, as Outputs() gives the others: a mailbox
// folder's file lies in the folder's location.
std::vector<Output> MailOutputs() {
  return {
      {"EML", false,
       [](const fs::path& dir, bool) {
         return std::make_shared<EMLAssetStore>(dir.string(), L"", true, ":memory:");
       },
       [](const std::shared_ptr<IAssetStoreMutable>& store, const fs::path& location, bool) {
         return std::make_shared<EMLAssetFolder>(location.string(), store, std::weak_ptr<IAssetFolderMutable>(),
                                                 false);
       },
       [](const std::string& text) { return std::make_shared<LineEmail>("Ann", text); },
       [](const std::string&) { return std::string("Ann_1.eml"); }},
      {"mbox", false,
       [](const fs::path& dir, bool) {
         return std::make_shared<MBOXAssetStore>(dir.string(), L"", ":memory:", StoreTypeMbox);
       },
       [](const std::shared_ptr<IAssetStoreMutable>& store, const fs::path& location, bool) {
         return std::make_shared<MBOXAssetFolder>((location / "In.mbox").string(), L"", false, store,
                                                  std::weak_ptr<IAssetFolderMutable>(), false);
       },
       [](const std::string& text) { return std::make_shared<LineEmail>("Ann", text); },
       [](const std::string&) { return std::string("In.mbox"); }},
  };
}

// Hands everything to a real output folder, and words the cause of each of
// its failures differently, as the system would in another language: the
// error code stays as the folder gave it.
class RewordingFolder : public assettest::TestFolder {
 public:
  RewordingFolder(std::shared_ptr<IAssetFolderMutable> real, std::wstring from, std::wstring to)
      : TestFolder(L"out", std::string(), std::weak_ptr<IAssetStoreMutable>(), std::weak_ptr<IAssetFolderMutable>()),
        real_(std::move(real)),
        from_(std::move(from)),
        to_(std::move(to)) {}
  bool BeginWrite(std::shared_ptr<IAssetFolder> source, std::shared_ptr<IProgressPresenter> presenter,
                  std::shared_ptr<ILogger> logger) override {
    return real_->BeginWrite(std::move(source), std::move(presenter), std::move(logger));
  }
  void EndWrite(std::shared_ptr<IAssetFolder> source, std::shared_ptr<IProgressPresenter> presenter,
                std::shared_ptr<ILogger> logger) override {
    real_->EndWrite(std::move(source), std::move(presenter), std::move(logger));
  }
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancel,
                          const std::wstring& name) override {
    AddAssetResult result = real_->AddAsset(std::move(asset), std::move(presenter), std::move(logger),
                                            std::move(cancel), name);
    const std::size_t at = result.reason.find(from_);
    if (at != std::wstring::npos) result.reason.replace(at, from_.size(), to_);
    return result;
  }

 private:
  std::shared_ptr<IAssetFolderMutable> real_;
  std::wstring from_, to_;
};

// Every output hands the driver the error code of a failed open or write with
// its text, and the driver goes by the code: a file size limit (as a full
// disk) worded in another language ends the run after the item, with that
// text as the reason; a folder that is a file, worded as a full disk, costs
// each item and the run goes on. The cause is said once per item: by the
// output folder's line right above the ERROR line, never again under it.
TEST(OutputFolderFailures, TheDriverGoesByTheErrorCodeNotTheWordsOfTheCause) {
  std::vector<Output> outputs = Outputs();
  for (Output& mail : MailOutputs()) outputs.push_back(std::move(mail));
  struct Case {
    const char* name;
    std::wstring cause;     // as the system says it, in the folder's line
    std::wstring reworded;  // as the driver is told it
    bool endsTheRun;
  };
  const Case cases[] = {
      {"file size limit, in other words", L" (File too large)", L" (Fichier trop volumineux)", true},
      {"not a directory, in words of a full disk", L" (Not a directory)", L" (No space left on device)", false},
  };
  const std::string big(64 * 1024, 'x');
  for (const Output& output : outputs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(output.name) + ": " + c.name);
      orvtest::TempDir tmp;
      auto store = Open(output, tmp.path() / "s");
      fs::path location = tmp.path() / "s";
      if (!c.endsTheRun) {
        location = tmp.path() / "s" / "blocker";
        WriteFile(location, "a file where a folder should be");
      }
      auto real = output.makeFolder(store, location, output.merge);
      real->RefreshAssetCount();
      auto target = std::make_shared<RewordingFolder>(real, c.cause, c.reworded);

      auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
      auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
      std::vector<std::shared_ptr<IAssetFolder>> folders;
      for (const wchar_t* name : {L"Inbox", L"Sent"}) {
        auto folder = std::make_shared<MailSource>(name, std::string(), source, root, FolderTypeMail);
        for (int i = 0; i < (folders.empty() ? 3 : 1); ++i) folder->items.push_back(output.item(big + "\r\n"));
        source->Root()->AddSubFolder(folder);
        folders.push_back(folder);
      }
      auto provider = std::make_shared<storestest::FakeProvider>();
      provider->map = [&](auto, auto, bool) { return target; };
      auto logger = std::make_shared<storestest::RecordingLogger>();
      std::int64_t counter = 0;
      ConversionResult result;
      const auto run = [&] {
        result =
            RunConversion(folders, {.totalFolders = 2, .folderCounter = &counter, .logger = logger, .provider = provider});
      };
      if (c.endsTheRun)
        WithFileSizeLimit(16 * 1024, run);
      else
        run();

      EXPECT_EQ(result.status, c.endsTheRun ? ExportError : ExportCompletedWithFailures);
      EXPECT_EQ(result.processed, 0);
      EXPECT_EQ(result.failed, c.endsTheRun ? 1 : 4);
      EXPECT_EQ(counter, c.endsTheRun ? 1 : 2);
      if (c.endsTheRun) {
        EXPECT_THAT(result.stopReason, ::testing::EndsWith(c.reworded));
        EXPECT_EQ(result.stopReason.rfind(L"Error while writing file: ", 0), 0u);
      } else {
        EXPECT_EQ(result.stopReason, L"");
      }
      const auto texts = logger->Texts();
      std::size_t errors = 0;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].rfind(L"ERROR : Error occurred", 0) != 0) continue;
        ++errors;
        // Named under it; the cause stays in the output folder's own line above.
        EXPECT_TRUE(storestest::IsItemErrorText(texts[i])) << ToNarrowString(texts[i]);
        EXPECT_TRUE(texts[i].ends_with(L" was not converted.\r\n")) << ToNarrowString(texts[i]);
        ASSERT_GT(i, 0u);
        EXPECT_THAT(texts[i - 1], ::testing::EndsWith(c.cause));
        // The item's own lines: after the blank line under its display text.
        std::size_t first = i;
        while (first > 0 && !texts[first - 1].empty()) --first;
        const auto naming = std::count_if(
            texts.begin() + static_cast<std::ptrdiff_t>(first), texts.begin() + static_cast<std::ptrdiff_t>(i + 1),
            [&](const std::wstring& text) { return text.find(c.cause) != std::wstring::npos; });
        // A merged file or mailbox that cannot be opened is named when its folder begins too.
        if (c.endsTheRun) {
          EXPECT_EQ(naming, 1);
        }
      }
      EXPECT_EQ(errors, static_cast<std::size_t>(result.failed));
      EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                              [&](const std::wstring& text) { return text.find(c.reworded) != std::wstring::npos; }),
                0);
    }
  }
}

// What a rendering threw is the item's reason, which the driver logs under its
// ERROR line; nothing of the item is written.
TEST(OutputFolderFailures, ARenderingExceptionFailsTheItemWithWhatWasThrown) {
  for (const Output& output : Outputs()) {
    SCOPED_TRACE(output.name);
    orvtest::TempDir tmp;
    auto store = Open(output, tmp.path() / "s");
    auto folder = output.makeFolder(store, tmp.path() / "s", output.merge);
    folder->RefreshAssetCount();
    auto logger = std::make_shared<storestest::RecordingLogger>();
    folder->BeginWrite(nullptr, nullptr, logger);
    const auto result = folder->AddAsset(output.throwing(), nullptr, logger, nullptr, L"");
    folder->EndWrite(nullptr, nullptr, logger);
    EXPECT_EQ(result.status, AddAssetError);
    EXPECT_EQ(result.reason, L"the item could not be rendered: broken property");
    EXPECT_FALSE(result.reasonLogged);
    if (!output.merge) {
      EXPECT_FALSE(fs::exists(tmp.path() / "s" / output.fileName("s")));
    }
  }
  // Through the driver: the reason under the item's ERROR line.
  orvtest::TempDir tmp;
  const Output output = Outputs().front();
  auto store = Open(output, tmp.path() / "s");
  auto folder = output.makeFolder(store, tmp.path() / "s", output.merge);
  auto sourceStore = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
  auto source = std::make_shared<MailSource>(L"Contacts", std::string(), sourceStore,
                                             std::static_pointer_cast<IAssetFolderMutable>(sourceStore->Root()),
                                             FolderTypeContacts);
  source->items.push_back(output.throwing());
  auto provider = std::make_shared<storestest::FakeProvider>();
  provider->map = [&](auto, auto, bool) { return std::static_pointer_cast<IAssetFolderMutable>(folder); };
  auto logger = std::make_shared<storestest::RecordingLogger>();
  const auto result = RunConversion({source}, {.totalFolders = 1, .logger = logger, .provider = provider});
  EXPECT_EQ(result.failed, 1);
  EXPECT_THAT(logger->Texts(),
              ::testing::Contains(L"ERROR : Error occurred while converting this item.\r\nItem 1 of folder /Contacts/ "
                                  L"was not converted: the item could not be rendered: broken property\r\n"));
}


// Runs `setup` and then `body` in a child process whose own mount namespace
// has a small file system at `dir`, made read-only between the two, and gives
// its exit status: 0 when the checks held, kNoMountNamespace when no such file
// system can be made here. Read-only for the whole file system: descriptors
// opened before (the output's anchors) cannot write either.
constexpr int kNoMountNamespace = 77;
int InFileSystemMadeReadOnly(const fs::path& dir, const std::function<void()>& setup,
                             const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0)
      std::_Exit(kNoMountNamespace);
    setup();
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ADD_FAILURE() << "cannot make the file system read-only: " << std::strerror(errno);
    } else {
      body();
    }
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A folder that cannot be made (its parent is on a read-only file system) is
// an ERROR with the system's reason, in every format, counted failed: never a
// skipped item, nor a file that is said to be missing in it; an output store
// that cannot open says why as well.
TEST(OutputFolderFailures, AFolderThatCannotBeMadeFailsItsItemsWithTheCause) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<IOutputStoreProvider>(const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor)> provider;
    const char* made;  // what the first folder's item made, below the output folder
    const char* cause;  // how the line above the ERROR line begins
  };
  const auto general = [](GeneralFormatMail format) {
    return [format](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) -> std::shared_ptr<IOutputStoreProvider> {
      return std::make_shared<OutputGeneralFormatStoreProvider>((out / "store").string(), format,
                                                                std::vector<std::int32_t>{},
                                                                std::vector<std::int32_t>{}, false, anchor);
    };
  };
  const auto archive = [](const fs::path& out, const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor) -> std::shared_ptr<IOutputStoreProvider> {
    return std::make_shared<OutputMSEStoreProvider>(out.string(), L"Archive", false, false, anchor);
  };
  const Row rows[] = {
      {"EML", general(EMLMailOutput()), "store/Mails", "Error while creating folder: "},
      {"mbox", general(MBOXMailOutput()), "store/Mails", "Error while opening file: "},
      {"Apple Mail archive", general(AppleMailArchiveMailOutput()), "store/Mails", "Error while creating folder: "},
      {"Entourage archive", archive, "Archive.rge", "Error while creating folder: "},
      {"EML store not made yet", general(EMLMailOutput()), nullptr, "ERROR : Failed to open output store at "},
      {"Entourage archive not made yet", archive, nullptr, "ERROR : Failed to open output store at "},
  };
  orvtest::TempDir tmp;
  auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
  auto root = std::static_pointer_cast<IAssetFolderMutable>(source->Root());
  auto made = std::make_shared<MailSource>(L"Made", std::string(), source, root, FolderTypeMail);
  auto inbox = std::make_shared<MailSource>(L"Inbox", std::string(), source, root, FolderTypeMail);
  inbox->items = {std::make_shared<LineEmail>("one"), std::make_shared<LineEmail>("two")};
  source->Root()->AddSubFolder(made);
  source->Root()->AddSubFolder(inbox);
  std::vector<std::shared_ptr<IOutputStoreProvider>> providers;
  std::vector<std::shared_ptr<OVFileSystem::OutputAnchor>> anchors;
  std::vector<std::shared_ptr<IAssetStoreMutable>> stores;
  const std::vector<Output> outputs = Outputs();
  const auto setup = [&] {
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const fs::path out = tmp.path() / std::to_string(i);
      fs::create_directories(out);
      anchors.push_back(OVFileSystem::AnchorOutputFolder(nullptr, out.string()));
      providers.push_back(rows[i].provider(out, anchors.back()));
      if (rows[i].made) {
        ASSERT_TRUE(providers.back()->GetTargetFolder(made, std::make_shared<LineEmail>("probe"), false));
        ASSERT_TRUE(fs::is_directory(out / rows[i].made)) << rows[i].name;
      }
    }
    // Folders of the contact, calendar, task and note outputs, opened before.
    for (const Output& output : outputs) stores.push_back(Open(output, tmp.path() / output.name));
  };

  const int status = InFileSystemMadeReadOnly(tmp.path(), setup, [&] {
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      SCOPED_TRACE(rows[i].name);
      auto logger = std::make_shared<storestest::RecordingLogger>();
      const ConversionResult result =
          RunConversion({inbox}, {.totalFolders = 1, .logger = logger, .provider = providers[i]});
      // Nothing more can be written there: the run ends after the first item.
      EXPECT_EQ(result.failed, 1);
      EXPECT_EQ(result.skipped, 0);
      EXPECT_EQ(result.status, ExportError);
      EXPECT_EQ(result.stopReason.find(L"(Read-only file system)") != std::wstring::npos, true)
          << ToNarrowString(result.stopReason);
      const auto texts = logger->Texts();
      const auto error = std::find_if(texts.begin(), texts.end(), storestest::IsItemErrorText);
      ASSERT_NE(error, texts.end());
      ASSERT_NE(error, texts.begin());
      const std::wstring& cause = *(error - 1);
      EXPECT_EQ(cause.rfind(UTF8ToWString(rows[i].cause), 0), 0u) << ToNarrowString(cause);
      EXPECT_THAT(ToNarrowString(cause), ::testing::EndsWith(" (Read-only file system)"));
    }
    for (std::size_t i = 0; i < stores.size(); ++i) {
      const Output& output = outputs[i];
      SCOPED_TRACE(output.name);
      auto child = stores[i]->GetRootFolderMutable()->CreateAssetFolder(L"Sub", FolderTypeSubFolder, "");
      ASSERT_TRUE(child);
      auto logger = std::make_shared<storestest::RecordingLogger>();
      const auto result = child->AddAsset(output.item("x\r\n"), nullptr, logger, nullptr, L"");
      EXPECT_EQ(result.status, AddAssetError);
      EXPECT_EQ(result.error, EROFS);
      EXPECT_EQ(result.reason, L"Error while creating folder: " + UTF8ToWString((tmp.path() / output.name / "Sub").string()) +
                                   L" (Read-only file system)");
      EXPECT_THAT(logger->Texts(), ::testing::ElementsAre(result.reason));
    }
  });
  if (status == kNoMountNamespace) GTEST_SKIP() << "no mount namespace here to make a read-only file system";
  EXPECT_EQ(status, 0) << "the conversions below a read-only folder failed their checks";
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
