#include "pstwrite/MIMEPartWalker.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/CHandle.h"
#include "core/OVDataStream.h"
#include "core/OVGMimeStream.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace {

using StreamPtr = std::unique_ptr<GMimeStream, c_free<g_object_unref>>;
using FilterPtr = std::unique_ptr<GMimeFilter, c_free<g_object_unref>>;

bool IsType(GMimeContentType* type, const char* media, const char* sub) {
  return type && g_mime_content_type_is_type(type, media, sub);
}

// "inline" exactly, in any case; no disposition counts as inline too.
bool IsInline(GMimeObject* part) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  if (!disposition) return true;
  const char* value = g_mime_content_disposition_get_disposition(disposition);
  return value && std::strlen(value) == 6 && strncasecmp(value, "inline", 6) == 0;
}

bool IsPlainText(GMimeContentType* type) {
  if (IsType(type, "text", "plain")) return true;
  if (!IsType(type, "text", "*")) return false;
  const char* sub = g_mime_content_type_get_media_subtype(type);
  return !sub || !*sub;
}

bool IsFormattedText(GMimeContentType* type) {
  return IsType(type, "text", "html") || IsType(type, "text", "enriched") || IsType(type, "text", "richtext") ||
         IsType(type, "text", "rtf");
}

}  // namespace

void ClassifyMIMEPart(GMimeObject*, GMimeObject* part, gpointer data) {
  auto* set = static_cast<MIMEPartSet*>(data);
  if (!set || !part) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const bool isInline = IsInline(part);

  if (GMIME_IS_MULTIPART(part)) return;

  if (isInline) {
    if (!set->textPart && IsPlainText(type)) {
      set->textPart = RefGObject(part);
      return;
    }
    if (!set->formattedPart && IsFormattedText(type)) {
      set->formattedPart = RefGObject(part);
      return;
    }
  }
  if (IsType(type, "message", "rfc822")) {
    if (GMIME_IS_MESSAGE_PART(part)) set->messageParts.push_back(RefGObject(GMIME_MESSAGE_PART(part)));
    return;
  }
  if (IsType(type, "application", "pgp-encrypted")) {
    // The displaced text would otherwise be lost with its content.
    if (set->textPart && GMIME_IS_PART(set->textPart.get())) {
      set->inlineParts.push_back(RefGObject(GMIME_PART(set->textPart.get())));
    }
    set->textPart = RefGObject(part);
    return;
  }
  if (!GMIME_IS_PART(part)) return;
  auto leaf = RefGObject(GMIME_PART(part));
  if (isInline) {
    set->inlineParts.push_back(std::move(leaf));
  } else {
    set->attachmentParts.push_back(std::move(leaf));
  }
}

GMimeStream* OpenDecodedPartStream(GMimePart* part) {
  if (!part) return nullptr;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return nullptr;
  GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (!stream) return nullptr;
  g_mime_stream_reset(stream);
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
    case GMIME_CONTENT_ENCODING_UUENCODE: {
      GMimeStream* filtered = g_mime_stream_filter_new(stream);
      FilterPtr decoder(g_mime_filter_basic_new(encoding, FALSE));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), decoder.get());
      return filtered;
    }
    default:
      g_object_ref(stream);
      return stream;
  }
}

namespace {

// glibc loads a charset's converter module when a converter opens and unloads it
// when the last one closes, so a converter per part loads and unloads the module
// every time. One converter per charset kept open (never used) keeps it loaded;
// each is closed when the process ends.
void KeepCharsetModuleLoaded(const char* charset) {
  using IconvPtr = std::unique_ptr<std::remove_pointer_t<iconv_t>, c_free<iconv_close>>;
  static std::mutex mutex;
  static std::map<std::string, IconvPtr> kept;
  const char* name = g_mime_charset_iconv_name(charset);
  if (!name) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (kept.size() >= 64 || kept.count(name)) return;  // charsets come from the input: bounded
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd != reinterpret_cast<iconv_t>(-1)) kept.emplace(name, IconvPtr(cd));
}

}  // namespace

std::string DecodeMIMEPartToUTF8(GMimePart* part, bool crlf) {
  StreamPtr input(OpenDecodedPartStream(part));
  if (!input) return std::string();

  std::vector<FilterPtr> filters;
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  if (charset && strcasecmp(charset, "UTF-8") != 0) {
    KeepCharsetModuleLoaded(charset);
    FilterPtr convert(g_mime_filter_charset_new(charset, "UTF-8"));
    // A charset iconv does not know: the bytes are most likely Windows Latin, and
    // passing them on unchanged would lose the text in the wide conversion.
    if (!convert) {
      KeepCharsetModuleLoaded("windows-1252");
      convert.reset(g_mime_filter_charset_new("windows-1252", "UTF-8"));
    }
    if (convert) filters.push_back(std::move(convert));
  }
  if (crlf) filters.emplace_back(g_mime_filter_unix2dos_new(FALSE));

  if (!filters.empty()) {
    if (!GMIME_IS_STREAM_FILTER(input.get())) input.reset(g_mime_stream_filter_new(input.get()));
    for (const auto& filter : filters) g_mime_stream_filter_add(GMIME_STREAM_FILTER(input.get()), filter.get());
  }

  std::string result;
  StreamPtr sink(CreateOVGMimeStream(std::make_shared<OVStringData>(&result)));
  if (sink) {
    g_mime_stream_write_to_stream(input.get(), sink.get());
    g_mime_stream_flush(sink.get());
  }
  return result;
}

namespace {

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The position of the first `c` in `text` outside quoted strings; npos when none.
std::size_t FindUnquoted(const std::string& text, char c) {
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (quoted) {
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') quoted = false;
    } else if (text[i] == '"') {
      quoted = true;
    } else if (text[i] == c) {
      return i;
    }
  }
  return std::string::npos;
}

// A display name without its quotes and the backslashes that escape inside them.
std::string Unquoted(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (quoted && text[i] == '\\' && i + 1 < text.size()) out += text[++i];
    else if (text[i] == '"') quoted = !quoted;
    else out += text[i];
  }
  return out;
}

// A reading of an address header that GMime rejects as a whole (exported
// mailboxes carry values such as `"Carl Carter" <Carl Carter/NA/Enron@Enron>`):
// split at commas outside quotes, angle brackets and comments; a piece with
// `<...>` gives the name before it and the address inside, any other piece is
// an address. Names keep their encoded words decoded.
std::vector<std::pair<std::wstring, std::wstring>> LenientAddressList(const std::string& value) {
  std::vector<std::string> pieces(1);
  bool quoted = false;
  int angle = 0, comment = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) {
        pieces.back() += c;
        pieces.back() += value[++i];
        continue;
      }
      if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == '(') {
      ++comment;
    } else if (c == ')' && comment > 0) {
      --comment;
    } else if (c == ',' && angle == 0 && comment == 0) {
      pieces.emplace_back();
      continue;
    }
    pieces.back() += c;
  }
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  for (const auto& piece : pieces) {
    std::string name, address = Trim(piece);
    const auto open = FindUnquoted(piece, '<');
    const auto close = open == std::string::npos ? std::string::npos : piece.find('>', open);
    if (close != std::string::npos) {
      name = Unquoted(Trim(piece.substr(0, open)));
      address = Trim(piece.substr(open + 1, close - open - 1));
    }
    if (!name.empty()) {
      if (char* decoded = g_mime_utils_header_decode_phrase(nullptr, name.c_str())) {
        name = decoded;
        g_free(decoded);
      }
    }
    if (name.empty() && address.empty()) continue;
    pairs.emplace_back(UTF8ToWString(name), UTF8ToWString(address));
  }
  return pairs;
}

}  // namespace

std::vector<std::pair<std::wstring, std::wstring>> ParseAddressList(const std::string& value) {
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  std::unique_ptr<InternetAddressList, c_free<g_object_unref>> list(
      internet_address_list_parse(g_mime_parser_options_get_default(), value.c_str()));
  // A header with text that GMime cannot read loses no address: it is read leniently.
  if (!list || !IS_INTERNET_ADDRESS_LIST(list.get()) || internet_address_list_length(list.get()) == 0)
    return LenientAddressList(value);
  const int count = internet_address_list_length(list.get());
  bool group = false;
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list.get(), i);
    if (!address) continue;
    const char* name = internet_address_get_name(address);
    std::string text;
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      if (const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))) text = addr;
    } else if (char* rendered = internet_address_to_string(address, g_mime_format_options_get_default(), FALSE)) {
      group = true;
      text = rendered;
      g_free(rendered);
    }
    pairs.emplace_back(UTF8ToWString(name ? name : ""), UTF8ToWString(text));
  }
  // GMime drops the addresses it cannot read when others of the header parse
  // ("a@x.org, Carl Carter/NA/Enron@Enron"): more '@' than addresses read means
  // some were dropped, and the lenient reading supplies them in their places.
  if (group || static_cast<std::size_t>(std::count(value.begin(), value.end(), '@')) <= pairs.size()) return pairs;
  auto lenient = LenientAddressList(value);
  std::vector<bool> used(pairs.size(), false);
  std::vector<std::pair<std::wstring, std::wstring>> merged;
  auto same = [](const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
             return std::towlower(x) == std::towlower(y);
           });
  };
  for (auto& piece : lenient) {
    std::size_t j = 0;
    while (j < pairs.size() && (used[j] || !same(pairs[j].second, piece.second))) ++j;
    if (j < pairs.size()) {
      used[j] = true;
      merged.push_back(pairs[j]);
    } else if (piece.second.find(L'@') != std::wstring::npos) {
      merged.push_back(std::move(piece));
    }
  }
  for (std::size_t j = 0; j < pairs.size(); ++j)
    if (!used[j]) merged.push_back(pairs[j]);
  return merged;
}

std::string TextBeforeSemicolon(const std::string& text) { return text.substr(0, text.find(';')); }

}  // namespace OrvaneMIMEEngineCommon
