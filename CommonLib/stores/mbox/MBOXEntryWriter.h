#pragma once
// Writing a message as the body of one mbox entry (the caller writes the
// entry's "From " separator line before, and the blank lines after).
#include <iosfwd>
#include <memory>

#include <gmime/gmime.h>

#include "core/OVDataStream.h"

namespace OrvaneMIMEEngineCommon {

// The synthesized "Received:" line, when the first received-type header of
// the parsed message is "Received-SPF"; then every line of the message with
// LF line ends, a '>' added in front of each line that begins with "From "
// after any number of '>' (mboxrd). A stream that cannot be read is empty.
void WriteMBOXEntry(std::shared_ptr<OVDataStreamIn> message, GMimeMessage* parsed, std::ostream& out);

// The synthesized line alone, for the parsed message, under the same rule.
void WriteSynthesizedReceivedHeader(GMimeMessage* parsed, std::ostream& out);

}  // namespace OrvaneMIMEEngineCommon
