#include "assets/pst/PSTAssetFolderIterator.h"

#include <exception>

#include "assets/pst/GenericPSTAsset.h"
#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetSource.h"
#include "assets/pst/PSTAssetStore.h"
#include "assets/pst/PSTCalendarAsset.h"
#include "assets/pst/PSTContactAsset.h"
#include "assets/pst/PSTEmailAsset.h"
#include "assets/pst/PSTJournalAsset.h"
#include "assets/pst/PSTNoteAsset.h"
#include "assets/pst/PSTTaskAsset.h"
#include "core/TextConversion.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"

namespace OrvaneMIMEEngineCommon {

namespace {

struct ClassPrefix {
  const wchar_t* prefix;
  std::int32_t kind;
};

// Exact case, in this order; the first prefix a class begins with decides.
constexpr ClassPrefix kClassPrefixes[] = {
    {L"IPM.Note", AssetKindEmail},      {L"IPM.Appointment", AssetKindCalendarEvent},
    {L"IPM.Contact", AssetKindContact}, {L"IPM.Activity", AssetKindJournal},
    {L"IPM.StickyNote", AssetKindNote}, {L"IPM.Task", AssetKindTask},
};

std::shared_ptr<IAssetQueryResult> NoItem() {
  return std::make_shared<NewAssetQueryResult>(nullptr, 0, std::string(), QueryResultNoItem);
}

}  // namespace

PSTAssetFolderIterator::PSTAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter,
                                               std::shared_ptr<ICancelable> cancelable,
                                               std::shared_ptr<ILogger> logger,
                                               std::shared_ptr<PSTAssetFolder> folder)
    : presenter_(std::move(presenter)),
      cancelable_(std::move(cancelable)),
      logger_(std::move(logger)),
      folder_(std::move(folder)) {}

PSTAssetFolderIterator::~PSTAssetFolderIterator() = default;

std::int32_t PSTAssetFolderIterator::Start() {
  if (!started_) {
    started_ = true;
    Increment();
  }
  return 0;
}

std::int32_t PSTAssetFolderIterator::NoOp() { return 0; }

std::shared_ptr<IAssetQueryResult> PSTAssetFolderIterator::Current() {
  lastItemError_.clear();
  const auto& pstFolder = folder_ ? folder_->GetPSTFolder() : nullptr;
  if (messageCursor_ < 0 || !pstFolder || !positioned_) return NoItem();
  const auto row = static_cast<std::uint64_t>(messageCursor_);
  try {
    auto store = folder_->GetPSTStore();
    auto& contents = pstFolder->contents_table();
    if (row >= contents.size()) return NoItem();
    const std::uint32_t nid = contents.row_id_at(row);
    auto message = pstdb::make_message_ptr(pstdb::lookup_node_view(pstFolder->get_db(), nid), pstFolder);
    std::int32_t kind = 0;
    const auto& bag = message->get_property_bag();
    if (bag.has_property(pstdb::tag_message_class))
      kind = AssetKindOfMessageClass(pstdb::read_prop_wstring(bag, pstdb::tag_message_class));
    if (kind == 0) kind = AssetKindOfFolderType(folder_->GetFolderType());
    return std::make_shared<NewAssetQueryResult>(MakeAsset(kind, store, message), 1, std::string(),
                                                 QueryResultItemPresent);
  } catch (const std::exception& e) {
    // One damaged item costs that item: the caller counts it as failed and goes on.
    lastItemError_ = L"item " + std::to_wstring(row + 1) + L" of folder \"" + folder_->GetName(true) +
                     L"\" could not be read: " + DescribePSTError(e);
    return NoItem();
  }
}

void PSTAssetFolderIterator::Increment() {
  positioned_ = false;
  if (!folder_) return;
  const auto& pstFolder = folder_->GetPSTFolder();
  if (!pstFolder) return;
  ++messageCursor_;
  try {
    positioned_ = static_cast<std::uint64_t>(messageCursor_) < pstFolder->contents_table().size();
  } catch (const std::exception&) {
    // A folder whose contents table cannot be opened has no items to give.
    positioned_ = false;
  }
}

bool PSTAssetFolderIterator::IsPositioned() { return positioned_; }

std::int32_t PSTAssetFolderIterator::GetCount(std::int64_t& count) {
  count = folder_ ? folder_->GetAssetCount() : -1;
  return 0;
}

bool PSTAssetFolderIterator::HasMore() { return IsPositioned(); }

std::int32_t PSTAssetFolderIterator::AssetKindOfMessageClass(const std::wstring& messageClass) {
  for (const auto& entry : kClassPrefixes)
    if (messageClass.starts_with(entry.prefix)) return entry.kind;
  return 0;
}

std::int32_t PSTAssetFolderIterator::AssetKindOfFolderType(std::int32_t folderType) {
  switch (folderType) {
    case FolderTypeSubFolder:
    case FolderTypeMail:
      return AssetKindEmail;
    case FolderTypeCalendar:
      return AssetKindCalendarEvent;
    case FolderTypeContacts:
      return AssetKindContact;
    case FolderTypeJournal:
      return AssetKindJournal;
    case FolderTypeNotes:
      return AssetKindNote;
    case FolderTypeTasks:
      return AssetKindTask;
    default:
      return AssetKindGeneric;
  }
}

std::shared_ptr<IAsset> PSTAssetFolderIterator::MakeAsset(std::int32_t assetKind,
                                                          const std::shared_ptr<PSTAssetStore>& store,
                                                          const std::shared_ptr<pstdb::message>& message) {
  switch (assetKind) {
    case AssetKindEmail:
      return std::make_shared<PSTEmailAsset>(store, message);
    case AssetKindCalendarEvent:
      return std::make_shared<PSTCalendarAsset>(store, message);
    case AssetKindContact:
      return std::make_shared<PSTContactAsset>(store, message);
    case AssetKindJournal:
      return std::make_shared<PSTJournalAsset>(store, message);
    case AssetKindNote:
      return std::make_shared<PSTNoteAsset>(store, message);
    case AssetKindTask:
      return std::make_shared<PSTTaskAsset>(store, message);
    default:
      return std::make_shared<GenericPSTAsset>(store, message);
  }
}

}  // namespace OrvaneMIMEEngineCommon
