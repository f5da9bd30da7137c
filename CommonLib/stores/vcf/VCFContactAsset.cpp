/*
 * Reads one vCard file whole when it is built and keeps it as UTF-8 text with CR LF line ends.
 * NormaliseVCardText handles the leading byte-order mark, and NormaliseLineEnds then rewrites
 * every line end. WriteVCard writes that text back out. GetSize gives the decoded length when a
 * mark was seen. A read or decode failure is printed and leaves readable_ false, so every later
 * WriteVCard returns false.
 */
#include "stores/vcf/VCFContactAsset.h"

#include <filesystem>
#include <cerrno>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/ErrorOutput.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "stores/LineEndings.h"
#include "stores/OutputFile.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// The code page looked up for text starting with FE FF; a failed lookup throws.
constexpr std::int64_t kUTF16BECodePage = 1201;

std::string NormaliseLineEnds(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  // Leaves about 1/32 extra room for the CR added to LF-only ends: 3200 bytes reserves 3300.
  out.reserve(text.size() + text.size() / 32);
  std::vector<unsigned char> line;
  // Each line is copied without its old ending and given CR LF, so LF, CR LF and other endings all
  // come out the same.
  while (ReadLineAnyEnding(in, line)) {
    out.append(line.begin(), line.end());
    out += "\r\n";
  }
  return out;
}

}  // namespace

std::string NormaliseVCardText(const std::string& raw, std::int64_t& decodedSize) {
  // Set first so the branch with no mark leaves it at -1.
  decodedSize = -1;
  std::string text;
  const auto byte = [&raw](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
  // The marks are tested in this order, and only one branch runs; each strips its mark bytes
  // before decoding.
  if (raw.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    text = raw.substr(3);
    decodedSize = static_cast<std::int64_t>(text.size());
  } else if (raw.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    text = UTF16LEBytesToUTF8(raw.data() + 2, raw.size() - 2);
    decodedSize = static_cast<std::int64_t>(text.size());
  } else if (raw.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    const auto encoding = FindEncodingByCodePage(kUTF16BECodePage);
    if (!encoding) throw std::runtime_error("NormaliseVCardText: no UTF-16BE encoding");
    text = MultiBytesToUTF8(std::vector<unsigned char>(raw.begin() + 2, raw.end()), encoding);
    decodedSize = static_cast<std::int64_t>(text.size());
  } else {
    // With no mark the bytes are kept as they are, whatever their encoding.
    text = raw;
  }
  return NormaliseLineEnds(text);
}

VCFContactAsset::VCFContactAsset(const std::string& path) {
  itemName = UTF8ToWString(std::filesystem::path(path).filename().string());
  std::string raw;
  // On a read failure content_ stays empty and readable_ false, so GetSize gives 0 and WriteVCard
  // gives false.
  if (!ReadWholeFile(path, raw)) {
    ErrorPrintf("ERROR: Cannot read contact file %s (%s)\n", path.c_str(), FileErrorText(errno).c_str());
    return;
  }
  try {
    // A throw here leaves decodedSize_ at the -1 set inside NormaliseVCardText and content_ empty.
    content_ = NormaliseVCardText(raw, decodedSize_);
    readable_ = true;
  } catch (const std::exception& e) {
    ErrorPrintf("ERROR: Cannot decode contact file %s: %s\n", path.c_str(), e.what());
  }
}

bool VCFContactAsset::WriteVCard(std::ostream& out, std::int32_t) {
  if (!readable_) return false;
  out.write(content_.data(), static_cast<std::streamsize>(content_.size()));
  // Reports the stream's state after the write, so a failing stream gives false even when the file
  // was read.
  return static_cast<bool>(out);
}

bool VCFContactAsset::CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) { return false; }

// Writes nothing and returns 0.
std::int32_t VCFContactAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t VCFContactAsset::GetSize() {
  // Example: a file with a UTF-8 mark and 100 bytes after it, over 10 LF-ended lines, keeps 110
  // bytes of text but reports 100.
  return decodedSize_ >= 0 ? decodedSize_ : static_cast<std::int64_t>(content_.size());
}

}  // namespace OrvaneMIMEEngineCommon
