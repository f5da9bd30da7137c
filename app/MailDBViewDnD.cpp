/*
 * Accepts a drop only when it is exactly one name and that name is an existing folder, then hands
 * the first name to setPath if setPath is set.
 */
#include "app/MailDBViewDnD.h"

#include <filesystem>

namespace OrvaneConverter {

bool MailDBViewDnD::draggingUpdated(const std::vector<std::string>& fileNames) {
  std::error_code ec;
  return fileNames.size() == 1 && std::filesystem::is_directory(fileNames.front(), ec);
}

void MailDBViewDnD::concludeDragOperation(const std::vector<std::string>& fileNames) const {
  if (!fileNames.empty() && setPath) setPath(fileNames.front());
}

}  // namespace OrvaneConverter
