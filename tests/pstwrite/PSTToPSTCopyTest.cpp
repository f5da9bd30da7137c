// Copying every item of real Outlook files into new files made from the built-in
// template, through the PST store's write side, and reading the copies back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/OVDataStream.h"
#include "core/TextConversion.h"
#include "core/TextEncoding.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

std::shared_ptr<PSTAssetStore> OpenStore(const fs::path& path, bool writable, int codePage = 0) {
  auto store = std::make_shared<PSTAssetStore>(
      path.string(), L"", codePage ? OrvaneStringUtilities::FindEncodingByCodePage(codePage) : nullptr, 0, "");
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, writable, false, nullptr, nullptr), 0) << path;
  return store;
}

// What a reader sees of one item: its kind, its description and, for e-mail, its MIME text.
struct Item {
  std::int32_t kind;
  std::wstring text;
  std::string mime;
};
using Tree = std::map<std::wstring, std::vector<Item>>;  // folder path -> items in order

// The MIME text without what the renderer derives from node ids (a synthesized
// Message-ID, boundaries), which differ in the copy.
std::string Mime(const std::shared_ptr<IAsset>& asset) {
  auto email = std::dynamic_pointer_cast<IEmailAsset>(asset);
  if (!email) return std::string();
  std::string out;
  email->WriteMIMEToDataStream(std::make_shared<OVStringData>(&out));
  static const std::regex nodeNumbers("(_NEXTPART_[A-Z_]*?)[0-9]+|(Message-ID: <)[-0-9a-f]+@[0-9]+");
  return std::regex_replace(out, nodeNumbers, "$1$2N");
}

void Walk(const std::shared_ptr<IAssetFolder>& folder, const std::wstring& path, Tree& tree) {
  auto& items = tree[path];
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  for (it->Start(); it->HasMore(); it->Increment()) {
    auto asset = it->Current()->GetAsset();
    if (!asset) continue;
    items.push_back({asset->GetAssetType(), asset->GetDisplayText(), Mime(asset)});
  }
  for (const auto& child : folder->GetSubFolders()) Walk(child, path + child->GetName(true) + L"/", tree);
}

// Mirrors the source tree below `dest` and adds every item of kinds 2 to 7.
void CopyTree(const std::shared_ptr<IAssetFolder>& source, const std::shared_ptr<IAssetFolderMutable>& dest,
              int& added, int& refused) {
  ASSERT_TRUE(dest->BeginWrite(source, nullptr, nullptr));
  auto it = source->CreateIterator(0, nullptr, nullptr, nullptr);
  for (it->Start(); it->HasMore(); it->Increment()) {
    auto asset = it->Current()->GetAsset();
    if (!asset) continue;
    const auto result = dest->AddAsset(asset, nullptr, nullptr, nullptr, std::wstring());
    if (result.status == AddAssetWritten) {
      ++added;
    } else {
      ++refused;
      EXPECT_EQ(asset->GetAssetType(), AssetKindGeneric) << "item refused: " << ToNarrowString(asset->GetDisplayText());
    }
  }
  dest->EndWrite(source, nullptr, nullptr);
  for (const auto& child : source->GetSubFolders()) {
    auto target = dest->CreateAssetFolder(child->GetName(true), child->GetFolderType(), "");
    ASSERT_TRUE(target);
    CopyTree(child, target, added, refused);
  }
}

struct CopyCase {
  const char* fixture;
  int codePage;
};

class PSTToPSTCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(PSTToPSTCopy, EveryItemReadsBackTheSame) {
  ORV_REQUIRE_FIXTURES();
  const auto source = orvtest::Fixture(GetParam().fixture);
  orvtest::TempDir tmp;
  const auto copy = tmp.path() / "copy.pst";
  int added = 0, refused = 0;
  {
    auto from = OpenStore(source, false, GetParam().codePage);
    auto to = OpenStore(copy, true);
    auto fromRoot = from->GetRootFolder(0);
    auto toRoot = to->GetRootFolderMutable();
    ASSERT_TRUE(fromRoot && toRoot);
    CopyTree(fromRoot, toRoot, added, refused);
    to->Close(nullptr, nullptr);
  }
  EXPECT_GT(added, 0);

  // Independent readers see the same messages in the copy as in the source.
  if (std::system("command -v pffexport >/dev/null 2>&1") == 0) {
    const std::string out = "'" + (tmp.path() / "export").string() + "'";
    EXPECT_EQ(std::system(("pffexport -q -t " + out + " '" + copy.string() + "' >/dev/null 2>&1").c_str()), 0);
  }
  if (std::system("/usr/bin/python3 -c 'import pypff' >/dev/null 2>&1") == 0) {
    const std::string script = std::string(ORV_TESTS_SOURCE_DIR) + "/pstwrite/pst_subjects.py";
    auto run = [&](const fs::path& file, int codePage) {
      const fs::path listing = tmp.path() / (file.filename().string() + ".txt");
      const std::string cp = codePage ? " cp" + std::to_string(codePage) : std::string();
      std::system(("/usr/bin/python3 '" + script + "' '" + file.string() + "'" + cp + " > '" + listing.string() +
                   "' 2>&1").c_str());
      std::ifstream in(listing);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string original = run(source, GetParam().codePage);
    EXPECT_FALSE(original.empty());
    EXPECT_EQ(run(copy, 0), original);
  }

  Tree want, got;
  Walk(OpenStore(source, false, GetParam().codePage)->GetRootFolder(0), L"/", want);
  Walk(OpenStore(copy, false)->GetRootFolder(0), L"/", got);
  for (const auto& [path, items] : want) {
    SCOPED_TRACE(ToNarrowString(path));
    auto found = got.find(path);
    ASSERT_NE(found, got.end()) << "folder missing in the copy";
    std::vector<Item> expected;
    for (const auto& i : items)
      if (i.kind != AssetKindGeneric) expected.push_back(i);
    ASSERT_EQ(found->second.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
      SCOPED_TRACE(ToNarrowString(expected[k].text));
      EXPECT_EQ(found->second[k].kind, expected[k].kind);
      EXPECT_EQ(found->second[k].text, expected[k].text);
      EXPECT_EQ(found->second[k].mime, expected[k].mime);
    }
  }
}

const CopyCase kCopyCases[] = {
    {"simple.pst", 0},          {"msgInMsgInMsg.pst", 0},        {"attachAndInline.pst", 0},
    {"nonUnicodeCP932.pst", 932}, {"contacts97-2002.pst", 0},    {"unicodeAttachmentFilename.pst", 0},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, PSTToPSTCopy, ::testing::ValuesIn(kCopyCases), [](const auto& info) {
  std::string name = info.param.fixture;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
