#pragma once
// GMimeToPSTMessageConverter: a MIME message parsed by GMime (from an .eml file or
// an mbox entry) into a personal-folder message being built: headers to
// properties, bodies, To/Cc/Bcc recipients with one-off entry ids, sender,
// delivered-to and reply-to addresses, leaf parts as attachments and attached
// messages as embedded messages. S/MIME messages are kept whole as one attachment.
//
// The property layer's and node database's errors propagate out of Convert; the
// caller reports the item as failed. What a conversion writes without (a text
// body no reader could make) is recorded in Losses().
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmime/gmime.h>

#include "mime/ItemLosses.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"
#include "pstwrite/MIMEPartWalker.h"
#include "pstwrite/MIMEToPSTValues.h"

namespace OrvaneMIMEEngineCommon {

class GMimeToPSTMessageConverter {
 public:
  // `file` is the destination (its named-property map); not owned.
  explicit GMimeToPSTMessageConverter(pstdb::pst& file) : file_(file) {}
  virtual ~GMimeToPSTMessageConverter() = default;

  // 0 converted; 2 when there is no message (nothing written). `topLevel` is not read.
  virtual std::int32_t Convert(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest, bool topLevel);
  virtual SecureMessageKind Classify(GMimeMessage* message);
  virtual std::int32_t ConvertSigned(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest);
  virtual std::int32_t ConvertOpaque(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest);
  virtual std::int32_t ConvertNormal(GMimeMessage* message, MIMEPartSet& parts,
                                     const std::shared_ptr<pstdb::message>& dest);

  pstdb::pst& GetFile() { return file_; }
  // What the conversions by this converter left out, in order; those of an
  // embedded message end " of the message in attachment N".
  ItemLosses& Losses() { return losses_; }

 private:
  pstdb::pst& file_;
  ItemLosses losses_;
};

// The steps of a conversion, usable on their own.
bool CopyMimeHeadersToMessage(GMimeToPSTMessageConverter& converter, GMimeMessage* message,
                              const std::shared_ptr<pstdb::message>& dest);
void CopySenderHeaders(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest);
void CopyDeliveredToHeader(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest);
void CopyReplyToHeader(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest);
void CopyRecipientHeaders(GMimeMessage* message, const std::shared_ptr<pstdb::message>& dest);
// Adds the list's addresses as recipients of that type (1 To, 2 Cc, 3 Bcc); the
// fixed-up names, each followed by ";".
std::wstring AddRecipientsFromList(const std::shared_ptr<pstdb::message>& dest, InternetAddressList* list,
                                   std::int32_t recipientType);
// A recipient row (row id: the row count plus 1); its row index.
std::uint64_t AddRecipientWithOneOffEntryId(const std::shared_ptr<pstdb::message>& dest, const std::wstring& name,
                                            std::int32_t recipientType, const std::wstring& address,
                                            const std::wstring& addressType);
// Without a text part the text body is made from the HTML one; when no reader
// can make it, the message is left without one and that is recorded in `losses`.
void CopyMimeBodiesToMessage(MIMEPartSet& parts, const std::shared_ptr<pstdb::message>& dest, ItemLosses& losses);
void CopyMimePartsToMessage(GMimeToPSTMessageConverter& converter, MIMEPartSet& parts,
                            const std::shared_ptr<pstdb::message>& dest);
void AddMimePartAttachment(const std::shared_ptr<pstdb::message>& dest, GMimePart* part,
                           const std::wstring& contentLocation);
void CopyEmbeddedMimeMessage(GMimeToPSTMessageConverter& converter, const std::shared_ptr<pstdb::message>& dest,
                             GMimeMessagePart* part);
void AddAttachmentToMessage(const std::shared_ptr<pstdb::message>& dest, const std::wstring& filename,
                            const std::wstring& contentLocation, const std::wstring& contentId,
                            const std::wstring& longFilename, const std::wstring& displayName,
                            const std::wstring& mimeTag, const std::vector<std::uint8_t>& data,
                            const std::wstring& extension, bool hidden);
// The same with the data given as `size` bytes from `source` (a buffer and the most
// bytes it may take; it returns how many it put there, 0 at the end), written to the
// file as they come.
void AddAttachmentToMessage(const std::shared_ptr<pstdb::message>& dest, const std::wstring& filename,
                            const std::wstring& contentLocation, const std::wstring& contentId,
                            const std::wstring& longFilename, const std::wstring& displayName,
                            const std::wstring& mimeTag, std::uint64_t size,
                            const std::function<std::size_t(std::uint8_t*, std::size_t)>& source,
                            const std::wstring& extension, bool hidden);

}  // namespace OrvaneMIMEEngineCommon
