#include "assets/pst/PSTAssetFolderIterator.h"

#include <algorithm>
#include <exception>
#include <optional>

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
#include "mime/ItemLosses.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/property_tags.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/hex.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;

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

// Whether a message of a class that names no kind holds anything of a mail:
// a subject, a sender, a recipient, a body, an attachment or stored headers.
// Items such as IPM.Network or IPM.Post.Rss without content stand in mail
// folders but would make an e-mail with nothing in it.
bool HasMailContent(pstdb::message& message) {
  const auto& bag = message.get_property_bag();
  constexpr pstdb::prop_tag kTexts[] = {tag_subject,     tag_sent_representing_name, tag_sent_representing_email,
                                        tag_sender_name, tag_sender_email,           tag_transport_headers,
                                        tag_body};
  for (const pstdb::prop_tag tag : kTexts) {
    try {
      if (!bag.has_property(tag)) continue;
      std::wstring text = pstdb::read_prop_wstring(bag, tag);
      // A subject may be only its prefix marker and length.
      if (tag == tag_subject && !text.empty() && text[0] == L'\x01') text.erase(0, 2);
      if (!text.empty()) return true;
    } catch (const std::exception&) {
      return true;  // something is there; the writer says what it cannot read
    }
  }
  constexpr pstdb::prop_tag kBodies[] = {tag_html, tag_rtf_compressed};
  for (const pstdb::prop_tag tag : kBodies) {
    try {
      if (bag.has_property(tag) && bag.value_size(tag) > 0) return true;
    } catch (const std::exception&) {
      return true;
    }
  }
  try {
    if (message.has_recipient_table() && message.recipient_table().size() > 0) return true;
    if (message.has_attachment_table() && message.attachment_table().size() > 0) return true;
  } catch (const std::exception&) {
    return true;
  }
  return false;
}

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

namespace {

// Opens one message of a folder as an asset of its kind. Reads the message
// only: the folder's table and the iterator are not touched. `message` holds
// the message once it opened, for naming it when the rest fails. `doubt`
// says why the folder it is written in may not be its own.
std::shared_ptr<IAssetQueryResult> OpenMessage(const std::shared_ptr<pstdb::folder>& pstFolder,
                                               const std::shared_ptr<PSTAssetStore>& store, std::uint32_t nid,
                                               std::int32_t folderType, const std::string& unlistedIn,
                                               const std::string& doubt, std::shared_ptr<pstdb::message>& message) {
  // Damaged blocks read through the message, its attachments and embedded
  // messages are told to the item, whichever thread reads them.
  auto damage = std::make_shared<pstdb::block_damage_log>();
  message = pstdb::make_message_ptr(pstdb::lookup_node_view(pstFolder->get_db(), nid, damage), pstFolder);
  std::int32_t kind = 0;
  const auto& bag = message->get_property_bag();
  try {
    if (bag.has_property(tag_message_class))
      kind = PSTAssetFolderIterator::AssetKindOfMessageClass(pstdb::read_prop_wstring(bag, tag_message_class));
  } catch (const std::exception&) {
    // An unreadable class: the folder's kind decides, as for a message without one.
  }
  if (kind == 0) {
    kind = PSTAssetFolderIterator::AssetKindOfFolderType(folderType);
    // Only a class of mail, or content of one, makes an e-mail of it.
    if (kind == AssetKindEmail && !HasMailContent(*message)) kind = AssetKindGeneric;
  }
  auto asset = PSTAssetFolderIterator::MakeAsset(kind, store, message);
  if (auto source = std::dynamic_pointer_cast<PSTAssetSource>(asset)) {
    source->SetDamageLog(std::move(damage));
    if (!doubt.empty())
      source->Doubt("message " + pstdb::to_hex(nid), doubt);
    else if (!unlistedIn.empty())
      source->Notice("message " + pstdb::to_hex(nid),
                     "not listed in the contents table of folder \"" + unlistedIn + "\"");
    // Written below a top the file does not name: its path is in doubt.
    if (std::string moved = store ? store->GetTopChange() : std::string(); !moved.empty())
      source->Doubt("message " + pstdb::to_hex(nid), std::move(moved));
  }
  return std::make_shared<NewAssetQueryResult>(asset, 1, std::string(), QueryResultItemPresent);
}

// A message that could not be opened, with the reader's cause. Named when the
// driver asks, on the thread that reads the folder's table: by its node (0:
// its row did not say) and its subject, the message's own when it opened, else
// its row's in the contents table (`listedRow`, when a listed row stands for it).
class UndeliveredMessage : public NewAssetQueryResult {
 public:
  UndeliveredMessage(std::shared_ptr<pstdb::folder> folder, std::optional<std::uint64_t> listedRow,
                     std::uint32_t nid, std::shared_ptr<pstdb::message> message, const std::exception& e)
      : NewAssetQueryResult(DeliveryFailure{std::wstring(), DescribePSTError(e)}),
        folder_(std::move(folder)),
        listedRow_(listedRow),
        nid_(nid),
        message_(std::move(message)) {}

  DeliveryFailure GetDeliveryFailure() override {
    DeliveryFailure failure = NewAssetQueryResult::GetDeliveryFailure();
    if (nid_ != 0) failure.item = L"node " + UTF8ToWString(pstdb::to_hex(nid_));
    const std::wstring subject = Subject();
    if (!subject.empty()) failure.item += (failure.item.empty() ? L"" : L", ") + (L"subject \"" + subject + L"\"");
    return failure;
  }

 private:
  std::wstring Subject() const {
    ItemLosses unused;
    try {
      if (message_) return ReadSubjectText(unused, message_->get_property_bag());
      if (listedRow_ && folder_) return ReadSubjectText(unused, folder_->contents_table()[*listedRow_]);
    } catch (const std::exception&) {
      // named by its node alone
    }
    return std::wstring();
  }

  std::shared_ptr<pstdb::folder> folder_;
  std::optional<std::uint64_t> listedRow_;
  std::uint32_t nid_;
  std::shared_ptr<pstdb::message> message_;
};

}  // namespace

std::shared_ptr<IAssetQueryResult> PSTAssetFolderIterator::Current() {
  lastItemError_.clear();
  const auto& pstFolder = folder_ ? folder_->GetPSTFolder() : nullptr;
  if (messageCursor_ < 0 || !pstFolder || !positioned_) return NoItem();
  const auto row = static_cast<std::uint64_t>(messageCursor_);
  std::uint32_t nid = 0;
  std::shared_ptr<pstdb::message> message;
  bool unlisted = true;
  try {
    auto store = folder_->GetPSTStore();
    const std::uint64_t listed = ListedCount();
    if (row >= listed + unlisted_.size()) return NoItem();
    unlisted = row >= listed;
    nid = unlisted ? unlisted_[row - listed] : RowMessage(*pstFolder, row, unlisted);
    return OpenMessage(pstFolder, store, nid, folder_->GetFolderType(),
                       unlisted ? WStringToUTF8(folder_->GetName(true)) : std::string(), Doubt(nid, unlisted),
                       message);
  } catch (const std::exception& e) {
    // One damaged item costs that item: the caller counts it as failed and goes on.
    lastItemError_ = L"item " + std::to_wstring(row + 1) + L" of folder \"" + folder_->GetName(true) +
                     L"\" could not be read: " + DescribePSTError(e);
    return std::make_shared<UndeliveredMessage>(pstFolder, unlisted ? std::nullopt : std::optional(row), nid,
                                                message, e);
  }
}

std::function<std::shared_ptr<IAssetQueryResult>()> PSTAssetFolderIterator::CurrentLater() {
  // What the folder and its table say is read here, in order; the task reads the message alone.
  const auto& pstFolder = folder_ ? folder_->GetPSTFolder() : nullptr;
  if (messageCursor_ < 0 || !pstFolder || !positioned_) return {};
  const auto row = static_cast<std::uint64_t>(messageCursor_);
  try {
    auto store = folder_->GetPSTStore();
    const std::uint64_t listed = ListedCount();
    if (row >= listed + unlisted_.size()) return {};
    bool unlisted = row >= listed;
    const std::uint32_t nid = unlisted ? unlisted_[row - listed] : RowMessage(*pstFolder, row, unlisted);
    const std::int32_t folderType = folder_->GetFolderType();
    std::string unlistedIn = unlisted ? WStringToUTF8(folder_->GetName(true)) : std::string();
    std::string doubt = Doubt(nid, unlisted);
    const std::optional<std::uint64_t> listedRow = unlisted ? std::nullopt : std::optional(row);
    return [pstFolder, store = std::move(store), nid, folderType, unlistedIn = std::move(unlistedIn),
            doubt = std::move(doubt), listedRow] {
      std::shared_ptr<pstdb::message> message;
      try {
        return OpenMessage(pstFolder, store, nid, folderType, unlistedIn, doubt, message);
      } catch (const std::exception& e) {
        // A damaged item, as Current gives it.
        return std::static_pointer_cast<IAssetQueryResult>(
            std::make_shared<UndeliveredMessage>(pstFolder, listedRow, nid, message, e));
      }
    };
  } catch (const std::exception&) {
    return {};  // Current meets it and says why
  }
}

void PSTAssetFolderIterator::Increment() {
  positioned_ = false;
  if (!folder_) return;
  const auto& pstFolder = folder_->GetPSTFolder();
  if (!pstFolder) return;
  ++messageCursor_;
  SkipRepeatedRows(*pstFolder);
  const auto cursor = static_cast<std::uint64_t>(messageCursor_);
  const std::uint64_t listed = ListedCount();
  if (cursor >= listed && !unlistedFound_) FindUnlisted();
  positioned_ = cursor < listed + unlisted_.size();
  walkedToEnd_ = !positioned_;
}

std::uint64_t PSTAssetFolderIterator::ListedCount() {
  if (listed_ < 0) {
    try {
      listed_ = static_cast<std::int64_t>(folder_->GetPSTFolder()->contents_table().size());
    } catch (const std::exception& e) {
      listed_ = 0;  // a contents table that cannot be opened lists nothing
      contentsError_ = DescribePSTError(e);
    }
  }
  return static_cast<std::uint64_t>(listed_);
}

void PSTAssetFolderIterator::SkipRepeatedRows(pstdb::folder& pstFolder) {
  // A row copied over another (a damaged table) lists its message twice; the
  // message the other row listed is found by its parent link.
  while (static_cast<std::uint64_t>(messageCursor_) < ListedCount()) {
    const auto row = static_cast<std::uint64_t>(messageCursor_);
    std::uint32_t nid = 0;
    bool unlisted = false;
    try {
      nid = RowMessage(pstFolder, row, unlisted);
    } catch (const std::exception&) {
      return;  // Current says why the row cannot be read
    }
    if (nid == 0) {
      // A damaged row that names no message, or a row of a list read from an
      // older copy naming a message deleted since: no item, told in the folder's lines.
      const bool deleted = pstFolder.get_db()->node_deleted_since(rowIds_[row]);
      rowsDeletedSince_ += deleted;
      if (++rowsNamingNoMessage_ <= kNamedRepeatedRows)
        noMessageRowLines_.push_back(L"its contents table's row " + std::to_wstring(row) + L" names node " +
                                     UTF8ToWString(pstdb::to_hex(rowIds_[row])) +
                                     (deleted ? L", which older pages of the file give and a newer one no longer "
                                                L"holds (deleted since)"
                                              : L", which is no message of the file") +
                                     L"; passed over, not counted as an item");
      ++messageCursor_;
      continue;
    }
    const auto [first, fresh] = rowOfMessage_.emplace(nid, row);
    if (fresh) {
      // A row naming another folder's message (copied into this table) is no item of this folder.
      std::uint32_t doubtedParent = 0;
      const std::wstring writer = folder_->WrittenByAnotherFolder(
          nid, rowParent_.first == nid ? rowParent_.second : std::nullopt, &doubtedParent);
      if (doubtedParent != 0) doubtedParents_.emplace(nid, doubtedParent);
      if (writer.empty()) return;
      if (++rowsWrittenElsewhere_ <= kNamedRepeatedRows)
        writtenElsewhereLines_.push_back(L"its contents table's row " + std::to_wstring(row) + L" lists message " +
                                         UTF8ToWString(pstdb::to_hex(nid)) + L", which " + writer);
      ++messageCursor_;
      continue;
    }
    // Rows counted from 0, as the file's other table lines count them; the
    // first few named, the rest summed up, however many a damaged table repeats.
    if (++repeatedRows_ <= kNamedRepeatedRows)
      repeatedRowLines_.push_back(L"its contents table lists message " + UTF8ToWString(pstdb::to_hex(nid)) +
                                  L" again in row " + std::to_wstring(row) + L" (first in row " +
                                  std::to_wstring(first->second) + L"); the message is written once");
    ++messageCursor_;
  }
}

std::uint32_t PSTAssetFolderIterator::RowMessage(pstdb::folder& pstFolder, std::uint64_t row, bool& unlisted) {
  unlisted = false;
  rowParent_ = {};
  if (rowIds_.size() <= row) rowIds_.resize(static_cast<std::size_t>(ListedCount()));
  std::exception_ptr failure;
  if (rowIds_.at(row) == 0) {
    try {
      rowIds_[row] = pstFolder.contents_table().row_id_at(row);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
  }
  if (!failure && folder_->RowNamesHeldMessage(rowIds_[row], &rowParent_.second)) {
    rowParent_.first = rowIds_[row];
    return rowIds_[row];
  }
  // A row that cannot be read or names no message the file holds: the
  // unlisted messages are sought now, before this row's turn ends, so that
  // one of them can take its place.
  if (!unlistedFound_) FindUnlisted();
  if (failure && rowIds_[row] != 0 && folder_->RowNamesHeldMessage(rowIds_[row])) return rowIds_[row];
  // In row order, as FindUnlisted made them.
  auto found = std::lower_bound(substitutes_.begin(), substitutes_.end(), row,
                                [](const auto& s, std::uint64_t r) { return s.first < r; });
  if (found != substitutes_.end() && found->first == row) {
    unlisted = true;
    return found->second;
  }
  if (failure && rowIds_[row] == 0) std::rethrow_exception(failure);
  // A message's id whose node is gone is an item lost (its reading says
  // why), unless a newer page of the file dropped it; any other id names no item at all.
  return pstdb::get_nid_type(rowIds_[row]) == pstdb::nid_type_message &&
                 !pstFolder.get_db()->node_deleted_since(rowIds_[row])
             ? rowIds_[row]
             : 0;
}

void PSTAssetFolderIterator::FindUnlisted() {
  unlistedFound_ = true;
  // Rows read during the walk are not read again: a file cut short since then
  // would make their messages look unlisted and count them a second time.
  rowIds_.resize(static_cast<std::size_t>(ListedCount()));
  std::vector<std::uint64_t> holes;
  std::size_t filled = 0;
  for (const std::uint32_t nid : folder_->FindUnlistedMessages(rowIds_, holes, &listedElsewhere_, &listedInstead_)) {
    if (filled < holes.size())
      substitutes_.emplace_back(holes[filled++], nid);
    else
      unlisted_.push_back(nid);
  }
}

std::string PSTAssetFolderIterator::Doubt(std::uint32_t nid, bool unlisted) {
  // Which of the link and the listing is right cannot be told: the item is doubtful.
  const auto words = [&](std::uint32_t folder) {
    auto [at, fresh] = folderWords_.emplace(folder, std::string());
    if (fresh) at->second = WStringToUTF8(folder_->FolderWords(folder));
    return at->second;
  };
  const std::uint32_t self = folder_->GetPSTFolder()->get_id();
  if (unlisted) {
    const auto found = listedInstead_.find(nid);
    if (found == listedInstead_.end()) return {};
    return "its parent link names " + words(self) + ", while " + words(found->second) +
           " lists it in its contents table (the two folders' tables list each other's messages); written in the "
           "folder its parent link names";
  }
  const auto found = doubtedParents_.find(nid);
  if (found == doubtedParents_.end()) return {};
  return "its parent link names " + words(found->second) + ", whose contents table does not list it, while " +
         words(self) + " lists it; written in the folder that lists it";
}

FolderShortfall PSTAssetFolderIterator::TakeFolderShortfall() {
  FolderShortfall shortfall;
  const auto& pstFolder = folder_ ? folder_->GetPSTFolder() : nullptr;
  if (!pstFolder) return shortfall;
  // Each may hide items: the folder's properties hold its count too.
  const auto tell = [&](const pstdb::block_damage_log& log, const wchar_t* what) {
    if (log.empty()) return;
    shortfall.warnings.push_back(std::wstring(what) + L" may be wrong: " +
                                 UTF8ToWString(pstdb::describe_damage(log.entries())));
    shortfall.itemsMayBeMissing = true;
  };
  tell(pstFolder->properties_damage(), L"the folder's name");
  if (const std::wstring& cause = folder_->GetNameDamage(); !cause.empty()) {
    shortfall.warnings.push_back(L"the folder's name may be wrong: " + cause);
    shortfall.itemsMayBeMissing = true;
  }
  tell(pstFolder->hierarchy_damage(), L"its list of sub-folders");
  tell(pstFolder->contents_damage(), L"its list of items");
  // The folder is written under the names of the folders above it (the
  // tree's root is not among them): a damaged one misplaces its items.
  std::wstring above;
  for (auto parent = std::dynamic_pointer_cast<PSTAssetFolder>(folder_->GetParent()); parent && parent->GetParent();
       parent = std::dynamic_pointer_cast<PSTAssetFolder>(parent->GetParent())) {
    const auto& parentFolder = parent->GetPSTFolder();
    if (parent->GetNameDamage().empty() && (!parentFolder || parentFolder->properties_damage().empty())) continue;
    above = L"the name of folder " + parent->GetPath() +
            (parent->GetNameDamage().empty() ? L" was read from damaged blocks"
                                             : L" may be wrong: " + parent->GetNameDamage()) +
            (above.empty() ? L"" : L"; ") + above;
  }
  if (!above.empty()) shortfall.warnings.push_back(L"the folder's path may be wrong: " + above);
  shortfall.warnings.insert(shortfall.warnings.end(), repeatedRowLines_.begin(), repeatedRowLines_.end());
  if (repeatedRows_ > kNamedRepeatedRows)
    shortfall.warnings.push_back(L"its contents table lists a message an earlier row lists in " +
                                 std::to_wstring(repeatedRows_ - kNamedRepeatedRows) +
                                 L" more rows; each message is written once");
  shortfall.warnings.insert(shortfall.warnings.end(), writtenElsewhereLines_.begin(), writtenElsewhereLines_.end());
  if (rowsWrittenElsewhere_ > kNamedRepeatedRows)
    shortfall.warnings.push_back(std::to_wstring(rowsWrittenElsewhere_ - kNamedRepeatedRows) +
                                 L" more rows of its contents table list messages other folders hold; passed over");
  if (rowsWrittenElsewhere_ > 0) shortfall.itemsMayBeMissing = true;
  // Its own messages another folder lists, its table not: that folder writes
  // them, as doubtful, and this one is short of them.
  std::size_t awayNamed = 0;
  for (const auto& [nid, lister] : listedElsewhere_) {
    if (++awayNamed > kNamedRepeatedRows) break;
    shortfall.warnings.push_back(L"message " + UTF8ToWString(pstdb::to_hex(nid)) +
                                 L" names it as its parent, its contents table does not list it, while " +
                                 folder_->FolderWords(lister) + L" lists it; written there, as doubtful");
  }
  if (listedElsewhere_.size() > kNamedRepeatedRows)
    shortfall.warnings.push_back(std::to_wstring(listedElsewhere_.size() - kNamedRepeatedRows) +
                                 L" more messages name it as their parent while only other folders' contents "
                                 L"tables list them; written there, as doubtful");
  if (!listedElsewhere_.empty()) shortfall.itemsMayBeMissing = true;
  shortfall.warnings.insert(shortfall.warnings.end(), noMessageRowLines_.begin(), noMessageRowLines_.end());
  if (rowsNamingNoMessage_ > kNamedRepeatedRows)
    shortfall.warnings.push_back(std::to_wstring(rowsNamingNoMessage_ - kNamedRepeatedRows) +
                                 L" more rows of its contents table name no message of the file; passed over");
  if (rowsNamingNoMessage_ > 0) shortfall.itemsMayBeMissing = true;
  const bool byRow = folder_->GetRowCountAbove() > folder_->GetStoredCount();
  const std::int64_t counted = byRow ? folder_->GetRowCountAbove() : folder_->GetStoredCount();
  if (!walkedToEnd_ || counted <= 0) return shortfall;
  const std::uint64_t listed = ListedCount();
  const std::uint64_t ownRows = listed - repeatedRows_ - rowsNamingNoMessage_ - rowsWrittenElsewhere_;
  // A count read with a list from an older copy counts the messages deleted since too.
  const auto walked =
      static_cast<std::int64_t>(ownRows + unlisted_.size() + listedElsewhere_.size() + rowsDeletedSince_);
  if (counted <= walked) return shortfall;
  // A count of more items than the file has nodes is damaged itself: of what
  // it claims, only the messages naming the folder as their parent can be
  // missing.
  auto store = folder_->GetPSTStore();
  if (store && store->CountBeyondFile(counted)) {
    shortfall.warnings.push_back(L"its count of items is damaged: it counts " + std::to_wstring(counted) +
                                 L", more than the " + std::to_wstring(store->GetNodeCount()) +
                                 L" nodes the file holds");
    shortfall.itemsMayBeMissing = true;
    const auto linked =
        static_cast<std::int64_t>(store->GetChildNodes(pstFolder->get_id(), pstdb::nid_type_message).size());
    if (linked <= walked) return shortfall;
    shortfall.itemsNotRead = linked - walked;
    shortfall.cause = std::to_wstring(linked) + L" messages name it as their parent, its contents table lists " +
                      std::to_wstring(listed);
    return shortfall;
  }
  if (!contentsError_.empty()) {
    // Its list of items is lost: its count is all that says how many it held.
    shortfall.itemsNotRead = counted - walked;
    shortfall.cause = L"its contents table cannot be read (" + contentsError_ + L")";
    return shortfall;
  }
  // A count is a figure, not items: only rows listed and not read are items
  // lost (each failed at its row). A count its table does not back is told.
  shortfall.warnings.push_back(
      (byRow ? L"its row in its parent's list of sub-folders counts " : L"its count of items is ") +
      std::to_wstring(counted) + L", its contents table lists " + std::to_wstring(ownRows) +
      (unlisted_.empty() ? std::wstring()
                         : L" and its items' parent links name " + std::to_wstring(unlisted_.size()) + L" more") +
      L"; every item found was converted");
  shortfall.itemsMayBeMissing = true;
  return shortfall;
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
