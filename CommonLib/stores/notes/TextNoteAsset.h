#pragma once
// TextNoteAsset: a note read from one text file. Its item name is the file's
// stem and its text the file's bytes without a UTF-8 byte-order mark.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "assets/AssetBases.h"

namespace OrvaneMIMEEngineCommon {

class TextNoteAsset : public NoteAssetBase {
 public:
  // Reads the file (read-only) at once; never throws.
  explicit TextNoteAsset(const std::string& path);

  // Writes the text; false when the file could not be read or the stream failed.
  bool WriteText(std::ostream& out) override;
  // The note is not copied: false.
  bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) override;
  std::int32_t ConvertToXML(std::ostream& out) override;
  // The file's size when it was read; 0 when it could not be.
  std::int64_t GetSize() override;

 private:
  std::string text_;
  std::int64_t size_ = 0;
  bool readable_ = false;
};

}  // namespace OrvaneMIMEEngineCommon
