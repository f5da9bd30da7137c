#pragma once
// A seekable input device over one out-of-line property value, in a heap item
// or in a subnode. Copies are independent cursors over the same storage.
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>
#include <cstdint>
#include <ios>
#include <memory>

#include "pstdb/ltp/heap.h"
#include "pstdb/ltp/node_view.h"
#include "pstdb/ndb/block.h"

namespace pstdb {

class hnid_stream_device {
 public:
  typedef char char_type;
  struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

  hnid_stream_device() = default;
  // Over a heap item (id 0: an empty value).
  hnid_stream_device(heap_id id, std::shared_ptr<heap_impl> heap);
  // Over the whole data of a subnode.
  explicit hnid_stream_device(std::shared_ptr<node_view> subnode);

  // Up to n bytes from the position; the count, or -1 when nothing is left.
  std::streamsize read(char* buffer, std::streamsize n);
  // New position, clamped to [0, size].
  std::streampos seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way);
  // Byte size of the value.
  std::uint64_t size() const;
  // Reads end after `size` bytes (a Unicode text's last odd byte is no character).
  void limit(std::uint64_t size) { limit_ = size; }
  // What a damaged data tree could not give of the bytes read so far: reads go
  // past such gaps (zeros where data follows), and whoever writes the value
  // tells of them.
  const data_gaps& gaps() const { return gaps_; }

 private:
  // heap-item cursor
  boost::iostreams::stream_offset hid_pos_ = 0;
  heap_id hid_ = 0;
  std::shared_ptr<heap_impl> heap_;
  // subnode cursor
  boost::iostreams::stream_offset node_pos_ = 0;
  std::shared_ptr<node_view> node_;
  data_gaps gaps_;
  std::uint64_t limit_ = UINT64_MAX;
  bool is_hid_ = true;
};

}  // namespace pstdb
