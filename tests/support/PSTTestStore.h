#pragma once
// Opening a personal-folder file through the PST store in a test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "assets/pst/PSTAssetStore.h"
#include "core/TextEncoding.h"

namespace orvtest {

// The file opened (made from the template when writable and missing), its
// 8-bit strings read in `codePage` when not 0; a failure to open is a test failure.
inline std::shared_ptr<OrvaneMIMEEngineCommon::PSTAssetStore> OpenPSTStore(const std::filesystem::path& path,
                                                                           bool writable, int codePage = 0) {
  auto store = std::make_shared<OrvaneMIMEEngineCommon::PSTAssetStore>(
      path.string(), L"", codePage ? OrvaneStringUtilities::FindEncodingByCodePage(codePage) : nullptr, 0, "");
  EXPECT_EQ(store->Open(nullptr, nullptr, nullptr, writable, false, nullptr, nullptr), 0) << path;
  return store;
}

}  // namespace orvtest
