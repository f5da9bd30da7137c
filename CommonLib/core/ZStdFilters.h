#pragma once
// Pull filters: input streams that produce their bytes by reading a source stream. A filter has no
// lock of its own; locking it locks the source and puts the source back where the filter stopped,
// so the source may be used by others between two locked periods. Read only while locked.
#include <cstdint>
#include <memory>

#include <zstd.h>

#include "core/OVDataStream.h"

namespace OrvaneMIMEEngineCommon {

struct ZStdStreamFree {
  void operator()(ZSTD_CStream* stream) const noexcept { ZSTD_freeCStream(stream); }
  void operator()(ZSTD_DStream* stream) const noexcept { ZSTD_freeDStream(stream); }
};

class OVDataFilter : public OVDataStreamIn {
 public:
  explicit OVDataFilter(std::shared_ptr<OVDataStreamIn> source) : source_(std::move(source)) {}
  ~OVDataFilter() override = default;

  void Lock() override;
  void Unlock() override { lock_.reset(); }
  std::uint64_t GetSize() override { return source_ ? source_->GetSize() : 0; }
  std::uint64_t Read(void* buffer, std::uint64_t length) override;

 protected:
  // Reads the source through the held lock and counts what it consumed.
  std::uint64_t ReadSource(void* buffer, std::uint64_t length);

  std::shared_ptr<OVDataStreamIn> source_;
  std::shared_ptr<OVDataLock<OVDataStreamIn>> lock_;
  std::uint64_t consumed_ = 0;
};

// Turns whatever the source delivers into one zstd frame (level 6), then 0 on every Read.
// Throws std::runtime_error when the codec cannot be set up.
class ZStdCompressionFilter : public OVDataFilter {
 public:
  explicit ZStdCompressionFilter(std::shared_ptr<OVDataStreamIn> source);
  std::uint64_t GetSize() override { return 0; }  // not known in advance
  std::uint64_t Read(void* buffer, std::uint64_t length) override;
  bool HasReadError() const override { return failed_; }

 private:
  unsigned char input_[4096];
  ZSTD_inBuffer in_{input_, 0, 0};
  std::unique_ptr<ZSTD_CStream, ZStdStreamFree> context_;
  bool failed_ = false;
};

// Turns one zstd frame from the source back into plain bytes, stopping at the frame's end.
// sizeHint is what GetSize answers (UINT64_MAX when unknown). A corrupt frame, or a source that
// ends inside the frame, writes an "ERROR: " line and sets HasReadError; bytes decoded before
// that are still delivered. Throws std::runtime_error when the codec cannot be set up.
class ZStdDecompressionFilter : public OVDataFilter {
 public:
  ZStdDecompressionFilter(std::shared_ptr<OVDataStreamIn> source, std::uint64_t sizeHint);
  std::uint64_t GetSize() override { return sizeHint_; }
  std::uint64_t Read(void* buffer, std::uint64_t length) override;
  bool HasReadError() const override { return failed_; }

 private:
  unsigned char input_[4096];
  ZSTD_inBuffer in_{input_, 0, 0};
  std::unique_ptr<ZSTD_DStream, ZStdStreamFree> context_;
  std::uint64_t sizeHint_;
  bool failed_ = false;
};

}  // namespace OrvaneMIMEEngineCommon
