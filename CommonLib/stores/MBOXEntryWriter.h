#pragma once
// Moving messages into and out of mbox entries, shared by the stores that write
// them (the mbox store, and the EML store for an entry of its files): a line reader over a data
// stream, the entry writer with mboxrd quoting of "From " lines, the
// synthesized "Received:" line, and the copy of a stored entry back out as a
// plain message. The caller writes an entry's "From " separator line itself.
// The functions taking or making a GMimeMessage are in MBOXMessageEntry.cpp.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <utility>

#include "core/OVDataStream.h"

typedef struct _GMimeMessage GMimeMessage;

namespace OrvaneMIMEEngineCommon {

// A shared data stream and a lock on it; the stream stays locked while the
// holder (or a copy of its lock) lives.
using InputStreamLock = std::pair<std::shared_ptr<OVDataStreamIn>, std::shared_ptr<OVDataLock<OVLockable>>>;
InputStreamLock MakeInputStreamLock(std::shared_ptr<OVDataStreamIn> stream);

// Reads a stream line by line from its current position, 8 bytes at a time.
// A line ends at CR LF, a lone CR or a lone LF (CR LF is one terminator even
// when its bytes come in different reads); terminators are not delivered.
// The stream stays locked while the reader lives.
class OVLineReader {
 public:
  explicit OVLineReader(std::shared_ptr<OVDataStreamIn> source);

  // Appends the next line, without its terminator, to `out`. True when a line
  // was delivered (an empty line delivers no byte); false once the source is
  // exhausted. Never writes a byte it did not read in this pass.
  bool ReadLine(OVDataStreamOut& out);

 private:
  std::shared_ptr<OVDataStreamIn> source_;
  InputStreamLock lock_;
  unsigned char lookahead_[8] = {};
  std::size_t pending_ = 0;  // bytes at the start of lookahead_, the first one a terminator
};

// The synthesized line, when the parsed message's first received-type header
// is "Received-SPF" (any case) and it has a Date:
// "Received: (Synthesized by Orvane MIME Converter Same as Date. Ignore in
// case of forensic analysis.); " + the Date in RFC 2822 form + LF.
void WriteSynthesizedReceivedHeader(GMimeMessage* parsed, std::ostream& out);
// The same over raw message bytes; only the header block is looked at.
void WriteSynthesizedReceivedHeader(const unsigned char* begin, const unsigned char* end, std::ostream& out);

// One entry's body: the synthesized line (from `parsed`, or from the header
// block when `parsed` is null), then every line of the message with LF line
// ends and one '>' added in front of each line that begins with "From " after
// any number of '>' (mboxrd). Written once the message is read whole;
// failures show in the stream's state. A stream that cannot be read is empty.
void WriteMBOXEntry(std::shared_ptr<OVDataStreamIn> message, GMimeMessage* parsed, std::ostream& out);

// True for a line (without terminator) of one or more '>' then "From ".
bool IsQuotedFromLine(const unsigned char* line, std::size_t length);

// Writes stored entry bytes as a message: every line with CR LF (a CR before
// the LF is not doubled), one '>' taken off quoted "From " lines. False when
// the stream did not take every byte.
bool WriteMBOXEntryAsMessage(const unsigned char* bytes, std::size_t length, std::shared_ptr<OVDataStreamOut> out);

}  // namespace OrvaneMIMEEngineCommon
