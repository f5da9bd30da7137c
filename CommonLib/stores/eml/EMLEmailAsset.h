#pragma once
// EMLEmailAsset: one e-mail read from one .eml file. It keeps the file's bytes
// exactly as read, and GMime's parse of them for the summary texts.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmime/gmime.h>

#include "assets/AssetBases.h"
#include "core/CHandle.h"

namespace OrvaneMIMEEngineCommon {

class EMLEmailAsset : public EmailAssetBase {
 public:
  // Reads and parses the file at once; never throws for a missing or
  // unreadable file (the asset then holds nothing and cannot be written).
  explicit EMLEmailAsset(const std::string& path);
  ~EMLEmailAsset() override;

  // Appends the message as one mbox entry; false when the file could not be
  // read or the stream failed.
  bool WriteMIME(std::ostream& out) override;
  // Writes the file's bytes unchanged; false when the file could not be read
  // or not every byte was written.
  bool WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut> out) override;
  // Converts the parsed message into the personal-folder message
  // (GMimeToPSTMessageConverter); false when there is no parsed message or the
  // conversion fails. Never throws.
  bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) override;
  // What the last CopyToPSTMessage wrote without.
  std::vector<ItemLoss> TakeLosses() override { return std::exchange(losses_, {}); }
  std::int64_t GetSize() override;

  // True when the file was read.
  bool IsReadable() const { return readable_; }
  // Why it was not: an errno, or a code of FileErrorText for a file that is no
  // regular file (refused before a byte is read); 0 when it was read.
  int ReadError() const { return readError_; }

 private:
  std::vector<ItemLoss> losses_;
  std::shared_ptr<std::vector<unsigned char>> bytes_;
  std::unique_ptr<GMimeMessage, c_free<g_object_unref>> message_;
  bool readable_ = false;
  int readError_ = 0;
  std::int64_t seconds_ = 0;  // the message's date, 0 without one
};

}  // namespace OrvaneMIMEEngineCommon
