/*
 * Tests ItemLosses, which collects the units of an item that could not be read as WARNING lines
 * rendered by LossLine. Record counts as a loss, and Notice is logged without counting as one.
 * Append merges another collection and adds a suffix to each unit name. Take hands the entries
 * over and empties the collection. ReadOrRecord runs a reader and, when it throws, records the
 * failure and returns a fallback.
 */
#include "mime/ItemLosses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "pstdb/ndb/exceptions.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using ::testing::ElementsAre;

// Renders each entry through LossLine so that the tests compare the exact text of each warning.
std::vector<std::string> Lines(const ItemLosses& losses) {
  std::vector<std::string> lines;
  for (const auto& loss : losses.Entries()) lines.push_back(LossLine(loss));
  return lines;
}

TEST(ItemLosses, OneLinePerUnitInOrderEachOnce) {
  ItemLosses losses;
  losses.Record(PropertyUnit(0x8002101F, "categories"), pstdb::key_not_found<unsigned int>(0x5F));
  losses.Record("recipient row 2", std::runtime_error("index > num_allocs"));
  // Recording the same unit with the same error a second time adds no line. Tags and blocks print
  // as lower-case hex, and an empty what() becomes "unreadable data", as the expected lines show.
  losses.Record(PropertyUnit(0x8002101F, "categories"), pstdb::key_not_found<unsigned int>(0x5F));
  losses.Record("attachment 1", pstdb::key_not_found<unsigned long long>(0x1A40));
  losses.Record("attachment 2", std::runtime_error(""));
  EXPECT_THAT(Lines(losses), ElementsAre("WARNING: property 0x8002101F (categories): node or tag 0x5f not found",
                                         "WARNING: recipient row 2: index > num_allocs",
                                         "WARNING: attachment 1: block 0x1a40 not found",
                                         "WARNING: attachment 2: unreadable data"));
  EXPECT_TRUE(losses.AnyLost());
}

TEST(ItemLosses, NoticesAreLoggedButLoseNothing) {
  ItemLosses losses;
  losses.Notice("message 0x200044", "not listed in the contents table of folder \"Inbox\"");
  EXPECT_FALSE(losses.AnyLost());
  ItemLosses outer;
  // The suffix goes after the unit name and before the colon, not after the message.
  outer.Append(losses, " of the message in attachment 1");
  outer.Record("recipient row 1", std::runtime_error("bad row"));
  EXPECT_THAT(Lines(outer), ElementsAre("WARNING: message 0x200044 of the message in attachment 1: not listed in the "
                                        "contents table of folder \"Inbox\"",
                                        "WARNING: recipient row 1: bad row"));
  EXPECT_TRUE(outer.AnyLost());
  // Take returns both entries, the notice included, and leaves the collection empty.
  EXPECT_EQ(outer.Take().size(), 2u);
  EXPECT_TRUE(outer.Empty());
}

// A table that fails row after row: the first rows are named, the rest counted.
TEST(ItemLosses, ManyLossesEndInOneCountingLine) {
  ItemLosses losses;
  for (int row = 1; row <= 5000; ++row) losses.Record("recipient row " + std::to_string(row), "damaged");
  // 5000 failures keep kMaxEntries named lines plus one counting line. With "4900 more", this
  // means 100 rows are named.
  ASSERT_EQ(losses.Entries().size(), ItemLosses::kMaxEntries + 1);
  EXPECT_EQ(LossLine(losses.Entries().front()), "WARNING: recipient row 1: damaged");
  EXPECT_EQ(LossLine(losses.Entries().back()), "WARNING: further units: 4900 more could not be read");
}

TEST(ItemLosses, ReadOrRecordGivesTheFallbackForAnUnreadableUnit) {
  ItemLosses losses;
  EXPECT_EQ(ReadOrRecord(losses, "property 0x0037001F", std::string("none"), [] { return std::string("read"); }),
            "read");
  // The thrown database_corrupt message becomes the line's text and the fallback is returned. The
  // first, successful call records nothing, since only one line follows.
  EXPECT_EQ(ReadOrRecord(losses, "property 0x0037001F", std::string("none"),
                         []() -> std::string { throw pstdb::database_corrupt("block 0x40: bad signature"); }),
            "none");
  EXPECT_THAT(Lines(losses), ElementsAre("WARNING: property 0x0037001F: block 0x40: bad signature"));
}

}  // namespace
