#pragma once
// Header CRC, page/block signatures and the two data encodings.
#include <cstddef>
#include <cstdint>

namespace pstdb {

// CRC-32 with the reflected zlib table, initial value 0 and no final inversion:
// the CRC of the header, of pages and of blocks.
std::uint32_t pst_header_crc(const std::uint8_t* data, std::size_t length, std::uint32_t crc = 0);

// wSig of pages and blocks.
inline std::uint16_t compute_signature(std::uint64_t id, std::uint64_t offset) {
  std::uint32_t x = static_cast<std::uint32_t>(id) ^ static_cast<std::uint32_t>(offset);
  return static_cast<std::uint16_t>(((x >> 16) ^ x) & 0xFFFF);
}

// Decodes in place: bCryptMethod 1 (permute), with the best kernel the processor has.
void decode_permute(std::uint8_t* data, std::size_t length);
// The kernels, for tests: each gives the same bytes.
enum class permute_kernel { scalar, avx2, avx512 };
bool permute_kernel_available(permute_kernel kernel);
void decode_permute_using(permute_kernel kernel, std::uint8_t* data, std::size_t length);
// Decodes in place: bCryptMethod 2 (cyclic), keyed by the low 32 bits of the block id.
void decode_cyclic(std::uint8_t* data, std::size_t length, std::uint32_t key);
// Encodings, for tests and the write side.
void encode_permute(std::uint8_t* data, std::size_t length);
void encode_cyclic(std::uint8_t* data, std::size_t length, std::uint32_t key);

}  // namespace pstdb
