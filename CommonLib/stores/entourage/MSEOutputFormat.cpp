#include "stores/entourage/MSEOutputFormat.h"

#include "stores/OutputMSEStoreProvider.h"

namespace OrvaneMIMEEngineCommon {

std::shared_ptr<IOutputStoreProvider> MakeEntourageOutputProvider(const OutputStoreRequest& request) {
  return std::make_shared<OutputMSEStoreProvider>(request.root, L"Converted Entourage Archive", false, false,
                                                  request.outputFolder);
}

}  // namespace OrvaneMIMEEngineCommon
