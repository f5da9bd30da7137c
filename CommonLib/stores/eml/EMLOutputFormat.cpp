/*
 * Describes EML as a general mail output format and wraps it in an output store provider built
 * from a request.
 */
#include "stores/eml/EMLOutputFormat.h"

#include "stores/eml/EMLAssetStore.h"

namespace OrvaneMIMEEngineCommon {

// Each store made by this factory keeps empty folders and gets ":memory:" as its database path.
GeneralFormatMail EMLMailOutput() {
  return {.formatCode = StoreTypeEML,
          .makeStore = [](const std::string& path, const std::wstring& name) -> std::shared_ptr<IAssetStoreMutable> {
            // Folders without items are kept: the output mirrors the selection.
            return std::make_shared<EMLAssetStore>(path, name, true, ":memory:");
          },
          .mailForm = RenderForm::EMLMessage};
}

std::shared_ptr<IOutputStoreProvider> MakeEMLOutputProvider(const OutputStoreRequest& request) {
  auto provider = std::make_shared<OutputGeneralFormatStoreProvider>(
      request.root, EMLMailOutput(), request.mergeTypeList, request.defaultFolderTypeList, false, request.outputFolder);
  // Whether the provider makes its root new comes from the request's newRoot.
  provider->MakeRootNew(request.newRoot);
  return provider;
}

}  // namespace OrvaneMIMEEngineCommon
