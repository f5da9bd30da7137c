#pragma once
// The output trees' test seam: what the trees see of the volumes they meet and when they make a
// folder, set by a test for the trees that run while it is set. Only tests link it.
#include "core/VolumeRules.h"

namespace OrvaneMIMEEngineCommon::OVFileSystem {

// The seam from now on; default-constructed to stop. Set while no tree is at work.
void SetOutputTreeSeam(OutputTreeSeam seam);

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
