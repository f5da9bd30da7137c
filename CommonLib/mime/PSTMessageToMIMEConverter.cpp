#include "mime/PSTMessageToMIMEConverter.h"
#include "mime/PSTMessageToMIMEParts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <functional>
#include <streambuf>

#include "core/RewindableOutput.h"
#include "core/TextConversion.h"
#include "core/TextEncoding.h"
#include "core/UUIDString.h"
#include "mime/CompressedRTF.h"
#include "mime/MIMEBodyText.h"
#include "mime/MboxrdQuoter.h"
#include "mime/RTFToHTML.h"
#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ltp/property_tags.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;
using mimeparts::Put;

using OrvaneStringUtilities::FindEncodingByCodePage;
using OrvaneStringUtilities::TextEncodingInfoPtr;

const std::array<std::string, 5> MIMEBoundaryPrefix = {
    "----=_NEXTPART_MIXED_",         "----=_NEXTPART_RELATED_",  "----=_NEXTPART_ALTERNATE_",
    "----=_NEXTPART_PLAINTEXTONLY_", "----=_NEXTPART_HTMLONLY_",
};

std::atomic<std::uint64_t> PSTMessageToMIMEConverter::boundaryCounter{0};

namespace {

// "EEE MMM dd HH:mm:ss yyyy" in the host's zone with English names: mail
// readers parse the separator line, whatever the locale of the writer.
std::string FromLineDate(std::time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    t = 0;
    gmtime_r(&t, &tm);
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s %s %02d %02d:%02d:%02d %lld", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(tm.tm_year) + 1900);
  return buffer;
}

// Hands what is written to `out` through mboxrd quoting, keeping the last
// bytes for the blank line that ends the entry.
class QuotingOutput : public std::streambuf {
 public:
  explicit QuotingOutput(std::ostream& out) : out_(out) {}
  void Reset() {
    quoter_ = MboxrdQuoter();
    tailSize_ = 0;
  }
  void Finish() { quoter_.Finish(out_); }
  std::string_view Tail() const { return std::string_view(tail_ + 2 - tailSize_, tailSize_); }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char b = static_cast<char>(c);
    xsputn(&b, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto size = static_cast<std::size_t>(n);
    quoter_.Put(std::string_view(s, size), out_);
    for (std::size_t i = size - std::min<std::size_t>(size, 2); i < size; ++i) {
      tail_[0] = tail_[1];
      tail_[1] = s[i];
      tailSize_ = std::min<std::size_t>(tailSize_ + 1, 2);
    }
    return n;
  }

 private:
  std::ostream& out_;
  MboxrdQuoter quoter_;
  char tail_[2] = {0, 0};
  std::size_t tailSize_ = 0;
};

}  // namespace

// One rendered body part: its content in transfer form with the converter's
// line ends (no line end after the last line).
struct PSTMessageToMIMEConverter::Piece {
  std::string charset;        // charset parameter inside a multipart; empty: none
  std::string singleCharset;  // the same when the part is the whole message
  std::string transferEncoding;
  std::string content;
};

PSTMessageToMIMEConverter::PSTMessageToMIMEConverter(bool mboxFromLine, bool lfNewlines, bool unicodeStore,
                                                     std::int32_t defaultCodePage)
    : mboxFromLine_(mboxFromLine),
      lfNewlines_(lfNewlines),
      newline_(lfNewlines ? "\n" : "\r\n"),
      defaultCodePage_(defaultCodePage),
      unicodeStore_(unicodeStore),
      messageIdToken_(GenerateUUIDString()) {
  std::uint64_t expected = 0;
  boundaryCounter.compare_exchange_strong(expected, static_cast<std::uint64_t>(std::time(nullptr)));
}

PSTMessageToMIMEConverter::~PSTMessageToMIMEConverter() = default;

std::int32_t PSTMessageToMIMEConverter::Convert(std::ostream& out, const std::shared_ptr<pstdb::message>& message) {
  return Convert(out, message, std::nullopt);
}

std::int32_t PSTMessageToMIMEConverter::Convert(std::ostream& out, const std::shared_ptr<pstdb::message>& message,
                                                const std::optional<std::wstring>& subjectPrefix) {
  if (!message) return 2;
  RewindableOutput* const direct = RewindableOutput::Of(out);
  std::string held;
  StringOutputBuffer heldBuffer(held);
  std::ostream heldStream(&heldBuffer);
  std::ostream& sink = direct ? out : heldStream;
  RewindableOutput& rewind = direct ? *direct : heldBuffer;
  // An mbox entry: every line that would read as a separator gets one more
  // '>', and a blank line ends the entry before the next separator.
  const bool quoted = lfNewlines_ && depth_ == 0;
  QuotingOutput quoting(sink);
  std::ostream quotingStream(&quoting);
  RenderRestartable(quoted ? quotingStream : sink, rewind, message, subjectPrefix, [&] {
    if (lfNewlines_ && mboxFromLine_) {
      auto& bag = message->get_property_bag();
      std::time_t when = std::time(nullptr);
      for (const pstdb::prop_tag tag : {tag_delivery_time, tag_client_submit_time}) {
        if (!bag.has_property(tag)) continue;
        when = ReadOrRecord(losses_, UnitOfProperty{tag}, when, [&] { return pstdb::read_prop_time_t(bag, tag); });
        break;
      }
      Put(sink, "From - " + FromLineDate(when) + newline_);
    }
    quoting.Reset();
  });
  if (quoted) {
    quoting.Finish();
    // The message's last line is ended, then one blank line of the entry's
    // own: readers drop that one line, so a message that ends blank (an empty
    // body after its header block) keeps its blank line.
    const std::string_view lastBytes = quoting.Tail();
    const bool lineEnded = !lastBytes.empty() && lastBytes.back() == '\n';
    if (mboxFromLine_) Put(sink, lineEnded ? std::string_view("\n") : std::string_view("\n\n"));
  }
  if (!direct) Put(out, held);
  return out && sink ? 0 : 1;
}

void PSTMessageToMIMEConverter::RenderRestartable(std::ostream& out, RewindableOutput& rewind,
                                                  const std::shared_ptr<pstdb::message>& message,
                                                  const std::optional<std::wstring>& subjectPrefix,
                                                  const std::function<void()>& begin) {
  failedRows_.clear();
  const bool rewound = RenderRestarting(out, rewind, [&] {
    losses_.Clear();
    begin();
    ConvertAtDepth(out, message, subjectPrefix);
    out.flush();
  });
  if (!rewound) out.setstate(std::ios_base::badbit);
}

std::int32_t PSTMessageToMIMEConverter::ConvertAtDepth(std::ostream& out,
                                                       const std::shared_ptr<pstdb::message>& message,
                                                       const std::optional<std::wstring>& subjectPrefix) {
  boundaryNumber_ = ++boundaryCounter;
  switch (ClassifySecureMessage(*message)) {
    case kSecureMessageOpaque:
      ConvertOpaqueSecureMessage(out, *message, subjectPrefix);
      break;
    case kSecureMessageSigned:
      ConvertSignedMessage(out, *message, subjectPrefix);
      break;
    default:
      ConvertNormalMessage(out, *message, subjectPrefix);
      break;
  }
  return 0;
}

SecureMessageKind PSTMessageToMIMEConverter::ClassifySecureMessage(pstdb::message& message) {
  auto& bag = message.get_property_bag();
  if (!bag.has_property(tag_message_class)) return kSecureMessageNormal;
  try {
    if (!message.has_attachment_table() || message.attachment_table().size() != 1) return kSecureMessageNormal;
    const std::wstring cls = pstdb::read_prop_wstring(bag, tag_message_class);
    auto equalsIgnoringCase = [&](std::wstring_view word) {
      if (cls.size() != word.size()) return false;
      for (std::size_t i = 0; i < word.size(); ++i)
        if (std::towlower(cls[i]) != std::towlower(word[i])) return false;
      return true;
    };
    if (!equalsIgnoringCase(L"IPM.Note.SMIME.MultipartSigned") && !equalsIgnoringCase(L"IPM.Note.SMIME") &&
        !equalsIgnoringCase(L"IPM.Note.GpgOL.OpaqueEncrypted"))
      return kSecureMessageNormal;
    auto att = *message.attachment_begin_iterator();
    auto& abag = att->get_property_bag();
    const std::wstring tag =
        abag.has_property(tag_attach_mime_tag) ? pstdb::read_prop_wstring(abag, tag_attach_mime_tag) : L"";
    if (tag == L"multipart/signed") return kSecureMessageSigned;
    if (tag == L"application/pkcs7-mime" || tag == L"application/x-pkcs7-mime") return kSecureMessageOpaque;
    if (tag == L"application/octet-stream" && abag.has_property(tag_attach_filename)) {
      const std::wstring name = pstdb::read_prop_wstring(abag, tag_attach_filename);
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, L".p7m") == 0) return kSecureMessageOpaque;
    }
  } catch (const std::exception&) {
    // A secure message whose only attachment cannot be read is written as a
    // normal one, which leaves the damaged attachment out.
  }
  return kSecureMessageNormal;
}

std::string PSTMessageToMIMEConverter::Boundary(MIMEBoundaryKind kind) const {
  std::string b = MIMEBoundaryPrefix[kind] + std::to_string(boundaryNumber_);
  if (depth_ > 0) b += "_" + std::to_string(depth_);
  return b;
}

void PSTMessageToMIMEConverter::WriteLine(std::ostream& out, std::string_view text) const {
  Put(out, text);
  Put(out, newline_);
}

void PSTMessageToMIMEConverter::Warn(std::string what, std::string why) {
  losses_.Record(std::move(what), std::move(why));
}

void PSTMessageToMIMEConverter::Warn(std::string what, const std::exception& e) {
  losses_.Record(std::move(what), e);
}

void PSTMessageToMIMEConverter::ConvertNormalMessage(std::ostream& out, pstdb::message& message,
                                                     const std::optional<std::wstring>& prefix) {
  auto& bag = message.get_property_bag();
  textCodePage_ = htmlCodePage_ = 0;
  // Boundaries of a normal message depend only on the message.
  boundaryNumber_ = message.get_id();
  if (bag.has_property(tag_internet_cpid))
    textCodePage_ = htmlCodePage_ = static_cast<std::int32_t>(bag.value_u32(tag_internet_cpid));
  AnalyseMessageParts(message);

  // Every part is rendered before the structure is written, so a part that
  // cannot be read is left out whole and the structure stays sound.
  Piece text, html;
  const bool hasText = RenderTextBody(message, text);
  bool hasHtml = RenderHtmlBody(message, html, true);
  if (!hasHtml && bag.has_property(tag_html) && bag.has_property(tag_rtf_compressed)) {
    // The stored HTML cannot be read: the RTF body stands in for it.
    try {
      if (ConvertRtfBodyToHtml(message)) {
        htmlCodePage_ = 65001;
        hasHtml = RenderHtmlBody(message, html, false);
      }
    } catch (const std::exception& e) {
      rtfHtml_.clear();
      FreeRtfObjects(rtfObjects_);
      Warn(PropertyUnit(tag_rtf_compressed, "RTF body"), e);
    }
  }
  PlanAttachments(message);
  std::uint8_t flags = bodyFlags_ & ~(kMIMEBodyPlainOnly | kMIMEBodyHtmlOnly | kMIMEBodyAlternative |
                                      kMIMEBodyRelated | kMIMEBodyMixed);
  if (hasText && hasHtml)
    flags |= kMIMEBodyAlternative;
  else if (hasText)
    flags |= kMIMEBodyPlainOnly;
  else if (hasHtml)
    flags |= kMIMEBodyHtmlOnly;
  for (const auto& part : attachments_)
    if (part.write) flags |= part.related ? kMIMEBodyRelated : kMIMEBodyMixed;
  if (!rtfObjects_.empty()) flags |= kMIMEBodyMixed;
  bodyFlags_ = flags;

  // What the header block loses is named after what the attachments lose, as
  // when every part was rendered before the structure was written.
  ItemLosses beforeHeaders = std::move(losses_);
  losses_.Clear();
  WriteHeaderBlock(out, message, prefix);
  std::swap(beforeHeaders, losses_);
  const ItemLosses& headerLosses = beforeHeaders;
  WriteMultipartHeader(out, hasText ? &text : nullptr, hasHtml ? &html : nullptr);
  WriteBodies(out, hasText ? &text : nullptr, hasHtml ? &html : nullptr);
  if (topKind_ != kMIMEBodyAlternative && (bodyFlags_ & kMIMEBodyAlternative)) {
    Put(out, newline_);
    WriteLine(out, "--" + Boundary(kBoundaryAlternate) + "--");
    Put(out, newline_);
  }
  WriteAttachments(out);
  losses_.Append(headerLosses);
  if (!rtfObjects_.empty()) {
    WriteRtfEmbeddedObjects(out);
    FreeRtfObjects(rtfObjects_);
  }
  auto close = [&](MIMEBoundaryKind kind) {
    Put(out, newline_);
    WriteLine(out, "--" + Boundary(kind) + "--");
    Put(out, newline_);
    Put(out, newline_);
  };
  switch (topKind_) {
    case kMIMEBodyRelated:
      close(kBoundaryRelated);
      break;
    case kMIMEBodyMixed:
      close(kBoundaryMixed);
      break;
    case kMIMEBodyAlternative:
      close(kBoundaryAlternate);
      break;
    default:
      // A single part ends with its own line end (WriteBodies); a message
      // without any body ends after its header block.
      break;
  }
}

void PSTMessageToMIMEConverter::AnalyseMessageParts(pstdb::message& message) {
  bodyFlags_ = 0;
  rtfHtml_.clear();
  FreeRtfObjects(rtfObjects_);
  auto& bag = message.get_property_bag();
  try {
    if (message.has_attachment_table() && message.attachment_table().size() > 0) {
      for (auto it = message.attachment_begin_iterator(), end = message.attachment_end_iterator(); it != end; ++it) {
        try {
          auto att = *it;
          auto& abag = att->get_property_bag();
          if (!IsVisibleAttachment(abag)) continue;
          const bool related = abag.has_property(tag_attach_content_id) &&
                               !pstdb::read_prop_wstring(abag, tag_attach_content_id).empty();
          bodyFlags_ |= related ? kMIMEBodyRelated : kMIMEBodyMixed;
        } catch (const std::exception&) {
          // Counted again, and reported, when the attachments are written.
        }
      }
    }
  } catch (const std::exception& e) {
    Warn("attachment table", e);
  }

  bool hasHtml = bag.has_property(tag_html);
  if (!hasHtml && bag.has_property(tag_rtf_compressed)) {
    try {
      if (ConvertRtfBodyToHtml(message)) {
        htmlCodePage_ = 65001;
        hasHtml = true;
        if (!rtfObjects_.empty()) bodyFlags_ |= kMIMEBodyMixed;
      } else {
        // No HTML: the pictures have no body to belong to.
        rtfHtml_.clear();
        FreeRtfObjects(rtfObjects_);
      }
    } catch (const std::exception& e) {
      rtfHtml_.clear();
      FreeRtfObjects(rtfObjects_);
      Warn(PropertyUnit(tag_rtf_compressed, "RTF body"), e);
    }
  }
  if (bag.has_property(tag_body))
    bodyFlags_ |= hasHtml ? kMIMEBodyAlternative : kMIMEBodyPlainOnly;
  else if (hasHtml)
    bodyFlags_ |= kMIMEBodyHtmlOnly;
}

bool PSTMessageToMIMEConverter::ConvertRtfBodyToHtml(pstdb::message& message) {
  auto& bag = message.get_property_bag();
  if (!bag.has_property(tag_rtf_compressed)) return false;
  TellStoredType(bag, tag_rtf_compressed, "RTF body");
  const std::vector<std::uint8_t> compressed = bag.value_bytes(tag_rtf_compressed);
  std::vector<std::uint8_t> rtf;
  std::vector<RtfPicture> pictures;
  std::string headerFault;
  DecompressRTF(compressed, rtf, pictures, &headerFault);
  if (!headerFault.empty()) Warn(PropertyUnit(tag_rtf_compressed, "RTF body"), std::move(headerFault));
  std::vector<std::uint8_t> withoutPictures;
  ExtractRTFPictures(rtf, pictures, withoutPictures, rtfObjects_);
  FreeRtfPictures(pictures);
  return ConvertRTFToHTML(withoutPictures, rtfHtml_);
}

void PSTMessageToMIMEConverter::WriteMultipartHeader(std::ostream& out, const Piece* text, const Piece* html) {
  if (bodyFlags_ & kMIMEBodyMixed)
    topKind_ = kMIMEBodyMixed;
  else if (bodyFlags_ & kMIMEBodyRelated)
    topKind_ = kMIMEBodyRelated;
  else if (bodyFlags_ & kMIMEBodyAlternative)
    topKind_ = kMIMEBodyAlternative;
  else if (bodyFlags_ & kMIMEBodyHtmlOnly)
    topKind_ = kMIMEBodyHtmlOnly;
  else
    topKind_ = kMIMEBodyPlainOnly;

  auto open = [&](const char* type, MIMEBoundaryKind kind) {
    WriteLine(out, std::string("Content-Type: multipart/") + type + ";");
    WriteLine(out, " boundary=\"" + Boundary(kind) + "\"");
    Put(out, newline_);
    WriteLine(out, "This is a multi-part message in MIME 1.0 format");
    Put(out, newline_);
  };
  switch (topKind_) {
    case kMIMEBodyMixed:
      open("mixed", kBoundaryMixed);
      WriteLine(out, "--" + Boundary(kBoundaryMixed));
      if (bodyFlags_ & kMIMEBodyRelated) {
        WriteLine(out, "Content-Type: multipart/related;");
        WriteLine(out, " boundary=\"" + Boundary(kBoundaryRelated) + "\"");
        Put(out, newline_);
        WriteLine(out, "--" + Boundary(kBoundaryRelated));
      }
      break;
    case kMIMEBodyRelated:
      open("related", kBoundaryRelated);
      WriteLine(out, "--" + Boundary(kBoundaryRelated));
      break;
    case kMIMEBodyAlternative:
      open("alternative", kBoundaryAlternate);
      break;
    case kMIMEBodyHtmlOnly: {
      std::string line = "Content-Type: text/html";
      if (html && !html->singleCharset.empty()) line += ";charset=\"" + html->singleCharset + "\"";
      WriteLine(out, line);
      if (html) WriteLine(out, "Content-Transfer-Encoding: " + html->transferEncoding);
      Put(out, newline_);
      break;
    }
    default: {
      std::string line = "Content-Type: text/plain";
      if (text) {
        line += ";charset=\"" + text->singleCharset + "\"";
        WriteLine(out, line);
        WriteLine(out, "Content-Transfer-Encoding: " + text->transferEncoding);
      } else {
        // No body at all: the charset the text would have had.
        line += ";charset=\"" + std::string(unicodeStore_ ? "utf-8" : DefaultCharsetName()) + "\"";
        WriteLine(out, line);
      }
      Put(out, newline_);
      break;
    }
  }
  if (topKind_ != kMIMEBodyAlternative && (bodyFlags_ & kMIMEBodyAlternative)) {
    WriteLine(out, "Content-Type: multipart/alternative;");
    WriteLine(out, " boundary=\"" + Boundary(kBoundaryAlternate) + "\"");
    WriteLine(out, "Content-Disposition: inline");
  }
}

std::string PSTMessageToMIMEConverter::DefaultCharsetName() const {
  const auto d = FindEncodingByCodePage(defaultCodePage_);
  return d ? d->GetCharsetName() : "utf-8";
}

bool PSTMessageToMIMEConverter::RenderTextBody(pstdb::message& message, Piece& piece) {
  auto& bag = message.get_property_bag();
  if (!bag.has_property(tag_body)) return false;
  try {
    const auto t = FindEncodingByCodePage(textCodePage_);
    const auto h = FindEncodingByCodePage(htmlCodePage_);
    const auto d = FindEncodingByCodePage(defaultCodePage_);
    const auto& utf8 = OrvaneStringUtilities::GetUTF8Encoding();
    // Where the stored text comes from: UTF-16LE for a Unicode body, else the
    // message's code page, else the store's.
    // The stored type decides, not the store's flag alone: an 8-bit body read as
    // UTF-16LE would come out as garbage. An 8-bit body is in the store's code
    // page like every 8-bit string of the file, whatever Internet code page the
    // message names (an ANSI file's Japanese body with code page 65001 must be
    // read as CP932); that code page only stands in when the store has none.
    TextEncodingInfoPtr source;
    if (bag.value_type(tag_body) != pstdb::prop_type_string8)
      source = OrvaneStringUtilities::GetUTF16LEEncoding();
    else if (d && d->IsSupported())
      source = d;
    else if (t && t->IsSupported())
      source = t;
    else
      source = bag.text_encoding() ? bag.text_encoding() : FindEncodingByCodePage(1252);
    // What the part is written in.
    TextEncodingInfoPtr target;
    if (t && !t->IsSupported())
      target = unicodeStore_ ? utf8 : t;
    else if (h && h->IsSupported())
      target = h;
    else if (t)
      target = t;
    else
      target = unicodeStore_ ? utf8 : d;
    if (!target || !target->IsSupported()) target = utf8;

    pstdb::data_gaps gaps;
    const std::vector<std::uint8_t> stored = bag.value_bytes(tag_body, gaps);
    losses_.RecordGaps(PropertyUnit(tag_body, "text body"), gaps, bag.value_size(tag_body));
    std::string bytes;
    if (source == target) {
      bytes.assign(stored.begin(), stored.end());
    } else {
      OrvaneStringUtilities::TextTranscoder transcoder(source, target);
      transcoder.Feed(stored.data(), stored.size(), bytes);
      transcoder.Finish(bytes);
    }
    piece.charset = piece.singleCharset = target->GetCharsetName();
    EncodeBodyText(std::move(bytes), newline_, piece.transferEncoding, piece.content);
    return true;
  } catch (const std::exception& e) {
    Warn(PropertyUnit(tag_body, "text body"), e);
    return false;
  }
}

bool PSTMessageToMIMEConverter::RenderHtmlBody(pstdb::message& message, Piece& piece, bool useStored) {
  auto& bag = message.get_property_bag();
  const bool stored = useStored && bag.has_property(tag_html);
  if (!stored && rtfHtml_.empty()) return false;
  try {
    std::string bytes;
    if (stored) {
      const auto row = FindEncodingByCodePage(htmlCodePage_ != 0 ? htmlCodePage_ : defaultCodePage_);
      const auto single = FindEncodingByCodePage(htmlCodePage_);
      pstdb::data_gaps gaps;
      const std::vector<std::uint8_t> value = bag.value_bytes(tag_html, gaps);
      const bool unicode = HtmlIsUnicodeText(bag, tag_html, value);
      losses_.RecordGaps(PropertyUnit(tag_html, "HTML body"), gaps, bag.value_size(tag_html));
      if (unicode) {
        // HTML stored as a Unicode string: its bytes are UTF-16LE, which no
        // mail reader takes for HTML; write it in the part's charset.
        auto target = row && row->IsSupported() ? row : OrvaneStringUtilities::GetUTF8Encoding();
        OrvaneStringUtilities::TextTranscoder transcoder(OrvaneStringUtilities::GetUTF16LEEncoding(), target);
        transcoder.Feed(value.data(), value.size(), bytes);
        transcoder.Finish(bytes);
        piece.charset = piece.singleCharset = target->GetCharsetName();
      } else {
        bytes.assign(value.begin(), value.end());
        piece.charset = row ? row->GetCharsetName() : "";
        piece.singleCharset = single ? single->GetCharsetName() : "";
      }
    } else {
      bytes.assign(rtfHtml_.begin(), rtfHtml_.end());
      piece.charset = piece.singleCharset = OrvaneStringUtilities::GetUTF8Encoding()->GetCharsetName();
    }
    rtfHtml_.clear();
    EncodeBodyText(std::move(bytes), newline_, piece.transferEncoding, piece.content);
    return true;
  } catch (const std::exception& e) {
    Warn(PropertyUnit(tag_html, "HTML body"), e);
    rtfHtml_.clear();
    return false;
  }
}

void PSTMessageToMIMEConverter::WriteBodies(std::ostream& out, const Piece* text, const Piece* html) {
  auto part = [&](const Piece& piece, const char* type, std::uint64_t singleKind) {
    if (bodyFlags_ & kMIMEBodyAlternative) {
      Put(out, newline_);
      WriteLine(out, "--" + Boundary(kBoundaryAlternate));
    }
    if (topKind_ != singleKind) {
      std::string line = std::string("Content-Type: ") + type;
      if (!piece.charset.empty()) line += ";charset=\"" + piece.charset + "\"";
      WriteLine(out, line);
      WriteLine(out, "Content-Transfer-Encoding: " + piece.transferEncoding);
      Put(out, newline_);
      // The line end before the next delimiter belongs to the delimiter, so
      // the part decodes to the body exactly.
      Put(out, piece.content);
      return;
    }
    Put(out, piece.content);
    if (piece.content.empty() || piece.content.back() != '\n') Put(out, newline_);
  };
  if (text) part(*text, "text/plain", kMIMEBodyPlainOnly);
  if (html) part(*html, "text/html", kMIMEBodyHtmlOnly);
}

}  // namespace OrvaneMIMEEngineCommon
