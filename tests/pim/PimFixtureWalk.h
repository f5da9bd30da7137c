/*
 * Recursively visits folders from the root, calling the visitor for each loadable message with a
 * slash-joined display-name path and the message class, which is empty when absent. One set of
 * folder ids and a depth cap of 32 bound the recursion. A row that fails to dereference, or whose
 * name cannot be read, is skipped. A folder lacking a contents or subfolder table contributes
 * nothing from that table. StartsWithClass matches message classes case-insensitively by dotted
 * prefix.
 */
#pragma once
// Walks every message of a store with its message class, one item's failure
// costing only that item. Shared by the fixture tests and the benchmark.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"

namespace pimtest {

using MessageVisitor =
    std::function<void(const std::wstring& folderPath, const std::wstring& messageClass, const std::shared_ptr<pstdb::message>&)>;

inline void WalkFolder(const std::shared_ptr<pstdb::folder>& f, const std::wstring& path, const MessageVisitor& visit,
                       std::set<std::uint32_t>& seen, int depth) {
  // insert's second is false for an id already seen, so a folder reachable twice is walked once.
  if (depth > 32 || !seen.insert(f->get_id()).second) return;
  try {
    for (auto it = f->message_begin_iterator(), end = f->message_end_iterator(); it != end; ++it) {
      std::shared_ptr<pstdb::message> m;
      try {
        m = pstdb::message_row_dereference(it);
      } catch (const std::exception&) {
        continue;
      }
      std::wstring cls;
      if (m->get_property_bag().has_property(pstdb::tag_message_class))
        cls = pstdb::read_prop_wstring(m->get_property_bag(), pstdb::tag_message_class);
      visit(path, cls, m);
    }
  } catch (const pstdb::key_not_found<unsigned int>&) {
    // a folder without a contents table
  }
  try {
    for (auto it = f->make_subfolder_begin(), end = f->make_subfolder_end(); it != end; ++it) {
      std::shared_ptr<pstdb::folder> sub;
      std::wstring name;
      try {
        sub = pstdb::folder_row_dereference(it);
        if (sub->get_property_bag().has_property(pstdb::tag_display_name))
          name = pstdb::read_prop_wstring(sub->get_property_bag(), pstdb::tag_display_name);
      } catch (const std::exception&) {
        continue;
      }
      // From the root path "", a subfolder "Notes" gets "/Notes" and its child "Sticky" gets
      // "/Notes/Sticky". An unnamed folder adds a trailing "/".
      WalkFolder(sub, path + L"/" + name, visit, seen, depth + 1);
    }
  } catch (const pstdb::key_not_found<unsigned int>&) {
  }
}

inline void WalkStore(pstdb::pst& file, const MessageVisitor& visit) {
  // Shared by the whole walk so the duplicate check spans all depths.
  std::set<std::uint32_t> seen;
  WalkFolder(file.make_root_folder(), L"", visit, seen, 0);
}

// Compares the prefix case-insensitively, then requires the class to end there or continue with a
// dot. So "IPM.StickyNote.X" matches "ipm.stickynote", but "IPM.StickyNotes" does not.
inline bool StartsWithClass(const std::wstring& cls, const std::wstring& prefix) {
  if (cls.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(cls[i]) != std::towlower(prefix[i])) return false;
  return cls.size() == prefix.size() || cls[prefix.size()] == L'.';
}

}  // namespace pimtest
