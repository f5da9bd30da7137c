#pragma once
// A drop target that takes one folder and hands its path on.
#include <functional>
#include <string>
#include <vector>

namespace OrvaneConverter {

class MailDBViewDnD {
 public:
  // Receives the dropped folder's path.
  std::function<void(const std::string&)> setPath;

  // Exactly one name, an existing folder.
  static bool draggingUpdated(const std::vector<std::string>& fileNames);
  bool prepareForDragOperation(const std::vector<std::string>& fileNames) const { return draggingUpdated(fileNames); }
  void concludeDragOperation(const std::vector<std::string>& fileNames) const;
};

}  // namespace OrvaneConverter
