// An HTML body whose data tree has an unreadable block in its middle: the
// text around the lost block is kept and the body is recorded as written
// incomplete, in a note and in the body text of contacts and events alike.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mime/ItemLosses.h"
#include "pim/PIMPropertySupport.h"
#include "pim/PSTMessageToNoteConverter.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "support/DamagedItemsStore.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;

// Turns each recorded loss into its text line with LossLine, in the order Entries gives, so a test
// can compare every warning at once against one expected vector.
std::vector<std::string> LossLines(const ItemLosses& losses) {
  std::vector<std::string> lines;
  for (const auto& loss : losses.Entries()) lines.push_back(LossLine(loss));
  return lines;
}

TEST(DamagedBody, AnHTMLBodyWithAnUnreadableBlockKeepsTheTextAroundIt) {
  orvtest::TempDir tmp;
  const auto path = tmp.path() / "notes.pst";
  // Paragraphs across several data blocks: the first and the last lie outside the block lost.
  std::string html = "<html><body><p>first paragraph</p>";
  // Numbered paragraphs are appended until the body passes 60,000 bytes, so the HTML spans several
  // data blocks and the first and last paragraphs lie outside the block that is zeroed.
  for (int i = 0; html.size() < 60000; ++i) html += "<p>paragraph " + std::to_string(i) + "</p>";
  html += "<p>last paragraph</p></body></html>";
  std::uint32_t id = 0;
  {
    auto store = orvtest::OpenPSTStore(path, true);
    auto notes = orvtest::damaged_detail::Folder(*store, AssetKindNote);
    auto note = notes->CreatePSTMessage(notes->GetPSTFolder(), L"IPM.StickyNote");
    note->get_property_bag().write_binary_prop(pstdb::tag_html,
                                               std::vector<std::uint8_t>(html.begin(), html.end()));
    MessageSave(note);
    id = note->get_id();
    notes->EndWrite(nullptr, nullptr, nullptr);
    // The note is saved, the folder's write ended and the store committed before it closes, so the
    // body is in the file when it is reopened below.
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  std::size_t payload = 0;
  {
    pstdb::pst file(path.wstring(), true);
    const auto& db = file.get_db();
    payload = db->get_geometry().max_block_payload;
    const auto blocks = orvtest::damaged_detail::ValueSubnodeBlocks(db->lookup_node(id));
    // The HTML value lives in one subnode whose block is an extended block; three or more children
    // ensure that child 1 has readable data on both sides.
    ASSERT_EQ(blocks.size(), 1u);
    auto tree = std::dynamic_pointer_cast<pstdb::extended_block>(db->read_data_block_by_id(db, blocks[0]));
    ASSERT_TRUE(tree);
    ASSERT_GE(tree->get_child_ids().size(), 3u);
    // Only child 1 is zeroed, so the expected warning counts exactly one block payload, the
    // geometry's max_block_payload, out of html.size() bytes.
    orvtest::damaged_detail::ZeroBlock(path, *db, tree->get_child_ids()[1]);
  }
  pstdb::pst file(path.wstring(), false);
  auto message = pstdb::make_message_ptr(pstdb::lookup_node_view(file.get_db(), id), nullptr);
  const std::string lost = "WARNING: property 0x10130102 (HTML body): written incomplete: " + std::to_string(payload) +
                           " of its " + std::to_string(html.size()) + " bytes could not be read";

  PSTMessageToNoteConverter note;
  std::ostringstream out;
  EXPECT_EQ(note.Convert(*message, file, out), 0);
  EXPECT_NE(out.str().find("first paragraph"), std::string::npos);
  EXPECT_NE(out.str().find("last paragraph"), std::string::npos);
  EXPECT_EQ(LossLines(note.Losses()), std::vector<std::string>{lost});

  ItemLosses losses;
  // The same damaged property read as plain body text, as a contact's or event's description gets
  // it, keeps both outer paragraphs without their markup and records the identical loss line.
  const auto text = FormattedBodyText(losses, message->get_property_bag(), "description");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("first paragraph"));
  EXPECT_TRUE(text->ends_with("last paragraph"));
  EXPECT_EQ(LossLines(losses), std::vector<std::string>{lost});
}

}  // namespace
