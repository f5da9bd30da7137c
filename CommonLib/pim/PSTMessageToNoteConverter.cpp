#include "pim/PSTMessageToNoteConverter.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "core/TextConversion.h"
#include "mime/HTMLToText.h"
#include "mime/PropertyStreamEncoders.h"
#include "pim/PIMPropertySupport.h"

using namespace OrvaneMIMEEngineCommon;
using namespace OrvaneStringUtilities;

namespace {

constexpr pstdb::prop_tag kBody = 0x1000001F;
constexpr pstdb::prop_tag kHtmlBody = 0x10130102;
constexpr pstdb::prop_tag kInternetCodePage = 0x3FDE0003;

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The charset named by a meta element near the start of an HTML text.
TextEncodingInfoPtr MetaCharset(const std::string& html) {
  std::string head = html.substr(0, 8192);
  std::transform(head.begin(), head.end(), head.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  for (auto at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const auto close = head.find('>', at);
    const auto cs = head.find("charset", at);
    if (cs == std::string::npos || (close != std::string::npos && cs > close)) continue;
    auto p = cs + 7;
    while (p < head.size() && (head[p] == ' ' || head[p] == '=' || head[p] == '"' || head[p] == '\'')) ++p;
    auto q = p;
    while (q < head.size() && (std::isalnum(static_cast<unsigned char>(head[q])) || head[q] == '-' || head[q] == '_' ||
                               head[q] == ':' || head[q] == '.'))
      ++q;
    const std::string name = head.substr(p, q - p);
    if (name.empty()) continue;
    for (const auto& [page, enc] : GetAllEncodings())
      if (enc && enc->IsSupported() && EqualsIgnoreCase(enc->GetCharsetName(), name)) return enc;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

std::int32_t PSTMessageToNoteConverter::Convert(pstdb::message& message, pstdb::pst& file, std::ostream& out) {
  TextEncodingInfoPtr encoding;
  if (file.get_db()) encoding = file.get_db()->get_text_encoding();
  return Convert(message, encoding, out);
}

std::int32_t PSTMessageToNoteConverter::Convert(pstdb::message& message, const TextEncodingInfoPtr& fileEncoding,
                                                std::ostream& out) {
  losses_.Clear();
  pstdb::property_bag bag(message.get_property_bag());
  const std::int32_t fileCodePage = fileEncoding ? fileEncoding->GetCodePage() : 1252;
  if (bag.has_property(kBody)) {
    try {
      std::ostringstream text;
      if (const auto source = BodySourceEncoding(bag, kBody, fileCodePage)) {
        auto stream = bag.open_value_stream(kBody);
        CopyStreamTranscoded(stream, source, text, GetUTF8Encoding());
        losses_.RecordGaps(PropertyUnit(kBody, "text body"), stream.gaps(), stream.size());
      }
      out << text.str();
      return 0;
    } catch (const std::exception& e) {
      losses_.Record(PropertyUnit(kBody, "text body"), e);
    }
  }
  if (!bag.has_property(kHtmlBody)) return 0;
  std::ostringstream raw;
  try {
    auto stream = bag.open_value_stream(kHtmlBody);
    CopyStreamRaw(stream, raw);
    losses_.RecordGaps(PropertyUnit(kHtmlBody, "HTML body"), stream.gaps(), stream.size());
  } catch (const std::exception& e) {
    losses_.Record(PropertyUnit(kHtmlBody, "HTML body"), e);
    return 0;
  }
  // ConvertHTMLToText reads UTF-8: decode by the internet code page, else the
  // page's own meta charset, else take it as UTF-8.
  std::string html = raw.str();
  TextEncodingInfoPtr source;
  if (bag.has_property(kInternetCodePage))
    if (auto enc = FindEncodingByCodePage(static_cast<std::int32_t>(bag.value_u32(kInternetCodePage)));
        enc && enc->IsSupported())
      source = enc;
  if (!source) source = MetaCharset(html);
  if (source && source->GetCodePage() != 65001)
    html = MultiBytesToUTF8(std::vector<unsigned char>(html.begin(), html.end()), source);
  std::string plain;
  ConvertHTMLToText(html, plain);
  out << plain;
  return 0;
}
