/*
 * Holds one seam for the whole process behind a mutex. SetOutputTreeSeam stores a copy or clears
 * it, TestOutputTreeSeam hands out a pointer to the stored copy, and MadeUpVolumeSeam builds a
 * preset to pass to it.
 */
#include "support/OutputTreeSeam.h"

#include <mutex>
#include <optional>

#include <sys/stat.h>

namespace OrvaneMIMEEngineCommon::OVFileSystem {

namespace {

std::mutex mutex;
std::optional<OutputTreeSeam> current;

}  // namespace

void SetOutputTreeSeam(OutputTreeSeam seam) {
  // A seam with nothing set is cleared, not stored, so TestOutputTreeSeam then returns null.
  const bool any = seam.kind || seam.status || seam.noHandles || seam.noReplaceRename || seam.folderMakeGap ||
                   seam.folderMade;
  std::lock_guard<std::mutex> lock(mutex);
  if (any)
    current = std::move(seam);
  else
    current.reset();
}

OutputTreeSeam MadeUpVolumeSeam() {
  OutputTreeSeam weak;
  weak.kind = [](unsigned long) { return 0x65735546UL; };  // FUSE
  weak.status = [](struct stat& st) {
    st.st_mode = (st.st_mode & S_IFMT) | 0777;
    st.st_uid = st.st_gid = 0;
  };
  weak.noHandles = true;
  weak.noReplaceRename = true;
  return weak;
}

// What the tree's files built for the tests consult (core/OutputTreeSeam.h).
const OutputTreeSeam* TestOutputTreeSeam() {
  std::lock_guard<std::mutex> lock(mutex);
  // The pointer refers to the stored copy, which the next SetOutputTreeSeam replaces or clears.
  return current ? &*current : nullptr;
}

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
