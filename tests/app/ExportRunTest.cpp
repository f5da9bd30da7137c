#include "app/ExportRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <sys/stat.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "assets/AssetTestStore.h"
#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetStore.h"
#include "AppTestSupport.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/OrvaneLogger.h"
#include "app/RunReport.h"
#include "core/TextConversion.h"
#include "stores/eml/EMLAssetStore.h"
#include "stores/mbox/MBOXEmailAsset.h"
#include "support/EventStore.h"
#include "support/PSTTestStore.h"
#include "support/OutputTreeSeam.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

const char kMessage[] = "Subject: Hello\r\nFrom: a@example.com\r\n\r\nbody\r\n";

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using apptest::CountingPresenter;
using apptest::WithoutPermissionOverride;

class RecordingHost : public ExportRunHost {
 public:
  void ReportRootFailure(const std::string& root, int error) override {
    calls.push_back("failure " + root + (error ? " (" + FileErrorText(error) + ")" : ""));
  }
  void BeginProgress() override { calls.push_back("begin"); }
  void OpenGuide(const std::string& document) override { calls.push_back("guide " + document); }
  void EndProgress() override { calls.push_back("end"); }
  std::vector<std::string> calls;
};

// A source store of .eml files named `name`, each folder holding `files`.
std::shared_ptr<EMLAssetStore> Source(const fs::path& dir, const std::wstring& name,
                                      const std::vector<std::string>& files) {
  for (const auto& file : files) WriteFile(dir / file, kMessage);
  auto store = std::make_shared<EMLAssetStore>(dir.string(), name, true, "");
  EXPECT_EQ(store->Open({}), StoreOpenResult::Loaded);
  return store;
}

class ExportRunTest : public ::testing::Test {
 protected:
  ExportOutcome Run(std::vector<std::shared_ptr<IAssetFolder>> folders) {
    ExportOptions options;
    options.destination = (tmp.path() / "dest").string();
    options.outputFormatIndex = OutputFormatEML;
    options.folders = std::move(folders);
    options.makeProvider = makeProvider;
    return ExportRun(options, presenter, host).Run();
  }
  std::function<std::shared_ptr<IOutputStoreProvider>(std::int32_t, const std::string&)> makeProvider;
  orvtest::TempDir tmp;
  std::shared_ptr<CountingPresenter> presenter = std::make_shared<CountingPresenter>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
};

std::vector<std::shared_ptr<IAssetFolder>> All(std::initializer_list<std::shared_ptr<EMLAssetStore>> stores) {
  std::vector<std::shared_ptr<IAssetFolder>> folders;
  for (const auto& store : stores)
    for (const auto& folder : SelectAllFolders(store->GetRootFolder(0))) folders.push_back(folder);
  return folders;
}

TEST_F(ExportRunTest, ConvertsEachStoreBelowItsOwnFolder) {
  auto a = Source(tmp.path() / "a", L"archive.pst", {"Inbox/1.eml", "Inbox/2.eml", "Sent/3.eml"});
  auto b = Source(tmp.path() / "b", L"archive.pst", {"Inbox/4.eml"});
  fs::create_directories(tmp.path() / "dest" / "Converted Data");
  fs::create_directories(tmp.path() / "dest" / "Converted Data (1)");
  auto outcome = Run(All({a, b}));
  EXPECT_EQ(outcome.status, ExportSuccess);
  ASSERT_TRUE(outcome.rootCreated);
  const fs::path root = tmp.path() / "dest" / "Converted Data (2)";
  EXPECT_EQ(outcome.outputRoot, root.string());
  EXPECT_EQ(outcome.logPath, (root / "Detailed Conversion Report.txt").string());
  EXPECT_TRUE(fs::is_regular_file(root / "archive.pst" / "Mails" / "Inbox" / "Hello_2.eml"));
  EXPECT_TRUE(fs::is_regular_file(root / "archive.pst" / "Mails" / "Sent" / "Hello_1.eml"));
  EXPECT_TRUE(fs::is_regular_file(root / "archive.pst (1)" / "Mails" / "Inbox" / "Hello_1.eml"));
  EXPECT_EQ(ReadFile(root / "archive.pst (1)" / "Mails" / "Inbox" / "Hello_1.eml"), kMessage);
  EXPECT_EQ(presenter->overallTotal, 4);
  EXPECT_EQ(presenter->steps, 4);
  // The EML guide is due once per process (another test may have had it).
  ASSERT_GE(host->calls.size(), 2u);
  EXPECT_EQ(host->calls.front(), "begin");
  EXPECT_EQ(host->calls.back(), "end");
  if (host->calls.size() == 3) {
    EXPECT_EQ(host->calls[1], "guide Thunderbird Import Guide EML.pdf");
  }
  // The report text is what the log holds for memory; the file has it all.
  EXPECT_NE(outcome.reportText.find(L"Total number of items processed:3"), std::wstring::npos);
  EXPECT_NE(outcome.reportText.find(L"Total number of items processed:1"), std::wstring::npos);
  EXPECT_NE(ReadFile(outcome.logPath).find("Saved As: " + (root / "archive.pst (1)" / "Mails").string() + "/Inbox/"),
            std::string::npos);

  // The guide is offered by one run only.
  host->calls.clear();
  EXPECT_EQ(Run(All({b})).status, ExportSuccess);
  EXPECT_THAT(host->calls, ElementsAre("begin", "end"));
}

// Whatever another process put under the log's name before the run made it
// (a pipe, a link to a file elsewhere, a folder) is left alone: the run never
// waits on it nor writes through it, and its log takes the next free name.
TEST(CreateRunLog, ANameTakenBeforehandGivesTheNextFreeName) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
  };
  const Row rows[] = {
      {"a pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a hard link", [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside, at); }},
      {"a symbolic link", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    const fs::path root = tmp.path() / "Converted Data";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(root);
    WriteFile(outside, "theirs");
    row.plant(root / "Detailed Conversion Report.txt", outside);
    const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, root.string());
    std::string path;
    auto log = CreateRunLog(root.string(), anchor, path);
    ASSERT_TRUE(log);
    EXPECT_EQ(path, (root / "Detailed Conversion Report (1).txt").string());
    log->Log(L"line", false, true);
    EXPECT_EQ(ReadFile(path), "\xEF\xBB\xBFline\r\n");
    EXPECT_EQ(ReadFile(outside), "theirs");
  }
  // A cause that no other name mends is told.
  orvtest::TempDir tmp;
  std::string path;
  EXPECT_THROW(CreateRunLog((tmp.path() / "missing").string(), nullptr, path), std::system_error);
}

TEST_F(ExportRunTest, EmptySelectionStillWritesTheLog) {
  auto outcome = Run({});
  EXPECT_EQ(outcome.status, ExportSuccess);
  EXPECT_TRUE(fs::is_regular_file(outcome.logPath));
  EXPECT_TRUE(outcome.reportText.empty());
  EXPECT_EQ(presenter->overallTotal, 0);
}

TEST_F(ExportRunTest, DestinationThatCannotBeMadeIsAnErrorWithoutALog) {
  WriteFile(tmp.path() / "dest", "a file where the folder should be");
  auto outcome = Run({});
  EXPECT_EQ(outcome.status, ExportError);
  EXPECT_FALSE(outcome.rootCreated);
  // With the system's reason, for the report to give.
  EXPECT_THAT(host->calls,
              ElementsAre("failure " + (tmp.path() / "dest" / "Converted Data").string() + " (Not a directory)"));
}

// A root that cannot be used for a cause of the output tree's own is told in
// that cause's words, never as "Unknown error" with a number: in the alert of
// a root that cannot be made, and in the report of one made but moved away
// before it was held, whose old path is not named as where the data are.
TEST_F(ExportRunTest, ARootRefusedForACauseOfOurOwnIsToldInWords) {
  const fs::path root = tmp.path() / "dest" / "Converted Data";
  EXPECT_EQ(RootFailureText(root.string(), kErrorFolderReplaced),
            "Failed to save converted data at following path:\n\n" + root.string() +
                "\nReason: A folder of the output was moved, removed or replaced during the run");
  fs::create_directories(root.parent_path());
  OVFileSystem::OutputTreeSeam seam;
  seam.folderMade = [&](const std::string& path) {
    if (fs::path(path) == root) fs::rename(root, tmp.path() / "moved");
  };
  OVFileSystem::SetOutputTreeSeam(seam);
  auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml"});
  auto outcome = Run(All({a}));
  OVFileSystem::SetOutputTreeSeam({});
  EXPECT_EQ(outcome.status, ExportError);
  ASSERT_TRUE(outcome.rootCreated);
  EXPECT_FALSE(outcome.logMade);
  EXPECT_TRUE(fs::is_empty(tmp.path() / "moved"));
  ASSERT_TRUE(outcome.placesNow);
  std::string footer1, footer2;
  FootersFor(outcome.outputRoot, outcome.logPath, outcome.logLoss, outcome.logMade, footer1, footer2,
             outcome.placesNow());
  EXPECT_EQ(footer1, "Converted Data was saved at a folder that has since been moved or removed:\n" + root.string());
  EXPECT_EQ(footer2, "The detailed Log Report is missing: it could not be made (cannot open " + root.string() + " (" + FileErrorText(kErrorFolderReplaced) +
                         ")).\nIt was to be saved at following path:\n" + outcome.logPath);
}

TEST_F(ExportRunTest, FailedItemsCostThemselvesAndCancelEndsTheRun) {
  auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml"});
  // A directory named like a message cannot be read: the item fails.
  fs::create_directories(tmp.path() / "a" / "Inbox" / "broken.eml");
  a->Close(nullptr, nullptr);
  ASSERT_EQ(a->Open({}), StoreOpenResult::Loaded);
  auto b = Source(tmp.path() / "b", L"b.pst", {"Inbox/2.eml"});
  auto outcome = Run(All({a, b}));
  EXPECT_EQ(outcome.status, ExportCompletedWithFailures);
  // The failed item costs itself: the second store is converted too.
  EXPECT_TRUE(fs::is_regular_file(fs::path(outcome.outputRoot) / "b.pst" / "Mails" / "Inbox" / "Hello_1.eml"));
  EXPECT_NE(outcome.reportText.find(L"Total number of items failed:1"), std::wstring::npos);
  // ... and is counted against its file.
  ASSERT_EQ(outcome.totals.unconverted.size(), 1u);
  EXPECT_EQ(outcome.totals.unconverted[0].path, a->GetPath());
  EXPECT_EQ(outcome.totals.unconverted[0].kind, UnconvertedFile::Partly);
  EXPECT_EQ(outcome.totals.unconverted[0].reason.rfind(L"1 item failed", 0), 0u) << WStringToUTF8(outcome.totals.unconverted[0].reason);

  presenter->canceled = true;
  auto cancelled = Run(All({b}));
  EXPECT_EQ(cancelled.status, ExportCancelled);
  EXPECT_NE(cancelled.reportText.find(L"Operation canceled by user.\r\n"), std::wstring::npos);
}

TEST_F(ExportRunTest, FullDiskIsAnErrorWithLogLines) {
  const std::string big = std::string(kMessage) + std::string(512 * 1024, 'x') + "\r\n";
  WriteFile(tmp.path() / "a" / "Inbox" / "big.eml", big);
  auto a = Source(tmp.path() / "a", L"a.pst", {});
  // Files may not grow past 128 KiB: the message cannot be written, the log can.
  ExportOutcome outcome;
  orvtest::WithFileSizeLimit(128 * 1024, [&] { outcome = Run(All({a})); });
  EXPECT_EQ(outcome.status, ExportError);
  const std::string log = ReadFile(outcome.logPath);
  EXPECT_NE(log.find("ERROR : Error occurred while converting this item."), std::string::npos);
  EXPECT_NE(log.find("Total number of items failed:1"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(outcome.outputRoot) / "a.pst" / "Mails" / "Inbox" / "Hello_1.eml"));
}

// An output folder that answers every item with one status, or from its
// `failAfter`-th item on throws what a store throws on a write the system
// refuses with `error` (ENOSPC: a full disk).
class ScriptedFolder : public assettest::TestFolder {
 public:
  ScriptedFolder(std::weak_ptr<IAssetStoreMutable> store, AddAssetStatus status, int failAfter = -1,
                 int error = ENOSPC)
      : TestFolder(L"out", std::string(), std::move(store), std::weak_ptr<IAssetFolderMutable>()),
        status_(status),
        failAfter_(failAfter),
        error_(error) {}
  AddAssetResult AddAsset(std::shared_ptr<IAsset>, std::shared_ptr<IProgressPresenter>, std::shared_ptr<ILogger>,
                          std::shared_ptr<ICancelable>, const std::wstring&) override {
    if (failAfter_ >= 0 && added_++ >= failAfter_)
      throw std::system_error(error_, std::generic_category(), "cannot write /out/Inbox.mbox");
    return {status_, std::string()};
  }

 private:
  AddAssetStatus status_;
  int failAfter_;
  int error_;
  int added_ = 0;
};

class ScriptedProvider : public IOutputStoreProvider {
 public:
  ScriptedProvider(std::shared_ptr<IAssetFolderMutable> folder, bool throwOnClose)
      : folder_(std::move(folder)), throwOnClose_(throwOnClose) {}
  std::function<void()> onClose;  // runs first in CloseStores
  int refusal = 0;                 // what OutputRefusal answers
  std::shared_ptr<IAssetFolderMutable> GetTargetFolder(std::shared_ptr<IAssetFolder>, std::shared_ptr<IAsset>,
                                                       bool) override {
    return folder_;
  }
  std::vector<std::shared_ptr<IAssetStore>> GetStores() override { return {}; }
  std::int32_t CloseStores(std::shared_ptr<IProgressPresenter>, std::shared_ptr<ILogger>) override {
    if (onClose) onClose();
    if (throwOnClose_) throw std::runtime_error("cannot close");
    return 0;
  }
  int OutputRefusal() override { return refusal; }

 private:
  std::shared_ptr<IAssetFolderMutable> folder_;
  bool throwOnClose_;
};

TEST_F(ExportRunTest, ALaterCleanStoreDoesNotHideEarlierFailures) {
  auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml", "Inbox/2.eml"});
  auto b = Source(tmp.path() / "b", L"b.pst", {"Inbox/3.eml"});
  auto out = assettest::MakeOpenStore();
  std::vector<std::string> roots;
  makeProvider = [&](std::int32_t, const std::string& root) -> std::shared_ptr<IOutputStoreProvider> {
    roots.push_back(fs::path(root).filename().string());
    const bool first = roots.size() == 1;
    return std::make_shared<ScriptedProvider>(
        std::make_shared<ScriptedFolder>(out, first ? AddAssetFailed : AddAssetWritten), false);
  };
  auto outcome = Run(All({a, b}));
  EXPECT_THAT(roots, ElementsAre("a.pst", "b.pst"));  // load order
  EXPECT_EQ(outcome.status, ExportCompletedWithFailures);
}

TEST_F(ExportRunTest, ExceptionsOutsideTheDriverAreAnErrorOfTheirFileAndStillReport) {
  auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml"});
  auto b = Source(tmp.path() / "b", L"b.pst", {"Inbox/2.eml"});
  int made = 0;
  makeProvider = [&](std::int32_t, const std::string&) -> std::shared_ptr<IOutputStoreProvider> {
    ++made;
    throw std::runtime_error("no provider");
  };
  auto outcome = Run(All({a, b}));
  EXPECT_EQ(outcome.status, ExportError);
  EXPECT_EQ(made, 2);  // each file is tried
  EXPECT_NE(outcome.reportText.find(L"Exception occurred during conversion - no provider"), std::wstring::npos);
  EXPECT_NE(ReadFile(outcome.logPath).find("Exception occurred during conversion - no provider"), std::string::npos);
  EXPECT_EQ(host->calls.front(), "begin");
  EXPECT_EQ(host->calls.back(), "end");

  auto out = assettest::MakeOpenStore();
  makeProvider = [&](std::int32_t, const std::string&) -> std::shared_ptr<IOutputStoreProvider> {
    return std::make_shared<ScriptedProvider>(std::make_shared<ScriptedFolder>(out, AddAssetWritten), true);
  };
  auto closing = Run(All({a}));
  EXPECT_EQ(closing.status, ExportError);
  EXPECT_NE(closing.reportText.find(L"Exception occurred during conversion - cannot close"), std::wstring::npos);
}

// The log and the report end with the whole run's totals and name every file
// the run did not convert, or not to its end, with why: one that did not load,
// the one a cancel cut short, and the ones after it.
TEST_F(ExportRunTest, TheRunEndsWithItsTotalsAndTheFilesItDidNotConvert) {
  auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml", "Inbox/2.eml", "Sent/3.eml"});
  auto b = Source(tmp.path() / "b", L"b.pst", {"Inbox/4.eml", "Inbox/5.eml"});
  auto c = Source(tmp.path() / "c", L"c.pst", {"Inbox/6.eml"});
  struct CancellingPresenter : CountingPresenter {
    void Step(std::int64_t units) override {
      CountingPresenter::Step(units);
      if (steps == 4) canceled = true;  // after the first item of b
    }
  };
  presenter = std::make_shared<CancellingPresenter>();
  ExportOptions options;
  options.destination = (tmp.path() / "dest").string();
  options.outputFormatIndex = OutputFormatEML;
  options.folders = All({a, b, c});
  options.notLoaded = {{"/in/caf\xE9.pst", UnconvertedFile::NotLoaded, L"The file is empty"}};
  const auto outcome = ExportRun(options, presenter, host).Run();
  EXPECT_EQ(outcome.status, ExportError);  // a file did not load: worse than the cancel
  EXPECT_EQ(outcome.totals.Status().outcome, RunOutcome::Cancelled);
  EXPECT_EQ(outcome.totals.files, 4);
  EXPECT_EQ(outcome.totals.processed, 4);
  const std::vector<std::wstring> summary = {
      std::wstring(70, L'\u25A0'),
      L"Summary of the whole run: 4 files, 1 converted, 1 converted in part, 2 not converted",
      L"Operation canceled by user.",
      L"Total number of items processed in all files:4",
      L"Total number of items written incomplete in all files:0",
      L"Total number of items failed in all files:0",
      L"Total number of items skipped in all files:0",
      L"Files not converted:",
      // The cancel's files are no error of the run; the one that did not load is.
      L"ERROR : /in/caf\\xE9.pst - not loaded: The file is empty",
      UTF8ToWString(b->GetPath()) + L" - converted in part: Operation canceled by user",
      UTF8ToWString(c->GetPath()) + L" - not converted: Operation canceled by user",
  };
  EXPECT_EQ(RunSummaryLines(outcome.totals), summary);
  std::wstring tail;
  for (const auto& line : summary) tail += line + L"\r\n";
  // Last in the report and in the log, every line ending in CR LF.
  ASSERT_GE(outcome.reportText.size(), tail.size());
  EXPECT_EQ(outcome.reportText.substr(outcome.reportText.size() - tail.size()), tail);
  const std::string log = ReadFile(outcome.logPath);
  const std::string fileTail = WStringToUTF8(tail);
  ASSERT_GE(log.size(), fileTail.size());
  EXPECT_EQ(log.substr(log.size() - fileTail.size()), fileTail);
  for (std::size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1))
    ASSERT_EQ(log[at - 1], '\r') << "a line ending in a bare LF at byte " << at;
}

// What goes wrong in one file costs that file, or its items: the run goes on
// with the next file. Only an output that takes nothing more (or a cancel,
// below) ends the run, and the files left are named with why.
TEST_F(ExportRunTest, WhatEndsTheRunAfterAFile) {
  struct Row {
    const char* name;
    AddAssetStatus addStatus;  // a's items
    std::function<void()> closeA;  // as a's output closes
    bool noProviderForA;
    std::int32_t status;
    std::int64_t processed, failed;
    std::vector<UnconvertedFile> unconverted;  // paths: "a" and "b" for the two files
    RunOutcome outcome = RunOutcome::Errors;   // no item counted lost, a file not converted
  };
  const fs::path root = tmp.path() / "dest" / "Converted Data";
  const std::vector<Row> rows = {
      {"items failed", AddAssetError, {}, false, ExportCompletedWithFailures, 1, 2,
       {{"a", UnconvertedFile::NotConverted, L"2 items failed"}}, RunOutcome::ItemsLost},
      {"no provider", AddAssetWritten, {}, true, ExportError, 1, 0,
       {{"a", UnconvertedFile::NotConverted, L"no provider"}}},
      {"no space while closing",
       AddAssetWritten,
       [] { throw std::system_error(ENOSPC, std::generic_category(), "cannot close /out/Inbox.mbox"); },
       false,
       ExportError,
       2,
       0,
       {{"a", UnconvertedFile::Partly, L"cannot close /out/Inbox.mbox: No space left on device"},
        {"b", UnconvertedFile::NotConverted, L"cannot close /out/Inbox.mbox: No space left on device"}}},
      {"the output root moved away",
       AddAssetWritten,
       [&] { fs::rename(root, tmp.path() / "dest" / "Moved"); },
       false,
       ExportError,
       2,
       0,
       {{"b", UnconvertedFile::NotConverted, L"the output folder " + root.wstring() + L" is gone"}}},
      {"the destination moved, the root with it",
       AddAssetWritten,
       [&] { fs::rename(tmp.path() / "dest", tmp.path() / "dest moved"); },
       false,
       ExportError,
       2,
       0,
       {{"b", UnconvertedFile::NotConverted, L"the output folder " + root.wstring() + L" is gone"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(tmp.path() / "dest");
    fs::remove_all(tmp.path() / "a");
    fs::remove_all(tmp.path() / "b");
    auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml", "Inbox/2.eml"});
    auto b = Source(tmp.path() / "b", L"b.pst", {"Inbox/3.eml"});
    auto out = assettest::MakeOpenStore();
    makeProvider = [&](std::int32_t, const std::string& storeRoot) -> std::shared_ptr<IOutputStoreProvider> {
      const bool forA = fs::path(storeRoot).filename() == "a.pst";
      if (forA && row.noProviderForA) throw std::runtime_error("no provider");
      auto provider = std::make_shared<ScriptedProvider>(
          std::make_shared<ScriptedFolder>(out, forA ? row.addStatus : AddAssetWritten), false);
      if (forA) provider->onClose = row.closeA;
      return provider;
    };
    auto outcome = Run(All({a, b}));
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.totals.processed, row.processed);
    EXPECT_EQ(outcome.totals.failed, row.failed);
    ASSERT_EQ(outcome.totals.unconverted.size(), row.unconverted.size());
    for (std::size_t i = 0; i < row.unconverted.size(); ++i) {
      const auto& [path, kind, reason] = row.unconverted[i];
      EXPECT_EQ(outcome.totals.unconverted[i].path, (path == "a" ? a : b)->GetPath());
      EXPECT_EQ(outcome.totals.unconverted[i].kind, kind);
      EXPECT_EQ(outcome.totals.unconverted[i].reason, reason);
      // A file not converted gets its ERROR line at the run's end (also after the root moved
      // away with the log in it), and the run's status line points at it.
      if (kind == UnconvertedFile::NotConverted) {
        EXPECT_NE(outcome.reportText.find(L"\r\nERROR : " + UTF8ToWString((path == "a" ? a : b)->GetPath()) +
                                          L" - not converted: "),
                  std::wstring::npos)
            << WStringToUTF8(outcome.reportText);
      }
    }
    EXPECT_EQ(outcome.totals.Status().outcome, row.outcome);
    EXPECT_NE(outcome.reportText.find(L"not converted\r\nOperation completed with errors. Please look for ERROR"),
              std::wstring::npos)
        << WStringToUTF8(outcome.reportText);
  }
}

// A full disk: the item says why, the run stops there as an error, the items
// of the file it did not come to count failed, and the file it stopped in
// (with how many of its items were written) and the files after it are named
// with the same cause. A file that met it before any item was written is not
// converted, not in part.
TEST_F(ExportRunTest, AFullDiskEndsTheRunAndNamesTheFilesLeft) {
  struct Row {
    int written;  // items written before the disk is full
    const char* first;
  };
  for (const Row& row : {Row{1, " - converted in part: "}, Row{0, " - not converted: "}}) {
    SCOPED_TRACE(row.written);
    orvtest::TempDir in;
    auto a = Source(in.path() / "a", L"a.pst", {"Inbox/1.eml", "Inbox/2.eml", "Sent/3.eml"});
    auto b = Source(in.path() / "b", L"b.pst", {"Inbox/4.eml"});
    auto out = assettest::MakeOpenStore();
    makeProvider = [&](std::int32_t, const std::string&) -> std::shared_ptr<IOutputStoreProvider> {
      return std::make_shared<ScriptedProvider>(std::make_shared<ScriptedFolder>(out, AddAssetWritten, row.written),
                                                false);
    };
    auto outcome = Run(All({a, b}));
    EXPECT_EQ(outcome.status, ExportError);
    const std::string log = ReadFile(outcome.logPath);
    const std::string cause = "cannot write /out/Inbox.mbox: No space left on device";
    EXPECT_NE(log.find("ERROR : Error occurred while converting this item.\r\nItem " + std::to_string(row.written + 1) +
                       " of folder /Inbox/ was not converted: " + cause + "\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Begin processing Folder: /Sent/"), std::string::npos);
    EXPECT_NE(log.find(a->GetPath() + row.first + std::to_string(row.written) +
                       " of 3 items written; the first cause: " + cause),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(b->GetPath() + " - not converted: " + cause), std::string::npos);
    EXPECT_EQ(outcome.totals.processed, row.written);
    EXPECT_EQ(outcome.totals.failed, 3 - row.written);
    EXPECT_NE(outcome.reportText.find(L"Files not converted:"), std::wstring::npos);
  }
}

// An output folder that answers its n-th item (from 0) as `answer` says.
class AnsweringFolder : public assettest::TestFolder {
 public:
  AnsweringFolder(std::weak_ptr<IAssetStoreMutable> store, std::function<AddAssetResult(int)> answer)
      : TestFolder(L"out", std::string(), std::move(store), std::weak_ptr<IAssetFolderMutable>()),
        answer_(std::move(answer)) {}
  AddAssetResult AddAsset(std::shared_ptr<IAsset>, std::shared_ptr<IProgressPresenter>, std::shared_ptr<ILogger>,
                          std::shared_ptr<ICancelable>, const std::wstring&) override {
    return answer_(added_++);
  }

 private:
  std::function<AddAssetResult(int)> answer_;
  int added_ = 0;
};

// A file counts as converted only when every item it gave was written; one
// that lost some is converted in part and one that lost all is not converted,
// each with the count and the first cause.
TEST_F(ExportRunTest, EachFileCountsAsWhatWasWritten) {
  const AddAssetResult written{AddAssetWritten, std::string()};
  const AddAssetResult refused{AddAssetError, std::string(), L"cannot write /out/2.eml: Permission denied", EACCES};
  const AddAssetResult skipped{AddAssetSkipped, std::string(), L"no place for it"};
  struct Row {
    const char* name;
    std::function<AddAssetResult(int)> b;  // b's answers; a and c write everything
    std::int32_t status;
    const wchar_t* files;
    std::vector<UnconvertedFile> unconverted;  // "b" stands for b's path
  };
  const std::vector<Row> rows = {
      {"all written", [&](int) { return written; }, ExportSuccess, L"3 files, 3 converted", {}},
      // Left out on purpose: nothing failed.
      {"one skipped", [&](int n) { return n == 0 ? skipped : written; }, ExportCompletedWithFailures,
       L"3 files, 3 converted", {}},
      {"one of two failed", [&](int n) { return n == 0 ? written : refused; }, ExportCompletedWithFailures,
       L"3 files, 2 converted, 1 converted in part",
       {{"b", UnconvertedFile::Partly, L"1 item failed: cannot write /out/2.eml: Permission denied"}}},
      {"both failed", [&](int) { return refused; }, ExportCompletedWithFailures,
       L"3 files, 2 converted, 1 not converted",
       {{"b", UnconvertedFile::NotConverted,
         L"2 items failed, the first: cannot write /out/2.eml: Permission denied"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir in;
    auto a = Source(in.path() / "a", L"a.pst", {"Inbox/1.eml"});
    auto b = Source(in.path() / "b", L"b.pst", {"Inbox/2.eml", "Inbox/3.eml"});
    auto c = Source(in.path() / "c", L"c.pst", {"Inbox/4.eml"});
    auto out = assettest::MakeOpenStore();
    makeProvider = [&](std::int32_t, const std::string& root) -> std::shared_ptr<IOutputStoreProvider> {
      const bool forB = fs::path(root).filename() == "b.pst";
      return std::make_shared<ScriptedProvider>(
          std::make_shared<AnsweringFolder>(out, forB ? row.b : [&](int) { return written; }), false);
    };
    auto outcome = Run(All({a, b, c}));
    EXPECT_EQ(outcome.status, row.status);
    const auto summary = RunSummaryLines(outcome.totals);
    ASSERT_GE(summary.size(), 2u);
    EXPECT_EQ(summary[1], L"Summary of the whole run: " + std::wstring(row.files));
    ASSERT_EQ(outcome.totals.unconverted.size(), row.unconverted.size());
    for (std::size_t i = 0; i < row.unconverted.size(); ++i) {
      EXPECT_EQ(outcome.totals.unconverted[i].path, b->GetPath());
      EXPECT_EQ(outcome.totals.unconverted[i].kind, row.unconverted[i].kind);
      EXPECT_EQ(outcome.totals.unconverted[i].reason, row.unconverted[i].reason);
    }
  }
}

// An output folder whose items, once `lose` is set, are found moved by the
// next look after its last pass (the run's end).
class TakenAwayFolder : public AnsweringFolder {
 public:
  using AnsweringFolder::AnsweringFolder;
  void CheckWrittenAtEnd() override {
    if (lose && !taken_) lost_ = written_;
    taken_ = taken_ || lose;
  }
  LostItems TakeLostItems() override { return std::exchange(lost_, LostItems{}); }
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancel,
                          const std::wstring& name) override {
    const AddAssetResult result = AnsweringFolder::AddAsset(asset, presenter, logger, cancel, name);
    if (result.status == AddAssetWritten) ++written_.count;
    return result;
  }
  bool lose = false;

 private:
  LostItems written_{0, "/out/moved"};
  LostItems lost_;
  bool taken_ = false;
};

// What the run's end finds taken away from earlier files moves their items
// from written to failed: a file listed already gets its entry counted anew,
// one converted whole gets an entry in its place, in the files' order after
// those not loaded, converted in part even when none of its items stands.
TEST_F(ExportRunTest, TheRunsEndCountsWhatWasTakenAwayFromEachFileInItsPlace) {
  const AddAssetResult written{AddAssetWritten, std::string()};
  const AddAssetResult refused{AddAssetError, std::string(), L"cannot write /out/2.eml: Permission denied", EACCES};
  auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml"});
  auto b = Source(tmp.path() / "b", L"b.pst", {"Inbox/2.eml", "Inbox/3.eml"});
  auto c = Source(tmp.path() / "c", L"c.pst", {"Inbox/4.eml"});
  auto out = assettest::MakeOpenStore();
  std::vector<std::shared_ptr<TakenAwayFolder>> folders;
  makeProvider = [&](std::int32_t, const std::string& root) -> std::shared_ptr<IOutputStoreProvider> {
    const bool forB = fs::path(root).filename() == "b.pst";
    auto folder = std::make_shared<TakenAwayFolder>(out, [&, forB](int n) { return forB && n == 0 ? refused : written; });
    auto provider = std::make_shared<ScriptedProvider>(folder, false);
    // Taken away once its file is over, while the next converts: a and b, not c.
    if (fs::path(root).filename() != "c.pst") provider->onClose = [folder] { folder->lose = true; };
    folders.push_back(folder);
    return provider;
  };
  ExportOptions options;
  options.destination = (tmp.path() / "dest").string();
  options.outputFormatIndex = OutputFormatEML;
  options.folders = All({a, b, c});
  options.makeProvider = makeProvider;
  options.notLoaded = {{"/in/broken.pst", UnconvertedFile::NotLoaded, L"not a personal-folder file"}};
  const ExportOutcome outcome = ExportRun(options, presenter, host).Run();
  EXPECT_EQ(outcome.totals.processed, 1);
  EXPECT_EQ(outcome.totals.failed, 3);
  const auto summary = RunSummaryLines(outcome.totals);
  ASSERT_GE(summary.size(), 2u);
  EXPECT_EQ(summary[1], L"Summary of the whole run: 4 files, 1 converted, 2 converted in part, 1 not converted");
  ASSERT_EQ(outcome.totals.unconverted.size(), 3u);
  EXPECT_EQ(outcome.totals.unconverted[0].path, "/in/broken.pst");
  const std::wstring moved = L"/out/moved was moved, removed or replaced after ";
  EXPECT_EQ(outcome.totals.unconverted[1].path, a->GetPath());
  EXPECT_EQ(outcome.totals.unconverted[1].kind, UnconvertedFile::Partly);
  EXPECT_EQ(outcome.totals.unconverted[1].reason, L"1 item failed: " + moved + UTF8ToWString(a->GetPath()) +
                                                      L" was converted");
  EXPECT_EQ(outcome.totals.unconverted[2].path, b->GetPath());
  EXPECT_EQ(outcome.totals.unconverted[2].kind, UnconvertedFile::Partly);
  EXPECT_EQ(outcome.totals.unconverted[2].reason,
            L"2 items failed, the first: cannot write /out/2.eml: Permission denied");
  EXPECT_EQ(outcome.status, ExportError);  // a file not loaded
  const std::string log = ReadFile(outcome.logPath);
  EXPECT_THAT(log, ::testing::HasSubstr("ERROR : /out/moved was moved, removed or replaced after " + b->GetPath() +
                             " was converted: 1 item written to it is lost.\r\n"));
}

// A run that wrote nothing did not complete, whatever its items' failures were.
TEST_F(ExportRunTest, ARunThatWroteNothingFailed) {
  auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml", "Inbox/2.eml"});
  auto out = assettest::MakeOpenStore();
  makeProvider = [&](std::int32_t, const std::string&) -> std::shared_ptr<IOutputStoreProvider> {
    return std::make_shared<ScriptedProvider>(std::make_shared<ScriptedFolder>(out, AddAssetError), false);
  };
  auto outcome = Run(All({a}));
  EXPECT_EQ(outcome.status, ExportError);
  EXPECT_EQ(outcome.totals.processed, 0);
  EXPECT_EQ(outcome.totals.Status().outcome, RunOutcome::Failed);
  ASSERT_EQ(outcome.totals.unconverted.size(), 1u);
  EXPECT_EQ(outcome.totals.unconverted[0].kind, UnconvertedFile::NotConverted);
  EXPECT_EQ(outcome.totals.unconverted[0].reason, L"2 items failed");
}

// An output that refuses every write once the first file is written: when
// the output's own folder takes nothing more, the run ends there as on a
// full disk, and the files it did not write are named with the cause; when
// only the items refuse (the folder still takes new entries), it goes on.
TEST_F(ExportRunTest, AnOutputThatRefusesEveryWriteAfterTheFirstFile) {
  struct Row {
    const char* name;
    int refusal;  // what the provider finds of its own folder
    const wchar_t* files;
    bool cReached;
  };
  const std::wstring cause = L"cannot write /out/Inbox.mbox: Operation not permitted";
  for (const Row& row : {Row{"the folder refuses", EPERM, L"3 files, 1 converted, 2 not converted", false},
                         Row{"only the items refuse", 0, L"3 files, 1 converted, 2 not converted", true}}) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir in;
    auto a = Source(in.path() / "a", L"a.pst", {"Inbox/1.eml", "Sent/2.eml"});
    auto b = Source(in.path() / "b", L"b.pst", {"Inbox/3.eml", "Inbox/4.eml"});
    auto c = Source(in.path() / "c", L"c.pst", {"Inbox/5.eml"});
    auto out = assettest::MakeOpenStore();
    makeProvider = [&](std::int32_t, const std::string& root) -> std::shared_ptr<IOutputStoreProvider> {
      const bool first = fs::path(root).filename() == "a.pst";
      auto provider = std::make_shared<ScriptedProvider>(
          std::make_shared<ScriptedFolder>(out, AddAssetWritten, first ? -1 : 0, EPERM), false);
      if (!first) provider->refusal = row.refusal;
      return provider;
    };
    auto outcome = Run(All({a, b, c}));
    EXPECT_EQ(outcome.status, row.cReached ? ExportCompletedWithFailures : ExportError);
    EXPECT_EQ(outcome.totals.processed, 2);
    // Ended early, b's second item is counted failed, not reached.
    EXPECT_EQ(outcome.totals.failed, row.cReached ? 3 : 2);
    const auto summary = RunSummaryLines(outcome.totals);
    ASSERT_GE(summary.size(), 2u);
    EXPECT_EQ(summary[1], L"Summary of the whole run: " + std::wstring(row.files));
    ASSERT_EQ(outcome.totals.unconverted.size(), 2u);
    EXPECT_EQ(outcome.totals.unconverted[0].path, b->GetPath());
    EXPECT_EQ(outcome.totals.unconverted[1].path, c->GetPath());
    for (const auto& file : outcome.totals.unconverted) EXPECT_EQ(file.kind, UnconvertedFile::NotConverted);
    const std::string log = ReadFile(outcome.logPath);
    EXPECT_EQ(log.find("Processing Content From: " + c->GetPath()) != std::string::npos, row.cReached);
    if (row.cReached) {
      EXPECT_EQ(outcome.totals.unconverted[0].reason, L"2 items failed, the first: " + cause);
    } else {
      EXPECT_EQ(outcome.totals.unconverted[0].reason, L"0 of 2 items written; the first cause: " + cause);
      EXPECT_EQ(outcome.totals.unconverted[1].reason, cause);
      // The second of b's items is never offered.
      EXPECT_EQ(log.find("Item 2 of folder /Inbox/"), std::string::npos) << log;
    }
    EXPECT_NE(log.find(WStringToUTF8(L"Summary of the whole run: " + std::wstring(row.files))), std::string::npos);
  }
}

// Sets or clears the immutable flag of folders; what it set is cleared at the end.
class ImmutableFolders {
 public:
  ~ImmutableFolders() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) Set(*it, false);
  }
  // False when the file system or the process cannot make folders immutable.
  bool Make(const fs::path& dir) {
    if (!Set(dir, true)) return false;
    made_.push_back(dir);
    return true;
  }
  static bool Set(const fs::path& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

 private:
  std::vector<fs::path> made_;
};

// The same on a real file system: the output root and every folder in it made
// immutable (as `chattr -R +i` does) once the first file is written, or as
// the second begins. Needs a file system and rights that allow the flag.
TEST_F(ExportRunTest, AnImmutableOutputTakesNoLaterFile) {
  {
    orvtest::TempDir probe;
    ImmutableFolders folders;
    if (!folders.Make(probe.path())) GTEST_SKIP() << "folders cannot be made immutable here";
  }
  struct Row {
    const char* name;
    bool atSecondFile;  // else: after the first file's last item
    bool afterLastItem;  // after the last file's last item: nothing is left to write
  };
  for (const Row& row : {Row{"after the first file", false, false}, Row{"as the second file begins", true, false},
                         Row{"after the last item", false, true}}) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir in;
    auto a = Source(in.path() / "a", L"a.pst", {"Inbox/1.eml", "Sent/2.eml"});
    auto b = Source(in.path() / "b", L"b.pst", {"Inbox/3.eml"});
    auto c = Source(in.path() / "c", L"c.pst", {"Inbox/4.eml"});
    const fs::path dest = tmp.path() / row.name;
    const fs::path root = dest / "Converted Data";
    ImmutableFolders immutable;
    bool made = false;
    auto freeze = [&] {
      if (made) return;
      made = true;
      ASSERT_TRUE(immutable.Make(root));
      for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory()) ASSERT_TRUE(immutable.Make(entry.path()));
    };
    struct Freezing : CountingPresenter {
      std::function<void()> onStep, onFile;
      void Step(std::int64_t units) override {
        CountingPresenter::Step(units);
        if (onStep) onStep();
      }
      void PostFilePath(const std::wstring& path) override {
        CountingPresenter::PostFilePath(path);
        if (onFile) onFile();
      }
    };
    auto freezing = std::make_shared<Freezing>();
    if (row.atSecondFile)
      freezing->onFile = [&] {
        if (freezing->paths.size() == 2) freeze();
      };
    else
      freezing->onStep = [&] {
        if (freezing->steps == (row.afterLastItem ? 4 : 2)) freeze();
      };
    ExportOptions options;
    options.destination = dest.string();
    options.outputFormatIndex = OutputFormatEML;
    options.folders = All({a, b, c});
    const auto outcome = ExportRun(options, freezing, host).Run();
    ASSERT_TRUE(made);
    if (row.afterLastItem) {
      // Everything is in place: a root that would take no further file costs nothing.
      EXPECT_EQ(outcome.status, ExportSuccess);
      EXPECT_EQ(outcome.totals.processed, 4);
      EXPECT_TRUE(outcome.totals.unconverted.empty());
      const auto summary = RunSummaryLines(outcome.totals);
      ASSERT_GE(summary.size(), 3u);
      EXPECT_EQ(summary[1], L"Summary of the whole run: 3 files, 3 converted");
      EXPECT_EQ(summary[2], L"Operation completed successfully.");
      const std::string log = ReadFile(outcome.logPath);
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(outcome.status, ExportError);
    EXPECT_EQ(outcome.totals.processed, 2);
    const auto summary = RunSummaryLines(outcome.totals);
    ASSERT_GE(summary.size(), 2u);
    EXPECT_EQ(summary[1], L"Summary of the whole run: 3 files, 1 converted, 2 not converted");
    ASSERT_EQ(outcome.totals.unconverted.size(), 2u);
    EXPECT_EQ(outcome.totals.unconverted[0].path, b->GetPath());
    EXPECT_EQ(outcome.totals.unconverted[1].path, c->GetPath());
    for (const auto& file : outcome.totals.unconverted) {
      EXPECT_EQ(file.kind, UnconvertedFile::NotConverted);
      EXPECT_NE(file.reason.find(L"Operation not permitted"), std::wstring::npos) << WStringToUTF8(file.reason);
    }
    EXPECT_TRUE(fs::is_regular_file(root / "a.pst" / "Mails" / "Sent" / "Hello_1.eml"));
    // c was never begun.
    EXPECT_EQ(ReadFile(outcome.logPath).find("Processing Content From: " + c->GetPath()), std::string::npos);
  }
}

// A presenter that calls `onItem` after each item's step.
struct SteppingPresenter : CountingPresenter {
  std::function<void()> onItem;
  void Step(std::int64_t units) override {
    CountingPresenter::Step(units);
    if (onItem) onItem();
  }
};

// The regular file of that name below `dir`; empty when there is none.
fs::path FindFile(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == name && it->is_regular_file()) return it->path();
  return fs::path();
}

// The log moved, removed or replaced by another while the run goes on: what
// was logged since is not at its path, which counts as lines of the log lost
// (the run ends with warnings, exit 3), and the footer says so.
TEST_F(ExportRunTest, ALogTakenAwayMidRunCountsAsLinesLost) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& log)> take;  // after the first item
  };
  const std::vector<Row> rows = {
      {"left alone", nullptr},
      {"removed", [](const fs::path& log) { fs::remove(log); }},
      {"replaced", [](const fs::path& log) {
         fs::remove(log);
         WriteFile(log, "another\r\n");
       }},
      {"moved within the output folder", [](const fs::path& log) { fs::rename(log, log.parent_path() / "moved.txt"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir in, out;
    auto a = Source(in.path() / "a", L"a.pst", {"Inbox/1.eml", "Inbox/2.eml"});
    const fs::path log = out.path() / "Converted Data" / "Detailed Conversion Report.txt";
    auto stepping = std::make_shared<SteppingPresenter>();
    stepping->onItem = [&] {
      if (stepping->steps == 1 && row.take) row.take(log);
    };
    ExportOptions options;
    options.destination = out.path().string();
    options.outputFormatIndex = OutputFormatEML;
    options.folders = All({a});
    const auto outcome = ExportRun(options, stepping, host).Run();
    EXPECT_EQ(outcome.totals.processed, 2);
    EXPECT_EQ(outcome.totals.failed, 0);
    const std::string report = WStringToUTF8(outcome.reportText);
    std::string footer1, footer2;
    FootersFor(outcome.outputRoot, outcome.logPath, outcome.logLoss, outcome.logMade, footer1, footer2,
               outcome.placesNow());
    if (!row.take) {
      EXPECT_EQ(outcome.status, ExportSuccess);
      EXPECT_FALSE(outcome.totals.logIncomplete);
      EXPECT_EQ(footer2, "A detailed Log Report is saved at following path:\n" + log.string());
      continue;
    }
    EXPECT_TRUE(outcome.totals.logIncomplete);
    EXPECT_EQ(outcome.totals.Status().outcome, RunOutcome::Warnings);
    EXPECT_EQ(outcome.totals.Status().exitCode, RunExitItemsFailed);
    EXPECT_EQ(outcome.status, ExportCompletedWithFailures);
    EXPECT_THAT(report, ::testing::HasSubstr("WARNING: the log " + log.string() +
                                             " was moved, removed or replaced during the run"));
    EXPECT_THAT(report, ::testing::HasSubstr("\r\nOperation completed with warnings."));
    EXPECT_THAT(footer2, ::testing::StartsWith("The detailed Log Report is not whole: it was moved, removed or "
                                               "replaced during the run.\n"));
  }
}

// A personal-folder file of four contacts in its contacts folder.
void WriteFourContacts(const fs::path& path) {
  auto store = orvtest::OpenPSTStore(path, true);
  auto contacts = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetDefaultFolderMutable(AssetKindContact, true));
  ASSERT_TRUE(contacts);
  for (int i = 1; i <= 4; ++i) {
    auto contact = contacts->CreatePSTMessage(contacts->GetPSTFolder(), L"IPM.Contact");
    contact->get_property_bag().write_wstring_prop(pstdb::tag_display_name, L"Contact " + std::to_wstring(i));
    MessageSave(contact);
  }
  contacts->EndWrite(nullptr, nullptr, nullptr);
  store->CommitWrites(nullptr);
  store->Close(nullptr, nullptr);
}

// The output folder of the items being written (of their mailbox or merged
// file) moved away and back while the run goes on: the items that went to it
// while it was away fail, those it held are counted written once the file's
// end finds that very folder (file) where the run made it, and the file is
// converted in part. A folder that does not come back keeps them lost, and its
// file is still converted in part: items of it were written.
TEST_F(ExportRunTest, AFolderMovedAwayAndBackKeepsItsItemsInPlace) {
  enum class Items { Mail, Events, Contacts };
  struct Row {
    const char* name;
    std::int32_t format;
    Items items;
    const char* written;  // the file of the first item: its folder is moved
    bool back;
    std::int64_t processed, failed;
    std::int32_t status;  // none in place: the run wrote nothing that stands
  };
  const Row rows[] = {
      {"EML, back", OutputFormatEML, Items::Mail, "Hello_1.eml", true, 2, 2, ExportCompletedWithFailures},
      {"EML, not back", OutputFormatEML, Items::Mail, "Hello_1.eml", false, 0, 4, ExportError},
      {"mbox, back", OutputFormatMbox, Items::Mail, "Inbox.mbox", true, 2, 2, ExportCompletedWithFailures},
      {"merged calendar, back", OutputFormatEML, Items::Events, "Calendar.ics", true, 2, 2,
       ExportCompletedWithFailures},
      {"merged contacts, back", OutputFormatEML, Items::Contacts, "Contacts.vcf", true, 2, 2,
       ExportCompletedWithFailures},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir in, out;
    std::shared_ptr<IAssetStore> source;
    if (row.items == Items::Mail) {
      source = Source(in.path() / "a", L"a.pst", {"Inbox/1.eml", "Inbox/2.eml", "Inbox/3.eml", "Inbox/4.eml"});
    } else {
      const fs::path file = in.path() / "a.pst";
      if (row.items == Items::Events) {
        orvtest::WriteEventStore(file, {{}, {}, {}, {}});
      } else {
        ASSERT_NO_FATAL_FAILURE(WriteFourContacts(file));
      }
      source = orvtest::OpenPSTStore(file, false);
    }
    const fs::path root = out.path() / "Converted Data";
    fs::path inbox;
    auto stepping = std::make_shared<SteppingPresenter>();
    // Away after the second item, back after the third was tried there.
    stepping->onItem = [&] {
      if (stepping->steps == 2) {
        inbox = FindFile(root, row.written).parent_path();
        ASSERT_FALSE(inbox.empty());
        fs::rename(inbox, root / "away");
      } else if (stepping->steps == 3 && row.back) {
        fs::rename(root / "away", inbox);
      }
    };
    ExportOptions options;
    options.destination = out.path().string();
    options.outputFormatIndex = row.format;
    options.mergeCalendar = row.items == Items::Events;
    options.mergeContacts = row.items == Items::Contacts;
    options.folders = SelectAllFolders(source->GetRootFolder(0));
    if (row.items != Items::Mail) options.threads = 1;
    const auto outcome = ExportRun(options, stepping, host).Run();
    EXPECT_EQ(outcome.totals.processed, row.processed);
    EXPECT_EQ(outcome.totals.failed, row.failed);
    EXPECT_EQ(outcome.status, row.status);
    ASSERT_EQ(outcome.totals.unconverted.size(), 1u);
    EXPECT_EQ(outcome.totals.unconverted[0].kind, UnconvertedFile::Partly);
    const auto summary = RunSummaryLines(outcome.totals);
    ASSERT_GE(summary.size(), 2u);
    EXPECT_EQ(summary[1], L"Summary of the whole run: 1 file, 0 converted, 1 converted in part");
    const std::string log = ReadFile(outcome.logPath);
    if (row.back) {
      const bool mailbox = row.format == OutputFormatMbox || row.items != Items::Mail;
      if (!mailbox) EXPECT_TRUE(fs::is_regular_file(inbox / "Hello_2.eml"));
      EXPECT_THAT(log, ::testing::HasSubstr((mailbox ? inbox / row.written : inbox).string() +
                                            " is back where the run made it: 2 items counted lost with it are in "
                                            "place after all.\r\n"));
    } else {
      EXPECT_EQ(log.find("is back where the run made it"), std::string::npos) << log;
    }
  }
}

// A personal-folder file of three appointments in its calendar and one message in its Inbox.
void WriteEventsAndMail(const fs::path& path) {
  orvtest::WriteEventStore(path, {{}, {}, {}});
  auto store = orvtest::OpenPSTStore(path, true);
  auto inbox = orvtest::TopFolder(store)->CreateAssetFolder(L"Inbox", FolderTypeMail, "");
  ASSERT_TRUE(inbox);
  const std::string entry = std::string(kMessage);
  ASSERT_EQ(inbox
                ->AddAsset(std::make_shared<MBOXEmailAsset>(std::vector<unsigned char>(entry.begin(), entry.end())),
                           nullptr, nullptr, nullptr, L"")
                .status,
            AddAssetWritten);
  inbox->EndWrite(nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);
}

// A mailbox, or a merged calendar, removed by someone after its first item:
// the items it held and those that were still to go to it count failed, the
// file they came from is converted in part with that cause, and nothing is
// made again under the removed file's name.
TEST_F(ExportRunTest, AMailboxOrMergedFileRemovedMidRunLeavesItsFileConvertedInPart) {
  struct Row {
    const char* name;
    std::int32_t format;
    bool mergeCalendar;
    std::string removed;  // the file's name
    std::int64_t failed, processed;
    const char* folderEnd;  // the end lines of the folder whose file it was
  };
  const Row rows[] = {
      {"a mailbox", OutputFormatMbox, false, "Inbox.mbox", 2, 1,
       "End processing Folder: Inbox\r\nProcessed Item Count: 0\r\nFailed/Skipped Item Count: 2\r\n"},
      {"a merged calendar", OutputFormatEML, true, "Calendar.ics", 3, 1,
       "End processing Folder: Calendar\r\nProcessed Item Count: 0\r\nFailed/Skipped Item Count: 3\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir in;
    std::shared_ptr<IAssetStore> source;
    if (row.mergeCalendar) {
      const fs::path file = in.path() / "a.pst";
      ASSERT_NO_FATAL_FAILURE(WriteEventsAndMail(file));
      source = orvtest::OpenPSTStore(file, false);
    } else {
      source = Source(in.path() / "a", L"a.pst", {"Inbox/1.eml", "Inbox/2.eml", "Sent/3.eml"});
    }
    const fs::path dest = tmp.path() / row.name;
    fs::path removed;
    auto stepping = std::make_shared<SteppingPresenter>();
    stepping->onItem = [&] {
      if (!removed.empty()) return;
      const fs::path found = FindFile(dest, row.removed);
      // Once it holds an item (a calendar file is made with its header first).
      if (found.empty() || (row.mergeCalendar && ReadFile(found).find("BEGIN:VEVENT") == std::string::npos)) return;
      removed = found;
      fs::remove(removed);
    };
    ExportOptions options;
    options.destination = dest.string();
    options.outputFormatIndex = row.format;
    options.mergeCalendar = row.mergeCalendar;
    options.folders = SelectAllFolders(source->GetRootFolder(0));
    options.threads = 1;
    const auto outcome = ExportRun(options, stepping, host).Run();
    ASSERT_FALSE(removed.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(removed))) << "made again";
    EXPECT_EQ(outcome.totals.failed, row.failed);
    EXPECT_EQ(outcome.totals.processed, row.processed);
    // The folder's own lines count its lost items failed, not written.
    EXPECT_THAT(ReadFile(outcome.logPath), ::testing::HasSubstr(row.folderEnd));
    const auto summary = RunSummaryLines(outcome.totals);
    ASSERT_GE(summary.size(), 2u);
    EXPECT_EQ(summary[1], L"Summary of the whole run: 1 file, 0 converted, 1 converted in part");
    ASSERT_EQ(outcome.totals.unconverted.size(), 1u);
    EXPECT_EQ(outcome.totals.unconverted[0].kind, UnconvertedFile::Partly);
    EXPECT_EQ(outcome.totals.unconverted[0].reason,
              std::to_wstring(row.failed) + L" items failed, the first: " + UTF8ToWString(removed.string()) +
                  L" was moved, removed or replaced during the run");
    EXPECT_THAT(ReadFile(outcome.logPath),
                ::testing::HasSubstr("ERROR : " + removed.string() +
                                     " was moved, removed or replaced during the run: 1 item written to it is lost."));
  }
}

// The folder of a file's output made unsearchable (chmod 000) by its owner
// after the first item: the next item fails with the system's cause and its
// path, not as a folder moved; that folder takes nothing new, so the run ends
// there, counts the items of the file it did not reach as not converted (the
// counts add up to the file's items) and names the file it did not reach
// with the cause.
TEST_F(ExportRunTest, AnOutputFolderThatRefusesTheLookIsToldAsPermissionDeniedAndEndsTheRun) {
  auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml", "Inbox/2.eml", "Inbox/3.eml", "Sent/4.eml"});
  auto b = Source(tmp.path() / "b", L"b.pst", {"Inbox/3.eml"});
  const fs::path dest = tmp.path() / "dest";
  const fs::path folder = dest / "Converted Data" / "a.pst";
  WithoutPermissionOverride unprivileged;
  if (!unprivileged.Active()) GTEST_SKIP() << "cannot give up the right to pass over permissions";
  {
    const fs::path probe = tmp.path() / "probe";
    fs::create_directories(probe / "inner");
    fs::permissions(probe, fs::perms::none);
    std::error_code ec;
    const bool enforced = !fs::exists(probe / "inner", ec) && ec;
    fs::permissions(probe, fs::perms::owner_all);
    if (!enforced) GTEST_SKIP() << "permissions are not enforced here";
  }
  bool refused = false;
  auto stepping = std::make_shared<SteppingPresenter>();
  stepping->onItem = [&] {
    if (refused) return;
    refused = true;
    fs::permissions(folder, fs::perms::none);
    // A folder above an item's own is looked at on the output tree's clock.
    std::this_thread::sleep_for(2 * OVFileSystem::kChainLookEvery);
  };
  ExportOptions options;
  options.destination = dest.string();
  options.outputFormatIndex = OutputFormatEML;
  options.folders = All({a, b});
  options.threads = 1;
  const auto outcome = ExportRun(options, stepping, host).Run();
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_TRUE(refused);
  EXPECT_EQ(outcome.status, ExportError);
  EXPECT_EQ(outcome.totals.processed, 1);
  // The item refused, the third of Inbox and Sent's one, not reached.
  EXPECT_EQ(outcome.totals.failed, 3);
  EXPECT_EQ(outcome.totals.processed + outcome.totals.failed + outcome.totals.skipped, 4);
  const std::wstring cause = L"Error while opening file: " + UTF8ToWString((folder / "Mails" / "Inbox").string());
  ASSERT_EQ(outcome.totals.unconverted.size(), 2u);
  EXPECT_EQ(outcome.totals.unconverted[0].path, a->GetPath());
  EXPECT_EQ(outcome.totals.unconverted[0].kind, UnconvertedFile::Partly);
  EXPECT_EQ(outcome.totals.unconverted[0].reason.rfind(L"1 of 4 items written; the first cause: " + cause, 0), 0u)
      << WStringToUTF8(outcome.totals.unconverted[0].reason);
  EXPECT_EQ(outcome.totals.unconverted[1].path, b->GetPath());
  EXPECT_EQ(outcome.totals.unconverted[1].kind, UnconvertedFile::NotConverted);
  EXPECT_EQ(outcome.totals.unconverted[1].reason.rfind(cause, 0), 0u)
      << WStringToUTF8(outcome.totals.unconverted[1].reason);
  for (const auto& file : outcome.totals.unconverted)
    EXPECT_EQ(file.reason.substr(file.reason.size() - 20), L" (Permission denied)") << WStringToUTF8(file.reason);
  const std::string log = ReadFile(outcome.logPath);
  EXPECT_NE(log.find("ERROR : The run ended after item 2 of folder /Inbox/: 1 more item not converted."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR : The run ended before 1 more folder of this file: 1 item not converted."),
            std::string::npos);
  EXPECT_NE(log.find("Processed Item Count: 1\r\nFailed/Skipped Item Count: 2\r\n"), std::string::npos);
  EXPECT_EQ(log.find("moved, removed or replaced"), std::string::npos);
  EXPECT_EQ(log.find("Processing Content From: " + b->GetPath()), std::string::npos);
}

std::string PlaceName(const OutputPlace& place) {
  switch (place.state) {
    case OutputPlace::InPlace: return "in place";
    case OutputPlace::Moved: return "moved";
    case OutputPlace::MovedOrRemoved: return "moved or removed";
    case OutputPlace::Replaced: return "replaced";
    case OutputPlace::Unseen: return "unseen: " + FileErrorText(place.error);
  }
  return "?";
}

// The run's output is looked at when its report asks, not when the run ends:
// each change made after the run is told by its own words, and a folder made
// at the root's path after it was moved or removed is never taken for the
// root (the run holds the root, so its inode cannot be given to another).
TEST_F(ExportRunTest, TheOutputIsLookedAtWhenTheReportAsks) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& log)> change;
    const char* root;
    const char* log;
    const char* footer1;  // its first line
    const char* footer2;
  };
  const auto moveAway = [](const fs::path& root) { fs::rename(root, root.parent_path() / "elsewhere"); };
  const Row rows[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, "in place", "in place",
       "Converted Data is saved at following path:", "A detailed Log Report is saved at following path:"},
      {"root moved", [&](const fs::path& root, const fs::path&) { moveAway(root); }, "moved", "moved",
       "Converted Data was saved at a folder that has since been moved:",
       "The detailed Log Report was saved at a path that has since been moved:"},
      // Moved to another file system, a folder is copied there and removed here: the two look alike.
      {"root removed", [](const fs::path& root, const fs::path&) { fs::remove_all(root); }, "moved or removed",
       "moved or removed", "Converted Data was saved at a folder that has since been moved or removed:",
       "The detailed Log Report was saved at a path that has since been moved or removed:"},
      {"root moved to another file system (copied, then removed)",
       [](const fs::path& root, const fs::path&) {
         fs::copy(root, root.parent_path() / "copy", fs::copy_options::recursive);
         fs::remove_all(root);
       },
       "moved or removed", "moved or removed",
       "Converted Data was saved at a folder that has since been moved or removed:",
       "The detailed Log Report was saved at a path that has since been moved or removed:"},
      {"the destination moved, the root with it",
       [](const fs::path& root, const fs::path&) {
         fs::rename(root.parent_path(), root.parent_path().string() + "-moved");
       },
       "moved", "moved", "Converted Data was saved at a folder that has since been moved:",
       "The detailed Log Report was saved at a path that has since been moved:"},
      {"root moved, an empty folder made in its place",
       [&](const fs::path& root, const fs::path&) {
         moveAway(root);
         fs::create_directory(root);
       },
       "replaced", "replaced", "Converted Data was saved at a folder that has since been replaced by another:",
       "The detailed Log Report was saved at a path that has since been replaced by another:"},
      {"root removed, an empty folder made in its place",
       [](const fs::path& root, const fs::path&) {
         fs::remove_all(root);
         fs::create_directory(root);
       },
       "replaced", "replaced", "Converted Data was saved at a folder that has since been replaced by another:",
       "The detailed Log Report was saved at a path that has since been replaced by another:"},
      {"log removed", [](const fs::path&, const fs::path& log) { fs::remove(log); }, "in place", "moved or removed",
       "Converted Data is saved at following path:",
       "The detailed Log Report was saved at a path that has since been moved or removed:"},
      {"log renamed", [](const fs::path&, const fs::path& log) { fs::rename(log, log.parent_path() / "old.txt"); },
       "in place", "moved", "Converted Data is saved at following path:",
       "The detailed Log Report was saved at a path that has since been moved:"},
      {"log replaced",
       [](const fs::path&, const fs::path& log) {
         fs::rename(log, log.parent_path() / "old.txt");
         WriteFile(log, "theirs");
       },
       "in place", "replaced", "Converted Data is saved at following path:",
       "The detailed Log Report was saved at a path that has since been replaced by another:"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto source = Source(tmp.path() / ("s" + std::to_string(++n)), L"a.pst", {"Inbox/1.eml"});
    ExportOptions options;
    options.destination = (tmp.path() / ("d" + std::to_string(n))).string();
    options.folders = All({source});
    const ExportOutcome outcome = ExportRun(options, presenter, host).Run();
    ASSERT_EQ(outcome.status, ExportSuccess);
    ASSERT_TRUE(outcome.placesNow);
    const OutputPlaces before = outcome.placesNow();
    EXPECT_EQ(PlaceName(before.root), "in place");
    EXPECT_EQ(PlaceName(before.log), "in place");
    row.change(outcome.outputRoot, outcome.logPath);
    const OutputPlaces places = outcome.placesNow();
    EXPECT_EQ(PlaceName(places.root), row.root);
    EXPECT_EQ(PlaceName(places.log), row.log);
    std::string footer1, footer2;
    FootersFor(outcome.outputRoot, outcome.logPath, outcome.logLoss, outcome.logMade, footer1, footer2, places);
    EXPECT_EQ(footer1, row.footer1 + ("\n" + outcome.outputRoot));
    EXPECT_EQ(footer2, row.footer2 + ("\n" + outcome.logPath));
  }
}

// A folder or log that refuses the look or the read (mode 000, set by its
// owner) is told as such, the root itself, the folder it lies in or the log,
// after the run or during it: neither the data nor the log is called moved,
// and the log, which lost no line, is not called "not whole".
TEST_F(ExportRunTest, WhatRefusesTheLookIsToldAsPermissionDenied) {
  WithoutPermissionOverride unprivileged;
  if (!unprivileged.Active()) GTEST_SKIP() << "cannot give up the right to pass over permissions";
  {
    const fs::path probe = tmp.path() / "probe";
    fs::create_directories(probe / "inner");
    fs::permissions(probe, fs::perms::none);
    std::error_code ec;
    const bool enforced = !fs::exists(probe / "inner", ec) && ec;
    fs::permissions(probe, fs::perms::owner_all);
    if (!enforced) GTEST_SKIP() << "permissions are not enforced here";
  }
  enum Closed { Root, Destination, Log };
  struct Row {
    const char* name;
    Closed closed;
    bool duringTheRun;
  };
  const std::string unseen = "which cannot be looked at now (Permission denied):\n";
  int n = 0;
  for (const Row& row : {Row{"the root, after the run", Root, false}, Row{"its folder, after the run", Destination, false},
                         Row{"its folder, during the run", Destination, true}, Row{"the log, after the run", Log, false}}) {
    SCOPED_TRACE(row.name);
    auto source = Source(tmp.path() / ("s" + std::to_string(++n)), L"a.pst", {"Inbox/1.eml", "Inbox/2.eml"});
    const fs::path dest = tmp.path() / ("d" + std::to_string(n));
    const fs::path closed = row.closed == Destination ? dest
                            : row.closed == Root      ? dest / "Converted Data"
                                                      : dest / "Converted Data" / "Detailed Conversion Report.txt";
    auto stepping = std::make_shared<SteppingPresenter>();
    stepping->onItem = [&] {
      if (row.duringTheRun) fs::permissions(closed, fs::perms::none);
    };
    ExportOptions options;
    options.destination = dest.string();
    options.folders = All({source});
    options.threads = 1;  // on this thread, which may not pass over permissions
    const ExportOutcome outcome = ExportRun(options, stepping, host).Run();
    if (!row.duringTheRun) fs::permissions(closed, fs::perms::none);
    ASSERT_TRUE(outcome.placesNow);
    const OutputPlaces places = outcome.placesNow();
    fs::permissions(closed, fs::perms::owner_all);
    EXPECT_EQ(PlaceName(places.root), row.closed == Log ? "in place" : "unseen: Permission denied");
    EXPECT_EQ(PlaceName(places.log), "unseen: Permission denied");
    EXPECT_EQ(outcome.logLoss, L"");
    std::string footer1, footer2;
    FootersFor(outcome.outputRoot, outcome.logPath, outcome.logLoss, outcome.logMade, footer1, footer2, places);
    EXPECT_EQ(footer1, (row.closed == Log ? "Converted Data is saved at following path:\n"
                                          : "Converted Data was saved at following path, " + unseen) +
                           outcome.outputRoot);
    EXPECT_EQ(footer2, "The detailed Log Report was saved at following path, " + unseen + outcome.logPath);
  }
}

// A log that could not be made is named as missing, never as written at its
// path (where an empty file may be left); one that lost lines is named as not
// whole; a whole one as saved.
TEST_F(ExportRunTest, TheFooterNamesALogThatCouldNotBeMadeAsMissing) {
  auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml"});
  ExportOutcome outcome;
  orvtest::WithFileSizeLimit(1, [&] { outcome = Run(All({a})); });
  ASSERT_TRUE(outcome.rootCreated);
  EXPECT_FALSE(outcome.logMade);
  EXPECT_EQ(outcome.logLoss.rfind(L"it could not be made (", 0), 0u) << WStringToUTF8(outcome.logLoss);
  std::string footer1, footer2;
  FootersFor(outcome.outputRoot, outcome.logPath, outcome.logLoss, outcome.logMade, footer1, footer2);
  EXPECT_EQ(footer2, "The detailed Log Report is missing: " + WStringToUTF8(outcome.logLoss) +
                         ".\nIt was to be saved at following path:\n" + outcome.logPath);

  struct Row {
    bool made;
    const wchar_t* loss;
    std::string footer;
  };
  for (const Row& row : {Row{true, L"", "A detailed Log Report is saved at following path:\n/o/log.txt"},
                         Row{true, L"2 lines could not be written",
                             "The detailed Log Report is not whole: 2 lines could not be written.\nIt was written at "
                             "following path:\n/o/log.txt"},
                         Row{false, L"", "The detailed Log Report is missing: it could not be made.\nIt was to be "
                                         "saved at following path:\n/o/log.txt"}}) {
    FootersFor("/o", "/o/log.txt", row.loss, row.made, footer1, footer2);
    EXPECT_EQ(footer1, "Converted Data is saved at following path:\n/o");
    EXPECT_EQ(footer2, row.footer);
  }
}

TEST(WorseExportStatus, ErrorOverCancelOverFailuresOverSuccess) {
  struct Row {
    ExportStatus a, b, worse;
  };
  constexpr ExportStatus kDone = ExportSuccess, kCancelled = ExportCancelled, kError = ExportError,
                         kFailures = ExportCompletedWithFailures;
  for (const Row& row : {Row{kDone, kFailures, kFailures}, Row{kFailures, kDone, kFailures}, Row{kError, kDone, kError},
                         Row{kDone, kError, kError}, Row{kFailures, kError, kError}, Row{kError, kFailures, kError},
                         Row{kFailures, kCancelled, kCancelled}, Row{kCancelled, kError, kError},
                         Row{kDone, kDone, kDone}}) {
    SCOPED_TRACE(std::to_string(row.a) + " " + std::to_string(row.b));
    EXPECT_EQ(WorseExportStatus(row.a, row.b), row.worse);
  }
}

// Every file loaded for the run is named in the log, in the files' order: one
// whose tree offers no folder gets its block all the same (a sound one holds
// nothing and is converted); one whose folders were merely not selected is
// left to the notes of the selection.
// A sound store whose whole tree is its root: it offers no folder.
class FolderlessStore : public assettest::TestStore {
 public:
  using TestStore::TestStore;
  StoreOpenResult Open(const StoreOpenOptions& options) override {
    const StoreOpenResult result = TestStore::Open(options);
    SetRootFolder(std::make_shared<assettest::TestFolder>(L"Root", path, weak_from_this(),
                                                          std::weak_ptr<IAssetFolderMutable>(), FolderTypeStoreRoot));
    return result;
  }
};

TEST_F(ExportRunTest, AFileWithoutFoldersStillHasItsBlock) {
  auto empty = std::make_shared<FolderlessStore>((tmp.path() / "empty.pst").string(), L"empty.pst");
  ASSERT_EQ(empty->OpenPlain(), StoreOpenResult::Loaded);
  auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml"});
  auto unselected = Source(tmp.path() / "b", L"b.pst", {"Inbox/2.eml"});
  ASSERT_TRUE(SelectAllFolders(empty->GetRootFolder(0)).empty());
  ExportOptions options;
  options.destination = (tmp.path() / "dest").string();
  options.outputFormatIndex = OutputFormatEML;
  options.folders = All({a});
  options.stores = {empty, a, unselected};
  const auto outcome = ExportRun(options, presenter, host).Run();
  EXPECT_EQ(outcome.status, ExportSuccess);
  EXPECT_EQ(outcome.totals.files, 2);
  EXPECT_TRUE(outcome.totals.unconverted.empty());
  const std::string log = ReadFile(outcome.logPath);
  const std::string emptyBlock =
      "Processing Content From: " + empty->GetPath() + "\r\nThis file holds no folder to convert.\r\n\r\n";
  EXPECT_NE(log.find(emptyBlock), std::string::npos) << log;
  EXPECT_LT(log.find(emptyBlock), log.find("Processing Content From: " + a->GetPath())) << log;
  EXPECT_EQ(log.find(unselected->GetPath()), std::string::npos) << log;
  EXPECT_NE(log.find("Summary of the whole run: 2 files, 2 converted\r\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(fs::path(outcome.outputRoot) / "empty.pst"));
}

// The window's run over a file whose tree could not be read (a copy cut short,
// which opens on the older copies of its root pages) and a file it converts:
// the cut file is named in its own block, before the other as it was loaded,
// with the cause, and is not converted.
TEST_F(ExportRunTest, AFileWhoseTreeCannotBeReadIsNotConverted) {
  ORV_REQUIRE_FIXTURES();
  const std::string whole = ReadFile(orvtest::Fixture("outlook2019.pst"));
  const fs::path cut = tmp.path() / "cut.pst";
  std::ofstream(cut, std::ios::binary).write(whole.data(), 122891);
  auto damaged = std::make_shared<PSTAssetStore>(cut.string(), L"cut.pst", nullptr, 0, "");
  ASSERT_EQ(damaged->Open({}), StoreOpenResult::Loaded);
  auto a = Source(tmp.path() / "a", L"a.pst", {"Inbox/1.eml"});
  ExportOptions options;
  options.destination = (tmp.path() / "dest").string();
  options.outputFormatIndex = OutputFormatEML;
  options.folders = All({a});
  options.stores = {damaged, a};
  const auto outcome = ExportRun(options, presenter, host).Run();
  EXPECT_EQ(outcome.status, ExportCompletedWithFailures);
  EXPECT_EQ(outcome.totals.files, 2);
  EXPECT_EQ(outcome.totals.processed, 1);
  ASSERT_EQ(outcome.totals.unconverted.size(), 1u);
  EXPECT_EQ(outcome.totals.unconverted[0].path, cut.string());
  EXPECT_EQ(outcome.totals.unconverted[0].kind, UnconvertedFile::NotConverted);
  // The root folder the walk starts from was read from older pages: that is told as the cause.
  EXPECT_EQ(outcome.totals.unconverted[0].reason.rfind(
                L"no folder of it could be read (the root folder (node 0x122): its properties may be wrong: node 0x122: "
                L"its entry in the node B-tree was read from an older copy found in the file",
                0),
            0u);
  // Beside a file written, with no item counted lost: errors, not "few emails skipped".
  EXPECT_EQ(outcome.totals.Status().outcome, RunOutcome::Errors);
  const std::string log = ReadFile(outcome.logPath);
  const std::string block = "Processing Content From: " + cut.string() + "\r\nWARNING: ";
  EXPECT_NE(log.find(block), std::string::npos) << log;
  EXPECT_LT(log.find(block), log.find("Processing Content From: " + a->GetPath())) << log;
  EXPECT_NE(log.find("\r\nERROR : Nothing of this file was converted: no folder of it could be read"),
            std::string::npos) << log;
  damaged->Close(nullptr, nullptr);
}

TEST(SelectAllFolders, TheTreeOrderWithoutRoot) {
  auto store = assettest::MakeOpenStore();
  auto root = store->Root();
  auto inbox = root->Add(L"Inbox", FolderTypeMail);
  inbox->Add(L"Sub", FolderTypeSubFolder);
  root->Add(L"Journal", FolderTypeJournal)->Add(L"Below", FolderTypeMail);
  root->Add(L"Notes", FolderTypeNotes);
  root->Add(L"Tasks", FolderTypeTasks);
  root->Add(L"Contacts", FolderTypeContacts);
  std::vector<std::wstring> names;
  for (const auto& folder : SelectAllFolders(root)) names.push_back(folder->GetPath());
  // Journal folders too: the log names each of their entries as unconverted.
  EXPECT_THAT(names, ElementsAre(L"/Contacts/", L"/Inbox/", L"/Inbox/Sub/", L"/Journal/", L"/Journal/Below/", L"/Notes/",
                                 L"/Tasks/"));
}

// A damaged file's folder that lists a folder above it among its sub-folders.
class ListingItsAncestor : public assettest::TestFolder {
 public:
  using TestFolder::TestFolder;
  std::vector<std::shared_ptr<IAssetFolder>> GetSubFolders() override {
    auto subs = TestFolder::GetSubFolders();
    if (auto up = ancestor.lock()) subs.push_back(up);
    return subs;
  }
  std::weak_ptr<IAssetFolder> ancestor;
};

// However deep the tree, every folder is offered (no walk by recursion that a
// deep file could exhaust); a folder that lists one above it is not walked again.
TEST(SelectAllFolders, EveryFolderHoweverDeepAndNoAncestorTwice) {
  constexpr int kDepth = 5000;
  auto store = assettest::MakeOpenStore();
  auto root = store->Root();
  auto top = root->Add(L"Inbox", FolderTypeMail);
  std::shared_ptr<assettest::TestFolder> at = top;
  for (int level = 1; level < kDepth; ++level) at = at->Add(L"f", FolderTypeSubFolder);
  auto looping = std::make_shared<ListingItsAncestor>(L"loop", std::string(), store, at, FolderTypeSubFolder);
  looping->ancestor = top;
  at->AddSubFolder(looping);
  root->Add(L"Sent", FolderTypeMail);
  const auto folders = SelectAllFolders(root);
  ASSERT_EQ(folders.size(), static_cast<std::size_t>(kDepth) + 2);
  EXPECT_EQ(folders.front(), top);
  EXPECT_EQ(folders[kDepth], looping);
  EXPECT_EQ(folders.back()->GetPath(), L"/Sent/");
}

// A file of folders nested 600 deep, one mail in each, made with our own
// writer: every folder is converted with its mail, none dropped below a depth.
TEST_F(ExportRunTest, EveryFolderOfADeepFileIsConverted) {
  constexpr int kDepth = 600;
  // Our writer makes each change durable as it goes: in memory where there is a
  // RAM folder, 600 folders and mails cost a fraction of a second, not seconds.
  struct RamFolder {
    RamFolder() {
      char name[] = "/dev/shm/orv-deep-XXXXXX";
      if (fs::is_directory("/dev/shm") && ::mkdtemp(name)) path = name;
    }
    ~RamFolder() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
    fs::path path;
  } ram;
  const fs::path file = (ram.path.empty() ? tmp.path() : ram.path) / "deep.pst";
  {
    auto writing = orvtest::OpenPSTStore(file, true);
    std::shared_ptr<IAssetFolderMutable> folder = orvtest::TopFolder(writing);
    ASSERT_TRUE(folder);
    const std::string entry = std::string(kMessage);
    for (int level = 1; level <= kDepth; ++level) {
      folder = folder->CreateAssetFolder(L"f", FolderTypeMail, "");
      ASSERT_TRUE(folder) << level;
      ASSERT_EQ(folder
                    ->AddAsset(std::make_shared<MBOXEmailAsset>(std::vector<unsigned char>(entry.begin(), entry.end())),
                               nullptr, nullptr, nullptr, L"")
                    .status,
                AddAssetWritten);
      folder->EndWrite(nullptr, nullptr, nullptr);
    }
    writing->Close(nullptr, nullptr);
  }
  auto store = orvtest::OpenPSTStore(file, false);
  ExportOptions options;
  options.destination = (tmp.path() / "dest").string();
  options.outputFormatIndex = OutputFormatEML;
  options.folders = SelectAllFolders(store->GetRootFolder(0));
  options.stores = {store};
  ASSERT_EQ(options.folders.size(), static_cast<std::size_t>(kDepth) + 1);  // and the file's top folder
  const auto outcome = ExportRun(options, presenter, host).Run();
  EXPECT_EQ(outcome.status, ExportSuccess);
  EXPECT_EQ(outcome.totals.processed, kDepth);
  EXPECT_EQ(outcome.totals.failed, 0);
  std::int64_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(outcome.outputRoot))
    files += entry.path().extension() == ".eml" ? 1 : 0;
  EXPECT_EQ(files, kDepth);
}

}  // namespace
}  // namespace OrvaneConverter
