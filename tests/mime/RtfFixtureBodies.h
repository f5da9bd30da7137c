#pragma once
// The RTF bodies of the real Outlook files: every message, contact, appointment
// and embedded message with a compressed-RTF body, decompressed and with its
// pictures taken out, as the MIME converter hands them to RTF to HTML. Shared
// by the mime tests and the RTF benchmark.
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mime/CompressedRTF.h"
#include "mime/RTFPictures.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"

namespace rtffixtures {

struct RtfBody {
  std::string where;  // file, message id and embedding
  std::vector<std::uint8_t> rtf;  // pictures replaced by their placeholders
  bool native = false;            // neither \fromhtml nor \fromtext
};

// Encapsulation is declared in the document's header, before its first text.
inline bool IsNativeRtf(const std::vector<std::uint8_t>& rtf) {
  const std::string head(rtf.begin(), rtf.begin() + std::ptrdiff_t(std::min<std::size_t>(rtf.size(), 512)));
  return head.find("\\fromhtml") == std::string::npos && head.find("\\fromtext") == std::string::npos;
}

namespace detail {

constexpr pstdb::prop_tag kRtfCompressed = 0x10090102;

using Visit = std::function<void(pstdb::property_bag&, const std::string&)>;

inline void WalkMessage(pstdb::message& m, const std::string& where, const Visit& visit, int depth) {
  if (m.get_property_bag().has_property(kRtfCompressed)) visit(m.get_property_bag(), where);
  if (depth > 4 || !m.has_attachment_table()) return;
  int n = 0;
  for (auto it = m.attachment_begin_iterator(), end = m.attachment_end_iterator(); it != end; ++it, ++n) {
    auto attachment = *it;
    auto& bag = attachment->get_property_bag();
    if (bag.has_property(pstdb::tag_attach_method) &&
        bag.value_u32(pstdb::tag_attach_method) == pstdb::attach_method_embedded)
      WalkMessage(*attachment->open_embedded_message(), where + "-embedded" + std::to_string(n), visit, depth + 1);
  }
}

inline void WalkFolder(const std::shared_ptr<pstdb::folder>& f, const std::string& where, const Visit& visit,
                       std::set<std::uint32_t>& seen, int depth) {
  if (!seen.insert(f->get_id()).second || depth > 64) return;
  bool hasContents = true;
  try {
    f->contents_table();
  } catch (const pstdb::key_not_found<unsigned int>&) {
    hasContents = false;
  }
  if (hasContents) {
    for (auto it = f->message_begin_iterator(), end = f->message_end_iterator(); it != end; ++it)
      WalkMessage(**it, where + "-" + std::to_string((*it)->get_id()), visit, 0);
  }
  try {
    f->hierarchy_table();
  } catch (const pstdb::key_not_found<unsigned int>&) {
    return;
  }
  for (auto it = f->make_subfolder_begin(), end = f->make_subfolder_end(); it != end; ++it)
    WalkFolder(*it, where, visit, seen, depth + 1);
}

}  // namespace detail

// Calls `visit` with the property bag and the place (file, message id and
// embedding) of every item with a compressed-RTF body in the .pst and .ost
// files directly in `dir`, in a stable order.
inline void ForEachRtfBag(const std::filesystem::path& dir, const detail::Visit& visit) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".pst" || ext == ".ost")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    pstdb::pst store(path.wstring(), true);
    std::set<std::uint32_t> seen;
    detail::WalkFolder(store.make_root_folder(), path.stem().string(), visit, seen, 0);
  }
}

// Every RTF body of the .pst and .ost files directly in `dir`, in a stable order.
inline std::vector<RtfBody> CollectRtfBodies(const std::filesystem::path& dir) {
  std::vector<RtfBody> bodies;
  ForEachRtfBag(dir, [&](pstdb::property_bag& bag, const std::string& where) {
    const auto value = bag.value_bytes(detail::kRtfCompressed);
    std::vector<std::uint8_t> rtf;
    std::vector<OrvaneMIMEEngineCommon::RtfPicture> pictures;
    std::vector<OrvaneMIMEEngineCommon::RtfObject> objects;
    try {
      OrvaneMIMEEngineCommon::DecompressRTF(value, rtf, pictures);
    } catch (const OrvaneMIMEEngineCommon::CompressedRTFError&) {
      return;  // the compressed-RTF tests report these
    }
    RtfBody body;
    body.where = where;
    OrvaneMIMEEngineCommon::ExtractRTFPictures(rtf, pictures, body.rtf, objects);
    body.native = IsNativeRtf(body.rtf);
    bodies.push_back(std::move(body));
  });
  return bodies;
}

}  // namespace rtffixtures
