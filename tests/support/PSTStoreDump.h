#pragma once
// A deterministic text dump of a personal-folder file opened through
// PSTAssetStore: the folder tree with types and counts and, per item, its kind,
// size, item name and display text. Used by the golden-file tests and by the
// pst_store_dump tool.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetFolderIterator.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"

namespace orvtest {

// Control characters made visible, so the dump stays one line per item.
inline std::string DumpEscape(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\r') out += L"\\r";
    else if (c == L'\n') out += L"\\n";
    else if (c == L'\\') out += L"\\\\";
    else if (static_cast<std::uint32_t>(c) < 0x20) out += L"\\x" + std::to_wstring(static_cast<int>(c));
    else out += c;
  }
  return OrvaneStringUtilities::WStringToUTF8(out);
}

inline void DumpFolder(std::ostream& out, const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetFolder>& folder,
                       bool items, int depth) {
  using namespace OrvaneMIMEEngineCommon;
  out << "folder \"" << DumpEscape(folder->GetPath()) << "\" name \"" << DumpEscape(folder->GetName(true))
      << "\" type " << folder->GetFolderType() << " count " << folder->GetAssetCount() << "\n";
  if (items) {
    auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
    auto* pstIt = dynamic_cast<PSTAssetFolderIterator*>(it.get());
    std::int64_t n = 0;
    for (it->Start(); it->HasMore(); it->Increment()) {
      ++n;
      auto result = it->Current();
      auto asset = result->GetAsset();
      if (!asset) {
        out << "  item " << n << " status " << result->GetStatus() << ": "
            << (pstIt ? DumpEscape(pstIt->GetLastItemError()) : std::string()) << "\n";
        continue;
      }
      out << "  item " << n << " kind " << asset->GetAssetType() << " size " << asset->GetSize() << " name \""
          << DumpEscape(asset->GetItemName()) << "\": " << DumpEscape(asset->GetDisplayText()) << "\n";
    }
  }
  if (depth > 64) return;
  for (const auto& child : folder->GetSubFolders()) DumpFolder(out, child, items, depth + 1);
}

// Opens the file (code page: 0 keeps the store's default) and dumps it; the
// first line gives the open result, the last ones the folders skipped as damaged.
inline std::string DumpPSTStore(const std::string& path, std::int64_t codePage = 0, bool items = true) {
  using namespace OrvaneMIMEEngineCommon;
  std::ostringstream out;
  auto store = std::make_shared<PSTAssetStore>(path, L"", nullptr, 0, "");
  if (codePage != 0) store->SetDefaultEncoding(OrvaneStringUtilities::FindEncodingByCodePage(codePage));
  const StoreOpenResult result = store->Open({});
  auto encoding = store->GetDefaultEncoding();
  out << "open " << static_cast<std::int32_t>(result) << " storeType " << store->GetStoreType() << " unicode "
      << store->IsUnicodeStore() << " codePage "
      << (encoding ? static_cast<std::int64_t>(encoding->GetCodePage()) : 0) << "\n";
  if (result == StoreOpenResult::Loaded)
    if (auto root = store->GetRootFolder(0)) DumpFolder(out, root, items, 0);
  for (const auto& line : store->GetSkippedFolderReports()) out << "skipped: " << DumpEscape(line) << "\n";
  store->Close(nullptr, nullptr);
  return out.str();
}

}  // namespace orvtest
