/*
 * Loads one calendar-event file when constructed, keeping only its components and the raw file
 * size. WriteICalendar streams those components back unchanged, while the PST and XML conversions
 * produce nothing.
 */
#include "stores/ics/ICSCalendarEventAsset.h"

#include <cerrno>
#include <ostream>

#include "core/ErrorOutput.h"
#include "core/OVFileSystem.h"
#include "stores/OutputFile.h"
#include "stores/ics/ICSComponents.h"

namespace OrvaneMIMEEngineCommon {

ICSCalendarEventAsset::ICSCalendarEventAsset(const std::string& path) {
  std::string raw;
  // On a read failure the errno text is printed and readable_ stays false, so the size stays 0 and
  // every write answers false.
  if (!ReadWholeFile(path, raw)) {
    ErrorPrintf("ERROR: Cannot read calendar file %s (%s)\n", path.c_str(), FileErrorText(errno).c_str());
    return;
  }
  // This is the size of the whole file, so it is larger than text_ whenever calendar properties
  // are dropped.
  size_ = static_cast<std::int64_t>(raw.size());
  text_ = ExtractCalendarComponents(raw);
  readable_ = true;
}

bool ICSCalendarEventAsset::WriteICalendar(std::ostream& out, const void*, const void*) {
  if (!readable_) return false;
  out.write(text_.data(), static_cast<std::streamsize>(text_.size()));
  return static_cast<bool>(out);
}

bool ICSCalendarEventAsset::CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) { return false; }

std::int32_t ICSCalendarEventAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t ICSCalendarEventAsset::GetSize() { return size_; }

}  // namespace OrvaneMIMEEngineCommon
