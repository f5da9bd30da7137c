#pragma once
// A small personal-folder file written with the PST write side, then damaged
// in place so that each item loses one unit and keeps everything else: a
// contact and an event whose categories subnode is unreadable, a message whose
// one attachment's data block is unreadable, a message with one unreadable
// recipient row of two, a message whose attachment too large to be held (it
// is streamed) has one unreadable data block in its middle, a message its
// folder's contents table does not list, and a sub-folder (with one message)
// its parent's hierarchy table does not list.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "pim/PIMPropertySupport.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/block.h"
#include "pstdb/ndb/hex.h"
#include "pstwrite/PSTMessageCopy.h"
#include "support/PSTTestStore.h"

namespace orvtest {

struct DamagedItemsStore {
  std::filesystem::path path;
  std::uint32_t contact = 0, event = 0, attachmentMessage = 0, recipientMessage = 0, largeAttachmentMessage = 0,
                unlisted = 0;
  std::uint32_t inboxFolder = 0, unlistedFolder = 0;
  std::uint32_t keywordsTag = 0;  // the categories' tag in this file
};

namespace damaged_detail {

using OrvaneMIMEEngineCommon::PSTAssetFolder;
using OrvaneMIMEEngineCommon::PSTAssetStore;

inline std::shared_ptr<PSTAssetFolder> Folder(PSTAssetStore& store, std::int32_t kind) {
  return std::dynamic_pointer_cast<PSTAssetFolder>(store.GetDefaultFolderMutable(kind, true));
}

// Zeroes the block on disk: its trailer no longer names it, so every read of it fails.
inline void ZeroBlock(const std::filesystem::path& file, pstdb::db_context& db, pstdb::block_id bid) {
  const auto info = db.lookup_block_info(bid);
  const std::vector<char> zeros(db.get_geometry().aligned_block_size(info.size), 0);
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(info.ref.offset));
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// The data blocks of the value subnodes (property values too large for the heap) of a node.
inline std::vector<pstdb::block_id> ValueSubnodeBlocks(const std::shared_ptr<pstdb::node_impl>& node) {
  std::vector<pstdb::block_id> blocks;
  for (const auto& entry : node->subnode_entries())
    if ((entry.nid & 0x1F) == pstdb::nid_type_ltp) blocks.push_back(entry.data_bid);
  return blocks;
}

}  // namespace damaged_detail

// A file of `count` messages in its default mail folder ("message 0", ...,
// each with a body; the folder's contents table lists their subjects, as
// Outlook's does), whose messages at the positions `unopenable` have their own
// property block zeroed: those cannot be opened at all.
struct UnopenableItemsStore {
  std::filesystem::path path;
  std::vector<std::uint32_t> ids;  // the messages' nodes, in order
};

inline UnopenableItemsStore WriteUnopenableItemsStore(const std::filesystem::path& path, int count,
                                                      const std::vector<std::size_t>& unopenable) {
  using namespace OrvaneMIMEEngineCommon;
  UnopenableItemsStore out;
  out.path = path;
  {
    auto store = OpenPSTStore(path, true);
    auto inbox = damaged_detail::Folder(*store, AssetKindEmail);
    for (int i = 0; i < count; ++i) {
      auto m = inbox->CreatePSTMessage(inbox->GetPSTFolder(), L"IPM.Note");
      m->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"message " + std::to_wstring(i));
      m->get_property_bag().write_wstring_prop(0x1000001F, L"The body of message " + std::to_wstring(i) + L".");
      MessageSave(m);
      out.ids.push_back(m->get_id());
    }
    inbox->EndWrite(nullptr, nullptr, nullptr);
    pstdb::table& contents = inbox->GetPSTFolder()->contents_table();
    if (!contents.has_column(pstdb::tag_subject)) contents.add_column(pstdb::tag_subject);
    for (int i = 0; i < count; ++i) {
      const auto subject = OrvaneStringUtilities::WStringToUTF16LEBytes(L"message " + std::to_wstring(i));
      contents.set_cell_bytes(contents.find_row(out.ids[i]), pstdb::tag_subject,
                              std::vector<std::uint8_t>(subject.begin(), subject.end()));
    }
    contents.save();
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  pstdb::pst file(path.wstring(), true);
  const auto& db = file.get_db();
  for (const std::size_t i : unopenable)
    damaged_detail::ZeroBlock(path, *db, db->lookup_node(out.ids.at(i))->get_data_id());
  return out;
}

inline DamagedItemsStore WriteDamagedItemsStore(const std::filesystem::path& dir) {
  using namespace OrvaneMIMEEngineCommon;
  using namespace damaged_detail;
  DamagedItemsStore out;
  out.path = dir / "damaged-items.pst";
  const std::vector<std::wstring> categories(60, L"a category of the damaged items store");
  {
    auto store = OpenPSTStore(out.path, true);
    auto file = store->GetPSTFile();
    auto& map = file->store_name_id_map();
    out.keywordsTag = (static_cast<std::uint32_t>(MapNamedPropByName(map, pstdb::ps_public_strings, L"Keywords", true))
                       << 16) | 0x101F;
    const std::uint32_t start =
        (static_cast<std::uint32_t>(MapNamedPropById(map, pstdb::psetid_appointment, 0x820D, true)) << 16) | 0x0040;
    const std::uint64_t jan1 = 1577872800ULL * 10000000ULL + 116444736000000000ULL;  // 2020-01-01 10:00 UTC

    auto contacts = Folder(*store, AssetKindContact);
    auto contact = contacts->CreatePSTMessage(contacts->GetPSTFolder(), L"IPM.Contact");
    auto& cbag = contact->get_property_bag();
    cbag.write_wstring_prop(pstdb::tag_subject, L"Ann Lossy");
    cbag.write_wstring_prop(pstdb::tag_display_name, L"Ann Lossy");
    cbag.write_wstring_prop(0x3A11001F, L"Lossy");
    cbag.write_wstring_prop(0x3A06001F, L"Ann");
    cbag.write_mv_string_prop(out.keywordsTag, categories);
    MessageSave(contact);
    out.contact = contact->get_id();
    contacts->EndWrite(nullptr, nullptr, nullptr);

    auto calendar = Folder(*store, AssetKindCalendarEvent);
    auto event = calendar->CreatePSTMessage(calendar->GetPSTFolder(), L"IPM.Appointment");
    auto& ebag = event->get_property_bag();
    ebag.write_wstring_prop(pstdb::tag_subject, L"Lossy meeting");
    ebag.write_u64_prop(start, jan1);
    ebag.write_mv_string_prop(out.keywordsTag, categories);
    MessageSave(event);
    out.event = event->get_id();
    calendar->EndWrite(nullptr, nullptr, nullptr);

    auto inbox = Folder(*store, AssetKindEmail);
    out.inboxFolder = inbox->GetPSTFolder()->get_id();
    auto mail = [&](const std::wstring& subject) {
      auto m = inbox->CreatePSTMessage(inbox->GetPSTFolder(), L"IPM.Note");
      m->get_property_bag().write_wstring_prop(pstdb::tag_subject, subject);
      m->get_property_bag().write_wstring_prop(0x1000001F, L"The body of " + subject + L".");
      return m;
    };
    auto attach = [&](const std::wstring& subject, const std::wstring& name, std::size_t size) {
      auto m = mail(subject);
      EnsureAttachmentTable(*m);
      std::uint32_t attachmentId = 0;
      pstdb::property_bag attachment = CreateAttachment(*m, attachmentId);
      attachment.write_inline_prop(pstdb::tag_attach_method, 1);
      attachment.write_wstring_prop(pstdb::tag_attach_long_filename, name);
      attachment.write_binary_prop(pstdb::tag_attach_data_bin, std::vector<std::uint8_t>(size, 0x5A));
      attachment.save();
      MessageSave(m);
      return m->get_id();
    };
    out.attachmentMessage = attach(L"with attachment", L"data.bin", 6000);
    out.largeAttachmentMessage = attach(L"with large attachment", L"large.bin", 3 << 20);

    auto withRecipients = mail(L"with recipients");
    pstdb::table& recipients = withRecipients->recipient_table();
    for (pstdb::prop_tag tag : {0x3001001Fu, 0x3003001Fu, 0x3002001Fu, pstdb::tag_recipient_type})
      if (!recipients.has_column(tag)) recipients.add_column(tag);
    auto text = [](const std::wstring& s) {
      const auto u = OrvaneStringUtilities::WStringToUTF16LEBytes(s);
      return std::vector<std::uint8_t>(u.begin(), u.end());
    };
    // The second name is too large for the table's heap: it lives in a subnode, which is damaged below.
    const std::wstring names[2] = {L"Good Person", std::wstring(3000, L'n')};
    const std::wstring addresses[2] = {L"good@example.com", L"lost@example.com"};
    for (std::uint32_t i = 0; i < 2; ++i) {
      const std::uint64_t row = recipients.add_row(i);
      recipients.set_cell_bytes(row, 0x3001001F, text(names[i]));
      recipients.set_cell_bytes(row, 0x3003001F, text(addresses[i]));
      recipients.set_cell_bytes(row, 0x3002001F, text(L"SMTP"));
      recipients.set_cell_value(row, pstdb::tag_recipient_type, 1);
    }
    MessageSave(withRecipients);
    out.recipientMessage = withRecipients->get_id();

    auto unlisted = mail(L"not listed");
    MessageSave(unlisted);
    out.unlisted = unlisted->get_id();
    inbox->EndWrite(nullptr, nullptr, nullptr);
    auto& contents = inbox->GetPSTFolder()->contents_table();
    contents.delete_row(contents.find_row(out.unlisted));
    contents.save();

    auto hidden = std::dynamic_pointer_cast<PSTAssetFolder>(inbox->CreateAssetFolder(L"Hidden", FolderTypeMail, ""));
    auto inHidden = hidden->CreatePSTMessage(hidden->GetPSTFolder(), L"IPM.Note");
    inHidden->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"in a folder not listed");
    MessageSave(inHidden);
    hidden->EndWrite(nullptr, nullptr, nullptr);
    out.unlistedFolder = hidden->GetPSTFolder()->get_id();
    auto& hierarchy = inbox->GetPSTFolder()->hierarchy_table();
    hierarchy.delete_row(hierarchy.find_row(out.unlistedFolder));
    hierarchy.save();
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }

  std::vector<pstdb::block_id> damaged;
  {
    pstdb::pst file(out.path.wstring(), true);
    const auto& db = file.get_db();
    for (std::uint32_t nid : {out.contact, out.event}) {
      const auto blocks = ValueSubnodeBlocks(db->lookup_node(nid));
      damaged.insert(damaged.end(), blocks.begin(), blocks.end());
    }
    const auto message = db->lookup_node(out.attachmentMessage);
    for (const auto& entry : message->subnode_entries())
      if ((entry.nid & 0x1F) == pstdb::nid_type_attachment) {
        const auto blocks = ValueSubnodeBlocks(message->make_node_for_nid(entry.nid));
        damaged.insert(damaged.end(), blocks.begin(), blocks.end());
      }
    const auto table = db->lookup_node(out.recipientMessage)->make_node_for_nid(pstdb::nid_recipient_table);
    const auto blocks = ValueSubnodeBlocks(table);
    damaged.insert(damaged.end(), blocks.begin(), blocks.end());
    // The large attachment: one data block in the middle, so its size still reads.
    const auto large = db->lookup_node(out.largeAttachmentMessage);
    for (const auto& entry : large->subnode_entries())
      if ((entry.nid & 0x1F) == pstdb::nid_type_attachment)
        for (pstdb::block_id bid : ValueSubnodeBlocks(large->make_node_for_nid(entry.nid)))
          if (auto tree = std::dynamic_pointer_cast<pstdb::extended_block>(db->read_data_block_by_id(db, bid)))
            damaged.push_back(tree->get_child_ids().at(tree->get_child_ids().size() / 2));
    // One block each: the categories of the contact and of the event, the attachment's data, the long name, and
    // a block of the large attachment.
    if (damaged.size() != 5)
      throw std::runtime_error("unexpected layout: " + std::to_string(damaged.size()) + " blocks");
    for (pstdb::block_id bid : damaged) ZeroBlock(out.path, *db, bid);
  }
  return out;
}

}  // namespace orvtest
