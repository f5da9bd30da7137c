// Builds the sample personal-folder file from a folder of .eml messages:
//   make_sample_pst <eml folder> <output.pst>
// Every sub-folder of <eml folder> becomes a mail folder of the file ("Inbox" the
// file's own Inbox), every sub-folder below it a sub-folder, and every .eml file a
// message, in name order. The file is written through the PST store's write side
// beside the output and renamed into place, so a failed run leaves no file for the
// build to take as up to date. Any failure exits with 1.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "stores/eml/EMLEmailAsset.h"

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> Sorted(const fs::path& dir, bool directories) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (directories ? entry.is_directory() : (entry.is_regular_file() && entry.path().extension() == ".eml"))
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::wstring Name(const fs::path& dir) { return OrvaneStringUtilities::UTF8ToWString(dir.filename().string()); }

// Adds the messages of `dir` to `folder`, then its sub-folders; the number added.
std::size_t Fill(const std::shared_ptr<IAssetFolderMutable>& folder, const fs::path& dir) {
  if (!folder) throw std::runtime_error("no folder for " + dir.string());
  std::size_t added = 0;
  folder->BeginWrite(nullptr, nullptr, nullptr);
  for (const auto& file : Sorted(dir, false)) {
    auto asset = std::make_shared<EMLEmailAsset>(file.string());
    if (!asset->IsReadable()) throw std::runtime_error("cannot read " + file.string());
    const auto result = folder->AddAsset(asset, nullptr, nullptr, nullptr, L"");
    if (result.status != AddAssetWritten)
      throw std::runtime_error("cannot add " + file.string() + " (status " + std::to_string(result.status) + ")");
    ++added;
  }
  folder->EndWrite(nullptr, nullptr, nullptr);
  for (const auto& sub : Sorted(dir, true)) added += Fill(folder->CreateAssetFolder(Name(sub), FolderTypeMail, ""), sub);
  return added;
}

std::size_t Build(const fs::path& source, const fs::path& target) {
  auto store = std::make_shared<PSTAssetStore>(target.string(), L"Sample Mailbox", nullptr, 0, "");
  if (store->Open({.writable = true}) != StoreOpenResult::Loaded)
    throw std::runtime_error("cannot create " + target.string());
  std::size_t added = 0;
  for (const auto& dir : Sorted(source, true)) {
    auto folder = dir.filename() == "Inbox" ? store->GetDefaultFolderMutable(AssetKindEmail, true)
                                            : store->GetRootFolderMutable()->CreateAssetFolder(Name(dir), FolderTypeMail, "");
    added += Fill(folder, dir);
  }
  store->Close(nullptr, nullptr);
  return added;
}

// The number of messages the file holds, as the reader sees it.
std::int64_t CountBack(const fs::path& file) {
  auto store = std::make_shared<PSTAssetStore>(file.string(), L"", nullptr, 0, "");
  if (store->Open({}) != StoreOpenResult::Loaded)
    throw std::runtime_error("cannot read back " + file.string());
  std::int64_t count = 0;
  std::vector<std::shared_ptr<IAssetFolder>> pending{store->GetRootFolder(0)};
  while (!pending.empty()) {
    auto folder = pending.back();
    pending.pop_back();
    folder->RefreshAssetCount();
    count += folder->GetAssetCount();
    for (const auto& child : folder->GetSubFolders()) pending.push_back(child);
  }
  store->Close(nullptr, nullptr);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_sample_pst <eml folder> <output.pst>\n";
    return 2;
  }
  const fs::path source = argv[1];
  const fs::path target = argv[2];
  const fs::path scratch = target.string() + ".tmp";
  try {
    if (!fs::is_directory(source)) throw std::runtime_error("no folder " + source.string());
    fs::remove(scratch);
    const std::size_t added = Build(source, scratch);
    if (added == 0) throw std::runtime_error("no .eml files in " + source.string());
    if (CountBack(scratch) != static_cast<std::int64_t>(added))
      throw std::runtime_error("the written file does not hold the " + std::to_string(added) + " messages");
    fs::rename(scratch, target);
    std::cout << target.string() << ": " << added << " messages\n";
    return 0;
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(scratch, ec);
    std::cerr << "make_sample_pst: " << e.what() << "\n";
    return 1;
  }
}
