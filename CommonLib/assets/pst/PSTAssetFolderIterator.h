#pragma once
// PSTAssetFolderIterator: walks the messages of one PSTAssetFolder in the order
// of its contents table, then, in a file opened read-only, the messages whose
// parent is the folder but which the table does not list (each noted with its
// asset; one that a row which cannot be read may stand for takes that row's
// place, so no message is counted twice), and makes each the typed PST asset of its kind (by message class
// prefix, else by the folder's type; a message of another class in a mail
// folder is an e-mail only when it has a subject, sender, recipient, body,
// attachment or stored headers, else a generic item).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assets/AssetCoreTypes.h"
#include "assets/IAssetIterator.h"

namespace pstdb {
class folder;
class message;
}  // namespace pstdb

namespace OrvaneMIMEEngineCommon {

class PSTAssetFolder;
class PSTAssetStore;

class PSTAssetFolderIterator : public IAssetIterator {
 public:
  PSTAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                         std::shared_ptr<ILogger> logger, std::shared_ptr<PSTAssetFolder> folder);
  virtual ~PSTAssetFolderIterator();

  // ---- IAssetIterator, in order ----

  // The first call positions on the first item; later calls do nothing. Always 0.
  std::int32_t Start() override;
  std::int32_t NoOp() override;
  // (asset, 1, "", 0) for an item; (empty, 0, "", 2) past the end, before
  // Start, over the wrapper root, and for an item that cannot be read (see
  // GetLastItemError). Never throws for a damaged item.
  std::shared_ptr<IAssetQueryResult> Current() override;
  // Moves one row on; never throws for a damaged table or row.
  void Increment() override;
  bool IsPositioned() override;
  // The folder's last counted item count (-1 before the first count); 0.
  std::int32_t GetCount(std::int64_t& count) override;
  bool HasMore() override;
  // The message at the cursor, opened by the task on any thread while other
  // messages of the file are read; the task gives what Current gives.
  std::function<std::shared_ptr<IAssetQueryResult>()> CurrentLater() override;
  // Damaged blocks of the folder's properties and of its hierarchy and
  // contents tables; after a walk to the end, the items the folder counts
  // (PR_CONTENT_COUNT) beyond those its table and parent links gave.
  FolderShortfall TakeFolderShortfall() override;

  // ---- added ----

  // Why the last Current gave status 2 for a row it stood on (empty when it
  // gave an asset): the row and the property layer's error text.
  std::wstring GetLastItemError() const { return lastItemError_; }

  // The asset kind a message class decides (exact-case prefixes, in order:
  // IPM.Note, IPM.Appointment, IPM.Contact, IPM.Activity, IPM.StickyNote,
  // IPM.Task); 0 when none matches.
  static std::int32_t AssetKindOfMessageClass(const std::wstring& messageClass);
  // The asset kind for a message whose class decides nothing, from the
  // folder's type: mail for 7 and 4, the folder's kind for 1, 2, 3, 5, 6,
  // generic (8) for any other.
  static std::int32_t AssetKindOfFolderType(std::int32_t folderType);
  // The typed PST asset of that kind over the message. Throws what the asset's
  // constructor throws.
  static std::shared_ptr<IAsset> MakeAsset(std::int32_t assetKind, const std::shared_ptr<PSTAssetStore>& store,
                                           const std::shared_ptr<pstdb::message>& message);

 private:
  std::shared_ptr<IProgressPresenter> presenter_;
  std::shared_ptr<ICancelable> cancelable_;
  std::shared_ptr<ILogger> logger_;
  std::shared_ptr<PSTAssetFolder> folder_;
  // The row of the contents table the cursor stands on; -1 before the first Increment.
  std::int64_t messageCursor_ = -1;
  bool positioned_ = false;
  bool started_ = false;
  std::wstring lastItemError_;
  // Rows of the contents table, counted once: a table that changes or stops
  // reading during the walk must not move items from one position to another.
  std::int64_t listed_ = -1;
  std::wstring contentsError_;  // why the contents table could not be opened
  bool walkedToEnd_ = false;
  // The message id of each row once read (0: not read yet). Kept so that the
  // search for unlisted messages never depends on reading a row a second time.
  std::vector<std::uint32_t> rowIds_;
  // The message the row just read names, and its parent link as that look found it.
  std::pair<std::uint32_t, std::optional<std::uint32_t>> rowParent_;
  // Rows that could not be read, each standing for one message of the folder
  // that the table does not list (in node order), found by its parent link.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> substitutes_;
  // Messages of the folder that its contents table does not list and no
  // unreadable row stands for, walked after the rows.
  std::vector<std::uint32_t> unlisted_;
  bool unlistedFound_ = false;
  // Messages naming the folder as their parent that only another folder
  // lists, with one that does: written there, as doubtful, and counted by
  // this folder while its count is stale.
  std::map<std::uint32_t, std::uint32_t> listedElsewhere_;
  // Messages found by their parent link that another folder's table lists in
  // place of this one's, with that folder.
  std::map<std::uint32_t, std::uint32_t> listedInstead_;
  // Messages rows list whose parent link names a walked folder that does not
  // list them, with that folder.
  std::map<std::uint32_t, std::uint32_t> doubtedParents_;
  std::map<std::uint32_t, std::string> folderWords_;  // FolderWords, read once per folder

  // Rows that list a message an earlier row lists, passed over (the message
  // is written once), as their warnings say.
  static constexpr std::uint64_t kNamedRepeatedRows = 5;
  std::uint64_t repeatedRows_ = 0;             // rows listing a message an earlier row lists
  std::vector<std::wstring> repeatedRowLines_;  // the first kNamedRepeatedRows of them
  std::uint64_t rowsNamingNoMessage_ = 0;       // damaged rows that name no message: no item
  std::vector<std::wstring> noMessageRowLines_;  // the first kNamedRepeatedRows of them
  std::uint64_t rowsDeletedSince_ = 0;  // of those, rows of messages a newer B-tree page dropped
  std::map<std::uint32_t, std::uint64_t> rowOfMessage_;  // the first row of each message met
  std::uint64_t rowsWrittenElsewhere_ = 0;  // rows listing a message another folder writes
  std::vector<std::wstring> writtenElsewhereLines_;  // the first kNamedRepeatedRows of them

  std::uint64_t ListedCount();
  // Moves the cursor past rows whose message an earlier row lists or another
  // folder writes, and past rows that name no message.
  void SkipRepeatedRows(pstdb::folder& pstFolder);
  // The message of a listed row, and whether it was found by its parent link
  // instead; throws the row's error when it has neither; 0 for a row whose
  // id names no message at all.
  std::uint32_t RowMessage(pstdb::folder& pstFolder, std::uint64_t row, bool& unlisted);
  void FindUnlisted();
  // Why the message `nid` may not be this folder's (found by its parent link:
  // `unlisted`): another folder's table lists it, or its link names a walked
  // folder that does not list it; empty when neither.
  std::string Doubt(std::uint32_t nid, bool unlisted);
};

}  // namespace OrvaneMIMEEngineCommon
