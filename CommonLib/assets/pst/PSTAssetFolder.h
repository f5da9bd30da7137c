#pragma once
// PSTAssetFolder: one folder of a PSTAssetStore over one folder of the file.
// Its name and folder type come from the folder's properties, its item count
// from what its iterator delivers; its sub-folders are listed from the
// hierarchy table the first time they are asked for; its iterator walks the
// contents table, then the messages no table lists.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/AssetFolderBase.h"

namespace pstdb {
class folder;
class table;
class message;
}  // namespace pstdb

namespace OrvaneMIMEEngineCommon {

class PSTAssetStore;

class PSTAssetFolder : public AssetFolderBase {
 public:
  // `pstFolder` may be empty (the wrapper root the store makes when its top
  // folder holds items: "-- No Name --", type 9). An empty name takes the
  // folder's PR_DISPLAY_NAME, or "-- No Name --" when it has none. Throws the
  // property layer's errors for an unreadable name or container class.
  PSTAssetFolder(std::shared_ptr<pstdb::folder> pstFolder, std::weak_ptr<PSTAssetStore> store,
                 std::weak_ptr<IAssetFolderMutable> parent, const std::wstring& name);
  ~PSTAssetFolder() override;

  // ---- operations of the folder base, in the base's order ----

  // The count is what the iterator delivers: in a file opened read-only, the
  // contents table's rows and the messages found by their parent links that
  // no table lists (beyond those standing in for unreadable rows), taken as
  // PR_CONTENT_COUNT where that equals the number of messages naming the
  // folder as their parent and the file opened without damage; in a file
  // opened for writing, PR_CONTENT_COUNT. 0 without a folder or either. 0.
  // Throws the property layer's errors.
  std::int32_t RefreshAssetCount() override;
  // Lists the normal sub-folders once, in table order, all folder types
  // included. A sibling whose name is taken gets a unique one (" (1)" ...); a
  // sub-folder that cannot be read is skipped and reported to the store with
  // the items it costs (its row's count, or the messages naming it as parent).
  // Then, in a file opened read-only, the folders whose parent link names this
  // one but which the table does not list (all of them when the table cannot
  // be read), each reported. 0.
  std::int32_t LoadSubFolders() override;
  // A PSTAssetFolderIterator, or empty when flags is not 0. Throws
  // std::bad_weak_ptr when the folder is not held by a shared pointer.
  std::shared_ptr<IAssetIterator> CreateIterator(std::int32_t flags, std::shared_ptr<IProgressPresenter> presenter,
                                                 std::shared_ptr<ICancelable> cancelable,
                                                 std::shared_ptr<ILogger> logger) override;
  // An existing child of that name; otherwise a new folder in the file with the
  // container class of the type (an empty name becomes "-- NO NAME --"). Empty on
  // the wrapper root. Throws the write side's errors.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, std::int32_t folderType,
                                                         const std::string& id) override;
  bool BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                  std::shared_ptr<ILogger> logger) override;
  // Saves the folder, the store's bag and named-property map, commits the file
  // ("Writing data to disk."), then the base part. Throws the database's errors.
  void EndWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                std::shared_ptr<ILogger> logger) override;
  // Writes the asset as a new message of its kind's class, filled by the asset's
  // CopyToPSTMessage: 0 written; 5 when the file has reached the store's size
  // limit (nothing written); 3 when the asset lacks its kind's interface or its
  // copy fails (the message is removed again), on the wrapper root, and for kinds
  // 1 and 8. A damaged destination raises the database's errors.
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                          const std::wstring& itemName) override;

  // ---- added, in this order ----

  // Both throw std::runtime_error: a personal-folder folder has no files.
  virtual std::wstring MapFileName(const std::wstring& name);
  virtual bool ShouldHandleThisFile(const std::string& path);

  // ---- not virtual ----

  // The folder's own count of its items (PR_CONTENT_COUNT, or its row's in
  // the parent's hierarchy table when its properties cannot be read), as last
  // counted; -1 when it gives none.
  std::int64_t GetStoredCount() const { return storedCount_.load(); }

  // In a file opened with damage, the count its row in the parent's
  // hierarchy table gives when that is more than its own (a stale node read
  // in place of a lost one); -1 otherwise. Set once, before the folder is
  // handed out.
  std::int64_t GetRowCountAbove() const { return rowCountAbove_; }

  // Why the folder's name may not be its own: "its properties could not be
  // read (node 0x20a2: wrong page id)", so it is named after its row or "--
  // No Name --", or its properties and its row in its parent's list of
  // sub-folders name it differently; empty when nothing says so.
  const std::wstring& GetNameDamage() const { return nameDamage_; }
  // Sets it; only before the folder is handed out.
  void SetNameDamage(std::wstring cause) { nameDamage_ = std::move(cause); }
  // Why `name`, read from a folder's properties, may be wrong, as its row in
  // its parent's list of sub-folders (`row`) names it otherwise; empty when the
  // row agrees or gives no name. Never throws.
  static std::wstring NameRowDisagrees(const std::wstring& name, pstdb::table& hierarchy, std::uint64_t row);
  // Why a folder's name may be wrong when another folder's node entry names
  // the same properties (node `other`).
  static std::wstring SharedPropertiesCause(std::uint32_t other);
  // The folder type the container class in row `row` of a list of
  // sub-folders gives; 0 for none. Never throws.
  static std::int32_t RowFolderType(pstdb::table& hierarchy, std::uint64_t row);

  // The folder of the file; empty for the wrapper root.
  const std::shared_ptr<pstdb::folder>& GetPSTFolder() const { return pstFolder; }
  // The folder's node id in the file, which stays when the file is read again
  // (with another code page); none for the wrapper root.
  std::optional<std::uint32_t> GetNodeId() const;
  // The owning store (empty when it is gone).
  std::shared_ptr<PSTAssetStore> GetPSTStore() const { return pstStore_.lock(); }

  // The messages whose parent link names this folder but which neither its
  // contents table nor another folder's lists, in id order; none in a file
  // opened for writing. `rowIds` holds the id of each row of the contents
  // table (0 for one not read yet), read here where missing when such a
  // message may exist; `holes` gets the rows that cannot be read;
  // `listedElsewhere`, when given, the messages naming this folder as their
  // parent that another folder's table lists and writes, with a folder of
  // the walk that lists each;
  // `listedInstead`, when given, for each message found here that another
  // folder's table lists in place of this one's (ListedInPlaceOfParent), that folder.
  //
  // A row whose id names no message the file holds (a damaged row, or one
  // whose message a cut took) is a hole too, so that a message found by its
  // parent link stands in for it rather than being counted beside it.
  std::vector<std::uint32_t> FindUnlistedMessages(std::vector<std::uint32_t>& rowIds,
                                                  std::vector<std::uint64_t>& holes,
                                                  std::map<std::uint32_t, std::uint32_t>* listedElsewhere = nullptr,
                                                  std::map<std::uint32_t, std::uint32_t>* listedInstead = nullptr);

  // Whether a contents-table row's id names a message node the file holds;
  // always true in a file opened for writing, whose tables are taken as they are.
  // `parent`, when given, gets the message's parent link where its node was looked up.
  bool RowNamesHeldMessage(std::uint32_t nid, std::optional<std::uint32_t>* parent = nullptr) const;

  // For a message a row of the contents table lists whose parent link names
  // another folder: why the row is passed over, naming the folder that writes
  // it instead (the parent, when its table lists it too, else the first
  // folder that lists it) or the parent outside the folder tree, where it is
  // not written; empty when this folder writes it. `parent`: its parent link,
  // when just looked up. `doubtedParent`, when given, gets the folder the link
  // names when this folder writes the message and that folder is walked
  // without listing it.
  std::wstring WrittenByAnotherFolder(std::uint32_t nid, std::optional<std::uint32_t> parent = std::nullopt,
                                      std::uint32_t* doubtedParent = nullptr) const;
  // "folder "Name" (node 0x...)" for the folder node `nid`; by its node alone
  // when its properties cannot be read.
  std::wstring FolderWords(std::uint32_t nid) const;

  // Write side: the parent's sub-folder of that name, created when missing (with
  // its three tables from the file's templates); a new message of that class in
  // the folder (a row in its contents table, counts raised, a recipient table
  // from the template; the row is saved by the store's next CommitWrites); and the
  // removal of such a message again. They throw the property layer's and the node
  // database's errors.
  std::shared_ptr<pstdb::folder> CreatePSTFolder(std::shared_ptr<pstdb::folder> parent, const std::wstring& name,
                                                 const std::wstring& containerClass);
  std::shared_ptr<pstdb::message> CreatePSTMessage(std::shared_ptr<pstdb::folder> folder,
                                                   const std::wstring& messageClass);
  void RemovePSTMessage(const std::shared_ptr<pstdb::folder>& folder, std::uint32_t nid);

  // The display name a folder of the file shows: PR_DISPLAY_NAME, or
  // "-- No Name --" without one (or without a folder).
  static std::wstring ReadDisplayName(pstdb::folder* folder);
  // The folder type of a container class (exact, whole text); 0 for none.
  static std::int32_t FolderTypeOfContainerClass(const std::wstring& containerClass);
  // The container class given to a new folder of that type; empty for none.
  static std::wstring ContainerClassOfFolderType(std::int32_t folderType);

 private:
  // What the iterator delivers; `stored` (PR_CONTENT_COUNT) where the file
  // gives no parent links to look at.
  std::int64_t CountDeliveredItems(std::int64_t stored);
  // At the root of the tree: the folders whose messages the walk never comes
  // to (see PSTAssetStore::ClaimDetachedFolders), added as sub-folders after
  // the whole tree is listed, each with its sub-tree.
  void AdoptDetachedFolders(PSTAssetStore& owner);

  std::shared_ptr<pstdb::folder> pstFolder;
  std::weak_ptr<PSTAssetStore> pstStore_;
  std::atomic<std::int64_t> storedCount_{-1};
  // Whether the messages only older B-tree entries give were told (once per folder).
  std::atomic<bool> leftoversTold_{false};
  std::wstring nameDamage_;  // set once, before the folder is handed out
  std::int64_t rowCountAbove_ = -1;
};

}  // namespace OrvaneMIMEEngineCommon
