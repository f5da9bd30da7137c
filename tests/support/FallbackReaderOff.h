#pragma once
// HTML pages whose text ConvertHTMLToText cannot make: for the life of the
// object the fallback reader acts as if libxml2 could not be loaded, and
// HeavyPage gives a page that only the fallback reads.
#include <string>

#include "mime/HTMLToText.h"

namespace orvtest {

class FallbackReaderOff {
 public:
  FallbackReaderOff() { OrvaneMIMEEngineCommon::mime_detail::SetFallbackReaderUnavailable(true); }
  ~FallbackReaderOff() { OrvaneMIMEEngineCommon::mime_detail::SetFallbackReaderUnavailable(false); }
  FallbackReaderOff(const FallbackReaderOff&) = delete;
  FallbackReaderOff& operator=(const FallbackReaderOff&) = delete;
};

// `word` inside thousands of unclosed div elements: too deep for gumbo.
inline std::string HeavyPage(const std::string& word) {
  std::string html;
  for (int k = 0; k < 3000; ++k) html += "<div>";
  return html + word;
}

}  // namespace orvtest
