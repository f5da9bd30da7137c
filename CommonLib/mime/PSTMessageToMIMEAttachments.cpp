// Attachment parts of a converted message, embedded messages, pictures taken
// out of an RTF body, and the two forms of secure messages.
#include "mime/PSTMessageToMIMEParts.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>

#include "core/TextConversion.h"
#include "mime/MIMEBodyText.h"
#include "mime/MIMEUtils.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "mime/PropertyStreamEncoders.h"
#include "pstdb/ltp/property_tags.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;
using mimeparts::Put;

namespace {

bool IsTokenChar(wchar_t c) {
  return c > 32 && c < 127 && std::wstring_view(L"()<>@,;:\\\"/[]?=").find(c) == std::wstring_view::npos;
}

// A parameter longer than this is split into numbered pieces, one a line: a
// name from a damaged file could otherwise pass the 998-octet line limit.
constexpr std::size_t kMaxParameterLength = 900;
constexpr std::size_t kParameterPieceLength = 64;

// A parameter: ASCII values in quotes; others in the RFC 2231 form, since
// encoded words are not allowed inside parameters and readers drop them.
std::string Parameter(const char* name, const std::wstring& value, const std::string& newline,
                      bool blankAfterEquals = true) {
  std::string out;
  std::string utf8 = OrvaneStringUtilities::WStringToUTF8(value);
  for (char& c : utf8)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  if (utf8.size() > kMaxParameterLength / 9) {
    const std::string escaped = OrvaneStringUtilities::URLEscape(utf8);
    if (escaped.size() + std::strlen(name) > kMaxParameterLength) {
      // Pieces never split a %XX escape.
      std::size_t pos = 0;
      for (std::size_t n = 0; pos < escaped.size(); ++n) {
        std::size_t end = std::min(pos + kParameterPieceLength, escaped.size());
        if (end < escaped.size()) {
          if (escaped[end - 1] == '%') end -= 1;
          else if (escaped[end - 2] == '%') end -= 2;
        }
        if (n > 0) out += ";" + newline + " ";
        out += std::string(name) + "*" + std::to_string(n) + "*=" + (n == 0 ? "utf-8''" : "");
        out.append(escaped, pos, end - pos);
        pos = end;
      }
      return out;
    }
  }
  if (!HasHighBytes(utf8)) {
    out = std::string(name) + (blankAfterEquals ? "= " : "=");
    EncodeMIMEWord(OrvaneStringUtilities::UTF8ToWString(utf8), true, out, "");
    return out;
  }
  return std::string(name) + "*=utf-8''" + OrvaneStringUtilities::URLEscape(utf8);
}

// How the data of a message/* attachment may travel. Those types admit only
// 7bit, 8bit or binary (RFC 2045 section 6.4; message/partial and
// message/external-body 7bit alone, RFC 2046 section 5.2), and readers parse
// such a body as headers: base64 there makes it unreadable.
enum class MessageDataForm { SevenBit, EightBit, Opaque };

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// How every delimiter line of our boundaries (MIMEBoundaryPrefix) begins. Our
// boundaries depend only on the message's id, so a message we wrote, attached
// to another with the same id, holds the delimiters of the parts around it.
constexpr std::string_view kOwnDelimiterStart = "------=_NEXTPART_";

MessageDataForm ClassifyMessageData(ValueStreamReader& reader, const std::string& type) {
  // RFC 5322: at most 998 octets a line, its line end not counted.
  constexpr std::size_t kMaxLine = 998;
  char chunk[64 * 1024];
  bool eightBit = false;
  std::size_t line = 0;
  bool delimiterSoFar = true;  // the line so far is the start of one of our delimiters
  reader.Rewind();
  while (const std::size_t n = reader.Read(chunk, sizeof chunk)) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(chunk[i]);
      if (b == '\r' || b == '\n') {
        line = 0;
        delimiterSoFar = true;
        continue;
      }
      if (b == 0 || ++line > kMaxLine) return MessageDataForm::Opaque;
      if (b >= 0x80) eightBit = true;
      if (line <= kOwnDelimiterStart.size()) {
        delimiterSoFar = delimiterSoFar && b == static_cast<unsigned char>(kOwnDelimiterStart[line - 1]);
        // As text it would end the parts around it.
        if (delimiterSoFar && line == kOwnDelimiterStart.size()) return MessageDataForm::Opaque;
      }
    }
  }
  if (!eightBit) return MessageDataForm::SevenBit;
  const bool sevenBitOnly = strcasecmp(type.c_str(), "message/partial") == 0 ||
                            strcasecmp(type.c_str(), "message/external-body") == 0;
  return sevenBitOnly ? MessageDataForm::Opaque : MessageDataForm::EightBit;
}

const char* TransferEncodingName(MessageDataForm form) {
  switch (form) {
    case MessageDataForm::SevenBit:
      return "7bit";
    case MessageDataForm::EightBit:
      return "8bit";
    default:
      return "base64";
  }
}

// The data with every line end (CR LF, LF or a lone CR) as `newline`, those
// after the last line included. An mbox entry is quoted as a whole afterwards.
void CopyTextLines(ValueStreamReader& reader, const std::string& newline, std::ostream& out) {
  char chunk[64 * 1024];
  std::string text;
  std::size_t pendingBreaks = 0;
  bool afterCR = false;
  reader.Rewind();
  while (const std::size_t n = reader.Read(chunk, sizeof chunk)) {
    text.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c == '\n' && afterCR) {
        afterCR = false;
        continue;
      }
      afterCR = c == '\r';
      if (c == '\r' || c == '\n') {
        ++pendingBreaks;
        continue;
      }
      for (; pendingBreaks > 0; --pendingBreaks) text += newline;
      text += c;
    }
    Put(out, text);
  }
  if (pendingBreaks > 0) {
    text.clear();
    for (; pendingBreaks > 0; --pendingBreaks) text += newline;
    Put(out, text);
  }
}

}  // namespace

bool IsVisibleAttachment(const pstdb::const_property_object& attachment) {
  return !attachment.has_property(tag_attachment_flags) || !(attachment.value_u32(tag_attachment_flags) & 0x2);
}

bool IsMimeType(const std::wstring& tag) {
  if (tag.size() > 255) return false;  // two names of at most 127
  const std::size_t slash = tag.find(L'/');
  if (slash == std::wstring::npos || slash == 0 || slash + 1 == tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i)
    if (i != slash && !IsTokenChar(tag[i])) return false;
  return true;
}

namespace {

// What the data property of an attachment holds when read as a reference
// {node id, size}: a message, another object's storage, or neither (the bytes
// are data, whatever type they are stored with).
AttachmentForm::Kind ReferencedForm(const pstdb::attachment& attachment) {
  const auto& bag = attachment.get_property_bag();
  try {
    // A reference is 8 bytes: larger data is not read twice to find out.
    if (bag.value_size(tag_attach_data_bin) != 8) return AttachmentForm::Bytes;
    try {
      attachment.open_object_message();
      return AttachmentForm::Message;
    } catch (const std::exception&) {
    }
    std::vector<std::uint8_t> storage;
    const auto value = bag.value_view(tag_attach_data_bin, storage);
    const std::uint32_t id = value[0] | value[1] << 8 | value[2] << 16 | static_cast<std::uint32_t>(value[3]) << 24;
    if (bag.get_node()->find_subnode(id)) return AttachmentForm::Object;
  } catch (const std::exception&) {
  }
  return AttachmentForm::Bytes;
}

}  // namespace

AttachmentForm ReadAttachmentForm(const pstdb::attachment& attachment) {
  const auto& bag = attachment.get_property_bag();
  // By value unless said otherwise.
  const std::uint32_t method = bag.has_property(tag_attach_method) ? bag.value_u32(tag_attach_method) : 1;
  const std::string said = "its method " + std::to_string(method);
  // 0 none, 1 by value, 2 to 4 and 7 by reference, 5 a message, 6 an OLE object.
  const bool known = method <= 7;
  const bool holds = method == 1 || method == pstdb::attach_method_embedded || method == pstdb::attach_method_ole;
  static const char* const kHeld[] = {"bytes", "a message", "an OLE object"};
  const char* held = method == 1 ? kHeld[0] : method == pstdb::attach_method_embedded ? kHeld[1] : kHeld[2];
  if (!bag.has_property(tag_attach_data_bin)) {
    // Of a type no data can be stored with (a number): not data, but not nothing either.
    constexpr pstdb::prop_tag kAnyType = tag_attach_data_bin & 0xFFFF0000u;
    if (bag.has_property(kAnyType))
      return {AttachmentForm::None, said + ": its data is stored with type " +
                                        PropertyTypeName(bag.value_type(kAnyType)) +
                                        ", which holds no data: left out"};
    if (!known) return {AttachmentForm::None, said + " is unknown and it holds no data: left out"};
    if (holds) return {AttachmentForm::None, said + " says it holds " + held + ", but it has no data: left out"};
    return {};
  }
  const std::uint16_t stored = bag.value_type(tag_attach_data_bin);
  const bool object = stored == pstdb::prop_type_object;
  // An object stored as data is read as its reference where that names a node
  // of the attachment; data stored as an object, where it names none, as data.
  const auto objectForm = [&] { return ReferencedForm(attachment); };
  const auto told = [&](AttachmentForm::Kind kind, const std::string& what) {
    static const char* const kNames[] = {"", "the bytes it holds", "the object it holds", "the message it holds"};
    return AttachmentForm{kind, said + " " + what + ": written as " + kNames[kind]};
  };
  const auto storedAs = [&](AttachmentForm::Kind kind) {
    return told(kind, "holds its data stored with type " + PropertyTypeName(stored));
  };
  switch (method) {
    case 1: {
      if (stored == pstdb::prop_type_binary) return {AttachmentForm::Bytes, {}};
      if (!object) return storedAs(AttachmentForm::Bytes);
      const auto kind = objectForm();
      if (kind == AttachmentForm::Bytes) return storedAs(kind);
      return told(kind, "says it holds bytes, but it holds an object");
    }
    case pstdb::attach_method_embedded:
      if (object) return {AttachmentForm::Message, {}};
      if (objectForm() == AttachmentForm::Message) return storedAs(AttachmentForm::Message);
      return told(AttachmentForm::Bytes, "says it holds a message, but it holds bytes");
    case pstdb::attach_method_ole:
      // Bytes too: some writers keep the storage as binary; a reference stored
      // so still names the object.
      if (!object) {
        if (objectForm() == AttachmentForm::Object) return storedAs(AttachmentForm::Object);
        return {AttachmentForm::Object, {}};
      }
      if (objectForm() != AttachmentForm::Message) return {AttachmentForm::Object, {}};
      return told(AttachmentForm::Message, "says it holds an OLE object, but it holds a message");
    default:
      // None, a reference to a file elsewhere, or unknown: the data decides.
      return told(object ? objectForm() : AttachmentForm::Bytes,
                  !known ? "is unknown" : method == 0 ? "says it holds nothing, but it holds data"
                                                      : "says it is a reference, but it holds data");
  }
}

void PSTMessageToMIMEConverter::PlanAttachments(pstdb::message& message) {
  attachments_.clear();
  try {
    const bool hasTable = message.has_attachment_table();
    if (!hasTable || message.attachment_table().size() == 0) {
      RecordMissingAttachments(message.get_property_bag(), hasTable, losses_);
      return;
    }
  } catch (const std::exception&) {
    return;  // reported by the analysis
  }
  // Attachments with a Content-ID go to the front, the others to the back.
  std::deque<PlannedAttachment> list;
  std::uint64_t row = 0;
  for (auto it = message.attachment_begin_iterator(), end = message.attachment_end_iterator(); it != end;
       ++it, ++row) {
    try {
      auto att = *it;
      auto& bag = att->get_property_bag();
      if (!IsVisibleAttachment(bag)) continue;
      const bool related = !mimeparts::PropertyText(bag, tag_attach_content_id).empty();
      PlannedAttachment entry;
      entry.attachment = att;
      entry.related = related;
      entry.row = row;
      if (related)
        list.push_front(std::move(entry));
      else
        list.push_back(std::move(entry));
    } catch (const std::exception& e) {
      Warn(AttachmentUnit(row, nullptr), e);
    }
  }
  // Which of them make a part follows from their properties; an attachment by
  // reference or one without data makes none: an empty part would show as a
  // nameless attachment.
  for (auto& entry : list) {
    auto& bag = entry.attachment->get_property_bag();
    entry.unit = AttachmentUnit(entry.row, &bag);
    if (const auto failed = failedRows_.find(entry.row); failed != failedRows_.end()) {
      entry.why = failed->second;
    } else {
      try {
        if (!bag.has_property(tag_attach_method) && !bag.has_property(tag_attach_data_bin)) {
          entry.why = "it has neither a method nor data";
        } else {
          const AttachmentForm form = ReadAttachmentForm(*entry.attachment);
          entry.form = form.kind;
          entry.why = form.why;
          entry.write = form.kind != AttachmentForm::None;
        }
        if (entry.form == AttachmentForm::Message && depth_ + 1 > kMaxEmbeddedMessageDepth) {
          entry.write = false;
          entry.why = "messages nest deeper than " + std::to_string(kMaxEmbeddedMessageDepth) + " levels";
        }
      } catch (const std::exception& e) {
        entry.write = false;
        entry.why = DescribeReadError(e);
      }
    }
    attachments_.push_back(std::move(entry));
  }
}

void PSTMessageToMIMEConverter::WriteAttachments(std::ostream& out) {
  auto closeRelated = [&] {
    Put(out, newline_);
    WriteLine(out, "--" + Boundary(kBoundaryRelated) + "--");
    Put(out, newline_);
  };
  bool previousRelated = false;
  for (const auto& part : attachments_) {
    if (!part.why.empty()) Warn(part.unit, part.why);
    if (!part.write) continue;
    if (previousRelated && !part.related) closeRelated();
    Put(out, newline_);
    WriteLine(out, "--" + Boundary(part.related ? kBoundaryRelated : kBoundaryMixed));
    try {
      if (part.form == AttachmentForm::Message)
        WriteEmbeddedMessageAttachment(out, *part.attachment, part.unit);
      else
        WriteValueAttachment(out, *part.attachment, part.related, part.form == AttachmentForm::Object, part.unit);
    } catch (const std::exception& e) {
      // Part of it may be out already: the message starts over without it.
      failedRows_.emplace(part.row, DescribeReadError(e));
      throw RestartRendering();
    }
    previousRelated = part.related;
  }
  // The pictures of the RTF body follow at the mixed level.
  if (topKind_ == kMIMEBodyMixed && (bodyFlags_ & kMIMEBodyRelated) && previousRelated) closeRelated();
  attachments_.clear();
}

void PSTMessageToMIMEConverter::WriteValueAttachment(std::ostream& out, pstdb::attachment& attachment,
                                                     bool related, bool object, const std::string& unit) {
  auto& bag = attachment.get_property_bag();
  std::string type = "application/octet-stream";
  if (bag.has_property(tag_attach_mime_tag)) {
    const std::wstring tag = pstdb::read_prop_wstring(bag, tag_attach_mime_tag);
    if (IsMimeType(tag)) type = OrvaneStringUtilities::WStringToUTF8(tag);
  }
  auto stream = object ? attachment.open_object_data() : bag.open_value_stream(tag_attach_data_bin);
  auto reader = MakeValueReader(stream);
  auto form = MessageDataForm::Opaque;
  std::string originalType;
  if (StartsWithNoCase(type, "message/")) {
    form = ClassifyMessageData(reader, type);
    if (form == MessageDataForm::Opaque) {
      originalType = type;
      type = "application/octet-stream";
    }
  }
  std::wstring displayName = mimeparts::PropertyText(bag, tag_display_name);
  std::wstring fileName =
      bag.has_property(tag_attach_long_filename) ? mimeparts::PropertyText(bag, tag_attach_long_filename) : mimeparts::PropertyText(bag, tag_attach_filename);
  if (object) {
    // Most OLE objects have only a display name, some none: each name stands in for the other.
    if (fileName.empty()) fileName = displayName.empty() ? std::wstring(kUnnamedObjectName) : displayName;
    if (displayName.empty()) displayName = fileName;
  }
  std::string line = "Content-Type: " + type;
  // The separator only before a parameter: a bare ";" ends some readers' parse.
  if (!displayName.empty()) line += "; " + Parameter("name", displayName, newline_);
  WriteLine(out, line);
  WriteLine(out, std::string("Content-Transfer-Encoding: ") + TransferEncodingName(form));
  // A message/* type whose data cannot travel as text: the type it was stored
  // with, without parameters, for whoever wants to restore it.
  if (!originalType.empty()) WriteLine(out, "X-Original-Content-Type: " + originalType);
  line = std::string("Content-Disposition:") + (related ? "inline" : "attachment");
  if (!fileName.empty()) line += "; " + Parameter("filename", fileName, newline_);
  WriteLine(out, line);
  const std::wstring location = mimeparts::PropertyText(bag, tag_attach_content_location);
  if (!location.empty()) {
    std::string l = "Content-Location: ";
    EncodeMIMEWord(location, false, l, newline_);
    WriteLine(out, l);
  }
  const std::wstring contentId = mimeparts::PropertyText(bag, tag_attach_content_id);
  if (!contentId.empty()) {
    std::string l = "Content-ID: <";
    EncodeMIMEWord(contentId, false, l, newline_);
    WriteLine(out, l + ">");
  }
  Put(out, newline_);
  if (form != MessageDataForm::Opaque) {
    // The data as stored, its last line end included: the line end before the
    // next boundary line belongs to that line (RFC 2046 section 5.1.1).
    CopyTextLines(reader, newline_, out);
  } else {
    WriteStreamAsBase64Lines(reader, out, newline_);
    Put(out, newline_);
    Put(out, newline_);
  }
  losses_.RecordGaps(unit, stream.gaps(), stream.size());
}

void PSTMessageToMIMEConverter::WriteEmbeddedMessageAttachment(std::ostream& out, pstdb::attachment& attachment,
                                                               const std::string& unit) {
  auto inner = attachment.open_object_message();
  if (inner->get_property_bag().tag_list().empty()) losses_.Record(unit, kEmbeddedNothingToRead);
  PSTMessageToMIMEConverter nested(false, lfNewlines_, unicodeStore_, defaultCodePage_);
  nested.depth_ = depth_ + 1;
  // One token for the whole message keeps its rendering reproducible; the
  // depth in the number keeps the nested Message-IDs apart.
  nested.messageIdToken_ = messageIdToken_;
  // Held: its Content-Transfer-Encoding line depends on all of its bytes.
  std::string rendered;
  {
    StringOutput text(rendered);
    nested.RenderRestartable(text, text.Rewinder(), inner, std::nullopt, [] {});
  }
  losses_.Append(nested.losses_, " of the message in " + unit);
  WriteLine(out, "Content-Type: message/rfc822");
  // Its lines are already short and free of NUL bytes: only the 8-bit label can differ.
  WriteLine(out, std::string("Content-Transfer-Encoding: ") + (HasHighBytes(rendered) ? "8bit" : "7bit"));
  WriteLine(out, "Content-Disposition: attachment");
  Put(out, newline_);
  Put(out, rendered);
}

void PSTMessageToMIMEConverter::WriteRtfEmbeddedObjects(std::ostream& out) {
  for (const auto& object : rtfObjects_) {
    Put(out, newline_);
    WriteLine(out, "--" + Boundary(kBoundaryMixed));
    WriteRtfEmbeddedObject(out, object);
  }
}

void PSTMessageToMIMEConverter::WriteRtfEmbeddedObject(std::ostream& out, const RtfObject& object) {
  const std::wstring name = OrvaneStringUtilities::UTF8ToWString(object.name);
  WriteLine(out, "Content-Type: application/octet-stream; " + Parameter("name", name, newline_));
  WriteLine(out, "Content-Transfer-Encoding: base64");
  std::string line = "Content-Disposition: attachment;";
  if (!object.name.empty()) line += " " + Parameter("filename", name, newline_);
  WriteLine(out, line);
  Put(out, newline_);
  Put(out, newline_);
  if (object.writeUnchanged) {
    Put(out, std::string_view(reinterpret_cast<const char*>(object.data.data()), object.data.size()));
  } else {
    WriteBase64Lines(object.data.data(), object.data.size(), out, newline_);
  }
  Put(out, newline_);
  Put(out, newline_);
}

void PSTMessageToMIMEConverter::ConvertSignedMessage(std::ostream& out, pstdb::message& message,
                                                     const std::optional<std::wstring>& prefix) {
  WriteHeaderBlock(out, message, prefix);
  if (!message.has_attachment_table() || message.attachment_table().size() != 1) return;
  auto att = *message.attachment_begin_iterator();
  auto& bag = att->get_property_bag();
  std::string entity;
  if (bag.has_property(tag_attach_data_bin)) {
    try {
      pstdb::data_gaps gaps;
      const auto bytes = bag.value_bytes(tag_attach_data_bin, gaps);
      entity.assign(bytes.begin(), bytes.end());
      losses_.RecordGaps(AttachmentUnit(0, &bag), gaps, bag.value_size(tag_attach_data_bin));
    } catch (const std::exception& e) {
      Warn(AttachmentUnit(0, &bag), e);
    }
  }
  CopySignedEntity(entity, out);
}

void PSTMessageToMIMEConverter::CopySignedEntity(std::string_view entity, std::ostream& out) {
  // The entity's own header block: only its Content-Type (with continuation
  // lines) describes the signed structure.
  std::size_t pos = 0;
  bool keeping = false;
  bool typeWritten = false;
  while (pos < entity.size()) {
    std::size_t lf = entity.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? entity.size() : lf;
    std::string_view line = entity.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? entity.size() : lf + 1;
    std::string cleaned;
    for (char c : line)
      if (c != '\r') cleaned += c;
    if (cleaned.empty()) break;
    const bool continuation = cleaned[0] == ' ' || cleaned[0] == '\t';
    if (continuation) {
      if (keeping) WriteLine(out, cleaned);
      continue;
    }
    keeping = cleaned.size() >= 13 && strncasecmp(cleaned.c_str(), "Content-Type:", 13) == 0;
    if (keeping) {
      WriteLine(out, cleaned);
      typeWritten = true;
    }
  }
  // A header block needs a Content-Type here, even for an empty entity.
  if (!typeWritten) WriteLine(out, "Content-Type: text/plain");
  Put(out, newline_);
  // The signed bytes: unchanged when they already have this form's line ends
  // (signatures are made over CR LF text, which EML keeps byte for byte).
  const std::string_view body = entity.substr(std::min(pos, entity.size()));
  const std::string copied = NormalizeLineEnds(body, newline_);
  Put(out, copied);
  if (!copied.empty() && copied.back() != '\n') Put(out, newline_);
}

void PSTMessageToMIMEConverter::ConvertOpaqueSecureMessage(std::ostream& out, pstdb::message& message,
                                                           const std::optional<std::wstring>& prefix) {
  WriteHeaderBlock(out, message, prefix);
  auto att = *message.attachment_begin_iterator();
  auto& bag = att->get_property_bag();
  std::string type = "application/pkcs7-mime";
  const std::wstring tag = ReadTextOrRecord(losses_, bag, tag_attach_mime_tag);
  if (IsMimeType(tag)) type = OrvaneStringUtilities::WStringToUTF8(tag);
  std::string name = "name=smime.p7m";
  const std::wstring stored = ReadTextOrRecord(losses_, bag, tag_attach_filename);
  if (!stored.empty()) name = Parameter("name", stored, newline_, false);
  WriteLine(out, "Content-Type:" + type + "; " + name);
  WriteLine(out, "Content-Transfer-Encoding: base64");
  WriteLine(out, "Content-Disposition: attachment;filename=smime.p7m");
  Put(out, newline_);
  if (bag.has_property(tag_attach_data_bin)) {
    // Data that failed half-way: the message starts over and the headers stay
    // without it, so a reader shows an encrypted message it cannot open.
    if (const auto failed = failedRows_.find(0); failed != failedRows_.end()) {
      Warn(AttachmentUnit(0, &bag), failed->second);
      return;
    }
    try {
      auto stream = bag.open_value_stream(tag_attach_data_bin);
      WriteStreamAsBase64Lines(stream, out, newline_);
      losses_.RecordGaps(AttachmentUnit(0, &bag), stream.gaps(), stream.size());
    } catch (const std::exception& e) {
      failedRows_.emplace(0, DescribeReadError(e));
      throw RestartRendering();
    }
    Put(out, newline_);
    Put(out, newline_);
  }
}

}  // namespace OrvaneMIMEEngineCommon
