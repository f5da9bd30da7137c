#pragma once
// Opening a personal-folder file through the PST store in a test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextEncoding.h"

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

}  // namespace orvtest
