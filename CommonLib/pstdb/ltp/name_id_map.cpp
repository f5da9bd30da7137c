#include "pstdb/ltp/name_id_map.h"

#include <algorithm>
#include <stdexcept>

#include "core/TextConversion.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ltp/property_tags.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/crypt.h"

namespace pstdb {

// The hash of a name in the buckets is the file's own CRC of its UTF-16LE bytes.
std::uint32_t name_crc32(const std::uint8_t* data, std::size_t n) { return pst_header_crc(data, n); }

namespace {
std::atomic<std::uint64_t> last_version{0};
}  // namespace

name_id_map::name_id_map(std::shared_ptr<node_view> node) : bag_(std::move(node)), version_(++last_version) {
  buckets_ = bag_.value_u32(tag_name_id_bucket_count);
  // Every lookup divides by the bucket count.
  if (buckets_ == 0) throw_corrupt("named-property map: bucket count 0");
}

const std::vector<std::uint8_t>& name_id_map::stream(prop_tag tag,
                                                     std::optional<std::vector<std::uint8_t>>& cache) const {
  if (!cache) cache = bag_.value_bytes(tag);
  return *cache;
}

namespace {
[[noreturn]] void throw_incoherent(const std::string& what) { throw_corrupt("named-property map: " + what); }
}  // namespace

void name_id_map::validate() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Every binary value is read, as a damaged one costs the map; the buckets are kept to be
  // checked once the entries are known.
  std::vector<std::pair<std::uint32_t, prop_tag>> buckets;
  std::vector<std::uint8_t> storage;
  for (const prop_tag tag : bag_.tag_list()) {
    if (tag_type(tag) != prop_type_binary) continue;
    const std::uint32_t bucket = tag_id(tag) - tag_id(tag_name_id_bucket(0));
    if (tag_id(tag) >= tag_id(tag_name_id_bucket(0)) && bucket < buckets_)
      buckets.emplace_back(bucket, tag);
    else if (tag != tag_name_id_guid_stream && tag != tag_name_id_entry_stream && tag != tag_name_id_string_stream)
      bag_.value_view(tag, storage);
  }
  const std::vector<std::uint8_t> none;
  const auto& guids = bag_.has_property(tag_name_id_guid_stream) ? stream(tag_name_id_guid_stream, guids_) : none;
  const auto& entries = bag_.has_property(tag_name_id_entry_stream) ? stream(tag_name_id_entry_stream, entries_) : none;
  const auto& strings =
      bag_.has_property(tag_name_id_string_stream) ? stream(tag_name_id_string_stream, strings_) : none;
  if (guids.size() % 16 != 0)
    throw_incoherent("GUID stream of " + std::to_string(guids.size()) + " bytes, not a multiple of 16");
  if (entries.size() % 8 != 0)
    throw_incoherent("entry stream of " + std::to_string(entries.size()) + " bytes, not a multiple of 8");
  const std::size_t guid_count = guids.size() / 16;
  const std::size_t entry_count = entries.size() / 8;
  // A zeroed stream still parses: its GUIDs all null, its entries all (null set, number 0) at index 0.
  for (std::size_t k = 0; k < guid_count; ++k)
    if (std::all_of(guids.begin() + static_cast<std::ptrdiff_t>(16 * k),
                    guids.begin() + static_cast<std::ptrdiff_t>(16 * k + 16), [](std::uint8_t b) { return b == 0; }))
      throw_incoherent("GUID " + std::to_string(k + 3) + " is null");
  // GUID index 0 ("no GUID") is one the format allows. Texts are made only
  // for a fault: a sound map of a thousand entries is judged at every open.
  const auto entry_at = [](std::size_t k) { return "entry " + std::to_string(k); };
  const auto check_guid = [&](std::uint64_t r, std::size_t k) {
    const std::uint64_t g = (r >> 33) & 0x7FFF;
    if (g >= 3 && g - 3 >= guid_count)
      throw_incoherent(entry_at(k) + " names GUID " + std::to_string(g) + " past the " + std::to_string(guid_count) +
                       " of the GUID stream");
  };
  const byte_reader entry_reader(entries, "entry stream");
  const byte_reader string_reader(strings, "string stream");
  // Each entry as its bucket records hold it: bits 32-63 (index, GUID index,
  // string flag) and its hash (its number, or the CRC of its name).
  std::vector<std::uint64_t> held(entry_count);
  for (std::size_t k = 0; k < entry_count; ++k) {
    const std::uint64_t r = entry_reader.u64_at(8 * k);
    if ((r >> 48) != k) throw_incoherent(entry_at(k) + " holds index " + std::to_string(r >> 48));
    check_guid(r, k);
    held[k] = r;
    if (!(r & (1ull << 32))) continue;
    const std::uint64_t offset = static_cast<std::uint32_t>(r);
    if (offset > strings.size() || strings.size() - offset < 4)
      throw_incoherent(entry_at(k) + " names a string at " + std::to_string(offset) + " past the string stream's " +
                       std::to_string(strings.size()) + " bytes");
    const std::uint64_t length = string_reader.u32_at(offset);
    if (length == 0 || length % 2 != 0 || length > strings.size() - offset - 4)
      throw_incoherent(entry_at(k) + " names a string of " + std::to_string(length) + " bytes at " +
                       std::to_string(offset) + " in the string stream's " + std::to_string(strings.size()));
    const auto name = string_reader.slice(offset + 4, length, "name").data();
    held[k] = (r & ~0xFFFFFFFFull) | name_crc32(name.data(), name.size());
  }
  // Records of other writers may point at unrelated entries (lookups check what
  // they find), but never past the entry stream. An entry that a record names
  // under another name or number, and that no record names as it stands, has
  // had its name changed under its records (two names swapped): lookups by the
  // buckets would answer with the wrong property.
  const auto record_at = [](std::uint32_t bucket, std::size_t off) {
    return "record " + std::to_string(off / 8) + " of bucket " + std::to_string(bucket);
  };
  std::vector<bool> recorded(entry_count);
  struct contradiction {
    std::uint32_t bucket;
    std::size_t off, entry;
  };
  std::vector<contradiction> contradicted;
  for (const auto& [bucket, tag] : buckets) {
    // Read in place where the map's heap holds it.
    const auto records = bag_.value_view(tag, storage);
    const byte_reader bucket_reader(records, "bucket records");
    for (std::size_t off = 0; off + 8 <= records.size(); off += 8) {
      const std::uint64_t r = bucket_reader.u64_at(off);
      const std::size_t k = static_cast<std::size_t>(r >> 48);
      if (k >= entry_count)
        throw_incoherent(record_at(bucket, off) + " names entry " + std::to_string(k) + " of " +
                         std::to_string(entry_count));
      if (r == held[k])
        recorded[k] = true;
      else
        contradicted.push_back({bucket, off, k});
    }
  }
  for (const contradiction& c : contradicted)
    if (!recorded[c.entry])
      throw_incoherent(record_at(c.bucket, c.off) + " names entry " + std::to_string(c.entry) +
                       " under another name or number, and no record names it as it stands");
}

std::size_t name_id_map::size() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!bag_.has_property(tag_name_id_entry_stream)) return 0;
  return stream(tag_name_id_entry_stream, entries_).size() / 8;
}

guid name_id_map::guid_at_index(std::uint32_t i) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (i == 0) return ps_none;
  if (i == 1) return ps_mapi;
  if (i == 2) return ps_public_strings;
  const auto& s = stream(tag_name_id_guid_stream, guids_);
  const std::uint32_t count = static_cast<std::uint32_t>((s.size() / 16) % 65536);
  if (i - 3 >= count) throw std::runtime_error("Guid index out of bound.");
  guid g;
  std::copy_n(s.begin() + static_cast<std::ptrdiff_t>((i - 3) * 16), 16, g.bytes.begin());
  return g;
}

// Empty for a set the GUID stream does not hold; a map without the stream raises the
// bag's key_not_found<unsigned short>.
std::optional<std::uint32_t> name_id_map::find_guid_index(const guid& g) const {
  if (g == ps_none) return 0;
  if (g == ps_mapi) return 1;
  if (g == ps_public_strings) return 2;
  const auto& s = stream(tag_name_id_guid_stream, guids_);
  for (std::size_t k = 0; k + 16 <= s.size(); k += 16)
    if (std::equal(g.bytes.begin(), g.bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(k)))
      return static_cast<std::uint32_t>(k / 16 + 3);
  return std::nullopt;
}

std::uint32_t name_id_map::guid_index_of(const guid& g) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto index = find_guid_index(g)) return *index;
  throw key_not_found<guid>(g);
}

std::wstring name_id_map::string_at_offset(std::uint32_t off) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto& s = stream(tag_name_id_string_stream, strings_);
  const byte_reader strings(s, "string stream");
  const auto text = strings.slice(std::uint64_t{off} + 4, strings.u32_at(off), "string");
  return OrvaneStringUtilities::UTF16LEBytesToWString(text.data().data(), text.size());
}

named_prop name_id_map::named_prop_at(std::size_t k) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto& e = stream(tag_name_id_entry_stream, entries_);
  if (k >= e.size() / 8) throw std::runtime_error("NameId index out of bounds.");
  const std::uint64_t r = byte_reader(e, "entry stream").u64_at(8 * k);
  const guid g = guid_at_index(static_cast<std::uint32_t>((r >> 33) & 0x7FFF));
  if (r & (1ull << 32)) return named_prop::string(g, string_at_offset(static_cast<std::uint32_t>(r)));
  return named_prop::numeric(g, static_cast<std::uint32_t>(r));
}

named_prop name_id_map::named_prop_of_id(std::uint16_t id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (id < 0x8000) return named_prop::numeric(ps_mapi, id);
  const std::size_t k = id - 0x8000u;
  const auto& e = stream(tag_name_id_entry_stream, entries_);
  if (k >= e.size() / 8) throw key_not_found<unsigned short>(id);
  return named_prop_at(k);
}

std::uint16_t name_id_map::find_prop_id(const named_prop& p) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto id = try_find_prop_id(p)) return *id;
  find_guid_index(p.set);  // a map without a GUID stream reports that, as it always has
  throw key_not_found<named_prop>(p);
}

std::size_t name_id_map::named_prop_hash::operator()(const named_prop& p) const noexcept {
  std::size_t h = std::hash<std::wstring>{}(p.name) ^ (static_cast<std::size_t>(p.id) * 0x9E3779B97F4A7C15ull);
  for (std::uint8_t b : p.set.bytes) h = (h ^ b) * 0x100000001B3ull;
  return h ^ static_cast<std::size_t>(p.is_string);
}

std::optional<std::uint16_t> name_id_map::try_find_prop_id(const named_prop& p) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auto it = found_.find(p); it != found_.end()) return it->second;
  // A lookup that throws (damage) is not kept: it throws again next time.
  const std::optional<std::uint16_t> id = look_up_prop_id(p);
  found_.emplace(p, id);
  return id;
}

std::optional<std::uint16_t> name_id_map::look_up_prop_id(const named_prop& p) const {
  const bool well_known = p.set == ps_none || p.set == ps_mapi || p.set == ps_public_strings;
  if (!well_known && !bag_.has_property(tag_name_id_guid_stream)) return std::nullopt;
  const std::optional<std::uint32_t> found = find_guid_index(p.set);
  if (!found) return std::nullopt;
  const std::uint32_t g = *found;
  if (g == 1) {
    if (!p.is_string && p.id < 0x8000) return static_cast<std::uint16_t>(p.id);
    return std::nullopt;
  }
  const std::uint32_t n = p.is_string ? 1 : 0;
  std::uint32_t hash = p.id;
  if (p.is_string) {
    std::vector<std::uint8_t> utf16;
    utf16.reserve(p.name.size() * 2);
    for (wchar_t wc : p.name) {
      const auto c = static_cast<std::uint32_t>(wc);
      auto put = [&](std::uint32_t u) {
        utf16.push_back(static_cast<std::uint8_t>(u));
        utf16.push_back(static_cast<std::uint8_t>(u >> 8));
      };
      if (c >= 0x10000) {
        put(0xD800 + ((c - 0x10000) >> 10));
        put(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        put(c);
      }
    }
    hash = name_crc32(utf16.data(), utf16.size());
  }
  const std::uint32_t bucket = (hash ^ ((g << 1) | n)) % buckets_;
  const prop_tag bucket_tag = tag_name_id_bucket(bucket);
  if (!bag_.has_property(bucket_tag)) return find_in_entries(p);
  const auto records = bag_.value_bytes(bucket_tag);
  const byte_reader bucket_records(records, "bucket records");
  for (std::size_t off = 0; off + 8 <= records.size(); off += 8) {
    const std::uint64_t r = bucket_records.u64_at(off);
    if (static_cast<std::uint32_t>(r) != hash || ((r >> 32) & 1) != n || ((r >> 33) & 0x7FFF) != g) continue;
    const auto idx = static_cast<std::uint16_t>(r >> 48);
    if (!p.is_string) {
      // The record must name an entry of the same number and set: files written by
      // other programs carry bucket records that point at unrelated entries.
      const auto& e = stream(tag_name_id_entry_stream, entries_);
      if (static_cast<std::size_t>(idx) >= e.size() / 8) continue;
      const std::uint64_t entry = byte_reader(e, "entry stream").u64_at(8 * std::size_t{idx});
      if (static_cast<std::uint32_t>(entry) != p.id || ((entry >> 32) & 1) != 0 || ((entry >> 33) & 0x7FFF) != g)
        continue;
    } else {
      named_prop found;
      try {
        found = named_prop_at(idx);
      } catch (const std::runtime_error&) {
        continue;  // a bucket record whose entry is missing or broken cannot match
      }
      if (found.name != p.name) continue;
    }
    return static_cast<std::uint16_t>(idx ^ 0x8000);
  }
  return find_in_entries(p);
}

// Some writers file entries under other buckets, or give a well-known property set
// an index of its own in the GUID stream (enron.pst puts 17 of its 165 names where the
// hash does not lead). The entry stream itself is authoritative: a name that the
// buckets miss is looked for there before it is reported missing.
std::optional<std::uint16_t> name_id_map::find_in_entries(const named_prop& p) const {
  if (!bag_.has_property(tag_name_id_entry_stream)) return std::nullopt;
  const auto& e = stream(tag_name_id_entry_stream, entries_);
  const byte_reader entries(e, "entry stream");
  const std::size_t count = std::min<std::size_t>(e.size() / 8, 0x8000);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t r = entries.u64_at(8 * k);
    if (((r >> 32) & 1) != (p.is_string ? 1u : 0u)) continue;
    if (!p.is_string && static_cast<std::uint32_t>(r) != p.id) continue;
    try {
      if (guid_at_index(static_cast<std::uint32_t>((r >> 33) & 0x7FFF)) != p.set) continue;
      if (p.is_string && string_at_offset(static_cast<std::uint32_t>(r)) != p.name) continue;
    } catch (const std::runtime_error&) {
      continue;  // a broken entry matches nothing
    }
    return static_cast<std::uint16_t>(0x8000 + k);
  }
  return std::nullopt;
}

}  // namespace pstdb

// ---------------------------------------------------------------- write side

namespace pstdb {

namespace {
std::vector<std::uint8_t> utf16_bytes(const std::wstring& name) {
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (wchar_t wc : name) {
    const auto c = static_cast<std::uint32_t>(wc);
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}
void append_le(std::vector<std::uint8_t>& b, std::uint64_t v, int width) {
  for (int k = 0; k < width; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
}  // namespace

std::vector<std::uint8_t> name_id_map::stream_or_empty(prop_tag tag) const {
  if (!bag_.has_property(tag)) return {};
  return bag_.value_bytes(tag);
}

void name_id_map::add_named_prop(const named_prop& p) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (try_find_prop_id(p)) throw duplicate_key<unsigned short>(static_cast<unsigned short>(p.id));
  found_.clear();  // before the first write: an add that fails half-way leaves no stale answer
  version_ = ++last_version;
  auto entries = stream_or_empty(tag_name_id_entry_stream);
  const std::uint64_t e = entries.size() / 8;
  if (e >= 0x7FFF) throw std::length_error("named-property map holds 32767 entries already");
  const std::uint32_t n = p.is_string ? 1 : 0;
  std::uint32_t w;
  if (p.set == ps_mapi) {
    w = 1;
  } else if (p.set == ps_public_strings) {
    w = 2;
  } else {
    auto guids = stream_or_empty(tag_name_id_guid_stream);
    w = 0;
    for (std::size_t k = 0; k + 16 <= guids.size(); k += 16)
      if (std::equal(p.set.bytes.begin(), p.set.bytes.end(), guids.begin() + static_cast<std::ptrdiff_t>(k))) {
        w = static_cast<std::uint32_t>(k / 16 + 3);
        break;
      }
    if (p.set == ps_none) w = 0;
    if (w == 0 && !(p.set == ps_none)) {
      if (guids.size() / 16 + 3 > 0x7FFF) throw std::length_error("named-property map holds too many GUIDs");
      w = static_cast<std::uint32_t>(guids.size() / 16 + 3);
      guids.insert(guids.end(), p.set.bytes.begin(), p.set.bytes.end());
      bag_.write_binary_prop(tag_name_id_guid_stream, guids);
    }
  }
  std::uint32_t hash = p.id, prop_field = p.id;
  if (p.is_string) {
    auto utf16 = utf16_bytes(p.name);
    hash = name_crc32(utf16.data(), utf16.size());
    auto strings = stream_or_empty(tag_name_id_string_stream);
    prop_field = static_cast<std::uint32_t>(strings.size());
    append_le(strings, utf16.size(), 4);
    strings.insert(strings.end(), utf16.begin(), utf16.end());
    bag_.write_binary_prop(tag_name_id_string_stream, strings);
  }
  const std::uint32_t index_field = static_cast<std::uint32_t>((e << 16) | (w << 1) | n);
  append_le(entries, prop_field, 4);
  append_le(entries, index_field, 4);
  bag_.write_binary_prop(tag_name_id_entry_stream, entries);
  const std::uint32_t bucket = (hash ^ ((w << 1) | n)) % buckets_;
  const prop_tag bucket_tag = tag_name_id_bucket(bucket);
  auto records = stream_or_empty(bucket_tag);
  append_le(records, hash, 4);
  append_le(records, index_field, 4);
  bag_.write_binary_prop(bucket_tag, records);
  guids_.reset();
  entries_.reset();
  strings_.reset();
  found_.clear();
  version_ = ++last_version;
}

}  // namespace pstdb
