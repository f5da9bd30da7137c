#pragma once
// Compressed RTF bodies (PR_RTF_COMPRESSED): the "LZFu" and "MELA" streams
// with their 16-byte header and CRC-32, and the positions of the pictures
// that the decompressed RTF holds.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace OrvaneMIMEEngineCommon {

// Where a picture stands in the RTF: a plain \pict group, the picture of a
// \shppict group, or the fallback picture of a \nonshppict group.
enum PictureKind : std::int32_t {
  kPlainPicture = 0,
  kShapePicture = 1,
  kNonShapePicture = 2,
};

// One picture found in the RTF text.
struct RtfPicture {
  std::string extension;        // "wmf", "png", "jpg", "pict", "emf"; empty without a format word
  std::string blipTag;          // the N of \bliptagN; empty without one
  std::int64_t dataStart = -1;  // index of the picture data in the RTF, -1 when there is none
  std::int32_t dataLength = 0;
  std::int64_t groupStart = -1;  // the opening brace of the text range the picture occupies
  std::int32_t groupLength = 0;  // both braces included
  std::int32_t kind = kPlainPicture;
  bool rawBytes = false;  // data given by \binN, not as hexadecimal text
};

// A compressed-RTF stream that cannot be decompressed. what() is one of
// "Invalid compressed-RTF header", "compressed-RTF data size mismatch",
// "compressed-RTF CRC32 failed", or names the size that could not be produced.
class CompressedRTFError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stream's CRC-32: reflected polynomial 0xEDB88320, initial value 0 and no
// final inversion (not zlib's crc32, which inverts both ends).
std::uint32_t CompressedRTFCrc(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// Decompresses a PR_RTF_COMPRESSED value into `out` and appends the pictures
// of the RTF to `pictures`. An "LZFu" stream is checked against its CRC and
// must produce exactly its declared size; a "MELA" stream is copied and its
// pictures are not looked for. Another stream type returns false and leaves
// both outputs unchanged. Otherwise the result is true when the last \pict
// examined was a picture. Throws CompressedRTFError on a bad header, a CRC
// mismatch, or data that ends (or declares a size it cannot hold) before the
// declared size is produced.
// With `headerFault`, a header field that disagrees with data the CRC vouches
// for (a size, a raw size, the type) does not stop the reading: the stream is
// read as its data holds (LZFu up to the end its data marks) and
// `headerFault` tells which fields were wrong; it is left as it was when none
// was. A type that is neither and that the data does not tell then throws.
bool DecompressRTF(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                   std::vector<RtfPicture>& pictures, std::string* headerFault = nullptr);

inline void FreeRtfPictures(std::vector<RtfPicture>& pictures) { pictures.clear(); }

}  // namespace OrvaneMIMEEngineCommon
