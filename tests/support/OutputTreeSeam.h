#pragma once
// The output trees' test seam: what the trees see of the volumes they meet and when they make a
// folder, set by a test for the trees that run while it is set. Only tests link it.
#include "core/OutputTreeSeam.h"

namespace OrvaneMIMEEngineCommon::OVFileSystem {

// The seam from now on; default-constructed to stop. Set while no tree is at work.
void SetOutputTreeSeam(OutputTreeSeam seam);

// Sets a seam for the life of the object.
class ScopedOutputTreeSeam {
 public:
  explicit ScopedOutputTreeSeam(const OutputTreeSeam& seam) { SetOutputTreeSeam(seam); }
  ~ScopedOutputTreeSeam() { SetOutputTreeSeam({}); }
  ScopedOutputTreeSeam(const ScopedOutputTreeSeam&) = delete;
  ScopedOutputTreeSeam& operator=(const ScopedOutputTreeSeam&) = delete;
};

// A volume that makes up modes, owners and inode numbers, with no handles and no rename without
// replace (as exfat-fuse or ntfs-3g): its folders are known again by what the run wrote into them.
OutputTreeSeam MadeUpVolumeSeam();

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
