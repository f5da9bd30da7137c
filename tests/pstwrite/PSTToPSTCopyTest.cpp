// Copying every item of real Outlook files into new files made from the built-in
// template, through the PST store's write side, and reading the copies back: as
// the PST source store renders them, property by property, and through
// python3-pypff and pffexport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "PSTCopyComparison.h"
#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetSource.h"
#include "pstwrite/PSTMessageCopy.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/OVDataStream.h"
#include "core/TextConversion.h"
#include "core/TextEncoding.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "support/DamagedItemsStore.h"
#include "support/PSTTestStore.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

// What a reader sees of one item: its kind, its description and, for e-mail, its
// MIME text; its message, and its place in its folder's contents (from 1).
struct Item {
  std::int32_t kind;
  std::wstring text;
  std::string mime;
  std::shared_ptr<pstdb::message> message;
  int position;
};
struct Folder {
  std::shared_ptr<pstdb::folder> folder;  // empty for the wrapper root
  std::vector<Item> items;
  std::vector<std::uint32_t> nids;  // of every item, in node id order
};
using Tree = std::map<std::wstring, Folder>;  // folder path -> items in order

// The MIME text without what the renderer derives from node ids (a synthesized
// Message-ID "<hex@digits>", the digits of boundaries), which differ in the copy.
std::string Mime(const std::shared_ptr<IAsset>& asset) {
  auto email = std::dynamic_pointer_cast<IEmailAsset>(asset);
  if (!email) return std::string();
  std::string text;
  email->WriteMIMEToDataStream(std::make_shared<OVStringData>(&text));
  // A plain scan: std::regex takes most of the test's time in a Debug build.
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 10, "_NEXTPART_") == 0) {
      std::size_t j = i + 10;
      while (j < text.size() && ((text[j] >= 'A' && text[j] <= 'Z') || text[j] == '_')) ++j;
      std::size_t k = j;
      while (k < text.size() && isDigit(text[k])) ++k;
      out.append(text, i, j - i);
      if (k > j) out += 'N';
      i = k;
    } else if (text.compare(i, 13, "Message-ID: <") == 0) {
      std::size_t j = i + 13;
      while (j < text.size() && (isDigit(text[j]) || text[j] == '-' || (text[j] >= 'a' && text[j] <= 'f'))) ++j;
      std::size_t k = j < text.size() && text[j] == '@' ? j + 1 : j;
      const std::size_t digits = k;
      while (k < text.size() && isDigit(text[k])) ++k;
      out.append(text, i, 13);
      if (j > i + 13 && k > digits) {
        out += 'N';
        i = k;
      } else {
        i += 13;
      }
    } else {
      out += text[i++];
    }
  }
  return out;
}

void Walk(const std::shared_ptr<IAssetFolder>& folder, const std::wstring& path, Tree& tree) {
  auto& entry = tree[path];
  if (auto pstFolder = std::dynamic_pointer_cast<PSTAssetFolder>(folder)) entry.folder = pstFolder->GetPSTFolder();
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  int position = 0;
  for (it->Start(); it->HasMore(); it->Increment()) {
    ++position;
    auto asset = it->Current()->GetAsset();
    if (!asset) continue;
    auto source = std::dynamic_pointer_cast<PSTAssetSource>(asset);
    entry.items.push_back({asset->GetAssetType(), asset->GetDisplayText(), Mime(asset),
                           source ? source->GetMessage() : nullptr, position});
    if (source) entry.nids.push_back(source->GetMessage()->get_id());
  }
  std::sort(entry.nids.begin(), entry.nids.end());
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

bool Copied(const Item& item) { return item.kind >= AssetKindEmail && item.kind <= AssetKindJournal; }

std::int32_t FolderCount(pstdb::folder& folder, pstdb::prop_tag tag) {
  const auto& bag = folder.get_property_bag();
  return bag.has_property(tag) ? static_cast<std::int32_t>(bag.value_u32(tag)) : 0;
}

// Where pffexport puts a folder: the names from below the file's root folder down.
fs::path ExportPath(const pstdb::folder& folder) {
  const auto& db = folder.get_db();
  std::vector<std::wstring> names;
  std::uint32_t nid = folder.get_id();
  for (int depth = 0; nid != 0x122 && depth < 64; ++depth) {
    auto node = db->lookup_node(nid);
    names.push_back(PSTAssetFolder::ReadDisplayName(
        pstdb::make_folder_ptr(db, pstdb::make_node_view(node), nullptr).get()));
    nid = node->get_parent_id();
  }
  fs::path out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) out /= WStringToUTF8(*it);
  return out;
}

// The place pffexport gives an item in its folder (from 1): it lists a folder's
// items in node id order.
int ExportPosition(const Folder& folder, const Item& item) {
  const auto it = std::lower_bound(folder.nids.begin(), folder.nids.end(), item.message->get_id());
  return static_cast<int>(it - folder.nids.begin()) + 1;
}

// The item folder pffexport made for the item at `position` ("Message00003", "Contact00003" ...).
fs::path ExportedItem(const fs::path& folder, int position) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "%05d", position);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name.size() > 5 && name.compare(name.size() - 5, 5, suffix) == 0 &&
        std::isalpha(static_cast<unsigned char>(name[0])))
      return entry.path();
  }
  return fs::path();
}

// What pffexport wrote of an item's recipients and attachments (embedded messages
// too): relative path -> file contents, sorted. Its other texts show times to the
// millisecond and sizes, which the copy writes anew. Attachments are numbered in
// node id order, which a copy need not keep: the numbers are left out.
std::vector<std::pair<std::string, std::string>> ExportedRecipientsAndAttachments(const fs::path& item) {
  static const std::regex numbers("(^|/)[0-9]+_|(/Attachment|/Message|^Attachment|^Message)[0-9]{5}");
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(item, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), item).string();
    const std::string name = entry.path().filename().string();
    if (name == "Recipients.txt" || entry.path().parent_path().filename() == "Attachments")
      out.emplace_back(std::regex_replace(relative, numbers, "$1$2"), orvtest::ReadFile(entry.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void RunPffexport(const fs::path& file, int codePage, const fs::path& target) {
  const std::string cp = codePage ? " -c windows-" + std::to_string(codePage) : std::string();
  ASSERT_EQ(std::system(("pffexport -q" + cp + " -t '" + target.string() + "' '" + file.string() + "' >/dev/null 2>&1")
                            .c_str()),
            0)
      << file;
}

// python3-pypff's listing of the file's messages (those of `nids` only, when given).
std::string PypffListing(const fs::path& file, int codePage, const std::set<std::uint32_t>& nids, const fs::path& tmp) {
  const std::string script = std::string(ORV_TESTS_SOURCE_DIR) + "/pstwrite/pst_subjects.py";
  const fs::path listing = tmp / (file.filename().string() + ".txt");
  std::string args = " --codepage " + (codePage ? "cp" + std::to_string(codePage) : std::string("-"));
  if (!nids.empty()) {
    const fs::path list = tmp / (file.filename().string() + ".nids");
    std::ofstream out(list);
    for (auto nid : nids) out << nid << "\n";
    args += " --only '" + list.string() + "'";
  }
  std::system(("/usr/bin/python3 '" + script + "' '" + file.string() + "'" + args + " > '" + listing.string() + "' 2>&1")
                  .c_str());
  return orvtest::ReadFile(listing);
}

// How deep messages are embedded in the message's attachments.
int EmbeddedDepth(pstdb::message& message) {
  if (!message.has_attachment_table()) return 0;
  pstdb::table& attachments = message.attachment_table();
  int depth = 0;
  for (std::uint64_t row = 0; row < attachments.size(); ++row) {
    pstdb::attachment a(
        pstdb::property_bag(message.get_property_bag().get_node()->subnode(attachments.row_id_at(row))));
    const auto& bag = a.get_property_bag();
    if (bag.has_property(pstdb::tag_attach_method) &&
        bag.value_u32(pstdb::tag_attach_method) == pstdb::attach_method_embedded)
      depth = std::max(depth, 1 + EmbeddedDepth(*a.open_embedded_message()));
  }
  return depth;
}

struct CopyCase {
  const char* fixture;
  int codePage;              // of an ANSI file's strings
  const wchar_t* subject;    // a subject the copy must hold as PT_UNICODE
  int embeddedDepth;         // the deepest embedded message
  bool large = false;        // copied in the plain build only (under the sanitizers
                             // each takes 10 to 20 s, mostly in the table writes)
};

class PSTToPSTCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(PSTToPSTCopy, EveryItemReadsBackTheSame) {
  ORV_REQUIRE_FIXTURES();
  if (GetParam().large && orvtest::kSanitizedBuild)
    GTEST_SKIP() << GetParam().fixture << " is copied in the plain build only (too slow under the sanitizers)";
  const auto source = orvtest::Fixture(GetParam().fixture);
  orvtest::TempDir tmp;
  const auto copy = tmp.path() / "copy.pst";
  int added = 0, refused = 0;
  {
    auto from = orvtest::OpenPSTStore(source, false, GetParam().codePage);
    auto to = orvtest::OpenPSTStore(copy, true);
    auto fromRoot = from->GetRootFolder(0);
    auto toRoot = to->GetRootFolderMutable();
    ASSERT_TRUE(fromRoot && toRoot);
    CopyTree(fromRoot, toRoot, added, refused);
    to->Close(nullptr, nullptr);
  }
  EXPECT_GT(added, 0);

  auto from = orvtest::OpenPSTStore(source, false, GetParam().codePage);
  auto to = orvtest::OpenPSTStore(copy, false);
  Tree want, got;
  Walk(from->GetRootFolder(0), L"/", want);
  Walk(to->GetRootFolder(0), L"/", got);
  auto& sourceFile = *from->GetPSTFile();
  auto& copyFile = *to->GetPSTFile();

  // Source and copy items side by side, folder by folder.
  struct Pair {
    fs::path sourceFolder, copyFolder;
    int sourcePosition, copyPosition;
  };
  std::vector<Pair> pairs;
  std::set<std::uint32_t> copiedNids;
  std::vector<std::string> differences;
  for (const auto& [path, folder] : want) {
    SCOPED_TRACE(ToNarrowString(path));
    auto found = got.find(path);
    ASSERT_NE(found, got.end()) << "folder missing in the copy";
    std::vector<const Item*> expected;
    int unread = 0;
    for (const auto& i : folder.items) {
      if (!Copied(i)) continue;
      expected.push_back(&i);
      if (i.message && (i.message->get_property_bag().value_u32(pstdb::tag_message_flags) & 1) == 0) ++unread;
    }
    const auto& items = found->second.items;
    ASSERT_EQ(items.size(), expected.size());
    if (const auto& copied = found->second.folder) {
      EXPECT_EQ(FolderCount(*copied, pstdb::tag_content_count), static_cast<std::int32_t>(expected.size()));
      EXPECT_EQ(FolderCount(*copied, pstdb::tag_content_unread), unread);
      // A folder copied whole has the counts its source has.
      if (folder.folder && expected.size() == folder.items.size()) {
        EXPECT_EQ(FolderCount(*copied, pstdb::tag_content_count), FolderCount(*folder.folder, pstdb::tag_content_count));
        EXPECT_EQ(FolderCount(*copied, pstdb::tag_content_unread), FolderCount(*folder.folder, pstdb::tag_content_unread));
      }
    }
    for (std::size_t k = 0; k < expected.size(); ++k) {
      const Item& a = *expected[k];
      const Item& b = items[k];
      SCOPED_TRACE(ToNarrowString(a.text));
      EXPECT_EQ(b.kind, a.kind);
      EXPECT_EQ(b.text, a.text);
      EXPECT_EQ(b.mime, a.mime);
      ASSERT_TRUE(a.message && b.message);
      const std::string where = ToNarrowString(path) + " item " + std::to_string(a.position);
      for (auto& d : orvtest::CompareCopiedMessage(*a.message, sourceFile, *b.message, copyFile, where))
        differences.push_back(d);
      for (auto& d : orvtest::CompareContentsRow(found->second.folder->contents_table(), *b.message, where))
        differences.push_back(d);
      copiedNids.insert(a.message->get_id());
      if (folder.folder && found->second.folder)
        pairs.push_back({ExportPath(*folder.folder), ExportPath(*found->second.folder), ExportPosition(folder, a),
                         ExportPosition(found->second, b)});
    }
  }
  // What the fixture is there for, checked on the copy itself.
  int depth = 0;
  bool subjectFound = false;
  for (const auto& [path, folder] : got) {
    for (const auto& item : folder.items) {
      depth = std::max(depth, EmbeddedDepth(*item.message));
      const auto& bag = item.message->get_property_bag();
      if (GetParam().subject && bag.has_property(pstdb::tag_subject) &&
          bag.value_type(pstdb::tag_subject) == pstdb::prop_type_unicode &&
          pstdb::read_prop_wstring(bag, pstdb::tag_subject) == GetParam().subject)
        subjectFound = true;
    }
  }
  EXPECT_EQ(depth, GetParam().embeddedDepth);
  if (GetParam().subject) {
    EXPECT_TRUE(subjectFound) << ToNarrowString(GetParam().subject);
  }
  EXPECT_TRUE(differences.empty()) << differences.size() << " differences, the first ones:\n"
                                   << [&] {
                                        std::string text;
                                        for (std::size_t i = 0; i < differences.size() && i < 40; ++i)
                                          text += differences[i] + "\n";
                                        return text;
                                      }();

  // Independent readers see the same messages in the copy as in the source.
  if (std::system("/usr/bin/python3 -c 'import pypff' >/dev/null 2>&1") == 0) {
    const std::string original = PypffListing(source, GetParam().codePage, copiedNids, tmp.path());
    // One line per copied message: an error the two runs share is no agreement.
    EXPECT_EQ(static_cast<std::size_t>(std::count(original.begin(), original.end(), '\n')), copiedNids.size())
        << original.substr(0, 2000);
    EXPECT_EQ(original.find("Traceback"), std::string::npos) << original.substr(0, 2000);
    EXPECT_EQ(PypffListing(copy, 0, {}, tmp.path()), original);
  } else {
    std::cerr << "python3-pypff not found: the copy is not read by it\n";
  }
  if (std::system("command -v pffexport >/dev/null 2>&1") == 0) {
    RunPffexport(source, GetParam().codePage, tmp.path() / "source");
    RunPffexport(copy, 0, tmp.path() / "copy");
    int exported = 0;
    for (const auto& pair : pairs) {
      const fs::path a = ExportedItem(tmp.path() / "source.export" / pair.sourceFolder, pair.sourcePosition);
      const fs::path b = ExportedItem(tmp.path() / "copy.export" / pair.copyFolder, pair.copyPosition);
      SCOPED_TRACE(a.string());
      // pffexport writes no folder for some kinds (person metadata ...): then none for the copy either.
      if (a.empty()) {
        EXPECT_TRUE(b.empty()) << b;
        continue;
      }
      ASSERT_FALSE(b.empty()) << "pffexport wrote no item for the copy in " << pair.copyFolder;
      EXPECT_EQ(ExportedRecipientsAndAttachments(b), ExportedRecipientsAndAttachments(a));
      ++exported;
    }
    EXPECT_TRUE(pairs.empty() || exported > 0) << "no item found in pffexport's output";
  } else {
    std::cerr << "pffexport not found: the copy is not exported by it\n";
  }
}

const CopyCase kCopyCases[] = {
    {"200 recipients.pst", 0, nullptr, 0},
    {"72-contacts.pst", 0, nullptr, 0},
    {"Hello CJK.pst", 0, nullptr, 0},
    {"attachAndInline.pst", 0, nullptr, 0},
    {"contacts.pst", 0, nullptr, 0},
    {"contacts97-2002.pst", 932, nullptr, 0},
    {"dist-list.pst", 0, nullptr, 1},
    {"enron.pst", 0, nullptr, 0, true},
    {"mixed-folders.pst", 0, nullptr, 1},
    {"msgInMsg.pst", 0, nullptr, 1},
    {"msgInMsgInMsg.pst", 0, nullptr, 2},
    {"mtnman1965@outlook.com.ost", 0, nullptr, 0, true},
    {"nonUnicodeCP932.pst", 932, L"日本語 Non Unicode タイトル", 0},
    {"outlook2019.pst", 0, nullptr, 0},
    {"passworded.pst", 0, nullptr, 0},
    {"pstextractortest@outlook.com.ost", 0, nullptr, 0, true},
    {"simple.pst", 0, nullptr, 0},
    {"sticky-notes.pst", 0, nullptr, 0},
    {"support.pst", 0, nullptr, 0, true},
    {"testPST_variousBodyTypes.pst", 0, nullptr, 0},
    {"unicode-cache.ost", 0, nullptr, 1},
    {"unicodeAttachmentFilename.pst", 0, nullptr, 0},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, PSTToPSTCopy, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return orvtest::TestNameOf(info.param.fixture); });

// A message of the file's first folder, made there and filled by `fill`; committed.
std::uint32_t AddMessage(const std::shared_ptr<PSTAssetStore>& store,
                         const std::function<void(const std::shared_ptr<pstdb::message>&)>& fill) {
  auto root = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetRootFolderMutable());
  if (!root) throw std::runtime_error("no root folder");
  auto message = root->CreatePSTMessage(root->GetPSTFolder(), L"IPM.Note");
  fill(message);
  MessageSave(message);
  root->EndWrite(nullptr, nullptr, nullptr);
  return message->get_id();
}

// The first message of the file's first folder (below the wrapper root a folder
// holding items gets once it is reopened).
std::shared_ptr<pstdb::message> FirstMessage(const std::shared_ptr<PSTAssetStore>& store) {
  auto root = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetRootFolderMutable());
  if (!root->GetPSTFolder()) root = std::dynamic_pointer_cast<PSTAssetFolder>(root->GetSubFolders().at(0));
  const auto& folder = root->GetPSTFolder();
  return pstdb::make_message_ptr(pstdb::lookup_node_view(folder->get_db(), folder->contents_table().row_id_at(0)),
                                 folder);
}

// A message made by `fill` in a new source.pst, copied into a new copy.pst; both
// files reopened, and the copy compared with its source property by property.
struct CopiedMessage {
  std::shared_ptr<PSTAssetStore> source, copy;
  std::shared_ptr<pstdb::message> original, copied;
};
CopiedMessage CopyOneMessage(
    const fs::path& dir, const std::function<void(PSTAssetStore&, const std::shared_ptr<pstdb::message>&)>& fill) {
  {
    auto source = orvtest::OpenPSTStore(dir / "source.pst", true);
    AddMessage(source, [&](const std::shared_ptr<pstdb::message>& m) { fill(*source, m); });
    auto copy = orvtest::OpenPSTStore(dir / "copy.pst", true);
    auto from = FirstMessage(source);
    AddMessage(copy, [&](const std::shared_ptr<pstdb::message>& m) {
      ItemLosses losses;
      CopyPSTMessage(from, *source->GetPSTFile(), m, *copy->GetPSTFile(), losses);
      EXPECT_TRUE(losses.Empty());
    });
  }
  CopiedMessage out;
  out.source = orvtest::OpenPSTStore(dir / "source.pst", false);
  out.copy = orvtest::OpenPSTStore(dir / "copy.pst", false);
  out.original = FirstMessage(out.source);
  out.copied = FirstMessage(out.copy);
  const auto differences = orvtest::CompareCopiedMessage(*out.original, *out.source->GetPSTFile(), *out.copied,
                                                         *out.copy->GetPSTFile(), "copy");
  EXPECT_TRUE(differences.empty()) << differences.front();
  return out;
}

// Values real files hold that a copy must not drop or change: empty strings,
// binaries and multi-valued texts, a subject that starts with the U+0001 pair
// display readers hide, empty recipient cells.
TEST(PSTToPSTCopyValues, EmptyValuesAndStoredTextAreCopiedAsTheyAre) {
  orvtest::TempDir tmp;
  constexpr pstdb::prop_tag kPrefix = 0x003D001F, kConversationIndex = 0x00710102, kBody = 0x1000001F,
                            kMultiText = 0x6800101F, kDisplayName = 0x3001001F, kAddress = 0x3003001F;
  const std::wstring subject = std::wstring(L"\x01\x01") + L"Subject";
  const CopiedMessage c = CopyOneMessage(tmp.path(), [&](PSTAssetStore&, const std::shared_ptr<pstdb::message>& m) {
    auto& bag = m->get_property_bag();
    bag.write_wstring_prop(pstdb::tag_subject, subject);
    bag.write_wstring_prop(kPrefix, L"");
    bag.write_wstring_prop(kBody, L"");
    bag.write_binary_prop(kConversationIndex, {});
    bag.write_mv_string_prop(kMultiText, {});
    pstdb::table& recipients = m->recipient_table();
    const std::uint64_t row = recipients.add_row(0);
    for (pstdb::prop_tag tag : {kDisplayName, kAddress, pstdb::tag_recipient_type})
      if (!recipients.has_column(tag)) recipients.add_column(tag);
    recipients.set_cell_value(row, kDisplayName, 0);  // an empty text
    const auto name = WStringToUTF16LEBytes(L"Someone");
    recipients.set_cell_bytes(row, kAddress, std::vector<std::uint8_t>(name.begin(), name.end()));
    recipients.set_cell_value(row, pstdb::tag_recipient_type, 1);
  });
  const auto& b = c.copied;

  const auto& bag = b->get_property_bag();
  const auto raw = bag.value_bytes(pstdb::tag_subject);
  EXPECT_EQ(UTF16LEBytesToWString(raw.data(), raw.size()), subject);
  for (pstdb::prop_tag tag : {kPrefix, kBody, kConversationIndex}) {
    ASSERT_TRUE(bag.has_property(tag)) << std::hex << tag;
    EXPECT_EQ(bag.value_size(tag), 0u) << std::hex << tag;
  }
  ASSERT_TRUE(bag.has_property(kMultiText));
  EXPECT_TRUE(pstdb::ReadMultiStringProp(bag, kMultiText).empty());
  ASSERT_EQ(b->recipient_table().size(), 1u);
  EXPECT_TRUE(b->recipient_table().cell_exists(0, kDisplayName));
  EXPECT_EQ(b->recipient_table().read_cell_bytes(0, kDisplayName).size(), 0u);
}

// One value of every type a copy takes, a named property of each kind (the
// copy's map is fresh, so both get new ids there) and an OLE attachment whose
// data object is a subnode of its own.
TEST(PSTToPSTCopyValues, EveryTypeNamedPropertiesAndOleObjectsAreCopied) {
  orvtest::TempDir tmp;
  const pstdb::guid set = pstdb::guid::from_string("{9F2E7A10-3C55-4B1E-9E0A-6D1B2C3D4E5F}");
  std::vector<std::uint8_t> object(5000);
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto bytesOf = [](std::initializer_list<std::uint8_t> b) { return std::vector<std::uint8_t>(b); };
  const CopiedMessage c = CopyOneMessage(tmp.path(), [&](PSTAssetStore& from, const std::shared_ptr<pstdb::message>& m) {
    auto& map = from.GetPSTFile()->store_name_id_map();
    // Some unrelated names first, so the source's ids are not the copy's.
    for (int i = 0; i < 5; ++i) MapNamedPropByName(map, set, L"Filler" + std::to_wstring(i), true);
    const pstdb::prop_tag byName =
        (static_cast<pstdb::prop_tag>(MapNamedPropByName(map, set, L"X-Custom", true)) << 16) | pstdb::prop_type_unicode;
    const pstdb::prop_tag byNumber =
        (static_cast<pstdb::prop_tag>(MapNamedPropById(map, set, 0x8501, true)) << 16) | pstdb::prop_type_long;
    auto& bag = m->get_property_bag();
    bag.write_inline_prop(0x68000002, 0xBEEF);                          // PT_SHORT
    bag.write_inline_prop(0x68010003, 0x12345678);                      // PT_LONG
    bag.write_inline_prop(0x68020004, 0x3FC00000);                      // PT_FLOAT 1.5
    bag.write_inline_prop(0x6803000A, 0x8004010F);                      // PT_ERROR
    bag.write_u64_prop(0x68040005, 0x400921FB54442D18ULL);              // PT_DOUBLE
    bag.write_u64_prop(0x68050006, 123456789);                          // PT_CURRENCY
    bag.write_u64_prop(0x68060007, 0x40E5000000000000ULL);              // PT_APPTIME
    bag.write_u64_prop(0x68070014, 0x0102030405060708ULL);              // PT_I8
    bag.write_binary_prop(0x68080048, bytesOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));  // PT_CLSID
    bag.write_mv_short_prop(0x68091002, {1, 2, 3});
    bag.write_mv_long_prop(0x680A1003, {7, 8, 9});
    bag.write_mv_double_prop(0x680B1005, {0.5, 2.25});
    bag.write_mv_i8_prop(0x680C1014, {-1, 1});
    bag.write_mv_systime_prop(0x680D1040, {130000000000000000ULL, 131000000000000000ULL});
    bag.write_mv_bytes_prop(0x680E1102, {bytesOf({1, 2}), bytesOf({}), bytesOf({3})});
    bag.write_mv_string_prop(0x680F101F, {L"one", L"", L"日本語"});
    bag.write_wstring_prop(byName, L"named by name");
    bag.write_inline_prop(byNumber, 42);

    EnsureAttachmentTable(*m);
    std::uint32_t attachmentId = 0;
    pstdb::property_bag attachment = CreateAttachment(*m, attachmentId);
    attachment.write_inline_prop(pstdb::tag_attach_method, 6);
    attachment.write_wstring_prop(pstdb::tag_attach_long_filename, L"object.bin");
    auto node = attachment.get_node()->writable_node();
    const std::uint32_t nid = attachment.get_node()->database()->alloc_nid(pstdb::nid_type_ltp);
    auto sub = node->create_subnode(nid);
    sub->resize(object.size());
    sub->write(object.data(), object.size(), 0);
    sub->save();
    std::vector<std::uint8_t> ref(8, 0);
    for (int i = 0; i < 4; ++i) {
      ref[i] = static_cast<std::uint8_t>(nid >> (8 * i));
      ref[4 + i] = static_cast<std::uint8_t>(object.size() >> (8 * i));
    }
    attachment.write_binary_prop(pstdb::tag_attach_data_obj, ref);
    attachment.save();
  });
  const auto& source = c.source;
  const auto& copy = c.copy;
  const auto& b = c.copied;

  // The walker's own view, checked once by hand: the named value under the copy's id, the object's bytes.
  auto& copyMap = copy->GetPSTFile()->store_name_id_map();
  const pstdb::prop_tag named =
      (static_cast<pstdb::prop_tag>(copyMap.find_prop_id(set, L"X-Custom")) << 16) | pstdb::prop_type_unicode;
  EXPECT_NE(named >> 16, (static_cast<pstdb::prop_tag>(
                              source->GetPSTFile()->store_name_id_map().find_prop_id(set, L"X-Custom")) << 16) >> 16);
  EXPECT_EQ(pstdb::read_prop_wstring(b->get_property_bag(), named), L"named by name");
  ASSERT_EQ(b->attachment_table().size(), 1u);
  pstdb::property_bag attachment(b->get_property_bag().get_node()->subnode(b->attachment_table().row_id_at(0)));
  ASSERT_TRUE(attachment.has_property(pstdb::tag_attach_data_obj));
  const auto ref = attachment.value_bytes(pstdb::tag_attach_data_obj);
  ASSERT_EQ(ref.size(), 8u);
  const std::uint32_t nid = ref[0] | ref[1] << 8 | ref[2] << 16 | static_cast<std::uint32_t>(ref[3]) << 24;
  EXPECT_EQ(attachment.get_node()->subnode(nid)->read_all(), object);
}

// A unit of the source that cannot be read costs that unit in the copy: the
// attachments with an unreadable data block and the unreadable recipient row
// are left out and recorded; everything else is copied.
TEST(PSTToPSTCopyValues, UnreadableUnitsAreLeftOutOfTheCopyAndRecorded) {
  orvtest::TempDir tmp;
  const auto damaged = orvtest::WriteDamagedItemsStore(tmp.path());
  auto source = orvtest::OpenPSTStore(damaged.path, false);
  auto sourceFile = source->GetPSTFile();
  auto open = [&](std::uint32_t nid) {
    return pstdb::make_message_ptr(pstdb::lookup_node_view(sourceFile->get_db(), nid), nullptr);
  };
  struct Row {
    const char* name;
    std::uint32_t nid;
    std::vector<std::string> losses;
  };
  const std::vector<Row> rows = {
      {"attachment", damaged.attachmentMessage, {"WARNING: attachment 1 (data.bin): wrong block id"}},
      {"large attachment", damaged.largeAttachmentMessage, {"WARNING: attachment 1 (large.bin): wrong block id"}},
      {"recipient row", damaged.recipientMessage, {"WARNING: recipient row 2: wrong block id"}},
  };
  auto copy = orvtest::OpenPSTStore(tmp.path() / "copy.pst", true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ItemLosses losses;
    std::uint32_t copied = 0;
    copied = AddMessage(copy, [&](const std::shared_ptr<pstdb::message>& m) {
      CopyPSTMessage(open(row.nid), *sourceFile, m, *copy->GetPSTFile(), losses);
    });
    std::vector<std::string> lines;
    for (const auto& loss : losses.Entries()) lines.push_back(LossLine(loss));
    EXPECT_EQ(lines, row.losses);
    auto m = pstdb::make_message_ptr(pstdb::lookup_node_view(copy->GetPSTFile()->get_db(), copied), nullptr);
    EXPECT_THAT(pstdb::read_prop_wstring(m->get_property_bag(), pstdb::tag_subject), testing::StartsWith(L"with "));
    EXPECT_FALSE(m->has_attachment_table() && m->attachment_table().size() > 0);
    if (row.nid == damaged.recipientMessage) {
      ASSERT_EQ(m->recipient_table().size(), 1u);
      EXPECT_EQ(pstdb::read_prop_wstring(m->recipient_table()[0], 0x3003001F), L"good@example.com");
    }
  }
}

}  // namespace
