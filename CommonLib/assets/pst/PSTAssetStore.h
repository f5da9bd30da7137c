#pragma once
// PSTAssetStore: one Outlook personal-folder file (.pst / .ost, any variant)
// seen as an asset store. It opens the file through the node database and the
// property layer, builds the root of a tree of PSTAssetFolder objects (sub-folders
// are listed lazily) and keeps the open file for the folders, iterators and
// items that read from it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "assets/AssetStoreBase.h"
#include "core/TextEncoding.h"
#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/pst.h"

namespace OrvaneMIMEEngineCommon {

class PSTAssetStore : public AssetStoreBase {
 public:
  // Store type 10, or 40 when the file name's extension is ".ost" in any case.
  // An empty display name becomes "Outlook Data File". The size limit (bytes)
  // is 0 for none; an empty database path keeps the folder state in memory.
  PSTAssetStore(const std::string& path, const std::wstring& displayName,
                std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> defaultEncoding, std::uint64_t sizeLimit,
                const std::string& databasePath);
  ~PSTAssetStore() override;

  // ---- operations of the store base, in the base's order ----

  // Loaded (also at once when already open), Cancelled or Failed. A file the
  // strict open refuses is read, when not writable, as far as its damage allows
  // (see GetOpenWarnings); a file that cannot be read at all logs the "Failed to
  // open or recover data ..." line when a log is given; Failed leaves its cause
  // for GetOpenFailure. Never throws. The reload flag and the two pointers are
  // not used.
  StoreOpenResult Open(const StoreOpenOptions& options) override;
  // Releases the file and the folder tree; always 0.
  std::int32_t Close(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) override;
  bool AcceptsFolderType(std::int32_t folderType) override;
  // The root's child named for the kind ("Inbox", "Contacts", "Calendar",
  // "Task", "Note", "Journal"; exact case), created when `create` is set; empty
  // for other kinds or when there is none.
  std::shared_ptr<IAssetFolderMutable> GetDefaultFolderMutable(std::int32_t assetKind, bool create) override;

  // ---- added, in this order ----

  // False while no file is open; else true for the Unicode and 4096-byte variants.
  virtual bool IsUnicodeStore();
  // The code page of the 8-bit strings of an ANSI file (1252 after an open
  // without one); may be empty before the first open.
  virtual std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> GetDefaultEncoding();
  // 0 when set (an empty pointer too); 2 and nothing changed while the store is open.
  virtual std::int32_t SetDefaultEncoding(std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> encoding);

  // ---- not virtual ----

  // Whether the open file was opened for writing.
  bool IsWritable();

  // False without a size limit; else whether the file at the path has reached
  // it. Throws std::filesystem::filesystem_error when the size cannot be read.
  bool IsSizeLimitReached();
  // Writes the built-in empty personal-folder file to the path, through the
  // output folder the store is opened in: 0 when written; 2 when it could not
  // be, leaving nothing at the path (it is written beside it and given the
  // path's name only when nothing, not even a link, has it yet).
  std::int32_t WriteEmptyPSTTemplate(const std::string& path);
  // The root folder (node 0x122) of an open file, with no parent; throws the
  // database layer's key_not_found when the node is missing.
  static std::shared_ptr<pstdb::folder> root_folder(pstdb::pst& file);

  // Saves the contents tables of the folders noted below, the store's bag and
  // named-property map, and commits the file, posting "Writing data to disk."
  // first. Throws the database's errors.
  void CommitWrites(const std::shared_ptr<IProgressPresenter>& presenter);
  // A folder whose contents table has rows of new messages not yet saved: the next
  // CommitWrites saves it (once per commit, however many messages were added).
  void NoteUnsavedContents(const std::shared_ptr<pstdb::folder>& folder);

  // ---- accessors for folders, iterators and renderers ----

  // The open file (its database, store bag and named-property map); empty
  // while the store is closed. Used by one thread at a time, like everything
  // made from it.
  std::shared_ptr<pstdb::pst> GetPSTFile();
  // The file's named-property map, built on first use; nullptr when the store
  // is closed or the file has none (or a damaged one).
  pstdb::name_id_map* GetNameIdMap();
  // Why the open file's named-property map is not used (its node missing, a
  // block of it damaged, a stream or bucket of it unreadable, its entries not
  // holding together), as the reader's error says; empty when it is sound or
  // the store is closed. Judged once per open file (pst::store_name_id_map).
  std::string GetNameIdMapDamage();
  // The header's wVerClient (12: offline-cache file); 0 while closed.
  std::uint16_t GetClientVersion();
  // The record key of the open file's store, read on first use once per open
  // file: contacts rendered ahead on several threads all need it, and the
  // store's bag may be read by one thread at a time. Empty when the file has
  // none, it cannot be read, or the store is closed.
  std::vector<std::uint8_t> GetStoreRecordKey();

  // The "WARNING: ... in <path>; read what could be read." line of a file opened
  // despite damage (header, root pages, B-tree pages, with the entries lost),
  // empty for a sound file. The caller logs it and ends the file's run as
  // completed with item failures, since items may be missing.
  std::vector<std::wstring> GetOpenWarnings();
  bool HasOpenWarnings();
  // What that warning names as damaged ("end-of-file offset, NBT root page
  // ..."); empty for a sound file.
  std::string GetOpenDamage();

  // Why the last Open answered Failed, as a short sentence without a final period
  // ("No such file or directory", "The file is empty", "Not a personal-folder
  // file (bad signature)"); empty after an Open that did not fail.
  std::string GetOpenFailure();
  // The system's error code (errno) behind that failure; 0 when the file's
  // contents, not the system, refused it.
  int GetOpenFailureError();

  // The ids of the nodes of one type (the low five bits: 0x04 a message, 0x02 a
  // folder) whose parent in the node B-tree is `parent`, in id order. Built on
  // first use by one walk of the B-tree that steps over damaged pages; empty for
  // a file opened for writing, whose tables are taken as they are.
  std::vector<std::uint32_t> GetChildNodes(std::uint32_t parent, std::uint32_t nidType);
  // Whether GetChildNodes looks at the file (opened read-only), so that its
  // folders find and count the nodes their tables leave out.
  bool FindsUnlistedNodes();
  // Whether the table of a folder other than `parent` lists the message or
  // folder `nid` (its parent in the node B-tree is stale): it is converted
  // where it is listed, not found again under `parent`.
  bool ListedByAnotherFolder(std::uint32_t nid, std::uint32_t parent) { return FolderListing(nid, parent) != 0; }
  // The first folder of the walk other than `parent` whose table lists `nid`; 0 for none.
  std::uint32_t FolderListing(std::uint32_t nid, std::uint32_t parent);
  // The folder that writes the message `nid` a row of folder `folder`'s
  // contents table lists, when its parent link names another folder
  // (`parent`): that folder when its table lists it too, or when the two
  // folders' tables list each other's messages (swapped), else the first
  // folder that asked. A message two folders list is written once. 0 when
  // `parent` lies beside the folder tree: the message is not written, as the
  // walk of the undamaged file never comes to it.
  std::uint32_t FolderWritingMessage(std::uint32_t nid, std::uint32_t folder, std::uint32_t parent);
  // For the folder `nid` a row of folder `lister`'s list of sub-folders
  // names: the folder its parent link names when that one lies beside the
  // folder tree and its own list of sub-folders lists `nid` too (the row is
  // damaged); 0 otherwise.
  std::uint32_t ListedBesideTheTree(std::uint32_t nid, std::uint32_t lister);
  // Whether `parent`, the folder the parent link of the message `nid` names,
  // is a folder of the walk whose table does not list it: another folder's
  // listing of it is doubtful (a move that left the link behind, or damage).
  bool ParentLeavesUnlisted(std::uint32_t nid, std::uint32_t parent);
  // The folder of the walk whose table lists the message `nid` in place of
  // `parent`'s, the two tables listing each other's messages (ParentLeavesUnlisted
  // holds): `parent` writes it, as doubtful. 0 when there is none.
  std::uint32_t ListedInPlaceOfParent(std::uint32_t nid, std::uint32_t parent);
  // Whether the folder node `nid` joins the tree now: false when it is in the
  // tree already (a damaged table naming a folder of another branch, or one
  // folder twice), so each folder is walked once per open file. A folder that
  // then cannot be read gives its place back with ReleaseFolderNode.
  bool ClaimFolderNode(std::uint32_t nid);
  void ReleaseFolderNode(std::uint32_t nid);
  // Another folder node whose entry names the same data block as folder `nid`
  // (its properties are that folder's too, so which one they belong to cannot
  // be told); 0 when none does or the file is open for writing.
  std::uint32_t PropertiesSharedWith(std::uint32_t nid);
  // Folders holding messages that the walk never comes to: their parent
  // links lead neither to the top of the tree nor to the root folder (a
  // branch cut off by damaged links), and no folder of the tree lists those
  // messages. Each is claimed; a folder below another such folder is left to
  // that one's walk. Empty for a file opened for writing.
  std::vector<std::uint32_t> ClaimDetachedFolders();
  // Whether the file holds such folders at all (by their parent links alone: cheap).
  bool HoldsDetachedFolders();
  // Whether messages of the file lie below the root folder by their parent
  // links, none of them below `top`.
  bool MessagesOnlyBesideTop(std::uint32_t top);
  // Whether messages of the file lie below `folder` by their parent links.
  bool MessagesBelow(std::uint32_t folder);
  // Why the items of the open file are written below a top of the folder
  // tree the file does not name (the root folder taken in place of a top
  // whose branch holds none of its messages), told on each item; empty when
  // the walk starts where the file says.
  std::string GetTopChange();

  // What the folders the walk starts from have wrong (the root folder, and
  // the top of the folder tree when it is the tree's own root: damaged blocks,
  // tables that cannot be read, rows naming nodes the file does not hold, a top
  // found through the message store), then one line per sub-folder that could
  // not be read and was left out of the tree ("Skipped damaged sub-folder ...
  // of folder ...: node 0x..."), in the order found; the caller logs them.
  // Folders are listed lazily, so lines may be added after Open.
  std::vector<std::wstring> GetSkippedFolderReports();
  // Called by the folders when they skip a damaged sub-folder (with the items
  // its count gives, lost with it), or find one that their hierarchy table
  // does not list.
  void ReportSkippedFolder(const std::wstring& line, std::int64_t items = 0);
  // The node entries of the open file's node B-tree, those read and those its
  // damaged pages lost; 0 before a file is opened.
  std::uint64_t GetNodeCount() const { return nodeCount_.load(); }
  // Whether a folder's count of items is more than the file has nodes: the
  // count itself is damaged, and only what the file holds can be missing.
  bool CountBeyondFile(std::int64_t count);
  // The items the skipped sub-folders count, together.
  std::int64_t GetItemsOfSkippedFolders();
  // Why items of the open file may be missing though none is known lost: its
  // B-tree read from older root pages or past damaged pages, damage to the
  // folders the walk starts from, or a list of sub-folders, a row of one or a
  // sub-folder skipped as unreadable; empty when nothing says so.
  std::wstring GetMissingItemsReason();

  // The damaged blocks of the message store's own properties (node 0x21), as
  // "block 0x...: stored CRC ... does not match its bytes (...)" joined by
  // "; "; empty when there are none or no file is open. Read once per open file.
  std::wstring GetStoreObjectDamage();

 private:
  // Step 6 of Open: the database of the file, or empty when no variant accepts
  // it or it cannot be read (after logging the failure line).
  std::shared_ptr<pstdb::pst> OpenPSTFile(bool writable, const std::shared_ptr<ILogger>& logger);
  StoreOpenResult OpenLocked(const std::shared_ptr<IProgressPresenter>& presenter,
                             const std::shared_ptr<ICancelable>& cancelable, const std::shared_ptr<ILogger>& logger,
                             bool writable);
  // Whether the file is read as an offline cache (offlineCache_), by its
  // layout and, where that cannot tell, its client version; a version the
  // layout belies goes to layoutDisagreement_.
  void DecideLayout();
  StoreOpenResult BuildRootFolder();
  // Drops the file's node index, listings and walked folders (on close, or an
  // open cancelled).
  void ForgetChildNodes();
  void SetOpenFailure(std::string cause, int error = 0);
  // A file just made from the template: the display name and a fresh record key
  // into the store's bag (saved, not committed).
  void NameCreatedFile();

  std::shared_ptr<pstdb::pst> pstFile;
  // Whether the open file is read as an offline cache (its root folder the
  // top of the tree), and why its header's client version says otherwise.
  bool offlineCache_ = false;
  std::wstring layoutDisagreement_;
  std::atomic<std::uint64_t> nodeCount_{0};
  std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> defaultEncoding;
  std::uint64_t sizeLimit = 0;
  bool writable_ = false;

  std::mutex unsavedMutex_;
  std::vector<std::shared_ptr<pstdb::folder>> unsavedContents_;

  std::mutex recordKeyMutex_;
  std::weak_ptr<pstdb::pst> recordKeyFile_;  // the file storeRecordKey_ was read from
  std::vector<std::uint8_t> storeRecordKey_;

  std::mutex nameMapMutex_;
  std::weak_ptr<pstdb::pst> nameMapFile_;  // the file nameMapDamage_ was read from
  std::string nameMapDamage_;

  std::mutex childrenMutex_;
  std::shared_ptr<pstdb::pst> childrenFile_;  // the open file when read-only, else empty
  bool childrenIndexed_ = false;
  // Parent node id -> child node ids (messages and folders only).
  std::map<std::uint32_t, std::vector<std::uint32_t>> childNodes_;
  // Folder node id -> its parent link and its data block, of the folder nodes the index found.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> folderEntries_;
  std::multimap<std::uint64_t, std::uint32_t> folderBlocks_;  // data block -> folder node ids
  std::uint32_t topNid_ = 0;  // the folder the walk starts from
  // Whether a folder lies in the tree the walk covers: walked already, or
  // below the top folder by its parent links.
  // Whether messages lie below `top` by their parent links (the look ends
  // at the first), and whether some lie below the root folder beside it.
  void MessagePlaces(std::uint32_t top, bool& below, bool& beside);
  bool InWalkLocked(std::uint32_t folder) const;
  // Climbs the parent links of the index from `folder` (itself first) until
  // `stop` holds for a folder: true, `end` that folder. False when the climb
  // ends first: `end` the last folder reached (one the index does not hold,
  // or its own parent), or 0 for a damaged loop of links.
  template <typename Stop>
  bool ClimbLocked(std::uint32_t folder, Stop stop, std::uint32_t& end) const;
  // Whether a folder lies beside the tree the walk covers: its parent links
  // lead to the root folder without meeting the top or a walked folder (a
  // branch such as the free/busy data of a personal-folder file), neither
  // in the tree nor cut off from the root.
  bool BesideTreeLocked(std::uint32_t folder) const;
  // Folders with messages whose parent links reach neither the top, the
  // root folder nor a walked folder.
  std::vector<std::uint32_t> DetachedFoldersLocked() const;
  // ParentLeavesUnlisted, the listings read.
  bool ParentLeavesUnlistedLocked(std::uint32_t nid, std::uint32_t parent) const;
  // Whether the table of `parent` lists a message whose parent link names
  // `folder` while `folder`'s own table does not (cached per pair).
  bool TablesCrossedLocked(std::uint32_t folder, std::uint32_t parent);
  // Node id -> the folders whose contents or hierarchy table lists it; read on
  // first use, which only a node some table leaves out makes.
  bool listingsRead_ = false;
  std::map<std::uint32_t, std::vector<std::uint32_t>> listedBy_;
  std::set<std::uint32_t> walkedFolders_;  // folder nodes in the tree
  // Message id -> the folder that took it, of messages whose parent does not list them.
  std::map<std::uint32_t, std::uint32_t> messageWriters_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, bool> tablesCrossed_;

  std::mutex storeDamageMutex_;
  std::weak_ptr<pstdb::pst> storeDamageFile_;  // the file storeDamage_ was read from
  std::wstring storeDamage_;

  std::mutex reportsMutex_;
  std::vector<std::wstring> walkStartReports_;  // made anew by each build of the tree
  std::string topChange_;
  bool rootNameOnlyReport_ = false;  // its first line tells the root folder's lost properties, which cost no item
  std::vector<std::wstring> skippedFolderReports_;
  std::int64_t skippedFolderItems_ = 0;
  std::wstring missingItemsReason_;  // the first skip that may have cost items
  std::vector<std::wstring> openWarnings_;
  std::string openDamage_;
  std::string openFailure_;
  int openFailureError_ = 0;
};

}  // namespace OrvaneMIMEEngineCommon
