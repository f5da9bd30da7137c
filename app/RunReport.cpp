#include "app/RunReport.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/PathDisplay.h"
#include "core/TextConversion.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

std::string TypedFolder(const std::string& path) {
  if (path.empty()) return path;
  std::filesystem::path typed(path);
  if (typed.is_relative()) {
    std::error_code ec;
    typed = std::filesystem::current_path(ec) / typed;
  }
  std::string normal = typed.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string RootFailureText(const std::string& outputRoot, int error) {
  // A read-only file system, a full disk and the rest are told as they are.
  return "Failed to save converted data at following path:\n\n" + PathToDisplayUTF8(outputRoot) +
         (error == EACCES || error == EPERM
              ? "\n\nThis may happen if you do not have permission to save in this location."
          : error != 0 ? "\nReason: " + std::string(std::strerror(error))
                       : std::string());
}

bool OutcomeFor(ExportStatus status, std::int64_t itemsLost, std::string& image, std::string& title) {
  switch (status) {
    case ExportSuccess: image = "Success.png"; title = "Operation Completed Successfully."; return true;
    case ExportCancelled: image = "Cancel.png"; title = "Operation aborted. Data was Partially exported."; return true;
    case ExportError: image = "FatalError.png"; title = "Operation failed."; return true;
    case ExportCompletedWithFailures:
      image = "Error.png";
      // Every item written (a damaged file read whole, items written with parts
      // left out): warnings, not lost items.
      title = itemsLost > 0 ? "Operation Completed but few emails skipped." : "Operation Completed with warnings.";
      return true;
  }
  return false;
}

void FootersFor(const std::string& exportPath, const std::string& logPath, const std::wstring& logLoss, bool logMade,
                std::string& footer1, std::string& footer2, bool outputGone, bool logGone) {
  footer1 = (outputGone ? "Converted Data was saved at a folder that has since been moved or removed:\n"
                        : "Converted Data is saved at following path:\n") +
            PathToDisplayUTF8(exportPath);
  // Never "saved" when lines of it are not there: the reader is told what is missing.
  if (!logMade)
    footer2 = "The detailed Log Report is missing: " +
              (logLoss.empty() ? std::string("it could not be made") : WStringToUTF8(logLoss)) +
              ".\nIt was to be saved at following path:\n" + PathToDisplayUTF8(logPath);
  else if (logLoss.empty())
    footer2 = (logGone ? "The detailed Log Report was saved at a path that has since been moved or removed:\n"
                       : "A detailed Log Report is saved at following path:\n") +
              PathToDisplayUTF8(logPath);
  else
    footer2 = "The detailed Log Report is not whole: " + WStringToUTF8(logLoss) + ".\n" +
              (logGone ? "It was written at a path that has since been moved or removed:\n"
                       : "It was written at following path:\n") +
              PathToDisplayUTF8(logPath);
}

}  // namespace OrvaneConverter
