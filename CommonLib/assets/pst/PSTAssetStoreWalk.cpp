// The node index of a file read as it is: the children of each node by their
// parent links, the folders each node's row is listed by, and from these
// which folder of the walk writes a node its own folder leaves out.
#include <algorithm>
#include <set>

#include "assets/pst/PSTAssetStore.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ndb/btree_walk.h"

namespace OrvaneMIMEEngineCommon {

namespace {

constexpr std::uint32_t kRootFolderNid = 0x122;

}  // namespace

template <typename Stop>
bool PSTAssetStore::ClimbLocked(std::uint32_t folder, Stop stop, std::uint32_t& end) const {
  // No longer than the index has folders: a damaged loop of links ends the climb.
  std::uint32_t at = folder;
  for (std::size_t steps = 0; steps <= folderEntries_.size(); ++steps) {
    if (stop(at)) {
      end = at;
      return true;
    }
    const auto found = folderEntries_.find(at);
    if (found == folderEntries_.end() || found->second.first == at) {
      end = at;
      return false;
    }
    at = found->second.first;
  }
  end = 0;
  return false;
}

std::vector<std::uint32_t> PSTAssetStore::GetChildNodes(std::uint32_t parent, std::uint32_t nidType) {
  // Not under the store's lock: folders ask while holding their own, which
  // the store takes while it builds the tree.
  std::lock_guard<std::mutex> lock(childrenMutex_);
  if (!childrenFile_) return {};
  if (!childrenIndexed_) {
    childrenIndexed_ = true;
    try {
      pstdb::walk_btree_tolerant(childrenFile_->get_db()->read_nbt_root(),
                                 [&](std::uint32_t nid, const pstdb::NBTLEAFENTRY_INFO& entry) {
                                   const std::uint32_t type = pstdb::get_nid_type(nid);
                                   if (type == pstdb::nid_type_folder) {
                                     folderEntries_[nid] = {entry.parent_nid, entry.data_bid};
                                     // Block ids without their lowest bit, which readers ignore.
                                     if (entry.data_bid != 0) folderBlocks_.emplace(entry.data_bid & ~1ULL, nid);
                                   }
                                   if ((type == pstdb::nid_type_message || type == pstdb::nid_type_folder) &&
                                       entry.parent_nid != nid)
                                     childNodes_[entry.parent_nid].push_back(nid);
                                 });
    } catch (const std::exception&) {
      // A root page that cannot be read: no node beyond the tables is found.
      childNodes_.clear();
      folderEntries_.clear();
      folderBlocks_.clear();
    }
  }
  std::vector<std::uint32_t> out;
  if (auto found = childNodes_.find(parent); found != childNodes_.end())
    for (const std::uint32_t nid : found->second)
      if (pstdb::get_nid_type(nid) == nidType) out.push_back(nid);
  return out;
}

bool PSTAssetStore::FindsUnlistedNodes() {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  return childrenFile_ != nullptr;
}

void PSTAssetStore::ForgetChildNodes() {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  childrenFile_.reset();
  childrenIndexed_ = false;
  childNodes_.clear();
  folderEntries_.clear();
  folderBlocks_.clear();
  topNid_ = 0;
  listingsRead_ = false;
  listedBy_.clear();
  walkedFolders_.clear();
  messageWriters_.clear();
}

bool PSTAssetStore::ClaimFolderNode(std::uint32_t nid) {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  return walkedFolders_.insert(nid).second;
}

void PSTAssetStore::ReleaseFolderNode(std::uint32_t nid) {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  walkedFolders_.erase(nid);
}

std::uint32_t PSTAssetStore::PropertiesSharedWith(std::uint32_t nid) {
  GetChildNodes(nid, pstdb::nid_type_folder);  // the index, built once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  const auto own = folderEntries_.find(nid);
  if (own == folderEntries_.end() || own->second.second == 0) return 0;
  const auto [first, last] = folderBlocks_.equal_range(own->second.second & ~1ULL);
  for (auto it = first; it != last; ++it)
    if (it->second != nid) return it->second;
  return 0;
}

bool PSTAssetStore::MessagesOnlyBesideTop(std::uint32_t top) {
  bool below = false, beside = false;
  MessagePlaces(top, below, beside);
  return beside && !below;
}

bool PSTAssetStore::MessagesBelow(std::uint32_t folder) {
  bool below = false, beside = false;
  MessagePlaces(folder, below, beside);
  return below;
}

void PSTAssetStore::MessagePlaces(std::uint32_t top, bool& below, bool& beside) {
  GetChildNodes(kRootFolderNid, pstdb::nid_type_folder);  // the index, built once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  for (const auto& [parent, children] : childNodes_) {
    if (pstdb::get_nid_type(parent) != pstdb::nid_type_folder ||
        std::none_of(children.begin(), children.end(),
                     [](std::uint32_t nid) { return pstdb::get_nid_type(nid) == pstdb::nid_type_message; }))
      continue;
    std::uint32_t end = 0;
    if (ClimbLocked(parent, [&](std::uint32_t at) { return at == top; }, end)) {
      below = true;
      return;
    }
    beside = beside || end == kRootFolderNid;
  }
}

bool PSTAssetStore::HoldsDetachedFolders() {
  GetChildNodes(kRootFolderNid, pstdb::nid_type_folder);  // the index, built once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  return !DetachedFoldersLocked().empty();
}

std::vector<std::uint32_t> PSTAssetStore::DetachedFoldersLocked() const {
  // Whether the parent links from `folder` reach the root folder or the top; a loop reaches neither.
  const auto attached = [&](std::uint32_t folder) {
    std::uint32_t end = 0;
    return ClimbLocked(
        folder,
        [&](std::uint32_t at) { return at == topNid_ || at == kRootFolderNid || walkedFolders_.count(at) != 0; },
        end);
  };
  std::vector<std::uint32_t> candidates;
  if (!childrenFile_) return candidates;
  for (const auto& [parent, children] : childNodes_) {
    if (pstdb::get_nid_type(parent) != pstdb::nid_type_folder || !folderEntries_.count(parent) || attached(parent))
      continue;
    if (std::any_of(children.begin(), children.end(),
                    [](std::uint32_t nid) { return pstdb::get_nid_type(nid) == pstdb::nid_type_message; }))
      candidates.push_back(parent);
  }
  return candidates;
}

std::vector<std::uint32_t> PSTAssetStore::ClaimDetachedFolders() {
  GetChildNodes(kRootFolderNid, pstdb::nid_type_folder);  // the index, built once
  std::vector<std::uint32_t> candidates;
  {
    std::lock_guard<std::mutex> lock(childrenMutex_);
    candidates = DetachedFoldersLocked();
  }
  if (candidates.empty()) return {};
  // Messages a folder of the tree lists are written there.
  std::erase_if(candidates, [&](std::uint32_t folder) {
    const auto messages = GetChildNodes(folder, pstdb::nid_type_message);
    return std::all_of(messages.begin(), messages.end(),
                       [&](std::uint32_t nid) { return ListedByAnotherFolder(nid, folder); });
  });
  std::vector<std::uint32_t> claimed;
  std::lock_guard<std::mutex> lock(childrenMutex_);
  for (const std::uint32_t folder : candidates) {
    if (walkedFolders_.count(folder)) continue;
    // The topmost of a cut-off branch: one below another candidate is walked with it.
    std::uint32_t end = 0;
    const bool below = ClimbLocked(
        folderEntries_[folder].first,
        [&](std::uint32_t at) { return std::find(candidates.begin(), candidates.end(), at) != candidates.end(); },
        end);
    if (!below && walkedFolders_.insert(folder).second) claimed.push_back(folder);
  }
  return claimed;
}

bool PSTAssetStore::InWalkLocked(std::uint32_t folder) const {
  if (walkedFolders_.count(folder)) return true;
  std::uint32_t end = 0;
  return ClimbLocked(folder, [&](std::uint32_t at) { return at == topNid_; }, end);
}

bool PSTAssetStore::BesideTreeLocked(std::uint32_t folder) const {
  // The top or a walked folder met first keeps it in the tree.
  std::uint32_t end = 0;
  return ClimbLocked(
             folder,
             [&](std::uint32_t at) {
               return at == topNid_ || walkedFolders_.count(at) != 0 || at == kRootFolderNid;
             },
             end) &&
         end == kRootFolderNid && end != topNid_ && walkedFolders_.count(end) == 0;
}

std::uint32_t PSTAssetStore::ListedBesideTheTree(std::uint32_t nid, std::uint32_t lister) {
  GetChildNodes(nid, pstdb::nid_type_folder);  // the index, built once
  std::uint32_t parent = 0;
  {
    std::lock_guard<std::mutex> lock(childrenMutex_);
    if (!childrenFile_) return 0;
    const auto found = folderEntries_.find(nid);
    if (found == folderEntries_.end()) return 0;
    parent = found->second.first;
    if (parent == lister || parent == nid || !BesideTreeLocked(parent)) return 0;
  }
  ListedByAnotherFolder(nid, lister);  // the listings, read once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  const auto found = listedBy_.find(nid);
  if (found == listedBy_.end()) return 0;
  return std::find(found->second.begin(), found->second.end(), parent) != found->second.end() ? parent : 0;
}

std::uint32_t PSTAssetStore::FolderListing(std::uint32_t nid, std::uint32_t parent) {
  GetChildNodes(parent, pstdb::nid_type_folder);  // the index, built once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  if (!childrenFile_) return 0;
  if (!listingsRead_) {
    listingsRead_ = true;
    std::set<std::uint32_t> folders;
    for (const auto& [owner, children] : childNodes_) {
      if (pstdb::get_nid_type(owner) == pstdb::nid_type_folder) folders.insert(owner);
      for (const std::uint32_t child : children)
        if (pstdb::get_nid_type(child) == pstdb::nid_type_folder) folders.insert(child);
    }
    const auto db = childrenFile_->get_db();
    for (const std::uint32_t id : folders) {
      std::shared_ptr<pstdb::folder> folder;
      try {
        folder = pstdb::make_folder_ptr(db, pstdb::lookup_node_view(db, id), nullptr);
      } catch (const std::exception&) {
        continue;  // a folder that cannot be read lists nothing
      }
      auto note = [&](pstdb::table& rows) {
        for (std::uint64_t row = 0; row < rows.size(); ++row) {
          try {
            listedBy_[rows.row_id_at(row)].push_back(id);
          } catch (const std::exception&) {
            // a row that cannot be read lists nothing
          }
        }
      };
      // No such table, or one that cannot be opened, lists nothing.
      try {
        note(folder->contents_table());
      } catch (const std::exception&) {
      }
      try {
        note(folder->hierarchy_table());
      } catch (const std::exception&) {
      }
    }
  }
  // A folder the walk never comes to (a search folder, a branch beside the
  // top of the tree) writes nothing: what only it lists is written by its parent.
  const auto found = listedBy_.find(nid);
  if (found == listedBy_.end()) return 0;
  for (const std::uint32_t id : found->second)
    if (id != parent && InWalkLocked(id)) return id;
  return 0;
}

std::uint32_t PSTAssetStore::FolderWritingMessage(std::uint32_t nid, std::uint32_t folder, std::uint32_t parent) {
  ListedByAnotherFolder(nid, folder);  // the listings, read once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  if (!childrenFile_) return folder;
  if (BesideTreeLocked(parent)) return 0;
  // A row copied into another folder's table leaves the message where its
  // parent link and its parent's table agree it is.
  const auto found = listedBy_.find(nid);
  if (found != listedBy_.end() && std::find(found->second.begin(), found->second.end(), parent) != found->second.end())
    return parent;
  // So do two tables swapped: the parent the link names finds the message
  // by that link.
  if (ParentLeavesUnlistedLocked(nid, parent) && TablesCrossedLocked(folder, parent)) return parent;
  return messageWriters_.emplace(nid, folder).first->second;
}

bool PSTAssetStore::ParentLeavesUnlisted(std::uint32_t nid, std::uint32_t parent) {
  ListedByAnotherFolder(nid, parent);  // the listings, read once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  return childrenFile_ && ParentLeavesUnlistedLocked(nid, parent);
}

std::uint32_t PSTAssetStore::ListedInPlaceOfParent(std::uint32_t nid, std::uint32_t parent) {
  ListedByAnotherFolder(nid, parent);  // the listings, read once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  if (!childrenFile_ || !ParentLeavesUnlistedLocked(nid, parent)) return 0;
  const auto found = listedBy_.find(nid);
  if (found == listedBy_.end()) return 0;
  for (const std::uint32_t id : found->second)
    if (InWalkLocked(id) && TablesCrossedLocked(id, parent)) return id;
  return 0;
}

bool PSTAssetStore::ParentLeavesUnlistedLocked(std::uint32_t nid, std::uint32_t parent) const {
  if (pstdb::get_nid_type(parent) != pstdb::nid_type_folder || !folderEntries_.count(parent) || !InWalkLocked(parent))
    return false;
  const auto found = listedBy_.find(nid);
  return found == listedBy_.end() ||
         std::find(found->second.begin(), found->second.end(), parent) == found->second.end();
}

bool PSTAssetStore::TablesCrossedLocked(std::uint32_t folder, std::uint32_t parent) {
  const auto [at, fresh] = tablesCrossed_.emplace(std::pair(folder, parent), false);
  if (!fresh) return at->second;
  const auto children = childNodes_.find(folder);
  if (children == childNodes_.end()) return false;
  at->second = std::any_of(children->second.begin(), children->second.end(), [&](std::uint32_t child) {
    const auto listers = listedBy_.find(child);
    return pstdb::get_nid_type(child) == pstdb::nid_type_message && listers != listedBy_.end() &&
           std::find(listers->second.begin(), listers->second.end(), parent) != listers->second.end() &&
           std::find(listers->second.begin(), listers->second.end(), folder) == listers->second.end();
  });
  return at->second;
}

}  // namespace OrvaneMIMEEngineCommon
