#pragma once
// Opening a personal-folder file through the PST store in a test, and writing
// one of a few e-mail folders.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "core/TextEncoding.h"
#include "stores/mbox/MBOXEmailAsset.h"

namespace orvtest {

// The file opened (made from the template when writable and missing), its
// 8-bit strings read in `codePage` when not 0; a failure to open is a test failure.
inline std::shared_ptr<OrvaneMIMEEngineCommon::PSTAssetStore> OpenPSTStore(const std::filesystem::path& path,
                                                                           bool writable, int codePage = 0) {
  auto store = std::make_shared<OrvaneMIMEEngineCommon::PSTAssetStore>(
      path.string(), L"", codePage ? OrvaneStringUtilities::FindEncodingByCodePage(codePage) : nullptr, 0, "");
  EXPECT_EQ(store->Open({.writable = writable}), OrvaneMIMEEngineCommon::StoreOpenResult::Loaded) << path;
  return store;
}

// The folder of the file's top level (below the wrapper root a file may get),
// where a test makes the folders it adds items to.
inline std::shared_ptr<OrvaneMIMEEngineCommon::PSTAssetFolder> TopFolder(
    const std::shared_ptr<OrvaneMIMEEngineCommon::PSTAssetStore>& store) {
  auto top = std::dynamic_pointer_cast<OrvaneMIMEEngineCommon::PSTAssetFolder>(store->GetRootFolderMutable());
  if (top && !top->GetPSTFolder() && !top->GetSubFolders().empty())
    top = std::dynamic_pointer_cast<OrvaneMIMEEngineCommon::PSTAssetFolder>(top->GetSubFolders().front());
  return top;
}

// A folder of a test file: its name, its type and the Subject header values of its e-mails.
struct MailFolderSpec {
  std::wstring name;
  std::int32_t type;
  std::vector<std::string> subjects;
};

// A personal-folder file written by our own PST writer, the folders at its top level.
inline void WriteMailFile(const std::filesystem::path& path, const std::vector<MailFolderSpec>& folders) {
  using namespace OrvaneMIMEEngineCommon;
  auto store = OpenPSTStore(path, true);
  auto top = TopFolder(store);
  ASSERT_TRUE(top);
  int n = 0;
  for (const auto& spec : folders) {
    auto folder = top->CreateAssetFolder(spec.name, spec.type, "");
    ASSERT_TRUE(folder) << WStringToUTF8(spec.name);
    for (const auto& subject : spec.subjects) {
      const std::string entry = "From: a@example.com\r\nTo: b@example.com\r\nSubject: " + subject +
                                "\r\nDate: Mon, 1 Jun 2020 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(++n) +
                                "@example.com>\r\n\r\nbody\r\n";
      auto asset = std::make_shared<MBOXEmailAsset>(std::vector<unsigned char>(entry.begin(), entry.end()));
      ASSERT_EQ(folder->AddAsset(asset, nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
    }
    folder->EndWrite(nullptr, nullptr, nullptr);
  }
  store->Close(nullptr, nullptr);
}

}  // namespace orvtest
