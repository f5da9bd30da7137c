/*
 * Holds one task file's components, extracted at construction, and replays them through
 * WriteICalendar for a folder to wrap. The size reported is the raw file's, and the PST and XML
 * paths report nothing.
 */
#include "stores/ics/ICSTaskAsset.h"

#include <cerrno>
#include <ostream>

#include "core/ErrorOutput.h"
#include "core/OVFileSystem.h"
#include "stores/OutputFile.h"
#include "stores/ics/ICSComponents.h"

namespace OrvaneMIMEEngineCommon {

ICSTaskAsset::ICSTaskAsset(const std::string& path) {
  std::string raw;
  // A failed read prints the cause and returns with readable_ false and size_ 0, so WriteICalendar
  // refuses.
  if (!ReadWholeFile(path, raw)) {
    ErrorPrintf("ERROR: Cannot read task file %s (%s)\n", path.c_str(), FileErrorText(errno).c_str());
    return;
  }
  size_ = static_cast<std::int64_t>(raw.size());
  text_ = ExtractCalendarComponents(raw);
  readable_ = true;
}

bool ICSTaskAsset::WriteICalendar(std::ostream& out, const void*, const void*) {
  if (!readable_) return false;
  out.write(text_.data(), static_cast<std::streamsize>(text_.size()));
  // This reports the stream's state after the write, so a full or failed stream answers false.
  return static_cast<bool>(out);
}

bool ICSTaskAsset::CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) { return false; }

std::int32_t ICSTaskAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t ICSTaskAsset::GetSize() { return size_; }

}  // namespace OrvaneMIMEEngineCommon
