#pragma once
// A personal-folder file built from messages made in memory: the root folder
// with one Inbox holding the messages, written through the node database's
// test image builder.
#include <algorithm>
#include <utility>
#include <vector>

#include "SyntheticMessage.h"
#include "pstdb/ndb/image_builder.h"

namespace mimetest {

// Writes messages into a Unicode file: one Inbox under the root folder.
class StoreWriter {
 public:
  StoreWriter() : b_(pstdb::db_variant::unicode) {}

  void AddMessage(std::uint32_t nid, const SyntheticMessage& m) {
    messages_.push_back(nid);
    const auto [data, sub] = Write(nid, m);
    b_.add_node(nid, data, sub, kInbox);
  }

  std::vector<std::uint8_t> Finish() {
    b_.add_node(0x21, Data(PropertySet().Str(0x3001001F, L"Secure").Node(0x21)));
    b_.add_node(0x61, Data(PropertySet().Long(0x00010003, 1).Node(0x61)));
    b_.add_node(0x122, Data(PropertySet().Long(0x36020003, 0).Node(0x122)), 0, 0x122);
    b_.add_node(0x12D, Data(MakeTable(0x12D, {kInbox}, {})));
    b_.add_node(0x12E, Data(MakeTable(0x12E, {}, {})));
    b_.add_node(kInbox, Data(PropertySet().Str(0x3001001F, L"Inbox").Node(kInbox)), 0, 0x122);
    b_.add_node(0x802D, Data(MakeTable(0x802D, {}, {})));
    b_.add_node(0x802E, Data(MakeTable(0x802E, messages_, {})));
    return b_.finish();
  }

 private:
  static constexpr std::uint32_t kInbox = 0x8022;

  pstdb::block_id Data(const std::shared_ptr<pstdb::memory_node>& node) {
    const auto page = node->page(0);
    const auto bid = next_;
    next_ += 4;
    return b_.add_external(bid, std::vector<std::uint8_t>(page.begin(), page.end()));
  }

  // The message's own block and a subnode leaf with its tables and attachments
  // (embedded messages as subnodes of their attachment). Values stay small:
  // every property lives in the one heap page.
  std::pair<pstdb::block_id, pstdb::block_id> Write(std::uint32_t nid, const SyntheticMessage& m) {
    const auto data = Data(m.props.Node(nid));
    std::vector<pstdb::SLENTRY_INFO> entries;
    if (!m.attachments.empty()) {
      std::vector<std::uint32_t> ids;
      for (std::size_t i = 0; i < m.attachments.size(); ++i) ids.push_back(static_cast<std::uint32_t>((i + 1) << 5 | 5));
      entries.push_back({pstdb::nid_attachment_table, Data(MakeTable(pstdb::nid_attachment_table, ids, {})), 0});
      for (std::size_t i = 0; i < m.attachments.size(); ++i) {
        PropertySet p = m.attachments[i].props;
        pstdb::block_id sub = 0;
        if (m.attachments[i].embedded) {
          const std::uint32_t innerNid = static_cast<std::uint32_t>((i + 1) << 5 | 4);
          const auto [innerData, innerSub] = Write(innerNid, *m.attachments[i].embedded);
          bytes object;
          ltptest::append32(object, innerNid);
          ltptest::append32(object, 0);
          p.Long(pstdb::tag_attach_method, 5).Add(0x3701, 0x000D, object);
          sub = Leaf({{innerNid, innerData, innerSub}});
        }
        entries.push_back({ids[i], Data(p.Node(ids[i])), sub});
      }
    }
    if (!m.recipients.empty()) {
      std::vector<std::uint32_t> ids;
      for (std::size_t i = 0; i < m.recipients.size(); ++i) ids.push_back(static_cast<std::uint32_t>(i));
      entries.push_back({pstdb::nid_recipient_table,
                         Data(MakeTable(pstdb::nid_recipient_table, ids, m.recipients)), 0});
    }
    return {data, entries.empty() ? 0 : Leaf(entries)};
  }

  pstdb::block_id Leaf(std::vector<pstdb::SLENTRY_INFO> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& c) { return a.nid < c.nid; });
    const auto bid = next_ + 2;  // internal block
    next_ += 4;
    return b_.add_subnode_leaf(bid, entries);
  }

  ndbtest::image_builder b_;
  std::uint64_t next_ = 4;
  std::vector<std::uint32_t> messages_;
};

}  // namespace mimetest
