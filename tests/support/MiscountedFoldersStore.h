#pragma once
// A small personal-folder file written with the PST write side whose folders'
// stored item counts and contents tables disagree with the messages they hold,
// each folder in one way:
//   "Left mid-write"  one task whose node names the folder as its parent, while
//                     the table and the count do not show it yet (count 0);
//   "Moved from"      count 0, an empty table, one message whose node still
//                     names this folder but which "Moved to" lists;
//   "Moved to"        count 1, a table listing that message;
//   "Counted empty"   count 2, no messages;
//   "Sound"           two messages, counted and listed.
// A conversion finds 1, 0, 1, 0 and 2 items in them. With `staleMoveCounts`
// the move left the counts too (1 and 0), so that each of the two folders'
// counts agrees with its parent links and not with its table.
#include <cstdint>
#include <filesystem>
#include <string>

#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetStore.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"
#include "pstwrite/PSTMessageCopy.h"
#include "support/PSTTestStore.h"

namespace orvtest {

struct MiscountedFoldersStore {
  std::filesystem::path path;
  std::uint32_t task = 0, moved = 0;
};

inline MiscountedFoldersStore WriteMiscountedFoldersStore(const std::filesystem::path& dir,
                                                          bool staleMoveCounts = false) {
  using namespace OrvaneMIMEEngineCommon;
  MiscountedFoldersStore out;
  out.path = dir / "miscounted.pst";
  auto store = OpenPSTStore(out.path, true);
  auto top = TopFolder(store);
  auto folder = [&](const std::wstring& name) {
    return std::dynamic_pointer_cast<PSTAssetFolder>(top->CreateAssetFolder(name, FolderTypeMail, ""));
  };
  auto add = [&](const std::shared_ptr<PSTAssetFolder>& in, const wchar_t* messageClass, const std::wstring& subject) {
    auto m = in->CreatePSTMessage(in->GetPSTFolder(), messageClass);
    m->get_property_bag().write_wstring_prop(pstdb::tag_subject, subject);
    MessageSave(m);
    return m->get_id();
  };
  auto unlist = [&](const std::shared_ptr<PSTAssetFolder>& in, std::uint32_t nid) {
    auto& contents = in->GetPSTFolder()->contents_table();
    contents.delete_row(contents.find_row(nid));
    contents.save();
  };
  auto setCount = [&](const std::shared_ptr<PSTAssetFolder>& in, std::int32_t count) {
    in->GetPSTFolder()->set_content_count(count);
    in->GetPSTFolder()->get_property_bag().save();
  };

  auto midWrite = folder(L"Left mid-write");
  out.task = add(midWrite, L"IPM.Task", L"task left mid-write");
  midWrite->EndWrite(nullptr, nullptr, nullptr);
  unlist(midWrite, out.task);
  setCount(midWrite, 0);

  auto from = folder(L"Moved from");
  auto to = folder(L"Moved to");
  out.moved = add(from, L"IPM.Note", L"moved message");
  from->EndWrite(nullptr, nullptr, nullptr);
  unlist(from, out.moved);
  to->GetPSTFolder()->contents_table().add_row(out.moved);
  to->GetPSTFolder()->contents_table().save();
  if (!staleMoveCounts) {
    setCount(from, 0);
    setCount(to, 1);
  }

  setCount(folder(L"Counted empty"), 2);

  auto sound = folder(L"Sound");
  add(sound, L"IPM.Note", L"first");
  add(sound, L"IPM.Note", L"second");
  sound->EndWrite(nullptr, nullptr, nullptr);

  store->CommitWrites(nullptr);
  store->Close(nullptr, nullptr);
  return out;
}

}  // namespace orvtest
