#pragma once
// The kernel's path of an open entry (/proc/self/fd): where it lies now on a volume whose every
// change goes through this kernel (VolumeRules::kernelPaths). Read only; nothing here is held.
// Where /proc is not mounted nothing is told: every answer is "not known", never "removed".
#include <string>
#include <string_view>

namespace OrvaneMIMEEngineCommon::OVFileSystem {

// The path the kernel has for the open descriptor `fd`; empty once it was removed or when it
// cannot be told. Never throws.
std::string PathOfDescriptor(int fd);

// Whether the kernel tells the open entry `fd` removed (its last name gone). False when it tells a
// path, and when it tells nothing (no /proc): nothing is called removed for want of a path.
// Never throws.
bool KernelTellsRemoved(int fd);

// Whether the kernel's path of the open entry `fd` is `folder`, then "/" and `name` when one is
// given, byte for byte. One readlink; a longer path (or one removed) never matches. Never throws.
bool AtKernelPath(int fd, std::string_view folder, std::string_view name);

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
