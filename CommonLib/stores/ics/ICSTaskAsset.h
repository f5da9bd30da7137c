#pragma once
// ICSTaskAsset: a task read from one .ics file. It keeps the file's components
// (to-dos with their alarms, time zones) without the VCALENDAR wrapper and
// writes them again unchanged, for an iCalendar folder to wrap.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "assets/AssetBases.h"

namespace OrvaneMIMEEngineCommon {

class ICSTaskAsset : public TaskAssetBase {
 public:
  // Reads the file (read-only) at once; never throws. Display text and item
  // name stay empty.
  explicit ICSTaskAsset(const std::string& path);

  // Writes the kept components; false when the file could not be read or the
  // stream failed. The two pointers are not used.
  bool WriteICalendar(std::ostream& out, const void* reserved1, const void* reserved2) override;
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
