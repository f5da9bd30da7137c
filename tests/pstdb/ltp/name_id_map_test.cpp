/*
 * Builds small named-property map images in memory and checks how name_id_map resolves them in
 * both directions. It also checks that a lookup falls back to the entry stream when the hash
 * buckets mislead it, that a zero bucket count or a short string stream is reported as corrupt,
 * and that validate() names each record that does not hold together. map_image lays the map out as
 * properties of one node: the bucket count, the GUID, entry and string streams, and one stream per
 * non-empty bucket. Flags and a damage callback change that layout only after it has been built
 * sound. Each test builds an image, constructs a map over it and then queries it.
 */
#include "pstdb/ltp/name_id_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "support/ltp_test_util.h"
#include "pstdb/ltp/ltp_errors.h"

using namespace ltptest;
using pstdb::named_prop;

namespace {

// g1 is the only GUID in the GUID stream. Entries name it by index 3, the first index past the
// GUID stream's start, while index 2 is used for PS_PUBLIC_STRINGS.
const pstdb::guid g1 = pstdb::guid::from_string("{00062008-0000-0000-C000-000000000046}");

// Each wchar_t becomes one little-endian 16-bit unit with no terminator; these are the bytes that
// are both stored and hashed.
bytes utf16(const std::wstring& s) {
  bytes b;
  for (wchar_t c : s) append16(b, static_cast<std::uint16_t>(c));
  return b;
}

// A map of three entries: (g1, numeric 0x8501), (PS_PUBLIC_STRINGS, "Keywords"), (g1, "X").
struct map_image {
  // An entry lands in bucket (hash ^ (guid_index << 1 | is_string)) % buckets. For example, 0x8501
  // under GUID index 3 gives 0x8501 ^ 6 = 0x8507 = 34055, and 34055 % 5 = 0.
  std::uint32_t buckets = 5;
  bytes strings;
  // Drops the last byte of the string stream, which cuts the 2-byte "X", the last string written.
  bool truncate_strings = false;
  // Damage of the kind other writers leave: a bucket record naming an unrelated entry,
  // and an entry filed under the wrong bucket.
  bool misfile_keywords = false;
  bool bucket_points_elsewhere = false;
  std::uint32_t first_guid_index = 3;  // of (g1, numeric 0x8501); 0 is "no GUID"
  // Changes the streams last, after they were laid out sound.
  std::function<void(bytes& guids, bytes& entries, bytes& strings, std::map<std::uint32_t, bytes>& buckets)> damage;

  std::shared_ptr<pstdb::memory_node> build() {
    bytes guids(g1.bytes.begin(), g1.bytes.end());
    struct entry {
      // For a numeric entry this is the number itself; for a string entry it is the offset of the
      // string's record in the string stream.
      std::uint32_t prop_id;  // number, or string offset
      bool is_string;
      std::uint32_t guid_index;
      // The hash is the number itself for numeric entries and name_crc32 of the UTF-16 bytes for
      // strings.
      std::uint32_t hash;
    };
    std::vector<entry> entries;
    entries.push_back({0x8501, false, first_guid_index, 0x8501});
    // Each string record is a 4-byte length followed by the UTF-16 bytes. "Keywords" becomes 4 +
    // 16 = 20 bytes at offset 0, and "X" becomes 4 + 2 bytes at offset 20, for a 26-byte stream.
    auto add_string = [&](const std::wstring& s) {
      const auto off = static_cast<std::uint32_t>(strings.size());
      const auto b = utf16(s);
      append32(strings, static_cast<std::uint32_t>(b.size()));
      strings.insert(strings.end(), b.begin(), b.end());
      return std::make_pair(off, pstdb::name_crc32(b.data(), b.size()));
    };
    auto k = add_string(L"Keywords");
    entries.push_back({k.first, true, 2, k.second});
    auto x = add_string(L"X");
    entries.push_back({x.first, true, 3, x.second});
    if (truncate_strings) strings.resize(strings.size() - 1);
    bytes entry_stream;
    std::map<std::uint32_t, bytes> bucket_streams;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      // The high word packs the entry index into bits 16 and up, the GUID index shifted left by 1,
      // and bit 0 as the string flag. For "X", entry 2 under GUID 3: (2 << 16) | 6 | 1 = 0x20007.
      const std::uint32_t hi = (static_cast<std::uint32_t>(i) << 16) | (e.guid_index << 1) | (e.is_string ? 1 : 0);
      append32(entry_stream, e.prop_id);
      append32(entry_stream, hi);
      if (buckets) {
        std::uint32_t bucket = (e.hash ^ ((e.guid_index << 1) | (e.is_string ? 1 : 0))) % buckets;
        // Moving Keywords to the next bucket makes the bucket search miss it, so only the entry
        // stream can answer.
        if (misfile_keywords && i == 1) bucket = (bucket + 1) % buckets;
        std::uint32_t rec_hi = hi;
        // The record keeps entry 0's hash but names entry 2 as a numeric entry, pointing at an
        // entry of a different number.
        if (bucket_points_elsewhere && i == 0) rec_hi = (2u << 16) | (e.guid_index << 1);  // names entry 2
        auto& b = bucket_streams[bucket];
        append32(b, e.hash);
        append32(b, rec_hi);
      }
    }
    // Damage is applied after the layout, so offsets and buckets were computed from sound streams
    // and only the named bytes change.
    if (damage) damage(guids, entry_stream, strings, bucket_streams);
    // Properties 1 to 4 hold the bucket count and the GUID, entry and string streams. Bucket n
    // goes to property 0x1000 + n, and only buckets that received a record get one.
    std::vector<pc_prop> props{{0x0001, 0x0003, buckets},
                               {0x0002, 0x0102, 0, guids, true},
                               {0x0003, 0x0102, 0, entry_stream, true},
                               {0x0004, 0x0102, 0, strings, true}};
    for (auto& [b, s] : bucket_streams) props.emplace_back(static_cast<std::uint16_t>(0x1000 + b), 0x0102, 0, s, true);
    return make_pc(0x61, props);
  }
};

TEST(NameIdMap, ResolvesBothWays) {
  map_image img;
  pstdb::name_id_map map(img.build());
  // Named ids are 0x8000 plus the entry's index in the entry stream.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find_prop_id_by_number(g1, 0x8501), 0x8000);
  EXPECT_EQ(map.find_prop_id(pstdb::ps_public_strings, L"Keywords"), 0x8001);
  EXPECT_EQ(map.find_prop_id(g1, L"X"), 0x8002);
  EXPECT_EQ(map.named_prop_of_id(0x8001), named_prop::string(pstdb::ps_public_strings, L"Keywords"));
  EXPECT_EQ(map.named_prop_of_id(0x8000), named_prop::numeric(g1, 0x8501));
  // Ids below 0x8000 have no entry; they read back as a PS_MAPI numeric of the same value.
  EXPECT_EQ(map.named_prop_of_id(0x0037), named_prop::numeric(pstdb::ps_mapi, 0x37));
  // Only 0x8000 to 0x8002 exist for three entries.
  EXPECT_THROW(map.named_prop_of_id(0x8003), pstdb::key_not_found<unsigned short>);
  EXPECT_THAT([&] { map.named_prop_at(3); }, ::testing::ThrowsMessage<std::runtime_error>("NameId index out of bounds."));
  // The GUID stream holds one GUID at index 3, so index 4 is past it.
  EXPECT_THAT([&] { map.guid_at_index(4); }, ::testing::ThrowsMessage<std::runtime_error>("Guid index out of bound."));
  EXPECT_EQ(map.find_prop_id_by_number(pstdb::ps_mapi, 0x37), 0x37);
  struct miss {
    const char* name;
    named_prop p;
  };
  const miss misses[] = {
      {"PS_MAPI id above 0x7FFF", named_prop::numeric(pstdb::ps_mapi, 0x8001)},
      {"PS_MAPI string", named_prop::string(pstdb::ps_mapi, L"Keywords")},
      {"unknown GUID", named_prop::numeric(pstdb::guid::from_string("{11111111-0000-0000-C000-000000000046}"), 1)},
      {"same hash, other GUID index", named_prop::numeric(pstdb::ps_public_strings, 0x8501)},
      {"string name case differs", named_prop::string(pstdb::ps_public_strings, L"keywords")},
      {"numeric where a string is stored", named_prop::numeric(g1, pstdb::name_crc32(utf16(L"X").data(), 2))},
  };
  for (const auto& m : misses) {
    SCOPED_TRACE(m.name);
    EXPECT_THROW(map.find_prop_id(m.p), pstdb::key_not_found<named_prop>);
    // The non-throwing lookup reports the same misses as absent.
    EXPECT_EQ(map.try_find_prop_id(m.p), std::nullopt);
  }
  EXPECT_EQ(map.try_find_prop_id_by_number(g1, 0x8501), 0x8000);
  EXPECT_EQ(map.try_find_prop_id(g1, L"X"), 0x8002);
  EXPECT_EQ(map.try_find_prop_id_by_number(pstdb::ps_mapi, 0x37), 0x37);
}

// A name the buckets miss is still found in the entry stream; a bucket record that
// names an entry of another number never answers for it.
TEST(NameIdMap, EntryStreamAnswersWhereBucketsAreWrong) {
  map_image misfiled;
  misfiled.misfile_keywords = true;
  // Keywords was filed in the wrong bucket, yet it is still found as entry 1 (id 0x8001).
  EXPECT_EQ(pstdb::name_id_map(misfiled.build()).find_prop_id(pstdb::ps_public_strings, L"Keywords"), 0x8001);
  map_image elsewhere;
  elsewhere.bucket_points_elsewhere = true;
  // The misleading bucket record names entry 2, but entry 0 is still the one returned.
  EXPECT_EQ(pstdb::name_id_map(elsewhere.build()).find_prop_id_by_number(g1, 0x8501), 0x8000);
}

TEST(NameIdMap, BucketCountZeroIsCorrupt) {
  map_image img;
  img.buckets = 0;
  // The failure is raised by the constructor, before any lookup could use the count as a modulus.
  EXPECT_THROW(pstdb::name_id_map m(img.build()), pstdb::database_corrupt);
}

TEST(NameIdMap, StringRecordPastTheStreamIsCorrupt) {
  map_image img;
  img.truncate_strings = true;
  // Construction succeeds; only the reads that reach the cut string fail.
  pstdb::name_id_map map(img.build());
  EXPECT_THROW(map.named_prop_at(2), pstdb::database_corrupt);
  EXPECT_THROW(map.string_at_offset(1000), pstdb::database_corrupt);
  // Keywords' record lies wholly inside the stream, so looking it up still works.
  EXPECT_EQ(map.find_prop_id(pstdb::ps_public_strings, L"Keywords"), 0x8001);
}

// A map that still parses but whose records do not hold together is told
// before a lookup answers from it; the quirks of other writers' buckets are not.
TEST(NameIdMap, ValidateTellsAMapWhoseRecordsDoNotHoldTogether) {
  using streams = std::map<std::uint32_t, bytes>;
  // Writes v little-endian; at() throws if the write would run past the stream.
  const auto put32 = [](bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  };
  struct row {
    const char* name;
    std::function<void(bytes&, bytes&, bytes&, streams&)> damage;
    const char* fault;  // nullptr: sound
  };
  // Faults are matched as substrings. Worked sizes: the entry stream is 3 × 8 = 24 bytes, so
  // cutting it to 20 leaves a partial record; offset 4 is entry 0's high word and offset 16 is
  // entry 2's string offset; the string stream is 26 bytes, or 24 after trimming 2; and the last
  // string's record starts at 20.
  const row rows[] = {
      {"sound", nullptr, nullptr},
      {"entry stream zeroed", [](bytes&, bytes& e, bytes&, streams&) { std::fill(e.begin(), e.end(), 0); },
       "named-property map: entry 1 holds index 0"},
      {"first entry zeroed", [](bytes&, bytes& e, bytes&, streams&) { std::fill(e.begin(), e.begin() + 8, 0); },
       "names entry 0 under another name or number, and no record names it as it stands"},
      {"two names swapped, their indexes kept",
       [](bytes&, bytes& e, bytes&, streams&) { std::swap_ranges(e.begin() + 8, e.begin() + 12, e.begin() + 16); },
       " under another name or number, and no record names it as it stands"},

      {"entries after the first zeroed",
       [](bytes&, bytes& e, bytes&, streams&) { std::fill(e.begin() + 8, e.end(), 0); },
       "named-property map: entry 1 holds index 0"},
      {"GUID stream zeroed", [](bytes& g, bytes&, bytes&, streams&) { std::fill(g.begin(), g.end(), 0); },
       "named-property map: GUID 3 is null"},
      {"GUID index past the GUID stream",
       [&](bytes&, bytes& e, bytes&, streams&) { put32(e, 4, (0u << 16) | (4u << 1)); },
       "named-property map: entry 0 names GUID 4 past the 1 of the GUID stream"},
      {"string offset past the string stream", [&](bytes&, bytes& e, bytes&, streams&) { put32(e, 16, 4000); },
       "named-property map: entry 2 names a string at 4000 past the string stream's 26 bytes"},
      {"string stream shorter than its last string",
       [](bytes&, bytes&, bytes& s, streams&) { s.resize(s.size() - 2); },
       "named-property map: entry 2 names a string of 2 bytes at 20 in the string stream's 24"},
      {"string of no bytes", [&](bytes&, bytes&, bytes& s, streams&) { put32(s, 20, 0); },
       "named-property map: entry 2 names a string of 0 bytes at 20 in the string stream's 26"},
      {"entry stream cut inside a record", [](bytes&, bytes& e, bytes&, streams&) { e.resize(20); },
       "named-property map: entry stream of 20 bytes, not a multiple of 8"},
      {"bucket record naming no entry",
       [&](bytes&, bytes&, bytes&, streams& b) { put32(b.begin()->second, 4, 7u << 16); },
       "named-property map: record 0 of bucket "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    map_image img;
    img.damage = r.damage;
    pstdb::name_id_map map(img.build());
    // A sound image must pass validate() with no exception.
    if (!r.fault) {
      EXPECT_NO_THROW(map.validate());
      continue;
    }
    EXPECT_THAT([&] { map.validate(); },
                ::testing::ThrowsMessage<pstdb::database_corrupt>(::testing::HasSubstr(r.fault)));
  }
  // Both writer quirks, a misfiled entry and a bucket record naming another entry, must pass
  // validate().
  for (const bool misfile : {false, true}) {
    map_image other;
    other.misfile_keywords = misfile;
    other.bucket_points_elsewhere = !misfile;
    EXPECT_NO_THROW(pstdb::name_id_map(other.build()).validate());
  }
}

// GUID index 0 ("no GUID") is a value the format allows: such an entry holds
// together and is found under the null GUID.
TEST(NameIdMap, AnEntryWithoutAGuidIsSound) {
  map_image img;
  img.first_guid_index = 0;
  pstdb::name_id_map map(img.build());
  EXPECT_NO_THROW(map.validate());
  // ps_none is the null GUID, which stands in for GUID index 0.
  EXPECT_EQ(map.find_prop_id_by_number(pstdb::ps_none, 0x8501), 0x8000);
  EXPECT_EQ(map.named_prop_of_id(0x8000), named_prop::numeric(pstdb::ps_none, 0x8501));
  // The entry no longer belongs to g1, so a lookup under g1 finds nothing.
  EXPECT_EQ(map.try_find_prop_id_by_number(g1, 0x8501), std::nullopt);
}

TEST(NameIdMap, CrcOfTheNodeDatabase) {
  const bytes empty;
  // With no inversion, no input leaves the register at 0.
  EXPECT_EQ(pstdb::name_crc32(empty.data(), 0), 0u);
  const bytes abc{'a', 'b', 'c'};
  // Reflected CRC-32 without the usual pre- and post-inversion.
  EXPECT_EQ(pstdb::name_crc32(abc.data(), abc.size()), 0xCA6598D0u);
  EXPECT_EQ(pstdb::guid::from_string("{00020329-0000-0000-C000-000000000046}"), pstdb::ps_public_strings);
  EXPECT_EQ(pstdb::ps_mapi.to_string(), "{00020328-0000-0000-C000-000000000046}");
}

}  // namespace
