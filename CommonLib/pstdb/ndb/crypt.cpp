/*
 * Decodes and encodes block data under two byte encodings and computes the header and page CRC.
 * The permute encoding decodes each byte through `table_i` and encodes through `r`, its inverse,
 * built once on first use. Decoding picks, on its first call, the widest of an AVX-512, AVX2 or
 * scalar kernel the processor supports; each computes `table_i[b]` for every byte. The cyclic
 * encoding runs each byte through `r`, `table_s` and `table_i`, offset by a 16-bit word derived
 * from the key, so one routine serves both directions. The CRC wraps libdeflate's CRC-32.
 */
#include "pstdb/ndb/crypt.h"

#include <array>

#include <libdeflate.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace pstdb {

namespace {

// Decoding table of the permute encoding (inverse of the encoding table R).
constexpr std::uint8_t table_i[256] = {
    0x47, 0xf1, 0xb4, 0xe6, 0x0b, 0x6a, 0x72, 0x48, 0x85, 0x4e, 0x9e, 0xeb, 0xe2, 0xf8, 0x94, 0x53,
    0xe0, 0xbb, 0xa0, 0x02, 0xe8, 0x5a, 0x09, 0xab, 0xdb, 0xe3, 0xba, 0xc6, 0x7c, 0xc3, 0x10, 0xdd,
    0x39, 0x05, 0x96, 0x30, 0xf5, 0x37, 0x60, 0x82, 0x8c, 0xc9, 0x13, 0x4a, 0x6b, 0x1d, 0xf3, 0xfb,
    0x8f, 0x26, 0x97, 0xca, 0x91, 0x17, 0x01, 0xc4, 0x32, 0x2d, 0x6e, 0x31, 0x95, 0xff, 0xd9, 0x23,
    0xd1, 0x00, 0x5e, 0x79, 0xdc, 0x44, 0x3b, 0x1a, 0x28, 0xc5, 0x61, 0x57, 0x20, 0x90, 0x3d, 0x83,
    0xb9, 0x43, 0xbe, 0x67, 0xd2, 0x46, 0x42, 0x76, 0xc0, 0x6d, 0x5b, 0x7e, 0xb2, 0x0f, 0x16, 0x29,
    0x3c, 0xa9, 0x03, 0x54, 0x0d, 0xda, 0x5d, 0xdf, 0xf6, 0xb7, 0xc7, 0x62, 0xcd, 0x8d, 0x06, 0xd3,
    0x69, 0x5c, 0x86, 0xd6, 0x14, 0xf7, 0xa5, 0x66, 0x75, 0xac, 0xb1, 0xe9, 0x45, 0x21, 0x70, 0x0c,
    0x87, 0x9f, 0x74, 0xa4, 0x22, 0x4c, 0x6f, 0xbf, 0x1f, 0x56, 0xaa, 0x2e, 0xb3, 0x78, 0x33, 0x50,
    0xb0, 0xa3, 0x92, 0xbc, 0xcf, 0x19, 0x1c, 0xa7, 0x63, 0xcb, 0x1e, 0x4d, 0x3e, 0x4b, 0x1b, 0x9b,
    0x4f, 0xe7, 0xf0, 0xee, 0xad, 0x3a, 0xb5, 0x59, 0x04, 0xea, 0x40, 0x55, 0x25, 0x51, 0xe5, 0x7a,
    0x89, 0x38, 0x68, 0x52, 0x7b, 0xfc, 0x27, 0xae, 0xd7, 0xbd, 0xfa, 0x07, 0xf4, 0xcc, 0x8e, 0x5f,
    0xef, 0x35, 0x9c, 0x84, 0x2b, 0x15, 0xd5, 0x77, 0x34, 0x49, 0xb6, 0x12, 0x0a, 0x7f, 0x71, 0x88,
    0xfd, 0x9d, 0x18, 0x41, 0x7d, 0x93, 0xd8, 0x58, 0x2c, 0xce, 0xfe, 0x24, 0xaf, 0xde, 0xb8, 0x36,
    0xc8, 0xa1, 0x80, 0xa6, 0x99, 0x98, 0xa8, 0x2f, 0x0e, 0x81, 0x65, 0x73, 0xe4, 0xc2, 0xa2, 0x8a,
    0xd4, 0xe1, 0x11, 0xd0, 0x08, 0x8b, 0x2a, 0xf2, 0xed, 0x9a, 0x64, 0x3f, 0xc1, 0x6c, 0xf9, 0xec};

// Middle table of the cyclic encoding; it is its own inverse.
constexpr std::uint8_t table_s[256] = {
    20,  83,  15,  86,  179, 200, 122, 156, 235, 101, 72,  23,  22,  21,  159, 2,   204, 84,  124, 131, 0,   13,
    12,  11,  162, 98,  168, 118, 219, 217, 237, 199, 197, 164, 220, 172, 133, 116, 214, 208, 167, 155, 174, 154,
    150, 113, 102, 195, 99,  153, 184, 221, 115, 146, 142, 132, 125, 165, 94,  209, 93,  147, 177, 87,  81,  80,
    128, 137, 82,  148, 79,  78,  10,  107, 188, 141, 127, 110, 71,  70,  65,  64,  68,  1,   17,  203, 3,   63,
    247, 244, 225, 169, 143, 60,  58,  249, 251, 240, 25,  48,  130, 9,   46,  201, 157, 160, 134, 73,  238, 111,
    77,  109, 196, 45,  129, 52,  37,  135, 27,  136, 170, 252, 6,   161, 18,  56,  253, 76,  66,  114, 100, 19,
    55,  36,  106, 117, 119, 67,  255, 230, 180, 75,  54,  92,  228, 216, 53,  61,  69,  185, 44,  236, 183, 49,
    43,  41,  7,   104, 163, 14,  105, 123, 24,  158, 33,  57,  190, 40,  26,  91,  120, 245, 35,  202, 42,  176,
    175, 62,  254, 4,   140, 231, 229, 152, 50,  149, 211, 246, 74,  232, 166, 234, 233, 243, 213, 47,  112, 32,
    242, 31,  5,   103, 173, 85,  16,  206, 205, 227, 39,  59,  218, 186, 215, 194, 38,  212, 145, 29,  210, 28,
    34,  51,  248, 250, 241, 90,  239, 207, 144, 182, 139, 181, 189, 192, 191, 8,   151, 30,  108, 226, 97,  224,
    198, 193, 89,  171, 187, 88,  222, 95,  223, 96,  121, 126, 178, 138};

// `r` is filled as `r[table_i[i]] = i`, so it inverts `table_i` exactly when `table_i` is a
// permutation of 0..255.
struct tables {
  std::array<std::uint8_t, 256> r{};
  tables() {
    for (int i = 0; i < 256; ++i) r[table_i[i]] = static_cast<std::uint8_t>(i);
  }
};

// A function-local static, built on the first call; C++ makes that initialization thread-safe.
const tables& get_tables() {
  static const tables t;
  return t;
}

void cyclic(std::uint8_t* data, std::size_t length, std::uint32_t key) {
  const auto& r = get_tables().r;
  // The starting word folds the key's two halves together; e.g. key 0x00010002 gives 0x0002 ^
  // 0x0001 = 0x0003.
  std::uint16_t w = static_cast<std::uint16_t>((key ^ (key >> 16)) & 0xFFFF);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t lo = static_cast<std::uint8_t>(w & 0xFF);
    std::uint8_t hi = static_cast<std::uint8_t>(w >> 8);
    std::uint8_t b = data[i];
    // Per byte: add lo, look up `r`, add hi, look up `table_s`, subtract hi, look up `table_i`,
    // subtract lo, all mod 256. A second pass with the same key undoes the first step by step,
    // because `table_i` inverts `r` and `table_s` inverts itself.
    b = r[static_cast<std::uint8_t>(b + lo)];
    b = table_s[static_cast<std::uint8_t>(b + hi)];
    b = table_i[static_cast<std::uint8_t>(b - hi)];
    data[i] = static_cast<std::uint8_t>(b - lo);
    // w advances by one per byte and wraps at 16 bits, so a byte's transform depends on its index
    // from the start of the call. Transforming a buffer in pieces gives other bytes than one call
    // over the whole.
    w = static_cast<std::uint16_t>(w + 1);
  }
}

}  // namespace

std::uint32_t pst_header_crc(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
  // libdeflate's crc32 (zlib's CRC-32) inverts before and after; this CRC does
  // neither. libdeflate's folds with carry-less multiplies where the processor
  // has them: every block read is checked, so its speed counts. It answers a
  // null buffer with its starting value, not with the CRC of nothing.
  if (length == 0) return crc;
  // Inverting the seed and the result cancels libdeflate's own inversions. Feeding a result back
  // in as crc therefore continues the CRC over further bytes.
  return ~libdeflate_crc32(~crc, data, length);
}

namespace {

void decode_permute_scalar(std::uint8_t* data, std::size_t length) {
  std::size_t i = 0;
  // Testing `length - i` rather than `i + 8` cannot overflow. Each pass does eight lookups; the
  // loop below finishes the tail of fewer than eight.
  for (; length - i >= 8; i += 8) {
    std::uint8_t* p = data + i;
    p[0] = table_i[p[0]];
    p[1] = table_i[p[1]];
    p[2] = table_i[p[2]];
    p[3] = table_i[p[3]];
    p[4] = table_i[p[4]];
    p[5] = table_i[p[5]];
    p[6] = table_i[p[6]];
    p[7] = table_i[p[7]];
  }
  for (; i < length; ++i) data[i] = table_i[data[i]];
}

#if defined(__x86_64__) && defined(__GNUC__)
#define PSTDB_PERMUTE_SIMD 1

// Sixteen 16-entry lookups, one per high nibble: a byte whose high nibble is
// not the current one has bit 7 set after the saturating add, which makes the
// shuffle give 0 for it.
__attribute__((target("avx2"))) void decode_permute_avx2(std::uint8_t* data, std::size_t length) {
  // Each row is a 16-byte slice of `table_i`, copied to both 128-bit lanes because
  // `_mm256_shuffle_epi8` indexes only within its lane.
  __m256i rows[16];
  for (int h = 0; h < 16; ++h)
    rows[h] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table_i + 16 * h)));
  const __m256i bias = _mm256_set1_epi8(0x70);
  const __m256i step = _mm256_set1_epi8(16);
  std::size_t i = 0;
  for (; length - i >= 32; i += 32) {
    auto* p = reinterpret_cast<__m256i*>(data + i);
    __m256i t = _mm256_loadu_si256(p);
    __m256i out = _mm256_setzero_si256();
    for (int h = 0; h < 16; ++h) {
      // Worked example: byte 0x35 has become 0x05 at h = 3, and 0x05 + 0x70 = 0x75 picks entry 5
      // of row 3. At h = 2 it is 0x15 and gives 0x85; at h = 4 it has wrapped to 0xF5 and
      // saturates to 0xFF, both with bit 7 set. So exactly one row contributes each byte, and the
      // OR assembles them.
      out = _mm256_or_si256(out, _mm256_shuffle_epi8(rows[h], _mm256_adds_epu8(t, bias)));
      t = _mm256_sub_epi8(t, step);
    }
    _mm256_storeu_si256(p, out);
  }
  // The tail of fewer than 32 bytes goes through the scalar loop.
  decode_permute_scalar(data + i, length - i);
}

// Two 128-byte lookups (the low and the high half of the table), chosen by bit 7.
#define PSTDB_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
PSTDB_AVX512 inline __m512i permute_64(__m512i in, __m512i t0, __m512i t1, __m512i t2, __m512i t3) {
  // `_mm512_permutex2var_epi8` indexes the 128 bytes of two registers with the low 7 bits of each
  // index byte. So low reads from `table_i[0..127]` and high from `table_i[128..255]` at the same
  // position, and bit 7 of the input then picks between them.
  const __m512i low = _mm512_permutex2var_epi8(t0, in, t1);
  const __m512i high = _mm512_permutex2var_epi8(t2, in, t3);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(in), low, high);
}

PSTDB_AVX512 void decode_permute_avx512(std::uint8_t* data, std::size_t length) {
  const __m512i t0 = _mm512_loadu_si512(table_i);
  const __m512i t1 = _mm512_loadu_si512(table_i + 64);
  const __m512i t2 = _mm512_loadu_si512(table_i + 128);
  const __m512i t3 = _mm512_loadu_si512(table_i + 192);
  std::size_t i = 0;
  for (; length - i >= 64; i += 64)
    _mm512_storeu_si512(data + i, permute_64(_mm512_loadu_si512(data + i), t0, t1, t2, t3));
  if (const std::size_t rest = length - i) {
    // rest is 1 to 63, so the shift stays in range. The masked load zeroes lanes beyond the buffer
    // and the masked store writes only rest bytes, so no byte past length is changed.
    const __mmask64 mask = (__mmask64{1} << rest) - 1;
    _mm512_mask_storeu_epi8(data + i, mask, permute_64(_mm512_maskz_loadu_epi8(mask, data + i), t0, t1, t2, t3));
  }
}
#undef PSTDB_AVX512
#endif

}  // namespace

// Scalar is always available. The SIMD kernels exist only on x86-64 under a GCC-compatible
// compiler, and count only when the running processor reports every feature their target attribute
// uses; anything else is false.
bool permute_kernel_available(permute_kernel kernel) {
  switch (kernel) {
    case permute_kernel::scalar:
      return true;
#ifdef PSTDB_PERMUTE_SIMD
    case permute_kernel::avx2:
      return __builtin_cpu_supports("avx2");
    case permute_kernel::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi");
#endif
    default:
      return false;
  }
}

// Checks no availability itself; a kernel not compiled in falls to scalar. `decode_permute` passes
// only a kernel `permute_kernel_available` accepted.
void decode_permute_using(permute_kernel kernel, std::uint8_t* data, std::size_t length) {
  switch (kernel) {
#ifdef PSTDB_PERMUTE_SIMD
    case permute_kernel::avx512:
      decode_permute_avx512(data, length);
      break;
    case permute_kernel::avx2:
      decode_permute_avx2(data, length);
      break;
#endif
    default:
      decode_permute_scalar(data, length);
      break;
  }
}

// Every block of a permute-encoded file passes here: the widest lookup the
// processor has, chosen once.
void decode_permute(std::uint8_t* data, std::size_t length) {
  // Chosen once, on the first call, with thread-safe static initialization; AVX-512 is tried
  // before AVX2.
  static const permute_kernel best = [] {
    for (permute_kernel k : {permute_kernel::avx512, permute_kernel::avx2})
      if (permute_kernel_available(k)) return k;
    return permute_kernel::scalar;
  }();
  decode_permute_using(best, data, length);
}

// Encoding has only this scalar loop, through `r` from `get_tables`.
void encode_permute(std::uint8_t* data, std::size_t length) {
  const auto& r = get_tables().r;
  for (std::size_t i = 0; i < length; ++i) data[i] = r[data[i]];
}

void decode_cyclic(std::uint8_t* data, std::size_t length, std::uint32_t key) { cyclic(data, length, key); }

// The cyclic transform is its own inverse.
void encode_cyclic(std::uint8_t* data, std::size_t length, std::uint32_t key) { cyclic(data, length, key); }

}  // namespace pstdb
