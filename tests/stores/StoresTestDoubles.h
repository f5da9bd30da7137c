/*
 * Scripted test doubles for the export driver. An ItemSpec decides how each FakeAsset renders or
 * throws, what its FakeQueryResult reports, and how OutputFolder answers when the item is added. A
 * SourceFolder builds a FakeIterator from its IteratorSpec, which walks the items in order. The
 * iterator and OutputFolder share one Journal pointer, so Increment, Begin, End and Add calls land
 * in a single list in the order they happened. FakeProvider routes each asset to a target folder
 * through a test-supplied function. RecordingLogger and RecordingPresenter keep every line and
 * progress call for later checks.
 */
#pragma once
// Stores, folders, iterators, assets, a provider, a log and a presenter of the
// tests' own, which record what the export driver asks of them.
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "assets/AssetTestStore.h"
#include "assets/IOutputStoreProvider.h"
#include "core/OrvaneLogger.h"
#include "core/ProgressPresenter.h"

namespace storestest {

using namespace OrvaneMIMEEngineCommon;

// Every call of interest, in order, as one text each.
using Journal = std::vector<std::string>;

// An item: its kind, what the output folder answers when it is added, and
// what the iterator reports about it.
struct ItemSpec {
  // Becomes the display text "Item <name>" and the journal entry "Add <name> to <folder>", so it
  // should be unique within a test.
  std::string name;
  std::int32_t kind = AssetKindEmail;
  // Cast unchanged to AddAssetStatus and returned by OutputFolder::AddAsset when nothing is
  // thrown.
  std::int32_t addStatus = AddAssetWritten;
  std::wstring skipReason = {};  // given with a skipped or failed add
  int resultErrno = 0;           // the error code given with it
  bool reasonLogged = false;     // AddAsset logs the reason itself and says so
  // Only 0 makes FakeQueryResult hand out the asset; every other status leaves GetAsset null.
  std::int32_t queryStatus = QueryResultItemPresent;
  DeliveryFailure failure = {};  // why, with queryStatus 2 or 4
  // Returned as the query result's kind by GetKind.
  std::int32_t disposition = 0;
  bool throwOnAdd = false;       // AddAsset throws std::runtime_error ...
  std::string addWhat = "disk on fire";  // ... saying this
  int addErrno = 0;              // not 0: AddAsset throws std::system_error with this errno value
  bool throwOnDisplay = false;   // GetDisplayText throws
  bool throwNonStandard = false; // ... with something that is not a std::exception
  std::int64_t weight = 1;
  std::vector<ItemLoss> losses = {};  // what each rendering leaves out
};

class FakeAsset : public virtual IAsset {
 public:
  // The spec stays public because OutputFolder reads it after casting the asset back to FakeAsset.
  explicit FakeAsset(ItemSpec spec) : spec(std::move(spec)) {}
  // throwNonStandard only matters with throwOnDisplay; it then throws the int 42, otherwise a
  // runtime_error naming the item.
  std::wstring GetDisplayText() override {
    if (spec.throwOnDisplay) {
      if (spec.throwNonStandard) throw 42;
      throw std::runtime_error("broken property in " + spec.name);
    }
    return L"Item " + ToWString(spec.name);
  }
  std::wstring GetItemName() override { return ToWString(spec.name); }
  std::int32_t GetAssetType() override { return spec.kind; }
  std::int64_t GetSize() override { return 0; }
  std::int32_t ConvertToXML(std::ostream&) override { return 0; }
  // Returns the stored list by value and never clears it, so every call yields the same losses.
  std::vector<ItemLoss> TakeLosses() override { return spec.losses; }
  ItemSpec spec;
};

class FakeQueryResult : public IAssetQueryResult {
 public:
  FakeQueryResult(std::shared_ptr<FakeAsset> asset, ItemSpec spec) : asset_(std::move(asset)), spec_(std::move(spec)) {}
  // Any queryStatus other than 0, such as 2 or 4, reaches the driver with a null asset beside its
  // status and failure.
  std::shared_ptr<IAsset> GetAsset() override { return spec_.queryStatus == 0 ? asset_ : nullptr; }
  std::string GetName() override { return spec_.name; }
  std::int64_t GetWeight() override { return spec_.weight; }
  std::int32_t GetKind() override { return spec_.disposition; }
  QueryResultStatus GetStatus() override { return static_cast<QueryResultStatus>(spec_.queryStatus); }
  DeliveryFailure GetDeliveryFailure() override { return spec_.failure; }

 private:
  std::shared_ptr<FakeAsset> asset_;
  ItemSpec spec_;
};

struct IteratorSpec {
  std::vector<ItemSpec> items;
  std::int32_t startResult = 0;
  std::int32_t countResult = 0;
  bool noIterator = false;
  bool throwOnCreate = false;
  int throwOnIncrementAt = -1;  // Increment throws when leaving this index
  FolderShortfall shortfall = {};  // what TakeFolderShortfall answers
};

class FakeIterator : public IAssetIterator {
 public:
  // One FakeAsset per item is built up front, so each Current call at a position wraps the same
  // asset object.
  FakeIterator(const IteratorSpec& spec, Journal* journal) : spec_(spec), journal_(journal) {
    for (const auto& item : spec_.items) assets_.push_back(std::make_shared<FakeAsset>(item));
  }
  std::int32_t Start() override { return spec_.startResult; }
  std::int32_t NoOp() override { return 0; }
  std::shared_ptr<IAssetQueryResult> Current() override {
    // Past the last item the iterator answers with a result that has no asset and
    // QueryResultNoItem, not with null.
    if (position_ >= assets_.size())
      return std::make_shared<NewAssetQueryResult>(nullptr, 0, std::string(), QueryResultNoItem);
    return std::make_shared<FakeQueryResult>(assets_[position_], spec_.items[position_]);
  }
  // The throw check runs before journaling and advancing. A throwing Increment therefore records
  // nothing and leaves the position unchanged. With throwOnIncrementAt 1, the first Increment
  // moves from 0 to 1, and the second throws.
  void Increment() override {
    if (static_cast<int>(position_) == spec_.throwOnIncrementAt) throw std::runtime_error("cursor lost");
    if (journal_) journal_->push_back("Increment");
    ++position_;
  }
  bool IsPositioned() override { return position_ < assets_.size(); }
  // The count is always the number of items, even when countResult reports a failure code.
  std::int32_t GetCount(std::int64_t& count) override {
    count = static_cast<std::int64_t>(assets_.size());
    return spec_.countResult;
  }
  FolderShortfall TakeFolderShortfall() override { return spec_.shortfall; }

 private:
  IteratorSpec spec_;
  Journal* journal_;
  std::vector<std::shared_ptr<FakeAsset>> assets_;
  std::size_t position_ = 0;
};

// A source folder whose iterator hands out the items of its spec.
class SourceFolder : public assettest::TestFolder {
 public:
  using TestFolder::TestFolder;
  // throwOnCreate is checked first. noIterator, or any non-zero flags, yields null. Otherwise each
  // call returns a fresh iterator at position 0 that shares this folder's journal, which may be
  // null.
  std::shared_ptr<IAssetIterator> CreateIterator(std::int32_t flags, std::shared_ptr<IProgressPresenter>,
                                                 std::shared_ptr<ICancelable>, std::shared_ptr<ILogger>) override {
    if (spec.throwOnCreate) throw std::runtime_error("folder table unreadable");
    if (spec.noIterator || flags != 0) return nullptr;
    return std::make_shared<FakeIterator>(spec, journal);
  }
  IteratorSpec spec;
  Journal* journal = nullptr;
};

// An output folder that records Begin/End/Add and answers each asset's status.
class OutputFolder : public assettest::TestFolder {
 public:
  using TestFolder::TestFolder;
  // Always accepts and journals "Begin <full folder name>".
  bool BeginWrite(std::shared_ptr<IAssetFolder>, std::shared_ptr<IProgressPresenter>,
                  std::shared_ptr<ILogger>) override {
    journal->push_back("Begin " + ToNarrowString(GetName(true)));
    return true;
  }
  void EndWrite(std::shared_ptr<IAssetFolder>, std::shared_ptr<IProgressPresenter>, std::shared_ptr<ILogger>) override {
    journal->push_back("End " + ToNarrowString(GetName(true)));
  }
  // The Add entry is journaled before any throw, so failed adds still show in the journal. Only
  // FakeAsset objects may be passed, because the cast result is used unchecked. The reason is
  // logged, to memory and file, only when reasonLogged is set and a logger was given, and the
  // result says whether that happened. The id is always empty.
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter>,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable>, const std::wstring&) override {
    auto fake = std::dynamic_pointer_cast<FakeAsset>(asset);
    journal->push_back("Add " + fake->spec.name + " to " + ToNarrowString(GetName(true)));
    if (fake->spec.throwOnAdd) throw std::runtime_error(fake->spec.addWhat);
    if (fake->spec.addErrno != 0)
      throw std::system_error(fake->spec.addErrno, std::generic_category(), "cannot write " + fake->spec.name);
    const bool logs = fake->spec.reasonLogged && logger;
    if (logs) logger->Log(fake->spec.skipReason, true, true);
    return {static_cast<AddAssetStatus>(fake->spec.addStatus), std::string(), fake->spec.skipReason,
            fake->spec.resultErrno, logs};
  }
  // Must be set before any call; every member uses it without a check.
  Journal* journal = nullptr;
};

// Maps items by a function of the tests' choosing.
class FakeProvider : public IOutputStoreProvider {
 public:
  std::function<std::shared_ptr<IAssetFolderMutable>(std::shared_ptr<IAssetFolder>, std::shared_ptr<IAsset>, bool)>
      map;
  std::shared_ptr<IAssetFolderMutable> GetTargetFolder(std::shared_ptr<IAssetFolder> source,
                                                       std::shared_ptr<IAsset> asset, bool useDefault) override {
    // Without a map, every asset gets a null target folder.
    return map ? map(std::move(source), std::move(asset), useDefault) : nullptr;
  }
  std::vector<std::shared_ptr<IAssetStore>> GetStores() override { return {}; }
  std::int32_t CloseStores(std::shared_ptr<IProgressPresenter>, std::shared_ptr<ILogger>) override { return 0; }
  int OutputRefusal() override { return refusal; }
  int refusal = 0;  // what OutputRefusal answers
};

// Whether a logged text is an item's ERROR line with, right under it, the
// line that names the item ("Item 2 of folder /Inbox/ ...").
inline bool IsItemErrorText(const std::wstring& text) {
  // The text must start with this header, contain " of folder /" and " was not converted" after
  // it, and end in CRLF. "ERROR : Error occurred while converting this item.\r\nItem 2 of folder
  // /Inbox/ was not converted\r\n" matches.
  const std::wstring error = L"ERROR : Error occurred while converting this item.\r\nItem ";
  return text.rfind(error, 0) == 0 && text.find(L" of folder /", error.size()) != std::wstring::npos &&
         text.find(L" was not converted", error.size()) != std::wstring::npos && text.ends_with(L"\r\n");
}

struct LogLine {
  std::wstring text;
  bool toMemory;
  bool toFile;
  bool operator==(const LogLine&) const = default;
};

// Keeps every line with its two flags. ErrorLines and WarningLines recount the whole list on each
// call, ignoring those flags.
class RecordingLogger : public ILogger {
 public:
  void Log(const std::wstring& message, bool toMemory, bool toFile) override {
    lines.push_back({message, toMemory, toFile});
  }
  std::shared_ptr<OVContainerData<std::vector<unsigned char>>> GetCompressedLog() override { return nullptr; }
  std::string GetLogFilePath() override { return std::string(); }
  std::wstring GetLogTail(std::uint64_t) override { return std::wstring(); }
  std::int64_t ErrorLines() override {
    return std::count_if(lines.begin(), lines.end(), [](const LogLine& line) { return IsErrorLine(line.text); });
  }
  std::int64_t WarningLines() override {
    return std::count_if(lines.begin(), lines.end(), [](const LogLine& line) { return IsWarningLine(line.text); });
  }
  std::vector<std::wstring> Texts() const {
    std::vector<std::wstring> texts;
    for (const auto& line : lines) texts.push_back(line.text);
    return texts;
  }
  std::vector<LogLine> lines;
};

// Records each call as text in call order. Cancel only sets the flag that IsCanceled reads.
class RecordingPresenter : public ICancelableProgressPresenter {
 public:
  void SetCurrentTotal(std::int64_t total) override { calls.push_back(L"SetCurrentTotal " + std::to_wstring(total)); }
  void SetOverallTotal(std::int64_t total) override { calls.push_back(L"SetOverallTotal " + std::to_wstring(total)); }
  void Step(std::int64_t units) override {
    calls.push_back(L"Step " + std::to_wstring(units));
    // Runs after the step is recorded, so a test can cancel mid-run at a chosen step.
    if (onStep) onStep();
  }
  void SetCurrentText(const std::wstring& text) override { calls.push_back(L"SetCurrentText " + text); }
  void SetOverallFoldersText(const std::wstring& text) override { calls.push_back(L"SetOverallFoldersText " + text); }
  void PostProgressMessage(const std::wstring& message) override { calls.push_back(L"PostProgressMessage " + message); }
  void PostFilePath(const std::wstring& path) override { calls.push_back(L"PostFilePath " + path); }
  bool IsCanceled() override { return canceled; }
  void Cancel() override { canceled = true; }
  std::vector<std::wstring> calls;
  bool canceled = false;
  std::function<void()> onStep;  // called after each step
};

}  // namespace storestest
