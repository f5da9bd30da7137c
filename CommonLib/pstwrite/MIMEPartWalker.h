#pragma once
// The GMime side of MIME-to-PST conversion: sorting a parsed message's parts into
// bodies, inline parts, attachments and attached messages; reading a part as UTF-8
// text or as a transfer-decoded stream; parsing address headers.
//
// GMime objects of one message are used from one thread only.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmime/gmime.h>

namespace OrvaneMIMEEngineCommon {

// A GMime object held by a reference of its own, released with g_object_unref.
template <class T>
using GObjectShared = std::shared_ptr<T>;

// Takes a new reference on `object` (null stays empty).
template <class T>
GObjectShared<T> RefGObject(T* object) {
  if (!object) return {};
  g_object_ref(object);
  return GObjectShared<T>(object, [](T* p) { g_object_unref(p); });
}

// What the walk over one message found, each part with a reference of its own.
struct MIMEPartSet {
  GObjectShared<GMimeObject> textPart;
  GObjectShared<GMimeObject> formattedPart;
  std::vector<GObjectShared<GMimePart>> attachmentParts;
  std::vector<GObjectShared<GMimePart>> inlineParts;
  std::vector<GObjectShared<GMimeMessagePart>> messageParts;
};

// The g_mime_message_foreach callback; `set` is a MIMEPartSet*. The first inline
// text/plain becomes the text part, the first inline text/html, text/enriched,
// text/richtext or text/rtf the formatted part; message/rfc822 parts are kept as
// attached messages; an application/pgp-encrypted part takes the text slot (a text
// part it displaces becomes an inline part); other leaf parts are inline parts or
// attachments by their disposition; multiparts are skipped.
void ClassifyMIMEPart(GMimeObject* parent, GMimeObject* part, gpointer set);

// The part's content, transfer-decoded, converted from its charset to UTF-8 (an
// unknown charset is read as windows-1252) and, with crlf, with CR LF line ends.
// Empty when the part has no content.
std::string DecodeMIMEPartToUTF8(GMimePart* part, bool crlf);

// The part's content as a transfer-decoded stream (the caller owns the reference),
// or null when the part has no content.
GMimeStream* OpenDecodedPartStream(GMimePart* part);

// (display name, address) per address of an address header, in order; a group
// gives one pair: its name and its text rendering. A value GMime rejects is
// split leniently at commas instead, so its addresses are not lost; empty when
// the value holds no text.
std::vector<std::pair<std::wstring, std::wstring>> ParseAddressList(const std::string& value);

// The text before the first ';' (all of it when there is none).
std::string TextBeforeSemicolon(const std::string& text);

}  // namespace OrvaneMIMEEngineCommon
