// The header block of a converted message: stored transport headers reused
// without the lines of the old MIME structure, or a block synthesised from
// the message properties.
#include "mime/PSTMessageToMIMEParts.h"

#include <algorithm>
#include <cctype>

#include "core/DateUtils.h"
#include "core/TextConversion.h"
#include "mime/MIMEBodyText.h"
#include "mime/MIMEUtils.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "pstdb/ltp/property_tags.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;
using mimeparts::Put;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool StartsWithIgnoringCase(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> pieces;
  std::size_t pos = 0;
  for (;;) {
    std::size_t next = text.find(separator, pos);
    pieces.push_back(text.substr(pos, next == std::wstring::npos ? std::wstring::npos : next - pos));
    if (next == std::wstring::npos) break;
    pos = next + 1;
  }
  return pieces;
}

// A stored header line with 8-bit bytes: headers must be ASCII, so its value
// becomes encoded words.
std::string AsciiHeaderLine(const std::string& line, const std::string& newline) {
  if (!HasHighBytes(line)) return line;
  std::size_t colon = line.find(':');
  std::string out;
  std::string value;
  if (IsBlank(line[0]) || colon == std::string::npos) {
    out = " ";
    value = line;
  } else {
    out = line.substr(0, colon + 1) + " ";
    value = line.substr(colon + 1);
  }
  std::size_t start = value.find_first_not_of(" \t");
  value = start == std::string::npos ? std::string() : value.substr(start);
  EncodeMIMEWord(OrvaneStringUtilities::UTF8ToWString(value), false, out, newline);
  return out;
}

// FormatMailAddress, and a name without any address written as an empty
// group ("Name:;", RFC 6854): a bare quoted name would read as a local
// mailbox of that name.
void AppendMailAddress(const std::wstring& name, const std::wstring& address, const std::wstring& addressType,
                       const std::wstring& smtpAddress, const std::wstring& furtherAddress, std::string& out,
                       const std::string& newline) {
  const std::size_t start = out.size();
  FormatMailAddress(name, address, addressType, smtpAddress, furtherAddress, out, newline);
  if (out.size() > start && out.back() != '>') out += ":;";
}

// Printable ASCII up to the colon (blanks before it are old syntax, kept).
bool HasFieldName(std::string_view line) {
  const std::size_t colon = line.find(':');
  std::size_t end = colon;
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  if (end == 0) return false;
  for (std::size_t i = 0; i < end; ++i)
    if (static_cast<unsigned char>(line[i]) < 33 || static_cast<unsigned char>(line[i]) > 126) return false;
  return true;
}

// A field that may occur once (RFC 5322) repeated with the very same value, as
// some archives store them ("Date:" and "date:"), is kept once.
std::string WithoutRepeatedFields(const std::string& block, const std::string& newline) {
  static const char* const kOnce[] = {"date",     "from", "sender",     "reply-to",    "to",         "cc",
                                      "bcc",      "message-id", "in-reply-to", "references", "subject"};
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find(newline, pos);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(pos, end - pos + newline.size());
    if (!fields.empty() && !line.empty() && IsBlank(line[0]))
      fields.back() += line;
    else
      fields.push_back(line);
    pos = end + newline.size();
  }
  std::vector<std::pair<std::string, std::string>> seen;  // lower-case name, value
  std::string out;
  for (const auto& field : fields) {
    const std::size_t colon = field.find(':');
    std::string name = field.substr(0, colon == std::string::npos ? 0 : colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool once = std::find_if(std::begin(kOnce), std::end(kOnce), [&](const char* n) { return name == n; }) !=
                      std::end(kOnce);
    if (once) {
      const std::string value = field.substr(colon + 1);
      if (std::find(seen.begin(), seen.end(), std::make_pair(name, value)) != seen.end()) continue;
      seen.emplace_back(name, value);
    }
    out += field;
  }
  return out;
}

}  // namespace

bool IsHeaderLine(std::string_view line) {
  bool blank = false;
  for (char c : line) {
    if (c == ':') return true;
    if (IsBlank(c)) {
      blank = true;
    } else if (blank) {
      return false;
    }
  }
  return false;
}

std::string ReadPropertyUTF8(const pstdb::const_property_object& object, pstdb::prop_tag tag) {
  std::vector<std::uint8_t> storage;
  const auto bytes = object.value_view(tag, storage);
  if (object.value_type(tag) == pstdb::prop_type_string8) {
    auto encoding = object.text_encoding();
    if (!encoding) encoding = OrvaneStringUtilities::FindEncodingByCodePage(1252);
    return OrvaneStringUtilities::MultiBytesToUTF8(std::vector<unsigned char>(bytes.begin(), bytes.end()), encoding);
  }
  return OrvaneStringUtilities::UTF16LEBytesToUTF8(bytes.data(), bytes.size());
}

void PSTMessageToMIMEConverter::WriteHeaderBlock(std::ostream& out, pstdb::message& message,
                                                 const std::optional<std::wstring>& prefix) {
  auto& bag = message.get_property_bag();
  if (!prefix && bag.has_property(tag_transport_headers_string8)) {
    std::string text;
    try {
      text = ReadPropertyUTF8(bag, tag_transport_headers_string8);
    } catch (const std::exception& e) {
      Warn(PropertyUnit(tag_transport_headers_string8, "transport headers"), e);
    }
    if (WriteStoredTransportHeaders(out, text)) return;
  }
  SynthesizeHeaders(out, message, prefix);
}

bool PSTMessageToMIMEConverter::WriteStoredTransportHeaders(std::ostream& out, const std::string& text) {
  std::string block;
  bool seenFrom = false, seenDate = false, seenVersion = false, dropping = false, started = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = text.find('\n', pos);
    std::string_view line(text.data() + pos, (next == std::string::npos ? text.size() : next) - pos);
    pos = next == std::string::npos ? text.size() : next + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // The blank line ends the header block; what follows is a body whose
      // lines may look like headers.
      if (started) break;
      continue;
    }
    started = true;
    const bool continuation = IsBlank(line[0]);
    if (!continuation && !IsHeaderLine(line)) {
      if (line[0] == '-') break;  // a boundary: the headers are over
      continue;
    }
    if (!continuation && !HasFieldName(line)) {
      // A name that is no field name (damaged bytes): the line and its
      // continuations go.
      dropping = true;
      continue;
    }
    if (StartsWithIgnoringCase(line, "From")) seenFrom = true;
    if (StartsWithIgnoringCase(line, "Date")) seenDate = true;
    if (StartsWithIgnoringCase(line, "Content-")) {
      dropping = true;
      continue;
    }
    if (StartsWithIgnoringCase(line, "MIME-Version")) {
      block += "MIME-Version: 1.0";
      block += newline_;
      seenVersion = true;
      continue;
    }
    if (dropping && continuation) continue;
    block += AsciiHeaderLine(std::string(line), newline_);
    block += newline_;
    dropping = false;
  }
  if (!seenFrom || !seenDate) return false;
  block = WithoutRepeatedFields(block, newline_);
  // The Content-Type lines that follow mean nothing without it.
  if (!seenVersion) {
    block += "MIME-Version: 1.0";
    block += newline_;
  }
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return true;
}

void PSTMessageToMIMEConverter::SynthesizeHeaders(std::ostream& out, pstdb::message& message,
                                                  const std::optional<std::wstring>& prefix) {
  auto& bag = message.get_property_bag();
  // Each header property is a unit of its own: one that cannot be read leaves its line out.
  auto Text = [&](const pstdb::const_property_object& object, pstdb::prop_tag tag) {
    return ReadTextOrRecord(losses_, object, tag);
  };
  auto line = [&](std::string name, const std::wstring& value, bool encode = true) {
    if (encode) EncodeMIMEWord(value, false, name, newline_);
    WriteLine(out, name);
  };

  const std::wstring returnPath = Text(bag, tag_return_path);
  if (!returnPath.empty()) {
    std::string l = "Return-Path: <";
    EncodeMIMEWord(returnPath, false, l, newline_);
    WriteLine(out, l + ">");
  }

  // Without a name the address alone still says who sent the message. An
  // Exchange address gives way to the SMTP one stored beside it (or to itself
  // when it is an e-mail address, as Outlook.com stores them); a From
  // without any address (Outlook's own sent items) takes the sender's when
  // the sender is the same person.
  const std::wstring fromName = Text(bag, tag_sent_representing_name);
  const std::wstring senderName = Text(bag, tag_sender_name);
  const std::wstring senderEmail = Text(bag, tag_sender_email);
  std::wstring fromEmail = Text(bag, tag_sent_representing_email);
  std::wstring fromType = Text(bag, tag_sent_representing_addrtype);
  std::wstring fromSmtp = Text(bag, tag_sent_representing_smtp_address);
  if (fromEmail.empty() && fromSmtp.empty() && (fromName.empty() || fromName == senderName)) {
    fromEmail = senderEmail;
    fromType = Text(bag, tag_sender_addrtype);
    fromSmtp = Text(bag, tag_sender_smtp_address);
  }
  {
    std::string l = "From: ";
    AppendMailAddress(fromName, fromEmail, fromType, fromSmtp, fromEmail, l, newline_);
    if (l.size() > 6) WriteLine(out, l);
  }
  if ((!senderName.empty() && fromName != senderName) ||
      (senderName.empty() && !senderEmail.empty() && senderEmail != fromEmail)) {
    std::string l = "Sender: ";
    AppendMailAddress(senderName, senderEmail, Text(bag, tag_sender_addrtype), Text(bag, tag_sender_smtp_address),
                      senderEmail, l, newline_);
    if (l.size() > 8) WriteLine(out, l);
  }

  WriteRecipientHeaders(message, out);

  if (bag.has_property(tag_reply_recipient_names)) {
    const auto names = Split(Text(bag, tag_reply_recipient_names), L';');
    const auto addresses = Split(Text(bag, tag_reply_recipient_addresses), L',');
    // Empty pieces (a trailing ";") name nobody and are passed over.
    std::string l = "Reply-To: ";
    const std::size_t first = l.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::size_t before = l.size();
      if (before > first) l += "," + newline_ + " ";
      const std::size_t start = l.size();
      AppendMailAddress(names[i], i < addresses.size() ? addresses[i] : L"", L"SMTP", L"", L"", l, newline_);
      if (l.size() == start) l.resize(before);
    }
    if (l.size() > first) WriteLine(out, l);
  }

  // The time the message was sent, else when it arrived; the last change (a
  // flag set, an edit) only for a message that was neither sent nor received.
  pstdb::prop_tag dateTag = 0;
  for (const pstdb::prop_tag tag : {tag_client_submit_time, tag_delivery_time, tag_last_modification_time}) {
    if (!bag.has_property(tag)) continue;
    dateTag = tag;
    break;
  }
  if (dateTag != 0) {
    const std::time_t when = ReadOrRecord(losses_, UnitOfProperty{dateTag}, std::time_t(0),
                                          [&] { return pstdb::read_prop_time_t(bag, dateTag); });
    if (when != 0) {
      const std::string date = FormatRFC2822Date(&when);
      WriteLine(out, "Date: " + date);
      WriteLine(out, "Delivery-Date: " + date);
      WriteLine(out,
                "Received: by localhost (Synthesized by Orvane MIME Converter Same as Date. Ignore in case of "
                "forensic analysis.); " +
                    date);
    }
  }

  if (bag.has_property(tag_subject) || prefix) {
    std::wstring subject = prefix ? *prefix : std::wstring();
    // With a prefix and no subject at all the message is not one to write.
    std::wstring stored =
        bag.has_property(tag_subject) ? Text(bag, tag_subject) : pstdb::read_prop_wstring(bag, tag_subject);
    // A subject that begins with U+0001 carries the length of its prefix next.
    if (!stored.empty() && stored[0] == L'\x01') stored.erase(0, std::min<std::size_t>(2, stored.size()));
    subject += stored;
    line("Subject: ", subject);
  }

  std::string messageId;
  EncodeMIMEWord(Text(bag, tag_internet_message_id), false, messageId, newline_);
  if (messageId.empty()) {
    messageId = "<" + messageIdToken_ + "@" + std::to_string(boundaryNumber_);
    if (depth_ > 0) messageId += "." + std::to_string(depth_);
    messageId += ">";
  }
  WriteLine(out, "Message-ID: " + messageId);

  if (bag.has_property(tag_priority)) {
    const auto priority = static_cast<std::int32_t>(bag.value_u32(tag_priority));
    if (priority == -1) {
      WriteLine(out, "Priority: non-urgent");
      WriteLine(out, "X-Priority: 5 (Low)");
    } else if (priority == 1) {
      WriteLine(out, "Priority: urgent");
      WriteLine(out, "X-Priority: 1 (High)");
    } else {
      WriteLine(out, "Priority: normal");
      WriteLine(out, "X-Priority: 3 (Normal)");
    }
  }
  if (bag.has_property(tag_importance)) {
    const auto importance = bag.value_u32(tag_importance);
    WriteLine(out, importance == 2 ? "Importance: High" : importance == 0 ? "Importance: Low" : "Importance: Normal");
  }
  const std::wstring inReplyTo = Text(bag, tag_in_reply_to);
  if (!inReplyTo.empty()) line("In-Reply-To: ", inReplyTo);
  const std::wstring references = Text(bag, tag_internet_references);
  if (!references.empty()) line("References: ", references);
  WriteLine(out, "MIME-Version: 1.0");
}

std::uint32_t RecipientList(const pstdb::const_property_object& recipient, ItemLosses& losses, std::uint64_t row) {
  constexpr std::uint32_t kSent = 0x80000000, kSendAgain = 0x10000000;
  if (!recipient.has_property(tag_recipient_type)) return 1;
  const std::uint32_t stored = recipient.value_u32(tag_recipient_type);
  const std::uint32_t type = stored & ~(kSent | kSendAgain);
  if (type >= 1 && type <= 3) return (stored & kSendAgain) ? 0 : type;
  losses.Record("recipient row " + std::to_string(row),
                "its type " + std::to_string(stored) + " is none of To (1), Cc (2) or Bcc (3): written as To");
  return 1;
}

void RecordMissingRecipients(const pstdb::property_bag& message, bool hasTable, ItemLosses& losses) {
  for (const pstdb::prop_tag tag : {tag_display_to, tag_display_cc, tag_display_bcc}) {
    const std::wstring named = ReadTextOrRecord(losses, message, tag);
    if (named.find_first_not_of(L" ;") == std::wstring::npos) continue;
    losses.Record("recipient table", std::string(hasTable ? "it has no rows" : "it is missing") +
                                         ", but the message names recipients (\"" +
                                         OrvaneStringUtilities::WStringToUTF8(named.substr(0, 60)) +
                                         "\"): they were left out");
    return;
  }
}

void RecordMissingAttachments(const pstdb::property_bag& message, bool hasTable, ItemLosses& losses) {
  constexpr std::uint32_t kHasAttachments = 0x10;
  if (!message.has_property(tag_message_flags) || !(message.value_u32(tag_message_flags) & kHasAttachments)) return;
  losses.Record("attachment table", std::string(hasTable ? "it has no rows" : "it is missing") +
                                        ", but the message's flags say it has attachments: they were left out");
}

void PSTMessageToMIMEConverter::WriteRecipientHeaders(pstdb::message& message, std::ostream& out) {
  std::string lists[3];
  static const char* const kNames[3] = {"To: ", "Cc: ", "Bcc: "};
  try {
    const bool hasTable = message.has_recipient_table();
    if (!hasTable || message.recipient_table().size() == 0) {
      RecordMissingRecipients(message.get_property_bag(), hasTable, losses_);
      return;
    }
  } catch (const std::exception& e) {
    Warn("recipient table", e);
    return;
  }
  std::uint64_t row = 0;
  for (auto it = message.recipients_from_first_row(), end = message.recipients_past_last_row(); it != end;
       ++it, ++row) {
    try {
      auto recipient = *it;
      const std::uint32_t type = RecipientList(*recipient, losses_, row + 1);
      if (type == 0) continue;
      // Read whole before anything is added: a row that fails leaves no separator behind.
      const std::wstring name = mimeparts::PropertyText(*recipient, tag_display_name), address = mimeparts::PropertyText(*recipient, tag_email_address),
                         addressType = mimeparts::PropertyText(*recipient, tag_addrtype), smtp = mimeparts::PropertyText(*recipient, tag_smtp_address),
                         further = mimeparts::PropertyText(*recipient, tag_further_address);
      std::string& list = lists[type - 1];
      const std::size_t before = list.size();
      list += list.empty() ? kNames[type - 1] : "," + newline_ + " ";
      const std::size_t start = list.size();
      AppendMailAddress(name, address, addressType, smtp, further, list, newline_);
      if (list.size() == start) list.resize(before);  // nothing to show for this row
    } catch (const std::exception& e) {
      Warn("recipient row " + std::to_string(row + 1), e);
    }
  }
  for (const auto& list : lists)
    if (!list.empty()) WriteLine(out, list);
}

}  // namespace OrvaneMIMEEngineCommon
