/*
 * Reads a whole text file into a note when the asset is built, and writes its text back out on
 * request.
 */
#include "stores/notes/TextNoteAsset.h"

#include <filesystem>
#include <cerrno>
#include <ostream>

#include "core/ErrorOutput.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "stores/OutputFile.h"

namespace OrvaneMIMEEngineCommon {

TextNoteAsset::TextNoteAsset(const std::string& path) {
  itemName = UTF8ToWString(std::filesystem::path(path).stem().string());
  // On failure the error goes out with errno's text. readable_ stays false and size_ stays 0, so
  // WriteText returns false.
  if (!ReadWholeFile(path, text_)) {
    ErrorPrintf("ERROR: Cannot read note file %s (%s)\n", path.c_str(), FileErrorText(errno).c_str());
    text_.clear();
    return;
  }
  // The size is taken before the mark is removed. A 10-byte file that starts with the mark has
  // size 10 and 7 bytes of text.
  size_ = static_cast<std::int64_t>(text_.size());
  // compare with position 0 does not throw on texts shorter than 3 bytes.
  if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) text_.erase(0, 3);
  readable_ = true;
}

bool TextNoteAsset::WriteText(std::ostream& out) {
  if (!readable_) return false;
  out.write(text_.data(), static_cast<std::streamsize>(text_.size()));
  return static_cast<bool>(out);
}

bool TextNoteAsset::CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) { return false; }

std::int32_t TextNoteAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t TextNoteAsset::GetSize() { return size_; }

}  // namespace OrvaneMIMEEngineCommon
