/*
 * Checks the entry-id builders and parsers byte for byte: one-off ids, wrapped ids that embed
 * another id, store ids holding a record key and node id, and flat entry lists. Expected bytes are
 * written as uppercase hex and compared as strings, so a mismatch shows the differing byte.
 * Parsers are tried on built ids, on hand-made bytes and on damaged copies.
 */
#include "pstdb/ltp/entry_id.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace pstdb;

namespace {

// Each byte becomes two uppercase digits; the three-char buffer leaves room for the NUL that
// snprintf writes.
std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Reads digit pairs; the i + 1 bound drops a trailing odd digit instead of reading past the end.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The 24-byte head of every built one-off: four zero flag bytes, a 16-byte provider uid, two zero
// bytes and a flags word whose bytes 0080 mark Unicode strings.
const char* const kOneOffHead =
    "00000000"
    "812B1FA4BEA310199D6E00DD010F5402"
    "0000"
    "0080";

TEST(OneOffEntryIdTest, ExactBytes) {
  // After the head come name, address type and address as little-endian UTF-16 units, each closed
  // by 0000.
  EXPECT_EQ(Hex(build_one_off_entry_id(L"Ann", L"SMTP", L"a@b.c")), std::string(kOneOffHead) +
                                                                        "41006E006E000000"
                                                                        "53004D0054005000"
                                                                        "0000"
                                                                        "610040006200"
                                                                        "2E0063000000");
  // Empty strings still get their terminators; characters outside the BMP become surrogate pairs.
  EXPECT_EQ(Hex(build_one_off_entry_id(L"", L"", L"")), std::string(kOneOffHead) + "000000000000");
  // U+1F600 becomes the pair D83D DE00, stored low byte first as 3DD8 00DE.
  EXPECT_EQ(Hex(build_one_off_entry_id(L"\U0001F600", L"SMTP", L"x")), std::string(kOneOffHead) +
                                                                           "3DD800DE0000"
                                                                           "53004D00540050000000"
                                                                           "78000000");
}

TEST(OneOffEntryIdTest, ParsesWhatIsBuiltAndEightBitEntries) {
  const auto built = build_one_off_entry_id(L"Ann", L"SMTP", L"a@b.c");
  const auto parsed = parse_one_off_entry_id(built);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->unicode);
  // Parsed strings come back without their terminators: three units, six bytes.
  EXPECT_EQ(Hex(parsed->name), "41006E006E00");
  EXPECT_EQ(Hex(parsed->address_type), "53004D0054005000");
  EXPECT_EQ(Hex(parsed->address),
            "610040006200"
            "2E006300");

  // 8-bit strings (flags 0); the last one runs to the end without its NUL.
  const auto eight = FromHex(
      "00000000"
      "812B1FA4BEA310199D6E00DD010F5402"
      "0000"
      "0000"
      "426F00"
      "534D545000"
      "6240");
  // With the flags word 0000, strings are one byte per character.
  const auto plain = parse_one_off_entry_id(eight);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->unicode);
  EXPECT_EQ(Hex(plain->name), "426F");
  EXPECT_EQ(Hex(plain->address_type), "534D5450");
  EXPECT_EQ(Hex(plain->address), "6240");
}

TEST(OneOffEntryIdTest, OtherBytesAreNoOneOff) {
  // Each is rejected: one changed provider-uid byte, a nonzero first flag byte, a buffer one byte
  // short of the 24-byte head, an empty buffer.
  auto wrongProvider = build_one_off_entry_id(L"A", L"SMTP", L"a@x");
  wrongProvider[4] ^= 1;
  auto flagged = build_one_off_entry_id(L"A", L"SMTP", L"a@x");
  flagged[0] = 1;
  auto cut = build_one_off_entry_id(L"A", L"SMTP", L"a@x");
  cut.resize(23);
  for (const auto& bytes : {wrongProvider, flagged, cut, std::vector<std::uint8_t>{}})
    EXPECT_FALSE(parse_one_off_entry_id(bytes)) << Hex(bytes);
}

TEST(WrappedEntryIdTest, TypeAndEmbeddedEntry) {
  const auto oneOff = build_one_off_entry_id(L"A", L"SMTP", L"a@x");
  std::vector<std::uint8_t> wrapped = {0, 0, 0, 0};
  wrapped.insert(wrapped.end(), wrapped_entry_provider_uid.begin(), wrapped_entry_provider_uid.end());
  wrapped.push_back(0xB3);  // a contact
  wrapped.insert(wrapped.end(), oneOff.begin(), oneOff.end());
  const auto parsed = parse_wrapped_entry_id(wrapped);
  ASSERT_TRUE(parsed);
  // Only the low four bits of the type byte are compared.
  EXPECT_EQ(parsed->type & 0x0F, wrapped_contact);
  EXPECT_EQ(Hex(parsed->embedded), Hex(oneOff));
  EXPECT_FALSE(parse_wrapped_entry_id(std::span(wrapped).first(20)));
  EXPECT_FALSE(parse_wrapped_entry_id(oneOff));
}

TEST(StoreEntryIdTest, RecordKeyAndNodeId) {
  const std::vector<std::uint8_t> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Four zero flag bytes, the 16-byte key, then the node id little-endian: 0x8022 gives 22800000,
  // 24 bytes in all.
  const auto id = build_store_entry_id(key, 0x8022);
  EXPECT_EQ(Hex(id),
            "00000000"
            "0102030405060708090A0B0C0D0E0F10"
            "22800000");
  const auto parsed = parse_store_entry_id(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->nid, 0x8022u);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), parsed->record_key.begin()));
  // A short key is padded with zeros.
  EXPECT_EQ(Hex(build_store_entry_id(std::vector<std::uint8_t>{0xAA}, 0x21)),
            "00000000"
            "AA000000000000000000000000000000"
            "21000000");

  auto flagged = id;
  flagged[3] = 0x80;
  auto longer = id;
  longer.push_back(0);
  // A nonzero flag byte, a 25th byte or a missing last byte each make the parse fail.
  for (const auto& bytes : {flagged, longer, std::vector<std::uint8_t>(id.begin(), id.end() - 1)})
    EXPECT_FALSE(parse_store_entry_id(bytes)) << Hex(bytes);
}

TEST(FlatEntryListTest, EntriesPaddedToFourBytes) {
  // Entries of 5 and 4 bytes: the first is padded with 3 zero bytes, the second needs none.
  const std::vector<std::vector<std::uint8_t>> entries = {{1, 2, 3, 4, 5}, {6, 7, 8, 9}};
  // Count 2, then the size of all that follows: (4 + 8) + (4 + 4) = 20, 0x14; each entry's size
  // field gives its unpadded length.
  EXPECT_EQ(Hex(build_flat_entry_list(entries)),
            "02000000"
            "14000000"
            "05000000"
            "0102030405000000"
            "04000000"
            "06070809");
  EXPECT_EQ(Hex(build_flat_entry_list({})), "0000000000000000");
}

TEST(FlatEntryListTest, TwoOneOffEntries) {
  // One-offs of odd UTF-16 length get two bytes of padding: 24 + 2*(2+5+2) = 42 -> 44.
  const auto a = build_one_off_entry_id(L"A", L"SMTP", L"a@x");
  const auto b = build_one_off_entry_id(L"Bo", L"SMTP", L"bo@xy");
  // a is 24 + 4 + 10 + 8 = 46 bytes, padded to 48; b is 52, already a multiple of four.
  ASSERT_EQ(a.size(), 24u + 4 + 10 + 8);
  ASSERT_EQ(b.size(), 24u + 6 + 10 + 12);
  const auto list = build_flat_entry_list({a, b});
  // The total is 4 + 48 + 4 + 52 = 108, while a's size field stays 46.
  std::vector<std::uint8_t> expected = {2, 0, 0, 0, 4 + 48 + 4 + 52, 0, 0, 0, 46, 0, 0, 0};
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), {0, 0});
  expected.insert(expected.end(), {52, 0, 0, 0});
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(Hex(list), Hex(expected));
}

}  // namespace
