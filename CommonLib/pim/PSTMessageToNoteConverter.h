#pragma once
// A sticky note as plain UTF-8 text: its plain body, else the text of its
// HTML body, else of its RTF body.
#include <cstdint>
#include <ostream>

#include "core/TextEncoding.h"
#include "mime/ItemLosses.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"

class PSTMessageToNoteConverter {
 public:
  virtual ~PSTMessageToNoteConverter() = default;
  // Writes the note's text, whole, to `out` (nothing for a note without a
  // body). A plain body that cannot be read, or holds only blanks, gives way
  // to the HTML or RTF body (FormattedBodyText); what is left out is recorded
  // in Losses(). Returns 0.
  virtual std::int32_t Convert(pstdb::message& message, pstdb::pst& file, std::ostream& out);
  // The same with the file's code page for 8-bit bodies given directly.
  std::int32_t Convert(pstdb::message& message, const OrvaneStringUtilities::TextEncodingInfoPtr& fileEncoding,
                       std::ostream& out);

  // What the last Convert left out.
  const OrvaneMIMEEngineCommon::ItemLosses& Losses() const { return losses_; }

 private:
  OrvaneMIMEEngineCommon::ItemLosses losses_;
};
