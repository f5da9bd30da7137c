/*
 * Adapts an OVLockable data stream so that GMime can read, write and seek it as one of its own
 * streams. CreateOVGMimeStream registers a GMime stream subtype once, makes an instance and gives
 * it a heap Holder that keeps the stream alive until the GObject is finalized. Each GMime call
 * finds the interface it needs with a dynamic cast and runs under the stream's lock for that call
 * only. The `endSeen` flag carries end-of-stream between calls: a short read sets it, and a reset
 * clears it.
 */
#include "core/OVGMimeStream.h"

#include <mutex>

#include "core/ErrorOutput.h"

namespace OrvaneMIMEEngineCommon {

namespace {

struct Holder {
  std::shared_ptr<OVLockable> stream;
};

// `parent` must stay the first member, because Self and StreamFinalize reinterpret a GMimeStream
// or GObject pointer as this struct.
struct GMimeStreamOVData {
  GMimeStream parent;
  Holder* holder;
  unsigned char endSeen;
};

struct GMimeStreamOVDataClass {
  GMimeStreamClass parent;
};

GMimeStreamClass* g_parentClass = nullptr;

GMimeStreamOVData* Self(GMimeStream* stream) { return reinterpret_cast<GMimeStreamOVData*>(stream); }

// Null when no holder is set yet or the stream lacks interface T, so each callback falls back to
// its "nothing done" value.
template <class T>
std::shared_ptr<T> As(GMimeStream* stream) {
  Holder* holder = Self(stream)->holder;
  return holder ? std::dynamic_pointer_cast<T>(holder->stream) : nullptr;
}

// Takes the stream's lock for one call.
struct CallLock {
  explicit CallLock(OVLockable& s) : stream(s) { stream.Lock(); }
  ~CallLock() { stream.Unlock(); }
  OVLockable& stream;
};

// A stream that cannot be read yields 0, which GMime takes as end of data.
ssize_t StreamRead(GMimeStream* stream, char* buf, size_t len) {
  auto in = As<OVDataStreamIn>(stream);
  if (!in) return 0;
  std::uint64_t n;
  {
    CallLock lock(*in);
    n = in->Read(buf, len);
  }
  // Any short read, 0 included, counts as end, so the next StreamEos answers without seeking.
  if (n != len) Self(stream)->endSeen = 1;
  return static_cast<ssize_t>(n);
}

ssize_t StreamWrite(GMimeStream* stream, const char* buf, size_t len) {
  auto out = As<OVDataStreamOut>(stream);
  if (!out) return -1;
  std::uint64_t n;
  {
    CallLock lock(*out);
    n = out->Write(buf, len);
  }
  // Writing nothing is reported as a failure (-1), not as a zero-length write.
  return n == 0 ? -1 : static_cast<ssize_t>(n);
}

int StreamFlush(GMimeStream* stream) {
  auto out = As<OVDataStreamOut>(stream);
  if (!out) return 0;
  CallLock lock(*out);
  out->Flush();
  return 1;
}

int StreamClose(GMimeStream*) { return 0; }

// The cached flag wins; otherwise the current position is compared with the size, and the result
// is cached again, so a flag that was cleared can be set once more.
gboolean StreamEos(GMimeStream* stream) {
  GMimeStreamOVData* self = Self(stream);
  if (self->endSeen) return TRUE;
  auto readable = As<OVDataReadable>(stream);
  if (!readable) return self->endSeen;
  std::uint64_t position;
  {
    CallLock lock(*readable);
    position = readable->Seek(0, kSeekCurrent);
  }
  self->endSeen = position == readable->GetSize() ? 1 : 0;
  return self->endSeen;
}

int StreamReset(GMimeStream* stream) {
  auto seekable = As<OVDataSeekable>(stream);
  if (!seekable) return 0;
  Self(stream)->endSeen = 0;
  CallLock lock(*seekable);
  seekable->Seek(0, kSeekBegin);
  return 1;
}

gint64 StreamSeek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  auto seekable = As<OVDataSeekable>(stream);
  if (!seekable) return 0;
  // Any whence other than SET or CUR is taken as the end.
  int origin = whence == GMIME_STREAM_SEEK_SET ? kSeekBegin : whence == GMIME_STREAM_SEEK_CUR ? kSeekCurrent : kSeekEnd;
  CallLock lock(*seekable);
  return static_cast<gint64>(seekable->Seek(offset, origin));
}

gint64 StreamTell(GMimeStream* stream) {
  auto seekable = As<OVDataSeekable>(stream);
  if (!seekable) return 0;
  CallLock lock(*seekable);
  return static_cast<gint64>(seekable->Seek(0, kSeekCurrent));
}

// The whole size of the stream, read without the lock and whatever the bounds of this GMime
// stream.
gint64 StreamLength(GMimeStream* stream) {
  auto in = As<OVDataStreamIn>(stream);
  return in ? static_cast<gint64>(in->GetSize()) : 0;
}

// `end` of -1 means up to the stream's size. A negative start becomes 0, and an end before the
// start gives an empty window (start 10, end 4 gives length 0). The window shares `readable`
// rather than copying its data.
GMimeStream* StreamSubstream(GMimeStream* stream, gint64 start, gint64 end) {
  auto readable = As<OVDataReadable>(stream);
  if (!readable) {
    ErrorPrintf("ERROR: Cannot create substream in OVGMimeStream\n");
    return nullptr;
  }
  if (end == -1) end = static_cast<gint64>(readable->GetSize());
  if (start < 0) start = 0;
  const gint64 length = end - start > 0 ? end - start : 0;
  auto window = std::make_shared<OVSubDataReadable>(readable, static_cast<std::uint64_t>(start),
                                                    static_cast<std::uint64_t>(length));
  return CreateOVGMimeStream(window);
}

// Deleting the holder drops this adapter's reference to the stream before the parent class
// finalizes the object.
void StreamFinalize(GObject* object) {
  GMimeStreamOVData* self = reinterpret_cast<GMimeStreamOVData*>(object);
  delete self->holder;
  self->holder = nullptr;
  G_OBJECT_CLASS(g_parentClass)->finalize(object);
}

void ClassInit(gpointer klass, gpointer) {
  g_parentClass = static_cast<GMimeStreamClass*>(g_type_class_ref(GMIME_TYPE_STREAM));
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  objectClass->finalize = StreamFinalize;
  GMimeStreamClass* streamClass = static_cast<GMimeStreamClass*>(klass);
  streamClass->read = StreamRead;
  streamClass->write = StreamWrite;
  streamClass->flush = StreamFlush;
  streamClass->close = StreamClose;
  streamClass->eos = StreamEos;
  streamClass->reset = StreamReset;
  streamClass->seek = StreamSeek;
  streamClass->tell = StreamTell;
  streamClass->length = StreamLength;
  streamClass->substream = StreamSubstream;
}

// The holder stays null until CreateOVGMimeStream sets it; callbacks called before then see no
// stream.
void InstanceInit(GTypeInstance* instance, gpointer) {
  GMimeStreamOVData* self = reinterpret_cast<GMimeStreamOVData*>(instance);
  self->holder = nullptr;
  self->endSeen = 0;
}

}  // namespace

// g_mime_init must run before the GMime stream type can be used as a parent; call_once runs it
// once across threads.
void EnsureGMimeInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

GType RegisterOVGMimeStreamType() {
  // Function-local static: registration runs once even when threads race to create adapters.
  static const GType type = [] {
    EnsureGMimeInitialized();
    GTypeInfo info{};
    info.class_size = sizeof(GMimeStreamOVDataClass);
    info.class_init = ClassInit;
    info.instance_size = sizeof(GMimeStreamOVData);
    info.instance_init = InstanceInit;
    return g_type_register_static(GMIME_TYPE_STREAM, "GMimeStreamOVData", &info, static_cast<GTypeFlags>(0));
  }();
  return type;
}

GMimeStream* CreateOVGMimeStream(std::shared_ptr<OVLockable> stream) {
  if (!stream) return nullptr;
  GMimeStream* result = static_cast<GMimeStream*>(g_object_new(RegisterOVGMimeStreamType(), nullptr));
  // Start 0 and end -1 leave the stream unbounded, so no window is imposed beyond the wrapped
  // stream's own size.
  g_mime_stream_construct(result, 0, -1);
  Self(result)->holder = new Holder{std::move(stream)};
  return result;
}

}  // namespace OrvaneMIMEEngineCommon
