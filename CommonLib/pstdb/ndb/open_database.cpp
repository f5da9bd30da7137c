#include <string>

#include "pstdb/ndb/database_impl.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/file.h"

namespace pstdb {

namespace {

// Wide (UTF-32) path to UTF-8.
std::string narrow_path(const std::wstring& path) {
  std::string out;
  out.reserve(path.size());
  for (wchar_t wc : path) {
    auto c = static_cast<std::uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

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
  auto f = std::make_shared<file>(narrow_path(path), read_only);
  return open_database(f);
}

}  // namespace pstdb
