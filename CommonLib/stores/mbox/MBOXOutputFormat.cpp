/*
 * Describes the two mailbox outputs as GeneralFormatMail records. Each record holds its store
 * type, a factory for an MBOXAssetStore of that type, and the mbox-entry form for mail. The two
 * provider makers wrap these records in an OutputGeneralFormatStoreProvider.
 */
#include "stores/mbox/MBOXOutputFormat.h"

#include "stores/mbox/MBOXAssetStore.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// The store's mode is its store type: 6 plain files, 1 packages.
template <StoreTypeCode Mode>
std::shared_ptr<IAssetStoreMutable> MakeMailboxes(const std::string& path, const std::wstring& name) {
  // Because Mode is a template argument, each output gets a plain function of its own for
  // makeStore.
  return std::make_shared<MBOXAssetStore>(path, name, ":memory:", Mode);
}

std::shared_ptr<IOutputStoreProvider> MakeProvider(const OutputStoreRequest& request, GeneralFormatMail mail) {
  auto provider = std::make_shared<OutputGeneralFormatStoreProvider>(
      request.root, mail, request.mergeTypeList, request.defaultFolderTypeList, false, request.outputFolder);
  // The root is set up from request.newRoot before the provider is returned.
  provider->MakeRootNew(request.newRoot);
  return provider;
}

}  // namespace

GeneralFormatMail MBOXMailOutput() {
  return {.formatCode = StoreTypeMbox, .makeStore = MakeMailboxes<StoreTypeMbox>, .mailForm = RenderForm::MboxEntry};
}

GeneralFormatMail AppleMailArchiveMailOutput() {
  return {.formatCode = StoreTypeAppleMailArchive,
          .makeStore = MakeMailboxes<StoreTypeAppleMailArchive>,
          .mailForm = RenderForm::MboxEntry,
          .vCardFormat = 1};
}

std::shared_ptr<IOutputStoreProvider> MakeMBOXOutputProvider(const OutputStoreRequest& request) {
  return MakeProvider(request, MBOXMailOutput());
}

std::shared_ptr<IOutputStoreProvider> MakeAppleMailArchiveOutputProvider(const OutputStoreRequest& request) {
  return MakeProvider(request, AppleMailArchiveMailOutput());
}

}  // namespace OrvaneMIMEEngineCommon
