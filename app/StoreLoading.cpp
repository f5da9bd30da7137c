/*
 * Turns a path into an open store. OpenSourceFile builds the store with the caller's factory
 * (MakeSourceStore makes a PST store), checks it against the stores already open through
 * SameSourceFile, and only then opens it, so a duplicate is never opened. Every outcome comes back
 * as a SourceOpening, whose failure part LoadFailureText turns into the alert's text.
 */
#include "app/StoreLoading.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>

#include "assets/pst/PSTAssetStore.h"
#include "core/PathDisplay.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

std::shared_ptr<IAssetStore> MakeSourceStore(const std::string& path,
                                             const std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo>& encoding) {
  // The store's display name is the file name alone, without its folders.
  return std::make_shared<PSTAssetStore>(path, PathToDisplay(fs::path(path).filename().string()), encoding, 0,
                                         std::string());
}

bool SameSourceFile(IAssetStore& a, IAssetStore& b) {
  // Paths are compared after lexical normalization only, so "a/./b.pst" matches "a/b.pst", but a
  // symbolic link to the same file does not.
  return fs::path(a.GetPath()).lexically_normal() == fs::path(b.GetPath()).lexically_normal() &&
         a.GetStoreType() == b.GetStoreType();
}

SourceOpening OpenSourceFile(const std::string& path, const StoreFactory& factory,
                             const std::vector<std::shared_ptr<IAssetStore>>& open,
                             std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable) {
  // The result starts as Failed with the path recorded, so any early return below reports a
  // failure.
  SourceOpening opening;
  opening.failure.path = path;
  std::shared_ptr<IAssetStore> store;
  try {
    store = factory(path);
  } catch (const std::exception& e) {
    opening.failure.cause = e.what();
  } catch (...) {
  }
  // A factory that throws something other than a std::exception, or returns no store, gives Failed
  // with an empty cause.
  if (!store) return opening;
  if (std::any_of(open.begin(), open.end(), [&](const auto& other) { return SameSourceFile(*other, *store); })) {
    opening.result = SourceOpening::AlreadyOpen;
    return opening;
  }
  const StoreOpenResult result = store->Open({.presenter = std::move(presenter), .cancelable = std::move(cancelable)});
  if (result == StoreOpenResult::Loaded) {
    opening.result = SourceOpening::Opened;
    opening.store = std::move(store);
    return opening;
  }
  // A store that did not load is closed first. Only a PST store can then supply a cause and a
  // system error; any other store leaves just the path.
  store->Close(nullptr, nullptr);
  if (result == StoreOpenResult::Cancelled)
    opening.result = SourceOpening::Cancelled;
  else if (auto pst = std::dynamic_pointer_cast<PSTAssetStore>(store))
    opening.failure = {path, pst->GetOpenFailure(), pst->GetOpenFailureError()};
  return opening;
}

std::string LoadFailureText(const LoadFailure& failure, const std::string& supportContact) {
  // The cause on the line after the path: what the system or the file's check said.
  std::string text = "Failed to load following PST file:\n\n" + PathToDisplayUTF8(failure.path) +
                     (failure.cause.empty() ? std::string() : "\nReason: " + failure.cause);
  // Privileges are named only where the system said they were the cause.
  const bool refused = failure.error == EACCES || failure.error == EPERM;
  if (refused) text += "\n\nThis may happen if you do not have sufficient previledges to access the source path.";
  if (!supportContact.empty())
    text += std::string(refused ? " " : "\n\n") + "If this problem persists then please contact us at " + supportContact;
  return text;
}

}  // namespace OrvaneConverter
