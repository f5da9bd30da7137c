#pragma once
// What a test puts in front of the output trees: what they see of the volumes they meet and when
// they make a folder. Consulted only where the tree's own files are built for the tests
// (ORV_OUTPUT_TREE_SEAM, set by tests/CMakeLists.txt alone): the program has no seam at all, and
// nothing loaded into it can give it one.
#include <sys/stat.h>

#include <functional>
#include <string>

namespace OrvaneMIMEEngineCommon::OVFileSystem {

struct OutputTreeSeam {
  std::function<unsigned long(unsigned long type)> kind;  // the statfs type the tree goes by
  std::function<void(struct stat& st)> status;  // rewrites what fstat reports (fixed modes, owners)
  bool noHandles = false;        // name_to_handle_at fails, as where the volume has no handles
  bool noReplaceRename = false;  // renameat2(RENAME_NOREPLACE) fails, as on a libfuse 2 volume or NFS
  // Called with a folder's path between the tree's make and its open, and right after the tree
  // made it and holds it, before anything else uses it.
  std::function<void(const std::string& path)> folderMakeGap;
  std::function<void(const std::string& path)> folderMade;
};

#ifdef ORV_OUTPUT_TREE_SEAM
// The seam a test set, null when none (tests/support/OutputTreeSeam.cpp).
const OutputTreeSeam* TestOutputTreeSeam();
#endif

namespace {

// What the tree's files consult: the test's seam where they are built with one, else none.
#ifdef ORV_OUTPUT_TREE_SEAM
inline const OutputTreeSeam* SeamOfTests() { return TestOutputTreeSeam(); }
#else
constexpr const OutputTreeSeam* SeamOfTests() { return nullptr; }
#endif

}  // namespace

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
