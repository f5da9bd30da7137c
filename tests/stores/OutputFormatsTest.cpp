#include "stores/OutputFormats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "stores/StoresTestDoubles.h"
#include "support/TestSupport.h"

namespace storestest {
namespace {

namespace fs = std::filesystem;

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
    EXPECT_EQ(std::string(format->guide ? format->guide : ""), row.guide);
    EXPECT_EQ(format->guideTitle != nullptr, format->guide != nullptr);
    EXPECT_EQ(format->mergeOptions, row.mergeOptions);
    EXPECT_EQ(std::find(format->foldersKept.begin(), format->foldersKept.end(), FolderTypeTasks) !=
                  format->foldersKept.end(),
              row.keepsTasks);
  }
}

TEST(OutputFormats, UnknownNamesFindNothing) {
  for (const std::int32_t index : {-1, 4, 5}) EXPECT_EQ(FindOutputFormat(index), nullptr) << index;
  for (const char* word : {"", "EML", "mbox ", "pdf"}) EXPECT_EQ(FindOutputFormatNamed(word), nullptr) << word;
  for (const std::int32_t key : {0, 1, 3, 14}) EXPECT_EQ(FindOutputFormatByTargetKey(key), nullptr) << key;
  EXPECT_EQ(FindOutputFormatByTargetKey(kOtherTargetFormatKey), FindOutputFormat(OutputFormatMbox));
}

TEST(OutputFormats, WordsAreListedInTheWindowsOrder) {
  EXPECT_EQ(OutputFormatWords("|", "|"), "apple|entourage|eml|mbox");
  EXPECT_EQ(OutputFormatWords(", ", " or "), "apple, entourage, eml or mbox");
}

// What the front ends find a row by is the row's alone, and the rows stand
// at their indexes: the output popup lists them in the table's order.
TEST(OutputFormats, RowsStandAtTheirIndexesAndAreFoundByTheirOwnKeys) {
  std::set<std::string> words;
  for (std::size_t i = 0; i < OutputFormats().size(); ++i) {
    const OutputFormat& format = OutputFormats()[i];
    SCOPED_TRACE(format.word);
    EXPECT_EQ(format.index, static_cast<std::int32_t>(i));
    EXPECT_TRUE(words.insert(format.word).second);
    EXPECT_EQ(FindOutputFormat(format.index), &format);
    EXPECT_EQ(FindOutputFormatNamed(format.word), &format);
    EXPECT_EQ(FindOutputFormatByTargetKey(format.targetFormatKey), &format);
    EXPECT_EQ(FindOutputFormatByStoreType(format.storeType), &format);
    EXPECT_NE(format.makeProvider, nullptr);
    EXPECT_EQ(format.guideTitle != nullptr, format.guide != nullptr);
    EXPECT_EQ(format.mergeNote != nullptr, !format.mergeOptions);
  }
}

// Each row's provider writes mail in a store of the type the row names: the
// type the folder tree reads back, and the one the report and the guides go by.
TEST(OutputFormats, EachRowsProviderWritesMailInTheRowsStoreType) {
  orvtest::TempDir tmp;
  for (const OutputFormat& format : OutputFormats()) {
    SCOPED_TRACE(format.word);
    auto source = assettest::MakeOpenStore("/data/a.pst", L"a.pst");
    auto root = source->Root();
    auto inbox = std::make_shared<SourceFolder>(L"Inbox", std::string(), source,
                                                std::static_pointer_cast<IAssetFolderMutable>(root), FolderTypeMail);
    root->AddSubFolder(inbox);
    ItemSpec spec;
    spec.name = "item";
    spec.kind = AssetKindEmail;
    const fs::path out = tmp.path() / format.word;
    auto provider = format.makeProvider({.root = out.string()});
    ASSERT_TRUE(provider);
    auto target = provider->GetTargetFolder(inbox, std::make_shared<FakeAsset>(spec), false);
    ASSERT_TRUE(target);
    ASSERT_EQ(provider->GetStores().size(), 1u);
    EXPECT_EQ(provider->GetStores()[0]->GetStoreType(), format.storeType);
    EXPECT_EQ(target->GetStore(), provider->GetStores()[0]);
    EXPECT_EQ(provider->CloseStores(nullptr, nullptr), 0);
    EXPECT_TRUE(fs::is_directory(out));
  }
}

// "word (help), word (help)" broken at blanks only, no line past the width.
TEST(OutputFormats, HelpListIsBrokenAtBlanksWithinTheWidth) {
  std::string joined;
  for (const OutputFormat& format : OutputFormats())
    joined += std::string(joined.empty() ? "" : ", ") + format.word + " (" + format.help + ")";
  for (const std::size_t width : {std::size_t{30}, std::size_t{60}, std::size_t{88}, std::size_t{400}}) {
    SCOPED_TRACE(width);
    const std::string help = OutputFormatHelp(4, width);
    std::string unbroken;
    std::size_t start = 0;
    for (std::size_t line = 0; start <= help.size(); ++line) {
      const std::size_t end = std::min(help.find('\n', start), help.size());
      std::string text = help.substr(start, end - start);
      if (line > 0) {
        ASSERT_EQ(text.substr(0, 4), "    ");
        text = text.substr(4);
        unbroken += ' ';
      }
      EXPECT_LE(4 + text.size(), width) << text;
      unbroken += text;
      start = end + 1;
    }
    EXPECT_EQ(unbroken, joined);
  }
  EXPECT_EQ(OutputFormatHelp(4, 400).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace storestest
