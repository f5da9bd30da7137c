#include "support/OutputTreeSeam.h"

#include <mutex>
#include <optional>

namespace OrvaneMIMEEngineCommon::OVFileSystem {

namespace {

std::mutex mutex;
std::optional<OutputTreeSeam> current;

}  // namespace

void SetOutputTreeSeam(OutputTreeSeam seam) {
  const bool any = seam.kind || seam.status || seam.noHandles || seam.noReplaceRename || seam.folderMakeGap ||
                   seam.folderMade;
  std::lock_guard<std::mutex> lock(mutex);
  if (any)
    current = std::move(seam);
  else
    current.reset();
}

// Fills the program's weak reference: only a test binary that sets a seam links this file.
const OutputTreeSeam* TestOutputTreeSeam() {
  std::lock_guard<std::mutex> lock(mutex);
  return current ? &*current : nullptr;
}

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
