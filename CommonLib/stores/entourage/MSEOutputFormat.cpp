#include "stores/entourage/MSEOutputFormat.h"

#include "stores/OutputMSEStoreProvider.h"

namespace OrvaneMIMEEngineCommon {

std::shared_ptr<IOutputStoreProvider> MakeEntourageOutputProvider(const OutputStoreRequest& request) {
  auto provider = std::make_shared<OutputMSEStoreProvider>(request.root, L"Converted Entourage Archive", false, false,
                                                           request.outputFolder);
  provider->MakeRootNew(request.newRoot);
  return provider;
}

}  // namespace OrvaneMIMEEngineCommon
