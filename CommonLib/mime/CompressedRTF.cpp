#include "mime/CompressedRTF.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "mime/RTFPictures.h"

namespace OrvaneMIMEEngineCommon {

namespace {

constexpr std::uint32_t kCompressedType = 0x75465A4C;    // "LZFu"
constexpr std::uint32_t kUncompressedType = 0x414C454D;  // "MELA"
constexpr std::size_t kHeaderSize = 16;

// The window's initial contents, shared by every LZFu writer.
constexpr char kDictionary[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr std::size_t kDictionarySize = sizeof(kDictionary) - 1;
static_assert(kDictionarySize == 207);

// A reference copies at most 17 bytes from 2 bytes of input plus one eighth of
// a control byte, so LZFu data cannot expand by more than 8 times. A declared
// size beyond that is a damaged header, not a reason to allocate.
constexpr std::uint64_t kMaxExpansion = 8;

// Table k gives the effect of a byte followed by k zero bytes, so eight bytes
// take one step (slicing by 8); table 0 is the plain byte table.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

const CrcTables& CrcTable() {
  static const CrcTables tables = [] {
    CrcTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
      t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
      for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
  }();
  return tables;
}

std::uint32_t ReadU32(std::span<const std::uint8_t> in, std::size_t offset) {
  // Callers check the header length first.
  return std::uint32_t(in[offset]) | (std::uint32_t(in[offset + 1]) << 8) | (std::uint32_t(in[offset + 2]) << 16) |
         (std::uint32_t(in[offset + 3]) << 24);
}

[[noreturn]] void ThrowEndsEarly(std::uint64_t produced, std::uint64_t declared) {
  throw CompressedRTFError("compressed-RTF data ends after " + std::to_string(produced) + " of " +
                           std::to_string(declared) + " declared bytes");
}

// Whether the LZFu data read up to `read` (the tokens of `control` from `bit`
// on still to come) ends there: no data is left, or the next token is the
// reference to the write position that marks the end.
bool EndsAt(std::span<const std::uint8_t> contents, std::size_t read, std::uint8_t control, int bit,
            std::size_t write) {
  if (bit >= 8) {
    if (read >= contents.size()) return true;
    control = contents[read++];
    bit = 0;
  }
  if ((control & (1u << bit)) == 0) return read >= contents.size();
  if (contents.size() - read < 2) return true;
  return std::size_t(contents[read]) * 16 + (contents[read + 1] >> 4) == (write & 0xFFF);
}

// Inflates the LZFu contents into exactly rawSize bytes. Told (kTold): returns
// false, instead of throwing, when the data does not end where rawSize does
// (it ends before, goes on, or a reference runs past it); `out` is then left.
template <bool kTold>
bool DecompressLZFu(std::span<const std::uint8_t> contents, std::uint32_t rawSize, std::vector<std::uint8_t>& out) {
  if (rawSize > contents.size() * kMaxExpansion) {
    if constexpr (kTold) return false;
    throw CompressedRTFError("compressed-RTF raw size " + std::to_string(rawSize) + " exceeds what " +
                             std::to_string(contents.size()) + " bytes of compressed data can hold");
  }

  // The dictionary stands in front of the output, so window offsets are plain
  // back-references into one buffer (positions modulo 4096).
  std::vector<std::uint8_t> buffer(kDictionarySize + std::size_t(rawSize));
  std::memcpy(buffer.data(), kDictionary, kDictionarySize);
  const std::size_t end = buffer.size();
  std::size_t write = kDictionarySize;
  std::size_t read = 0;
  // Where the reading stopped: the tokens of `control` from `bit` on are still to come.
  std::uint8_t control = 0;
  int bit = 8;

  while (write < end) {
    if (read >= contents.size()) {
      if constexpr (kTold) return false;
      ThrowEndsEarly(write - kDictionarySize, rawSize);
    }
    control = contents[read++];
    for (bit = 0; bit < 8 && write < end; ++bit) {
      if ((control & (1u << bit)) == 0) {
        if (read >= contents.size()) {
          if constexpr (kTold) return false;
          ThrowEndsEarly(write - kDictionarySize, rawSize);
        }
        buffer[write++] = contents[read++];
        continue;
      }
      if (contents.size() - read < 2) {
        if constexpr (kTold) return false;
        ThrowEndsEarly(write - kDictionarySize, rawSize);
      }
      const std::uint32_t b1 = contents[read], b2 = contents[read + 1];
      read += 2;
      const std::size_t offset = b1 * 16 + (b2 >> 4);
      const std::size_t length = (b2 & 15) + 2;
      // A reference to the write position itself marks the end of the data.
      if (offset == (write & 0xFFF)) {
        if constexpr (kTold) return false;
        ThrowEndsEarly(write - kDictionarySize, rawSize);
      }
      std::int64_t source = std::int64_t(write & ~std::size_t(0xFFF)) + std::int64_t(offset);
      if (source >= std::int64_t(write)) source -= 4096;
      const std::size_t n = std::min(length, end - write);
      if constexpr (kTold)
        if (n < length) return false;
      if (source >= 0 && std::size_t(source) + n <= write) {
        std::memcpy(buffer.data() + write, buffer.data() + source, n);
        write += n;
        continue;
      }
      // An overlapping reference repeats the bytes it has just written; window
      // positions never written in the first 4096 bytes hold zeros.
      for (std::size_t k = 0; k < n; ++k, ++source) buffer[write++] = source < 0 ? 0 : buffer[std::size_t(source)];
    }
  }
  if constexpr (kTold)
    if (!EndsAt(contents, read, control, bit, write)) return false;
  buffer.erase(buffer.begin(), buffer.begin() + kDictionarySize);
  out = std::move(buffer);
  return true;
}

// Inflates LZFu contents up to the end their data marks, whatever size the
// header declares; at most what the data can hold.
void DecompressLZFuToItsEnd(std::span<const std::uint8_t> contents, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> buffer(kDictionary, kDictionary + kDictionarySize);
  const std::size_t limit = kDictionarySize + contents.size() * kMaxExpansion;
  std::size_t read = 0;
  while (read < contents.size()) {
    const std::uint8_t control = contents[read++];
    for (int bit = 0; bit < 8; ++bit) {
      if ((control & (1u << bit)) == 0) {
        if (read >= contents.size()) break;
        buffer.push_back(contents[read++]);
        continue;
      }
      if (contents.size() - read < 2) {
        read = contents.size();
        break;
      }
      const std::size_t offset = std::size_t(contents[read]) * 16 + (contents[read + 1] >> 4);
      const std::size_t length = (contents[read + 1] & 15) + 2;
      read += 2;
      const std::size_t write = buffer.size();
      if (offset == (write & 0xFFF)) {
        read = contents.size();
        break;
      }
      std::int64_t source = std::int64_t(write & ~std::size_t(0xFFF)) + std::int64_t(offset);
      if (source >= std::int64_t(write)) source -= 4096;
      for (std::size_t k = 0; k < length && buffer.size() < limit; ++k, ++source)
        buffer.push_back(source < 0 ? 0 : buffer[std::size_t(source)]);
    }
  }
  buffer.erase(buffer.begin(), buffer.begin() + kDictionarySize);
  out = std::move(buffer);
}

std::string Hex32(std::uint32_t v) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

bool StartsAsRTF(std::span<const std::uint8_t> contents) {
  static constexpr char kOpen[] = "{\\rtf";
  return contents.size() >= 5 && std::memcmp(contents.data(), kOpen, 5) == 0;
}

}  // namespace

std::uint32_t CompressedRTFCrc(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  const auto& t = CrcTable();
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t low = crc ^ (std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                                     (std::uint32_t(p[3]) << 24));
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return crc;
}

bool DecompressRTF(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                   std::vector<RtfPicture>& pictures, std::string* headerFault) {
  if (in.size() < kHeaderSize) throw CompressedRTFError("Invalid compressed-RTF header");
  const std::uint32_t compSize = ReadU32(in, 0);
  const std::uint32_t rawSize = ReadU32(in, 4);
  std::uint32_t compType = ReadU32(in, 8);
  const std::uint32_t crc = ReadU32(in, 12);
  const auto contents = in.subspan(kHeaderSize);
  std::string fault;
  if (std::uint64_t(compSize) != in.size() - 4) {
    // The CRC still tells whether the bytes stored are the stream's.
    if (!headerFault || (compType != kUncompressedType && CompressedRTFCrc(contents) != crc))
      throw CompressedRTFError("compressed-RTF data size mismatch");
    fault = "a size of " + std::to_string(compSize) + " where the value holds " + std::to_string(in.size() - 4);
  }

  if (headerFault && compType != kCompressedType) {
    // A type other than the two: the CRC (which an uncompressed stream leaves
    // 0) or the RTF's own start tells which the data is.
    const bool lzfu = crc != 0 && !StartsAsRTF(contents) && CompressedRTFCrc(contents) == crc;
    if (compType != kUncompressedType || lzfu) {
      if (!lzfu && !StartsAsRTF(contents))
        throw CompressedRTFError("compressed-RTF type " + Hex32(compType) + " is unknown");
      if (!fault.empty()) fault += " and ";
      fault += "the type " + Hex32(compType) + " where its data is " + (lzfu ? "compressed" : "uncompressed");
      compType = lzfu ? kCompressedType : kUncompressedType;
    }
  }
  if (compType == kCompressedType && CompressedRTFCrc(contents) != crc)
    throw CompressedRTFError("compressed-RTF CRC32 failed");

  std::vector<std::int64_t> positions;
  if (compType == kCompressedType) {
    if (!headerFault) {
      DecompressLZFu<false>(contents, rawSize, out);
    } else if (!DecompressLZFu<true>(contents, rawSize, out)) {
      // The data, which its CRC vouches for, ends elsewhere: the size is wrong.
      DecompressLZFuToItsEnd(contents, out);
      if (!fault.empty()) fault += " and ";
      fault += "a raw size of " + std::to_string(rawSize) + " where its data holds " + std::to_string(out.size()) +
               " bytes";
    }
    positions = FindPictPositions(out);
  } else if (compType == kUncompressedType) {
    std::size_t n = std::min<std::size_t>(rawSize, contents.size());
    if (headerFault && rawSize != contents.size()) {
      n = contents.size();
      if (!fault.empty()) fault += " and ";
      fault += "a raw size of " + std::to_string(rawSize) + " where its data holds " + std::to_string(n) + " bytes";
    }
    out.assign(contents.begin(), contents.begin() + std::ptrdiff_t(n));
  } else {
    return false;
  }
  if (headerFault && !fault.empty()) *headerFault = "its compressed-RTF header gives " + fault + ": read as its data holds";
  return FindPictureGroups(out, positions, pictures);
}

}  // namespace OrvaneMIMEEngineCommon
