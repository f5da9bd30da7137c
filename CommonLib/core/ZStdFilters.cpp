/*
 * Filters that produce their bytes by pulling from a shared source stream. OVDataFilter::Lock puts
 * a seekable source back at consumed_, the count of bytes its reads took, so the filter resumes
 * where it stopped even if others used the source in between. ReadSource is the only path to the
 * source, and it keeps that count. The compressor pulls 4096-byte chunks and treats an empty read
 * as the source's end, which closes the frame. The decompressor asks for no more input than the
 * codec requests and stops at the frame's end.
 */
#include "core/ZStdFilters.h"

#include <stdexcept>

#include "core/ErrorOutput.h"

namespace OrvaneMIMEEngineCommon {

// ---- OVDataFilter ----

void OVDataFilter::Lock() {
  auto base = std::make_shared<OVDataLock<OVLockable>>(std::static_pointer_cast<OVLockable>(source_));
  // Others may have moved the source while we were unlocked.
  if (auto seekable = std::dynamic_pointer_cast<OVDataSeekable>(source_))
    seekable->Seek(static_cast<std::int64_t>(consumed_), kSeekBegin);
  lock_ = std::make_shared<OVDataLock<OVDataStreamIn>>(base);
}

std::uint64_t OVDataFilter::ReadSource(void* buffer, std::uint64_t length) {
  // Reading while unlocked yields 0, which the compressor takes as the source's end and answers by
  // closing its frame.
  if (!lock_ || !*lock_) return 0;
  std::uint64_t n = (*lock_)->Read(buffer, length);
  // Only bytes actually delivered are counted, so a later Lock seeks to exactly the next unread
  // byte.
  consumed_ += n;
  return n;
}

std::uint64_t OVDataFilter::Read(void* buffer, std::uint64_t length) { return ReadSource(buffer, length); }

// ---- ZStdCompressionFilter ----

ZStdCompressionFilter::ZStdCompressionFilter(std::shared_ptr<OVDataStreamIn> source)
    : OVDataFilter(std::move(source)), context_(ZSTD_createCStream()) {
  if (!context_) throw std::runtime_error("Unable to init");
  if (ZSTD_isError(ZSTD_initCStream(context_.get(), 6)))
    throw std::runtime_error("Compression error : cannot create frame header");
}

std::uint64_t ZStdCompressionFilter::Read(void* buffer, std::uint64_t length) {
  ZSTD_outBuffer out{buffer, static_cast<size_t>(length), 0};
  // Once the frame is fully flushed context_ is reset, so every later Read returns 0 at once.
  while (context_ && out.pos < out.size) {
    if (in_.pos == in_.size) {
      in_.pos = 0;
      in_.size = static_cast<size_t>(ReadSource(input_, sizeof input_));
      // A failed source read is recorded, but compression goes on with whatever the chunk held.
      if (source_ && source_->HasReadError()) failed_ = true;
    }
    size_t result;
    if (in_.size == 0) {
      result = ZSTD_endStream(context_.get(), &out);
      // A nonzero result means frame bytes are still pending because out is full; the next Read
      // asks the source again and reaches endStream a second time.
      if (!ZSTD_isError(result) && result == 0) {  // frame complete and flushed
        context_.reset();
        break;
      }
    } else {
      result = ZSTD_compressStream(context_.get(), &out, &in_);
    }
    if (ZSTD_isError(result)) {
      ErrorPrintf("ERROR: Compression error : Error compressing asset stream.\n");
      failed_ = true;
      break;
    }
  }
  return out.pos;
}

// ---- ZStdDecompressionFilter ----

ZStdDecompressionFilter::ZStdDecompressionFilter(std::shared_ptr<OVDataStreamIn> source, std::uint64_t sizeHint)
    : OVDataFilter(std::move(source)), context_(ZSTD_createDStream()), sizeHint_(sizeHint) {
  if (!context_) throw std::runtime_error("Unable to init");
  if (ZSTD_isError(ZSTD_initDStream(context_.get())))
    throw std::runtime_error("Decompression error : cannot create frame header");
}

std::uint64_t ZStdDecompressionFilter::Read(void* buffer, std::uint64_t length) {
  if (!context_ || length == 0) return 0;
  ZSTD_outBuffer out{buffer, static_cast<size_t>(length), 0};
  for (;;) {
    size_t hint = ZSTD_decompressStream(context_.get(), &out, &in_);
    if (ZSTD_isError(hint)) {
      ErrorPrintf("ERROR: Decompression error : Error in asset stream.\n");
      failed_ = true;
      return out.pos;
    }
    if (hint == 0) {  // frame complete; bytes after it are not ours
      context_.reset();
      return out.pos;
    }
    if (in_.pos == in_.size) {
      // Output may still be pending inside the codec: give it room first before asking for input.
      if (out.pos == out.size) return out.pos;
      in_.pos = 0;
      // Capping the request at the codec's hint avoids taking bytes that lie past the frame out of
      // the source, so consumed_ stays at the frame's end.
      in_.size = static_cast<size_t>(ReadSource(input_, std::min<size_t>(hint, sizeof input_)));
      if (in_.size == 0) {
        // The source ended inside the frame: what was decoded is delivered, the read is failed.
        ErrorPrintf("ERROR: Decompression error : Truncated asset stream.\n");
        failed_ = true;
        context_.reset();
        return out.pos;
      }
    }
    // With out full, decoded bytes may still wait inside the codec; the next Read collects them
    // before any new input is fetched.
    if (out.pos == out.size) return out.pos;
  }
}

}  // namespace OrvaneMIMEEngineCommon
