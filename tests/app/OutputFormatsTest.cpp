/*
 * Checks the converter's table of output formats against a fixed list of four: each is found by
 * its index, its word and its target key, each gives the same entry, and each carries its store
 * type, guide, merge option and whether it keeps task folders. Unknown indexes, words and keys
 * find nothing, and the words are joined in table order.
 */
#include "app/OutputFormats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace OrvaneConverter {
namespace {

using namespace OrvaneMIMEEngineCommon;

// The index is kept in the settings and the key in the workflow state: both
// keep their values whatever the table's order.
TEST(OutputFormats, EachFormatIsFoundByItsIndexWordAndKey) {
  struct Row {
    std::int32_t index;
    const char* word;
    std::int32_t targetFormatKey;
    StoreTypeCode storeType;
    const char* guide;  // "" for none
    bool mergeOptions;
    bool keepsTasks;
  };
  // The rows must follow the table's own order, since row i is compared with OutputFormats()[i],
  // not only looked up.
  const Row rows[] = {
      {0, "apple", 2, StoreTypeAppleMailArchive, "Apple Import Guide.pdf", false, true},
      {1, "entourage", 13, StoreTypeEntourageArchive, "Outlook Import Guide.pdf", false, false},
      {2, "eml", 6, StoreTypeEML, "Thunderbird Import Guide EML.pdf", true, true},
      {3, "mbox", 7, StoreTypeMbox, "", true, true},
  };
  ASSERT_EQ(OutputFormats().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.word);
    const OutputFormat* format = FindOutputFormat(row.index);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format, &OutputFormats()[i]);  // the window lists them by index
    EXPECT_EQ(FindOutputFormatNamed(row.word), format);
    EXPECT_EQ(FindOutputFormatByTargetKey(row.targetFormatKey), format);
    EXPECT_EQ(format->storeType, row.storeType);
    // A null guide is read as "", so the mbox row expects no guide; the next line requires a guide
    // title exactly when there is a guide.
    EXPECT_EQ(std::string(format->guide ? format->guide : ""), row.guide);
    EXPECT_EQ(format->guideTitle != nullptr, format->guide != nullptr);
    EXPECT_EQ(format->mergeOptions, row.mergeOptions);
    EXPECT_EQ(std::find(format->foldersKept.begin(), format->foldersKept.end(), FolderTypeTasks) !=
                  format->foldersKept.end(),
              row.keepsTasks);
  }
}

TEST(OutputFormats, UnknownNamesFindNothing) {
  // Index 4 is one past the last format, mbox at 3.
  for (const std::int32_t index : {-1, 4, 5}) EXPECT_EQ(FindOutputFormat(index), nullptr) << index;
  for (const char* word : {"", "EML", "mbox ", "pdf"}) EXPECT_EQ(FindOutputFormatNamed(word), nullptr) << word;
  for (const std::int32_t key : {0, 1, 3, 14}) EXPECT_EQ(FindOutputFormatByTargetKey(key), nullptr) << key;
  // The other target key is not unknown: it maps to the mbox entry.
  EXPECT_EQ(FindOutputFormatByTargetKey(kOtherTargetFormatKey), FindOutputFormat(OutputFormatMbox));
}

TEST(OutputFormats, WordsAreListedInTheWindowsOrder) {
  // The last separator goes only between the final two words: "eml or mbox".
  EXPECT_EQ(OutputFormatWords("|", "|"), "apple|entourage|eml|mbox");
  EXPECT_EQ(OutputFormatWords(", ", " or "), "apple, entourage, eml or mbox");
}

}  // namespace
}  // namespace OrvaneConverter
