#pragma once
// One message of a personal-folder file as MIME text: EML (CR LF line ends) or
// an mbox entry (LF line ends, a "From - " separator line, mboxrd quoting).
// Stored transport headers are reused when complete, else a header block is
// synthesised; bodies come from the text, HTML or compressed-RTF properties;
// attachments and embedded messages become parts; S/MIME and PGP messages
// stored as one attachment are passed through.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/RewindableOutput.h"
#include "mime/ItemLosses.h"
#include "mime/RTFPictures.h"
#include "pstdb/ltp/message.h"

namespace OrvaneMIMEEngineCommon {

// Bits of the analysis of a message's bodies and attachments.
enum MIMEBodyFlags : std::uint8_t {
  kMIMEBodyPlainOnly = 1,     // plain-text body only
  kMIMEBodyHtmlOnly = 2,      // HTML body only (stored, or made from RTF)
  kMIMEBodyRelated = 4,       // a visible attachment with a Content-ID
  kMIMEBodyMixed = 8,         // a visible attachment without one, or pictures from the RTF
  kMIMEBodyAlternative = 16,  // both a plain-text and an HTML body
};

enum SecureMessageKind : std::int32_t {
  kSecureMessageNormal = 0,
  kSecureMessageSigned = 1,  // multipart/signed entity stored as the only attachment
  kSecureMessageOpaque = 2,  // S/MIME or PGP body stored as the only attachment
};

enum MIMEBoundaryKind : std::size_t {
  kBoundaryMixed = 0,
  kBoundaryRelated = 1,
  kBoundaryAlternate = 2,
  kBoundaryPlainTextOnly = 3,
  kBoundaryHtmlOnly = 4,
};

// "----=_NEXTPART_MIXED_" ... ; a boundary is a prefix followed by the number.
extern const std::array<std::string, 5> MIMEBoundaryPrefix;

// Embedded messages nest no deeper than this; deeper ones are left out.
inline constexpr unsigned kMaxEmbeddedMessageDepth = 32;

// What an attachment's part is made of. Its method says, unless the method is
// unknown or disagrees with the data (a message kept where the method says
// bytes or an OLE object, data where it says none or a reference): then the
// data decides, and `why` tells the item what was done.
struct AttachmentForm {
  enum Kind { None, Bytes, Object, Message };
  Kind kind = None;
  std::string why;  // not empty: the method was not followed, or the attachment is left out
};
// Throws the property layer's errors.
AttachmentForm ReadAttachmentForm(const pstdb::attachment& attachment);
// The list a recipient row goes to: 1 To, 2 Cc, 3 Bcc (a row without a type
// is To; a sent flag, 0x80000000, changes nothing), 0 for a row left out (a
// copy kept to send again, flagged 0x10000000). A type outside these is
// recorded on `losses` as "recipient row " + `row` (from 1), and the row is a To:
// someone the message went to is not dropped.
std::uint32_t RecipientList(const pstdb::const_property_object& recipient, ItemLosses& losses, std::uint64_t row);
// A message whose recipient (attachment) table is missing or empty, though
// its display lists name recipients (its flags say it has attachments): the
// table is recorded on `losses` as lost. `hasTable`: whether it is there.
void RecordMissingRecipients(const pstdb::property_bag& message, bool hasTable, ItemLosses& losses);
void RecordMissingAttachments(const pstdb::property_bag& message, bool hasTable, ItemLosses& losses);
// Why an embedded message without a single property of its own is told: it
// is written, but holds nothing of what the file had for it.
inline constexpr const char* kEmbeddedNothingToRead = "the message it holds has no properties to read: written empty";

class PSTMessageToMIMEConverter {
 public:
  // `defaultCodePage` is the store's code page for 8-bit text; `unicodeStore`
  // says the file stores its text bodies as UTF-16LE.
  PSTMessageToMIMEConverter(bool mboxFromLine, bool lfNewlines, bool unicodeStore, std::int32_t defaultCodePage);
  virtual ~PSTMessageToMIMEConverter();
  PSTMessageToMIMEConverter(const PSTMessageToMIMEConverter&) = delete;
  PSTMessageToMIMEConverter& operator=(const PSTMessageToMIMEConverter&) = delete;

  // Writes the message to `out`. Returns 2 for an empty message (nothing
  // written), 1 when `out` failed while being written, else 0. The message
  // streams to `out` when it is a RewindableStream that can rewind
  // (taken back when an exception passes), else it is held whole before
  // anything reaches `out`. A header property, body,
  // attachment, embedded message or recipient row that cannot be read is left
  // out (a body for the next body form) and named in Warnings(); what still
  // passes through as an exception (a missing subject with a prefix) writes
  // nothing.
  virtual std::int32_t Convert(std::ostream& out, const std::shared_ptr<pstdb::message>& message);
  // The same with `subjectPrefix` put in front of the subject; a prefix makes
  // the header block synthesised whatever headers the message stored.
  virtual std::int32_t Convert(std::ostream& out, const std::shared_ptr<pstdb::message>& message,
                               const std::optional<std::wstring>& subjectPrefix);

  // What the last Convert left out, one entry per unit; units of an embedded
  // message are named "... of the message in attachment N".
  const ItemLosses& Warnings() const { return losses_; }

  const std::string& Newline() const { return newline_; }
  bool LfNewlines() const { return lfNewlines_; }
  // Content-Type of the last normal message: 0 none yet, 1 text/plain,
  // 2 text/html, 4 multipart/related, 8 multipart/mixed, 16 multipart/alternative.
  std::uint64_t TopKind() const { return topKind_; }
  std::uint8_t BodyFlags() const { return bodyFlags_; }
  std::uint64_t BoundaryNumber() const { return boundaryNumber_; }
  const std::string& MessageIdToken() const { return messageIdToken_; }
  // Fixes the token of synthesised Message-IDs (a random UUID otherwise), for
  // output that must not change between runs.
  void SetMessageIdToken(std::string token) { messageIdToken_ = std::move(token); }

  // The boundary text of one kind for the current message (and nesting level).
  std::string Boundary(MIMEBoundaryKind kind) const;

  // Shared by every converter of the process: seeded with the time of the
  // first construction, raised by one for each message converted.
  static std::atomic<std::uint64_t> boundaryCounter;

  static SecureMessageKind ClassifySecureMessage(pstdb::message& message);

  // The stored header block without the lines of the old MIME structure,
  // stopping at the first empty line. Writes nothing and returns false when it
  // lacks a From or a Date line.
  bool WriteStoredTransportHeaders(std::ostream& out, const std::string& text);
  // The header block made from the message properties.
  void SynthesizeHeaders(std::ostream& out, pstdb::message& message, const std::optional<std::wstring>& prefix);
  // To, Cc and Bcc lines from the recipient table.
  void WriteRecipientHeaders(pstdb::message& message, std::ostream& out);

 protected:
  struct Piece;  // one rendered part
  friend class PSTMessageToMIMEConverterTestAccess;

  std::int32_t ConvertAtDepth(std::ostream& out, const std::shared_ptr<pstdb::message>& message,
                              const std::optional<std::wstring>& subjectPrefix);
  void ConvertNormalMessage(std::ostream& out, pstdb::message& message, const std::optional<std::wstring>& prefix);
  void AnalyseMessageParts(pstdb::message& message);
  bool ConvertRtfBodyToHtml(pstdb::message& message);
  void WriteHeaderBlock(std::ostream& out, pstdb::message& message, const std::optional<std::wstring>& prefix);
  void WriteMultipartHeader(std::ostream& out, const Piece* text, const Piece* html);
  bool RenderTextBody(pstdb::message& message, Piece& piece);
  // The stored HTML body when `useStored` and there is one, else the HTML made from RTF.
  bool RenderHtmlBody(pstdb::message& message, Piece& piece, bool useStored);
  void WriteBodies(std::ostream& out, const Piece* text, const Piece* html);

  std::string DefaultCharsetName() const;

  // Attachments, embedded messages, RTF pictures and secure messages. Which
  // attachments make parts is settled first (PlanAttachments), from their
  // properties; their data goes from the file to the output when the parts are
  // written. One that fails half-way is remembered in `failedRows_` and the
  // message is rendered again from the start without it.
  struct PlannedAttachment {
    std::shared_ptr<pstdb::attachment> attachment;
    bool related = false;
    std::uint64_t row = 0;
    AttachmentForm::Kind form = AttachmentForm::None;
    std::string unit;
    bool write = false;  // makes a part
    std::string why;     // not empty: named in the losses (left out, unless it makes a part)
  };
  void PlanAttachments(pstdb::message& message);
  void WriteAttachments(std::ostream& out);
  // An attachment by value, or with `object` an OLE object's storage.
  void WriteValueAttachment(std::ostream& out, pstdb::attachment& attachment, bool related, bool object,
                            const std::string& unit);
  void WriteEmbeddedMessageAttachment(std::ostream& out, pstdb::attachment& attachment, const std::string& unit);
  // Renders the message at this converter's depth to `out`, which `rewind`
  // empties again for each new start; `begin` runs before every start.
  void RenderRestartable(std::ostream& out, RewindableOutput& rewind,
                         const std::shared_ptr<pstdb::message>& message,
                         const std::optional<std::wstring>& subjectPrefix, const std::function<void()>& begin);
  void WriteRtfEmbeddedObjects(std::ostream& out);
  void WriteRtfEmbeddedObject(std::ostream& out, const RtfObject& object);
  void ConvertSignedMessage(std::ostream& out, pstdb::message& message, const std::optional<std::wstring>& prefix);
  void CopySignedEntity(std::string_view entity, std::ostream& out);
  void ConvertOpaqueSecureMessage(std::ostream& out, pstdb::message& message,
                                  const std::optional<std::wstring>& prefix);

  void Warn(std::string what, std::string why);
  void Warn(std::string what, const std::exception& e);
  void WriteLine(std::ostream& out, std::string_view text) const;

  const bool mboxFromLine_;
  const bool lfNewlines_;
  const std::string newline_;
  std::uint64_t topKind_ = 0;
  std::uint8_t bodyFlags_ = 0;
  std::uint64_t boundaryNumber_ = 0;
  std::int32_t textCodePage_ = 0;
  std::int32_t htmlCodePage_ = 0;
  const std::int32_t defaultCodePage_;
  const bool unicodeStore_;
  std::string messageIdToken_;
  std::vector<std::uint8_t> rtfHtml_;
  std::vector<RtfObject> rtfObjects_;
  std::vector<PlannedAttachment> attachments_;
  // Attachment rows whose part failed while being written, with the reason.
  std::map<std::uint64_t, std::string> failedRows_;
  // 0 for a message of the file; n for a message embedded n levels deep. Part
  // of every boundary below the top, since embedded messages reuse node ids.
  unsigned depth_ = 0;
  ItemLosses losses_;
};

// True when everything before the line's first ":" is one word, optionally
// followed by blanks.
bool IsHeaderLine(std::string_view line);

// False for an attachment marked hidden (PR_ATTACHMENT_FLAGS bit 0x2: an
// exception of a recurring series, a picture of the body), which no reader
// shows as an attachment. Throws the property layer's errors.
bool IsVisibleAttachment(const pstdb::const_property_object& attachment);

// The name of an OLE object attachment that has neither a file name nor a display name.
inline constexpr wchar_t kUnnamedObjectName[] = L"OLE object";

// "type/subtype" made of MIME token characters; anything else (a damaged or
// free-text tag) would break the line that names the type.
bool IsMimeType(const std::wstring& tag);

// A string property as UTF-8: an 8-bit string decoded with the object's code
// page, anything else as UTF-16LE. pstdb::key_not_found when it is missing.
std::string ReadPropertyUTF8(const pstdb::const_property_object& object, pstdb::prop_tag tag);

}  // namespace OrvaneMIMEEngineCommon
