#pragma once
// A GMime stream class ("GMimeStreamOVData") whose instances forward every stream operation to one
// of the engine's data streams, so GMime can parse from and write to files, memory buffers and
// windows. Each operation takes the data stream's lock for that one call: never drive an adapter
// from a thread that already holds that lock.
#include <memory>

#include <gmime/gmime.h>

#include "core/OVDataStream.h"

namespace OrvaneMIMEEngineCommon {

// Calls g_mime_init once per process (thread-safe); call before using GMime.
void EnsureGMimeInitialized();

// The type of "GMimeStreamOVData", registered on the first call (thread-safe).
GType RegisterOVGMimeStreamType();

// A new adapter over stream (the caller owns the reference: g_object_unref), or null for an empty
// stream. Operations the stream does not support answer GMime's neutral values (0, or -1 for write).
GMimeStream* CreateOVGMimeStream(std::shared_ptr<OVLockable> stream);

}  // namespace OrvaneMIMEEngineCommon
