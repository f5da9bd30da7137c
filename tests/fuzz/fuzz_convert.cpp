// The conversion of a personal-folder file, over arbitrary bytes taken as the
// file: it is opened read-only as the converter's source store (damage read
// tolerantly), every folder is listed (sub-folders no table lists too), and
// every item its iterators give (messages no table lists too) is rendered as
// the conversion writes it: MIME in both forms, vCard, iCalendar or note text.
// Property checked (else abort): a rendering that reports success names each
// unit it left out once, in the one form of the log.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "assets/IAsset.h"
#include "assets/pst/PSTAssetStore.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Render(const std::shared_ptr<IAsset>& asset) {
  std::ostringstream out;
  try {
    if (auto mail = std::dynamic_pointer_cast<IEmailAsset>(asset)) {
      mail->WriteMIME(out);
    } else if (auto contact = std::dynamic_pointer_cast<IContactAsset>(asset)) {
      contact->WriteVCard(out, 0);
    } else if (auto event = std::dynamic_pointer_cast<ICalendarEventAsset>(asset)) {
      event->WriteICalendar(out, nullptr, nullptr);
    } else if (auto task = std::dynamic_pointer_cast<ITaskAsset>(asset)) {
      task->WriteICalendar(out, nullptr, nullptr);
    } else if (auto note = std::dynamic_pointer_cast<INoteAsset>(asset)) {
      note->WriteText(out);
    }
  } catch (const std::exception&) {
    // A failed item; the conversion counts it and goes on.
  }
  const auto losses = asset->TakeLosses();
  Check(losses.size() <= ItemLosses::kMaxEntries + 1);
  for (std::size_t i = 0; i < losses.size(); ++i) {
    Check(!losses[i].what.empty() && !losses[i].why.empty());
    for (std::size_t j = 0; j < i; ++j) Check(!(losses[i] == losses[j]));
  }
}

void Walk(const std::shared_ptr<IAssetFolder>& folder, int depth) {
  if (auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr)) {
    int items = 0;
    for (it->Start(); it->HasMore() && items < 4096; it->Increment(), ++items) {
      auto result = it->Current();
      if (auto asset = result ? result->GetAsset() : nullptr) {
        try {
          asset->GetDisplayText();
        } catch (const std::exception&) {
          continue;
        }
        Render(asset);
      }
    }
  }
  if (depth < 64)
    for (const auto& child : folder->GetSubFolders()) Walk(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz_convert_" + std::to_string(::getpid()) + ".pst")).string();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    // An empty input may come with no buffer at all: fwrite takes no null pointer.
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  auto store = std::make_shared<PSTAssetStore>(path, L"", nullptr, 0, "");
  if (store->Open({}) == StoreOpenResult::Loaded)
    if (auto root = store->GetRootFolder(0)) Walk(root, 0);
  store->Close(nullptr, nullptr);
  return 0;
}
