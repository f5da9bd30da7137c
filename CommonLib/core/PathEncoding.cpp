/*
 * Switches Boost.Filesystem's wide-text conversion for every path to UTF-8, once per process.
 */
#include "core/PathEncoding.h"

#include <locale>
#include <mutex>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>

namespace OrvaneMIMEEngineCommon {

void UseUTF8PathConversion() {
  static std::once_flag once;
  // call_once keeps concurrent callers to a single imbue.
  std::call_once(once, [] {
    boost::filesystem::path::imbue(std::locale(std::locale::classic(), new boost::filesystem::detail::utf8_codecvt_facet));
  });
}

}  // namespace OrvaneMIMEEngineCommon
