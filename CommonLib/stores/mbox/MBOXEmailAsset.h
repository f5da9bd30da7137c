#pragma once
// MBOXEmailAsset: one entry of an mbox file. It keeps the entry's bytes as
// they stand in the mailbox (quoting included) and GMime's parse of the
// message they hold (quoting and final empty line off) for the summary texts
// and the PST copy; it writes itself as an mbox entry again or as a plain
// message.
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmime/gmime.h>

#include "assets/AssetBases.h"
#include "core/CHandle.h"

namespace OrvaneMIMEEngineCommon {

class MBOXEmailAsset : public EmailAssetBase {
 public:
  // Copies and parses the bytes; never throws for bytes that are no message.
  explicit MBOXEmailAsset(const std::vector<unsigned char>& entry);
  ~MBOXEmailAsset() override;

  // The separator line, the synthesized Received line when due, the bytes
  // unchanged, and the blank line that ends an entry when they lack it; false
  // when the stream failed.
  bool WriteMIME(std::ostream& out) override;
  // The bytes as a message: CR LF line ends, one level of "From " quoting
  // taken off; false when the stream did not take every byte.
  bool WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut> out) override;
  // Converts the parsed message into the personal-folder message
  // (GMimeToPSTMessageConverter); false when there is no parsed message or the
  // conversion fails. Never throws.
  bool CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) override;
  // What the last CopyToPSTMessage wrote without.
  std::vector<ItemLoss> TakeLosses() override { return std::exchange(losses_, {}); }
  std::int64_t GetSize() override;

  // "From - " and the date, without line end.
  const std::string& GetSeparator() const { return separator_; }
  // The entry as it stands in the mailbox.
  const std::vector<unsigned char>& GetBytes() const { return bytes_; }

 private:
  std::vector<ItemLoss> losses_;
  std::string separator_;
  std::vector<unsigned char> bytes_;
  std::vector<unsigned char> unquoted_;  // the message without "From " quoting, when the entry has any
  GByteArray view_{};  // the GMime stream's storage, pointing into bytes_ or unquoted_
  std::unique_ptr<GMimeMessage, c_free<g_object_unref>> message_;
};

// "EEE MMM dd HH':'mm':'ss yyyy" with English names in the default zone, the
// date form of mbox separator lines that mail readers parse.
std::string FormatMboxSeparatorDate(std::time_t seconds);

}  // namespace OrvaneMIMEEngineCommon
