#pragma once
// Fails one write or close of a file the code under test writes, as a full
// disk, a quota or an NFS server would at that call, which no real local file
// system does on demand (a close never fails on one). The test program's own
// write and close stand in front of the C library's: while a fault is armed,
// each call looks up the file of its descriptor.
#include <filesystem>

namespace orvtest {

enum class FaultAt { Write, Close };

// Whether this build can arm a fault: not under a sanitizer, whose runtime
// has its own write and close.
bool DescriptorFaultsAvailable();

// The next call `at` on a descriptor open on `path` (now or later) fails with
// `error`: a write then takes nothing, a close still closes. Replaces a fault
// armed before. False when faults are not available.
bool FailNextOn(const std::filesystem::path& path, FaultAt at, int error);

// Whether the fault armed last was met (and is disarmed).
bool FaultMet();

}  // namespace orvtest
