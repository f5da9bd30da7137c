// Attachments of appointments as iCalendar ATTACH lines when they are larger
// than the pieces they are read, encoded and written in.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "pim/ContentLineFolder.h"
#include "mime/MIMEBodyText.h"
#include "mime/MIMEUtils.h"
#include "pim/PSTAppointmentToICSConverter.h"
#include "pim/PimTestSupport.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "support/DamagedItemsStore.h"
#include "support/EventStore.h"
#include "support/ScopedZone.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using orvtest::EventAttachment;

struct Rendered {
  std::string text;
  std::vector<std::string> losses;
};

// Streamed into a string that can take back what it was given, or held
// whole by the converter before it reaches a plain string stream.
Rendered Render(PSTAppointmentToICSConverter& converter, const std::shared_ptr<pstdb::message>& message, bool streamed) {
  Rendered rendered;
  if (streamed) {
    StringOutput out(rendered.text);
    EXPECT_EQ(converter.Convert(out, nullptr, message, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(out.good());
  } else {
    std::ostringstream out;
    EXPECT_EQ(converter.Convert(out, nullptr, message, nullptr, nullptr, nullptr), 0);
    rendered.text = out.str();
  }
  for (const auto& loss : converter.Losses().Entries()) rendered.losses.push_back(LossLine(loss));
  return rendered;
}

// The line folds as any content line would, across every join of the reads
// (57,000 bytes), the encoded blocks and the written pieces: the file names
// put the end of the line's head at every column in turn, and one two-byte
// character in them moves along.
TEST(CalendarAttachments, LargeAttachmentsFoldAsOneContentLine) {
  orvtest::ScopedZone host("UTC");
  orvtest::TempDir tmp;
  const auto data = orvtest::PatternBytes(3 * 57000 + 1234);
  std::vector<std::vector<EventAttachment>> events;
  std::vector<std::wstring> names;
  for (std::size_t n = 0; n < 75; ++n) {
    names.push_back(std::wstring(n, L'x') + L"\u00E9.bin");
    events.push_back({{names.back(), data}});
  }
  const auto path = tmp.path() / "events.pst";
  const auto ids = orvtest::WriteEventStore(path, events);
  auto store = orvtest::OpenPSTStore(path, false);
  auto file = store->GetPSTFile();
  PSTAppointmentToICSConverter converter(false, true, 1252);
  converter.ResolveNamedProperties(*file);
  const std::string encoded = Base64Encode(data.data(), data.size());
  for (std::size_t n = 0; n < ids.size(); ++n) {
    SCOPED_TRACE(n);
    const auto message = pstdb::make_message_ptr(pstdb::lookup_node_view(file->get_db(), ids[n]), nullptr);
    const Rendered streamed = Render(converter, message, true);
    EXPECT_TRUE(streamed.losses.empty());
    const std::size_t begin = streamed.text.find("\r\nATTACH;");
    const std::size_t end = streamed.text.find("\r\nEND:VEVENT");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_LT(begin, end);
    const std::string line = streamed.text.substr(begin, end - begin);
    EXPECT_EQ(orvtest::Unfolded(line), "\r\nATTACH;FMTTYPE=application/octet-stream;ENCODING=BASE64;VALUE=BINARY;X-FILENAME=" +
                                  OrvaneStringUtilities::WStringToUTF8(names[n]) + ":" + encoded);
    EXPECT_EQ(line, FoldContentLines(orvtest::Unfolded(line)));
    const auto shape = pimtest::Shape(streamed.text);
    EXPECT_LE(shape.longest, 75u);
    EXPECT_FALSE(shape.foldInsideCharacter);
    EXPECT_EQ(pimtest::MaskUUIDs(Render(converter, message, false).text), pimtest::MaskUUIDs(streamed.text));
  }
}

// An attachment with a block in its middle that cannot be read is written
// with every readable byte, zeros in the place of the lost block so the rest
// keeps its offsets, and recorded once with the bytes missing, streamed or
// held alike; the attachments before and after it stay.
TEST(CalendarAttachments, AnAttachmentWithAnUnreadableBlockKeepsEveryReadableByte) {
  orvtest::ScopedZone host("UTC");
  orvtest::TempDir tmp;
  const auto path = tmp.path() / "events.pst";
  const auto data = orvtest::PatternBytes(3 << 20);
  const auto ids = orvtest::WriteEventStore(path, {{{L"kept.bin", {'k'}}, {L"large.bin", data}, {L"after.bin", {'a'}}}});
  auto expected = data;
  {
    pstdb::pst file(path.wstring(), true);
    const auto& db = file.get_db();
    const auto event = db->lookup_node(ids[0]);
    std::vector<std::size_t> middle;
    for (const auto& entry : event->subnode_entries())
      if ((entry.nid & 0x1F) == pstdb::nid_type_attachment)
        for (pstdb::block_id bid : orvtest::damaged_detail::ValueSubnodeBlocks(event->make_node_for_nid(entry.nid)))
          if (auto tree = std::dynamic_pointer_cast<pstdb::extended_block>(db->read_data_block_by_id(db, bid))) {
            middle.push_back(tree->get_child_ids().size() / 2);
            orvtest::damaged_detail::ZeroBlock(path, *db, tree->get_child_ids().at(middle.back()));
          }
    ASSERT_EQ(middle.size(), 1u);
    const std::size_t payload = db->get_geometry().max_block_payload;
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(middle[0] * payload), payload, 0);
  }
  auto store = orvtest::OpenPSTStore(path, false);
  auto file = store->GetPSTFile();
  PSTAppointmentToICSConverter converter(false, true, 1252);
  converter.ResolveNamedProperties(*file);
  const auto message = pstdb::make_message_ptr(pstdb::lookup_node_view(file->get_db(), ids[0]), nullptr);
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "held");
    const Rendered rendered = Render(converter, message, streamed);
    EXPECT_EQ(rendered.losses,
              std::vector<std::string>{"WARNING: attachment 2 (large.bin): written incomplete: " +
                                       std::to_string(file->get_db()->get_geometry().max_block_payload) +
                                       " of its 3145728 bytes could not be read"});
    const auto attached = pimtest::AttachLines(rendered.text);
    ASSERT_EQ(attached.size(), 3u) << rendered.text.substr(0, 2000);
    EXPECT_EQ(attached[0].data, (pimtest::bytes{'k'}));
    EXPECT_TRUE(attached[1].data == expected);
    EXPECT_EQ(attached[2].data, (pimtest::bytes{'a'}));
    EXPECT_EQ(rendered.text.find("BEGIN:VEVENT"), rendered.text.rfind("BEGIN:VEVENT"));
  }
}

}  // namespace
