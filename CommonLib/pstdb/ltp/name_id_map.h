#pragma once
// The named-property map of a file (node 0x61): translates between property ids
// from 0x8000 up and their (property set, number or name) identities.
//
// Read side. The GUID, entry and string streams are read once and kept; the
// writer's add_named_prop must refresh them. Lookups may come from several
// threads at once (one map serves every message of a file): they take the
// map's lock, as the bag below them and the kept streams are not thread-safe.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pstdb/ltp/named_properties.h"
#include "pstdb/ltp/property_bag.h"

namespace pstdb {

class db_context;

struct named_prop {
  guid set;
  bool is_string = false;
  std::uint32_t id = 0;  // numeric id (ignored for a string name)
  std::wstring name;     // string name (empty for a numeric one)
  bool operator==(const named_prop&) const = default;

  static named_prop numeric(const guid& g, std::uint32_t id) { return {g, false, id, {}}; }
  static named_prop string(const guid& g, std::wstring name) { return {g, true, 0, std::move(name)}; }
};

// Throws at construction: pstdb::key_not_found<unsigned int> without node 0x61,
// pstdb::key_not_found<unsigned short> without a bucket count, pstdb::database_corrupt
// for a bucket count of 0.
class name_id_map {
 public:
  explicit name_id_map(const std::shared_ptr<db_context>& db);
  explicit name_id_map(std::shared_ptr<node_view> node);

  // Property id of a named property (through its hash bucket, else the first equal entry
  // of the entry stream); pstdb::key_not_found<pstdb::named_prop> when absent.
  std::uint16_t find_prop_id(const named_prop& p) const;
  // The same, empty when the map does not hold the property (also when it has no GUID
  // stream for a set of its own): for callers to whom absence is normal. Damage still throws.
  std::optional<std::uint16_t> try_find_prop_id(const named_prop& p) const;
  std::optional<std::uint16_t> try_find_prop_id(const guid& g, const std::wstring& name) const {
    return try_find_prop_id(named_prop::string(g, name));
  }
  std::optional<std::uint16_t> try_find_prop_id_by_number(const guid& g, std::uint32_t id) const {
    return try_find_prop_id(named_prop::numeric(g, id));
  }
  std::uint16_t find_prop_id(const guid& g, const std::wstring& name) const {
    return find_prop_id(named_prop::string(g, name));
  }
  std::uint16_t find_prop_id_by_number(const guid& g, std::uint32_t id) const {
    return find_prop_id(named_prop::numeric(g, id));
  }
  // The named property of an id; pstdb::key_not_found<unsigned short> past the entry stream.
  named_prop named_prop_of_id(std::uint16_t id) const;
  // Entry k; std::runtime_error "NameId index out of bounds." past the end.
  named_prop named_prop_at(std::size_t k) const;
  // Number of entries (property ids 0x8000 up to 0x8000 + count - 1).
  std::size_t size() const;
  std::uint32_t bucket_count() const { return buckets_; }

  guid guid_at_index(std::uint32_t i) const;
  std::uint32_t guid_index_of(const guid& g) const;
  std::wstring string_at_offset(std::uint32_t off) const;

  // Reads every stream and bucket of the map and checks that they hold
  // together: each entry at its own index, its GUID index (0, "no GUID",
  // included) and string record inside their streams, each bucket record
  // naming an entry, and no entry named by a record under another name or
  // number unless a record names it as it stands. Throws what the
  // first stream that cannot be read throws, else pstdb::database_corrupt naming
  // the first fault. Tells a damaged map before its lookups answer wrong or
  // fail one by one.
  void validate() const;

  const property_bag& bag() const { return bag_; }
  // A number no other map, and no earlier state of this one, has: new for
  // each map and after each add. Lets callers keep what they resolved.
  std::uint64_t version() const { return version_.load(); }

  // Adds a named property (entry, GUID, name and bucket records appended; the node is
  // saved by the caller). duplicate_key<unsigned short> "Property already exists" when it
  // resolves already; std::length_error once the map holds 0x7FFF entries. Only a
  // missing key counts as absent: other failures of the lookups propagate.
  void add_named_prop(const named_prop& p);

 private:
  std::optional<std::uint32_t> find_guid_index(const guid& g) const;
  std::optional<std::uint16_t> find_in_entries(const named_prop& p) const;
  std::optional<std::uint16_t> look_up_prop_id(const named_prop& p) const;
  std::vector<std::uint8_t> stream_or_empty(prop_tag tag) const;
  const std::vector<std::uint8_t>& stream(prop_tag tag, std::optional<std::vector<std::uint8_t>>& cache) const;

  mutable std::recursive_mutex mutex_;  // over bag_ and the kept streams
  property_bag bag_;
  std::uint32_t buckets_ = 0;
  mutable std::optional<std::vector<std::uint8_t>> guids_, entries_, strings_;
  // Answers of try_find_prop_id, kept until add_named_prop changes the map: the
  // converters look up the same few dozen properties for every item.
  struct named_prop_hash {
    std::size_t operator()(const named_prop& p) const noexcept;
  };
  mutable std::unordered_map<named_prop, std::optional<std::uint16_t>, named_prop_hash> found_;
  std::atomic<std::uint64_t> version_;
};

// CRC-32 of the node database (reflected 0xEDB88320, start 0, no final inversion);
// the hash of string names.
std::uint32_t name_crc32(const std::uint8_t* data, std::size_t n);

}  // namespace pstdb
