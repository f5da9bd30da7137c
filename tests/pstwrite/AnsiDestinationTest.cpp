// Items added to an ANSI personal-folder file: every text the copy and the MIME
// conversion write into table cells (contents row, recipients, attachments) is
// in the file's code page, as its PT_STRING8 columns are read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PSTCopyComparison.h"
#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetSource.h"
#include "assets/pst/PSTAssetStore.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "stores/eml/EMLEmailAsset.h"
#include "support/PSTTestStore.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

// A new mail folder "Imported" below the file's top folder, to add items to.
std::shared_ptr<IAssetFolderMutable> ImportFolder(const std::shared_ptr<PSTAssetStore>& store) {
  auto top = orvtest::TopFolder(store);
  return top ? top->CreateAssetFolder(L"Imported", FolderTypeMail, "") : nullptr;
}

std::shared_ptr<PSTAssetFolder> FindFolder(const std::shared_ptr<IAssetFolder>& folder, const std::wstring& name) {
  if (!folder) return nullptr;
  for (const auto& child : folder->GetSubFolders()) {
    if (child->GetName(true) == name) return std::dynamic_pointer_cast<PSTAssetFolder>(child);
    if (auto found = FindFolder(child, name)) return found;
  }
  return nullptr;
}

// The messages of the "Imported" folder, in contents order.
std::vector<std::shared_ptr<pstdb::message>> ImportedMessages(const std::shared_ptr<PSTAssetStore>& store) {
  auto folder = FindFolder(store->GetRootFolder(0), L"Imported");
  std::vector<std::shared_ptr<pstdb::message>> out;
  if (!folder || !folder->GetPSTFolder()) return out;
  auto& contents = folder->GetPSTFolder()->contents_table();
  for (std::uint64_t r = 0; r < contents.size(); ++r)
    out.push_back(pstdb::make_message_ptr(
        pstdb::lookup_node_view(store->GetPSTFile()->get_db(), contents.row_id_at(r)), folder->GetPSTFolder()));
  return out;
}

class AnsiDestination : public ::testing::Test {
 protected:
  void SetUp() override {
    ORV_REQUIRE_FIXTURES();
    fs::copy_file(orvtest::Fixture("nonUnicodeCP932.pst"), file_);
  }

  orvtest::TempDir tmp_;
  const fs::path file_ = tmp_.path() / "ansi.pst";
};

TEST_F(AnsiDestination, ConvertedEmlKeepsItsNamesInTheCodePage) {
  const fs::path eml = tmp_.path() / "m.eml";
  std::ofstream(eml, std::ios::binary)
      << "From: a@example.jp\r\nTo: =?UTF-8?B?5bGx55SwIOWkqumDjg==?= <taro@example.jp>\r\n"
         "Subject: =?UTF-8?B?5Lya6K2w?=\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b\r\nContent-Type: text/plain\r\n"
         "Content-Disposition: attachment; filename=\"=?UTF-8?B?6LOH5paZ?=.txt\"\r\n\r\ndata\r\n--b--\r\n";
  {
    auto store = orvtest::OpenPSTStore(file_, true, 932);
    auto inbox = ImportFolder(store);
    ASSERT_TRUE(inbox);
    ASSERT_EQ(inbox->AddAsset(std::make_shared<EMLEmailAsset>(eml.string()), nullptr, nullptr, nullptr, L"").status,
              AddAssetWritten);
    inbox->EndWrite(nullptr, nullptr, nullptr);
    store->Close(nullptr, nullptr);
  }
  auto store = orvtest::OpenPSTStore(file_, false, 932);
  const auto messages = ImportedMessages(store);
  ASSERT_EQ(messages.size(), 1u);
  auto& m = *messages[0];
  EXPECT_EQ(pstdb::read_prop_wstring(m.get_property_bag(), pstdb::tag_subject), L"会議");
  ASSERT_EQ(m.recipient_table().size(), 1u);
  EXPECT_EQ(pstdb::read_prop_wstring(m.recipient_table()[0], 0x3001001E), L"山田 太郎");
  EXPECT_EQ(pstdb::read_prop_wstring(m.recipient_table()[0], 0x3003001E), L"taro@example.jp");
  EXPECT_EQ(pstdb::read_prop_wstring(m.recipient_table()[0], 0x39FE001E), L"taro@example.jp");
  EXPECT_EQ(pstdb::read_prop_wstring(m.recipient_table()[0], 0x3002001E), L"SMTP");
  ASSERT_EQ(m.attachment_table().size(), 1u);
  EXPECT_EQ(pstdb::read_prop_wstring(m.attachment_table()[0], 0x3704001E), L"資料.txt");
  const auto rows = orvtest::CompareContentsRow(m.get_folder()->contents_table(), m, "m");
  EXPECT_TRUE(rows.empty()) << rows.front();
}

TEST_F(AnsiDestination, CopiedMessageReadsBackTheSame) {
  auto source = orvtest::OpenPSTStore(orvtest::Fixture("200 recipients.pst"), false, 0);
  std::shared_ptr<pstdb::message> original;
  {
    auto store = orvtest::OpenPSTStore(file_, true, 932);
    auto inbox = ImportFolder(store);
    ASSERT_TRUE(inbox);
    std::vector<std::shared_ptr<IAssetFolder>> pending{source->GetRootFolder(0)};
    while (!pending.empty() && !original) {
      auto folder = pending.back();
      pending.pop_back();
      auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
      for (it->Start(); it->HasMore(); it->Increment()) {
        auto asset = it->Current()->GetAsset();
        auto pstSource = std::dynamic_pointer_cast<PSTAssetSource>(asset);
        if (!pstSource || asset->GetAssetType() != AssetKindEmail) continue;
        EXPECT_EQ(inbox->AddAsset(asset, nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
        original = pstSource->GetMessage();
        break;
      }
      for (const auto& child : folder->GetSubFolders()) pending.push_back(child);
    }
    ASSERT_TRUE(original);
    inbox->EndWrite(nullptr, nullptr, nullptr);
    store->Close(nullptr, nullptr);
  }
  auto copy = orvtest::OpenPSTStore(file_, false, 932);
  const auto copies = ImportedMessages(copy);
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_GT(copies[0]->recipient_table().size(), 0u);
  auto differences =
      orvtest::CompareCopiedMessage(*original, *source->GetPSTFile(), *copies[0], *copy->GetPSTFile(), "copy");
  for (auto& d : orvtest::CompareContentsRow(copies[0]->get_folder()->contents_table(), *copies[0], "copy"))
    differences.push_back(d);
  EXPECT_TRUE(differences.empty()) << differences.size() << " differences, the first: " << differences.front();
}

}  // namespace
