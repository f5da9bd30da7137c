#include <string>

#include "core/TextConversion.h"
#include "pstdb/ndb/database_impl.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/file.h"

namespace pstdb {

std::shared_ptr<db_context> open_database(const std::shared_ptr<file>& f) {
  // Each variant accepts a disjoint range of header versions; only a version
  // mismatch moves on to the next one.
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
