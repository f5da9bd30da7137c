#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "pstdb/ndb/database_impl.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/file.h"
#include "pstdb/ndb/geometry.h"

namespace pstdb {

std::shared_ptr<db_context> open_database(const std::shared_ptr<file>& f) {
  // Each variant accepts a disjoint range of header versions. The version read
  // first names the one to build (a thrown mismatch per variant tried cost
  // more than opening a small file); a file too short for the smallest header
  // goes through them all, which report it as before.
  std::vector<std::uint8_t> head(geometry_of(db_variant::ansi).header_size);
  bool haveHead = false;
  try {
    std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
    haveHead = head.size() >= 12 && f->read(head, 0) == head.size();
  } catch (const std::exception&) {
  }
  if (haveHead) {
    const std::uint16_t ver = static_cast<std::uint16_t>(head[10] | (head[11] << 8));
    if (ver < 20) return std::make_shared<database_impl<unsigned int>>(f);
    if ((ver & 0xFFFC) == 20) return std::make_shared<database_impl<unsigned long long>>(f);
    if (ver > 35) return std::make_shared<database_impl<ost2013_type>>(f);
    return nullptr;
  }
  try {
    return std::make_shared<database_impl<unsigned int>>(f);
  } catch (const invalid_format&) {
  }
  try {
    return std::make_shared<database_impl<unsigned long long>>(f);
  } catch (const invalid_format&) {
  }
  try {
    return std::make_shared<database_impl<ost2013_type>>(f);
  } catch (const invalid_format&) {
  }
  return nullptr;
}

std::shared_ptr<db_context> open_database(const std::wstring& path, bool read_only) {
  auto f = std::make_shared<file>(OrvaneStringUtilities::ToNarrowString(path), read_only);
  return open_database(f);
}

}  // namespace pstdb
