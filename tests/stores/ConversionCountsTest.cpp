// Each item of a run is counted once, as processed, failed or skipped,
// whatever happens to the source file while the run goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "StoresTestDoubles.h"
#include "assets/IAsset.h"
#include "pstdb/ltp/message.h"
#include "stores/ConversionDriver.h"
#include "support/DamagedItemsStore.h"
#include "support/PSTTestStore.h"
#include "support/TestSupport.h"

namespace storestest {
namespace {

namespace fs = std::filesystem;

// Renders each e-mail as the EML store would, in memory.
class RenderingFolder : public assettest::TestFolder {
 public:
  using TestFolder::TestFolder;
  // Renders each e-mail to MIME in a stream that is then dropped, so the item's whole content must
  // be read from the source file. Only whether that rendering succeeds decides the answer.
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter>, std::shared_ptr<ILogger>,
                          std::shared_ptr<ICancelable>, const std::wstring&) override {
    auto mail = std::dynamic_pointer_cast<IEmailAsset>(asset);
    std::ostringstream out;
    // An asset that is not an e-mail and an e-mail that cannot be rendered both answer
    // AddAssetFailed, so the driver counts the item failed, not processed.
    if (!mail || !mail->WriteMIME(out)) return {AddAssetFailed, std::string()};
    return {AddAssetWritten, std::string()};
  }
};

// A mail folder of `count` messages written by our own PST writer.
fs::path WriteMessages(const fs::path& dir, int count) {
  const fs::path path = dir / "many.pst";
  auto store = orvtest::OpenPSTStore(path, true);
  auto inbox = orvtest::damaged_detail::Folder(*store, AssetKindEmail);
  for (int i = 0; i < count; ++i) {
    auto m = inbox->CreatePSTMessage(inbox->GetPSTFolder(), L"IPM.Note");
    m->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"message " + std::to_wstring(i));
    m->get_property_bag().write_wstring_prop(0x1000001F, L"The body of message " + std::to_wstring(i) + L".");
    MessageSave(m);
  }
  // The folder's writes are ended, then committed, then the store is closed, so the file holds all
  // `count` messages before any row copies it.
  inbox->EndWrite(nullptr, nullptr, nullptr);
  store->CommitWrites(nullptr);
  store->Close(nullptr, nullptr);
  return path;
}

// The source file cut short (to nothing, or to half) after some items were
// written, with and without workers opening items ahead: the counts add up to
// the items of the folder, never more.
TEST(ConversionCounts, ASourceCutShortDuringTheRunCountsEachItemOnce) {
  constexpr int kMessages = 200;
  orvtest::TempDir tmp;
  // Written once and copied afresh for each row, so every row cuts its own copy and starts from
  // the whole file.
  const fs::path written = WriteMessages(tmp.path(), kMessages);
  const struct {
    const char* name;
    unsigned threads;
    int cutAfter;   // items written before the cut
    bool toHalf;    // cut to half the file, else to nothing
  } rows[] = {
      {"cut to nothing after the first item", 1, 1, false},
      {"cut to nothing after 40 items", 1, 40, false},
      {"cut to half after 40 items", 1, 40, true},
      {"cut to nothing after 40 items, items opened ahead", 4, 40, false},
      {"cut to half after 40 items, items opened ahead", 4, 40, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path copy = tmp.path() / "copy.pst";
    fs::copy_file(written, copy, fs::copy_options::overwrite_existing);
    // Taken before the run, so a cut to half uses the full size. A 1 MiB copy becomes 512 KiB
    // however much the run has read.
    const auto size = fs::file_size(copy);
    std::shared_ptr<IAssetFolder> inbox;
    // The copy is opened before the run and stays open while `onStep` truncates it underneath.
    auto source = orvtest::OpenPSTStore(copy, false);
    inbox = source->GetDefaultFolderMutable(AssetKindEmail, false);
    ASSERT_TRUE(inbox);

    auto output = assettest::MakeOpenStore("/out/Mails", L"Mails");
    auto target = std::make_shared<RenderingFolder>(L"Inbox", std::string(), output,
                                                    std::static_pointer_cast<IAssetFolderMutable>(output->Root()),
                                                    FolderTypeMail);
    output->Root()->AddSubFolder(target);
    auto provider = std::make_shared<FakeProvider>();
    provider->map = [&](auto, auto, bool) { return target; };
    auto presenter = std::make_shared<RecordingPresenter>();
    int steps = 0;
    // Each item's step raises `steps`. When it reaches `cutAfter`, the file is cut while the store
    // is still open, so later items are read from a shortened file. With `cutAfter` 1, the cut
    // follows the first item.
    presenter->onStep = [&] {
      if (++steps == row.cutAfter) fs::resize_file(copy, row.toHalf ? size / 2 : 0);
    };
    // With `threads` 4 and `itemsWorthWorkers` 1, workers open items ahead, so some may have been
    // fetched before the cut and must still be counted only once.
    const ConversionResult result = RunConversion({inbox}, {.totalFolders = 1,
                                                            .presenter = presenter,
                                                            .logger = std::make_shared<RecordingLogger>(),
                                                            .cancel = presenter,
                                                            .provider = provider,
                                                            .threads = row.threads,
                                                            .itemsWorthWorkers = 1});
    // Every item gets exactly one outcome. With `cutAfter` 40, the 160 items after the cut may
    // fail or be skipped, but the three counts still add up to 200.
    EXPECT_EQ(result.processed + result.failed + result.skipped, kMessages)
        << "processed " << result.processed << ", failed " << result.failed << ", skipped " << result.skipped;
    // Items stepped before the cut were already processed and stay counted as such.
    EXPECT_GE(result.processed, row.cutAfter);
    // Closed before the next row overwrites copy.pst.
    source->Close(nullptr, nullptr);
  }
}

// An exception after an item's outcome was counted (here from the presenter's
// step) is logged, and the item stays counted once.
TEST(ConversionCounts, AnExceptionAfterAnItemWasCountedDoesNotCountItAgain) {
  Journal journal;
  auto source = assettest::MakeOpenStore("/data/source.pst", L"source.pst");
  auto folder = std::make_shared<SourceFolder>(L"Inbox", std::string(), source,
                                               std::static_pointer_cast<IAssetFolderMutable>(source->Root()),
                                               FolderTypeMail);
  for (const char* name : {"a", "b", "c"}) {
    ItemSpec item;
    item.name = name;
    folder->spec.items.push_back(item);
  }
  // The source and the output folders write to one journal, so their calls can be checked in
  // order.
  folder->journal = &journal;
  source->Root()->AddSubFolder(folder);
  auto output = assettest::MakeOpenStore("/out/Mails", L"Mails");
  auto target = std::make_shared<OutputFolder>(L"Inbox", std::string(), output,
                                               std::static_pointer_cast<IAssetFolderMutable>(output->Root()),
                                               FolderTypeMail);
  target->journal = &journal;
  output->Root()->AddSubFolder(target);
  auto provider = std::make_shared<FakeProvider>();
  provider->map = [&](auto, auto, bool) { return target; };
  auto presenter = std::make_shared<RecordingPresenter>();
  int steps = 0;
  // The second step comes after item "b" has been counted, so the throw happens between counting
  // an item and moving on.
  presenter->onStep = [&] {
    if (++steps == 2) throw std::runtime_error("display gone");
  };
  auto logger = std::make_shared<RecordingLogger>();
  const ConversionResult result = RunConversion(
      {folder}, {.totalFolders = 1, .presenter = presenter, .logger = logger, .cancel = presenter, .provider = provider});
  // All three items are processed: the exception costs no item, and "c" is still converted after
  // it.
  EXPECT_EQ(result.processed, 3);
  EXPECT_EQ(result.failed + result.skipped, 0);
  // The run still ends with ExportError, so the exception shows in the status even though no item
  // failed.
  EXPECT_EQ(result.status, ExportError);
  EXPECT_THAT(logger->Texts(), ::testing::Contains(L"Exception occurred during conversion - display gone"));
}

}  // namespace
}  // namespace storestest
