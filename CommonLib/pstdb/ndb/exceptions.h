#pragma once
// The exception family of the node database; the property and table layer throws it too.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace pstdb {

// Base of every format error: catching it catches all damage a file can show.
class database_corrupt : public std::runtime_error {
 public:
  explicit database_corrupt(const std::string& what) : std::runtime_error(what) {}
};

// No personal-folder file at all: its header lacks the magic.
class not_a_pst_file : public database_corrupt {
 public:
  explicit not_a_pst_file(const std::string& what) : database_corrupt(what) {}
};

// The header version is not one the variant accepts.
class invalid_format : public database_corrupt {
 public:
  invalid_format() : database_corrupt("Unexpected Database Format") {}
};

// A stored check value that differs from the computed one, with where it was found.
class check_mismatch : public database_corrupt {
 public:
  check_mismatch(const std::string& what, std::uint64_t location, std::uint64_t id, std::uint32_t actual,
                 std::uint32_t expected)
      : database_corrupt(what), location_(location), id_(id), actual_(actual), expected_(expected) {}
  std::uint64_t get_location() const { return location_; }
  std::uint64_t get_id() const { return id_; }
  std::uint32_t get_actual() const { return actual_; }
  std::uint32_t get_expected() const { return expected_; }

 private:
  std::uint64_t location_;
  std::uint64_t id_;
  std::uint32_t actual_;
  std::uint32_t expected_;
};

// A header CRC: location and id 0, actual the computed CRC, expected the stored one.
class crc_fail : public check_mismatch {
 public:
  using check_mismatch::check_mismatch;
};

// A page, block or heap signature: actual computed (or found), expected stored (or required).
class sig_mismatch : public check_mismatch {
 public:
  using check_mismatch::check_mismatch;
};

class unexpected_page : public database_corrupt {
 public:
  explicit unexpected_page(const std::string& what) : database_corrupt(what) {}
};

class unexpected_block : public database_corrupt {
 public:
  explicit unexpected_block(const std::string& what) : database_corrupt(what) {}
};

// A missing key; caught where absence is expected.
template <class K>
class key_not_found : public std::exception {
 public:
  explicit key_not_found(const K& key) : key_(key) {}
  // why: what the file still says of the key, for a key the tree should give
  // but cannot ("NBT page 0x170 at offset 0xba00 gives key 0x200064 twice, ...").
  key_not_found(const K& key, std::string why) : key_(key), why_(std::move(why)) {}
  const char* what() const noexcept override { return "key not found"; }
  const K& which() const { return key_; }
  // Empty for a key the tree plainly lacks.
  const std::string& why() const { return why_; }

 private:
  K key_;
  std::string why_;
};

template <class K>
struct duplicate_key_text {
  static const char* text() { return "duplicate key"; }
};
template <>
struct duplicate_key_text<unsigned int> {
  static const char* text() { return "Node already exists"; }
};
template <>
struct duplicate_key_text<unsigned long long> {
  static const char* text() { return "Block already exists"; }
};
template <>
struct duplicate_key_text<unsigned short> {
  static const char* text() { return "Property already exists"; }
};

template <class K>
class duplicate_key : public std::exception {
 public:
  explicit duplicate_key(const K& key) : key_(key) {}
  const char* what() const noexcept override { return duplicate_key_text<K>::text(); }
  const K& which() const { return key_; }

 private:
  K key_;
};

// "fopen failed", with the system's reason (an errno value) for the caller to report.
class file_open_error : public std::runtime_error {
 public:
  explicit file_open_error(int error) : std::runtime_error("fopen failed"), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

// "fread failed": error() is the system's reason (an errno value), or 0 when
// the file ended before the bytes asked for.
class file_read_error : public std::out_of_range {
 public:
  explicit file_read_error(int error) : std::out_of_range("fread failed"), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

// A file that gave its descriptor back and cannot be read again: no descriptor to be had ("Too
// many open files", error() EMFILE), or its path no longer the file loaded (error() then 0 or
// the system's reason).
class file_unavailable : public std::runtime_error {
 public:
  file_unavailable(const std::string& what, int error) : std::runtime_error(what), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

class not_implemented : public std::logic_error {
 public:
  explicit not_implemented(const std::string& what) : std::logic_error(what) {}
};

class node_save_error : public std::runtime_error {
 public:
  explicit node_save_error(const std::string& what) : std::runtime_error(what) {}
};

class can_not_resize : public std::runtime_error {
 public:
  explicit can_not_resize(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace pstdb
