#pragma once
// VCFContactAsset: a contact read from one vCard file. The file's text is kept
// as UTF-8 with CR LF line ends and written again unchanged; it is not parsed.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "assets/AssetBases.h"

namespace OrvaneMIMEEngineCommon {

// The text of a vCard file as UTF-8 with every line ended by CR LF: a UTF-8
// mark (EF BB BF) is dropped, FF FE starts UTF-16LE and FE FF UTF-16BE text.
// `decodedSize` gets the byte length of the text after a mark (UTF-16 after
// conversion to UTF-8, before the line ends are normalised), or -1 without one.
std::string NormaliseVCardText(const std::string& raw, std::int64_t& decodedSize);

class VCFContactAsset : public ContactAssetBase {
 public:
  // Reads the file (read-only) at once; never throws. The item name is the
  // file's name, extension included.
  explicit VCFContactAsset(const std::string& path);

  // Writes the file's normalised text; false when the file could not be read
  // or the stream failed. The option is not used.
  bool WriteVCard(std::ostream& out, std::int32_t option) override;
  // The contact is not copied: false.
  bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) override;
  std::int32_t ConvertToXML(std::ostream& out) override;
  // The text's length after a byte-order mark, else the kept text's length.
  std::int64_t GetSize() override;

 private:
  std::string content_;
  std::int64_t decodedSize_ = -1;
  bool readable_ = false;
};

}  // namespace OrvaneMIMEEngineCommon
