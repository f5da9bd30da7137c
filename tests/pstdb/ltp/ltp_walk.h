#pragma once
// Walks a whole store: every folder, every message with all its properties,
// attachments (embedded messages too) and recipients. Shared by the real-file
// tests, the fuzz target and the benchmark.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"

namespace ltpwalk {

struct stats {
  std::uint64_t folders = 0;
  std::uint64_t messages = 0;
  std::uint64_t attachments = 0;
  std::uint64_t embedded = 0;
  std::uint64_t recipients = 0;
  std::uint64_t properties = 0;
  std::uint64_t bytes = 0;
  std::uint64_t failures = 0;          // items that threw (only when catching)
  std::vector<std::string> problems;   // what the checks found wrong
};

struct options {
  bool catch_errors = false;  // count a failing item and go on (fuzzing)
  bool check_streams = true;  // compare stream reads with value sizes
  unsigned max_depth = 8;     // nesting of embedded messages
};

inline bool is_inline_type(std::uint16_t t) { return t == 0x0002 || t == 0x0003 || t == 0x000B || t == 0x000A || t == 0x0004; }
inline bool is_8byte_type(std::uint16_t t) {
  return t == 0x0005 || t == 0x0006 || t == 0x0007 || t == 0x0014 || t == 0x0040;
}

// Reads every property of the object; returns the bytes read.
inline std::uint64_t read_all(pstdb::const_property_object& obj, stats& s, const options& o) {
  std::uint64_t total = 0;
  for (auto tag : obj.tag_list()) {
    ++s.properties;
    const auto type = obj.value_type(tag);
    if (is_inline_type(type)) {
      obj.value_u32(tag);
      total += 4;
    } else if (is_8byte_type(type)) {
      obj.value_u64(tag);
      total += 8;
    } else if (type == 0x001F || type == 0x001E) {
      total += pstdb::read_prop_wstring(obj, tag).size();
    } else if (type == 0x101F || type == 0x101E) {
      pstdb::ReadMultiStringProp(obj, tag);
    } else if (type == 0x1102) {
      pstdb::read_mv_variable_prop(obj, tag);
    } else if (type == 0x000D) {
      total += obj.value_size(tag);
    } else {
      const auto size = obj.value_size(tag);
      if (o.check_streams) {
        auto dev = obj.open_value_stream(tag);
        static thread_local std::vector<char> buf(65536);
        std::uint64_t got = 0;
        for (std::streamsize n; (n = dev.read(buf.data(), static_cast<std::streamsize>(buf.size()))) > 0;) got += n;
        if (got != size)
          s.problems.push_back("stream of " + pstdb::to_hex(tag) + " read " + std::to_string(got) + " of " +
                               std::to_string(size) + " bytes");
      } else {
        obj.value_bytes(tag);
      }
      total += size;
    }
  }
  s.bytes += total;
  return total;
}

inline void walk_message(pstdb::message& m, stats& s, const options& o, unsigned depth);

inline void walk_attachment(pstdb::attachment& a, stats& s, const options& o, unsigned depth) {
  ++s.attachments;
  auto& bag = a.get_property_bag();
  read_all(bag, s, o);
  if (bag.has_property(pstdb::tag_attach_method) &&
      bag.value_u32(pstdb::tag_attach_method) == pstdb::attach_method_embedded && depth < o.max_depth) {
    auto inner = a.open_embedded_message();
    ++s.embedded;
    walk_message(*inner, s, o, depth + 1);
  }
}

inline void walk_message(pstdb::message& m, stats& s, const options& o, unsigned depth) {
  ++s.messages;
  read_all(m.get_property_bag(), s, o);
  if (m.has_attachment_table()) {
    for (auto it = m.attachment_begin_iterator(), end = m.attachment_end_iterator(); it != end; ++it) {
      if (!o.catch_errors) {
        walk_attachment(**it, s, o, depth);
        continue;
      }
      try {
        walk_attachment(**it, s, o, depth);
      } catch (const std::exception&) {
        ++s.failures;
      }
    }
  }
  if (m.has_recipient_table()) {
    for (auto it = m.recipients_from_first_row(), end = m.recipients_past_last_row(); it != end; ++it) {
      ++s.recipients;
      read_all(**it, s, o);
    }
  }
}

// Calls visit(folder, path) for every folder below (and including) f.
inline void walk_folders(const std::shared_ptr<pstdb::folder>& f, const std::wstring& path,
                         const std::function<void(pstdb::folder&, const std::wstring&)>& visit, const options& o,
                         unsigned depth = 0, std::set<std::uint32_t>* seen = nullptr) {
  std::set<std::uint32_t> own;
  if (!seen) seen = &own;
  // A damaged hierarchy may list a folder twice or loop back to an ancestor.
  if (!seen->insert(f->get_id()).second) return;
  visit(*f, path);
  if (depth > 64) return;
  try {
    f->hierarchy_table();
  } catch (const pstdb::key_not_found<unsigned int>&) {
    return;  // a folder without a hierarchy table has no sub-folders
  } catch (const std::exception&) {
    if (!o.catch_errors) throw;
    return;
  }
  for (auto it = f->make_subfolder_begin(), end = f->make_subfolder_end(); it != end; ++it) {
    if (!o.catch_errors) {
      auto sub = *it;
      std::wstring name;
      if (sub->get_property_bag().has_property(pstdb::tag_display_name))
        name = pstdb::read_prop_wstring(sub->get_property_bag(), pstdb::tag_display_name);
      walk_folders(sub, path + L"/" + name, visit, o, depth + 1, seen);
      continue;
    }
    try {
      auto sub = *it;
      std::wstring name;
      if (sub->get_property_bag().has_property(pstdb::tag_display_name))
        name = pstdb::read_prop_wstring(sub->get_property_bag(), pstdb::tag_display_name);
      walk_folders(sub, path + L"/" + name, visit, o, depth + 1, seen);
    } catch (const std::exception&) {
      // A broken sub-folder costs that sub-folder.
    }
  }
}

// Walks every folder and message of the store.
inline stats walk_store(pstdb::pst& store, const options& o) {
  stats s;
  auto root = store.make_root_folder();
  walk_folders(
      root, L"",
      [&](pstdb::folder& f, const std::wstring&) {
        ++s.folders;
        read_all(f.get_property_bag(), s, o);
        bool has_contents = true;
        if (o.catch_errors) {
          try {
            f.contents_table();
          } catch (const std::exception&) {
            has_contents = false;
          }
        } else {
          try {
            f.contents_table();
          } catch (const pstdb::key_not_found<unsigned int>&) {
            has_contents = false;  // search folders and the root of some files have none
          }
        }
        if (!has_contents) return;
        for (auto it = f.message_begin_iterator(), end = f.message_end_iterator(); it != end; ++it) {
          if (!o.catch_errors) {
            walk_message(**it, s, o, 0);
            continue;
          }
          try {
            walk_message(**it, s, o, 0);
          } catch (const std::exception&) {
            ++s.failures;
          }
        }
      },
      o);
  return s;
}

}  // namespace ltpwalk
