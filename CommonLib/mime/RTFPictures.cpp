#include "mime/RTFPictures.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "mime/ByteClasses.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// Picture groups nest a few levels (\shppict, \pict, \picprop, \sp, \sv); the
// scan may start at an enclosing body group, so allow far more, but not the
// unbounded nesting of a hostile file.
constexpr int kMaxGroupDepth = 256;

// Each position parses the group around it, which may be the whole document;
// bound the total work so that many \pict words cannot make the scan quadratic.
constexpr std::uint64_t kScanBudgetPerByte = 16;
constexpr std::uint64_t kScanBudgetBase = 1u << 20;

struct RtfControlWord {
  bool destination = false;  // followed a \* marker
  std::string text;
};

struct RtfGroupNode {
  std::vector<std::unique_ptr<RtfGroupNode>> children;
  std::vector<RtfControlWord> words;
  std::int64_t dataStart = -1;
  std::int32_t dataLength = 0;
  std::int64_t groupStart = 0;
  std::int32_t groupLength = 0;
  bool rawBytes = false;
};

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Parses the group whose opening brace is at pos - 1 up to its closing brace;
// pos ends after that brace. Returns null for a group that is not closed
// before the end of the text, nests too deep, or has a \bin count past the end.
std::unique_ptr<RtfGroupNode> ParseRtfGroup(std::span<const std::uint8_t> text, std::size_t& pos) {
  const std::size_t n = text.size();
  auto root = std::make_unique<RtfGroupNode>();
  root->groupStart = std::int64_t(pos) - 1;
  std::vector<RtfGroupNode*> open;  // the enclosing groups of `current`
  RtfGroupNode* current = root.get();

  auto skipWhiteSpace = [&] {
    while (pos < n && IsAsciiWhiteSpace(text[pos])) ++pos;
  };

  while (true) {
    if (pos >= n) return nullptr;
    const std::uint8_t c = text[pos++];
    if (IsAsciiWhiteSpace(c)) continue;

    if (c == '\\') {
      skipWhiteSpace();
      bool destination = false;
      if (pos < n && text[pos] == '*') {
        ++pos;
        skipWhiteSpace();
        if (pos < n && text[pos] == '\\') ++pos;
        skipWhiteSpace();
        destination = true;
      }
      const std::size_t wordStart = pos;
      while (pos < n && text[pos] != '\\' && text[pos] != '{' && text[pos] != '}' && !IsAsciiWhiteSpace(text[pos])) ++pos;
      std::string word(reinterpret_cast<const char*>(text.data() + wordStart), pos - wordStart);
      if (pos < n && IsAsciiWhiteSpace(text[pos])) ++pos;
      if (word.empty()) continue;
      if (StartsWith(word, "bin")) {
        std::uint64_t count = 0;
        for (std::size_t k = 3; k < word.size() && word[k] >= '0' && word[k] <= '9'; ++k) {
          count = count * 10 + std::uint64_t(word[k] - '0');
          if (count > n) return nullptr;  // more than the whole text
        }
        if (count > n - pos) return nullptr;
        current->rawBytes = true;
        current->dataStart = std::int64_t(pos);
        current->dataLength = std::int32_t(std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
        pos += count;
        continue;
      }
      current->words.push_back({destination, std::move(word)});
      continue;
    }

    if (c == '{') {
      if (open.size() + 1 >= std::size_t(kMaxGroupDepth)) return nullptr;
      auto child = std::make_unique<RtfGroupNode>();
      child->groupStart = std::int64_t(pos) - 1;
      RtfGroupNode* raw = child.get();
      current->children.push_back(std::move(child));
      open.push_back(current);
      current = raw;
      continue;
    }

    if (c == '}') {
      const std::uint64_t length = std::uint64_t(pos) - std::uint64_t(current->groupStart);
      if (length > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return nullptr;
      current->groupLength = std::int32_t(length);
      if (open.empty()) return root;
      current = open.back();
      open.pop_back();
      continue;
    }

    // A data run: everything up to a brace or an unescaped backslash.
    const std::size_t runStart = pos - 1;
    std::size_t runEnd = 0;
    while (true) {
      if (pos >= n) return nullptr;
      const std::uint8_t d = text[pos];
      if (d == '{' || d == '}') {
        runEnd = pos;
        break;
      }
      if (d == '\\') {
        if (pos + 1 < n && (text[pos + 1] == '\\' || text[pos + 1] == '{' || text[pos + 1] == '}')) {
          ++pos;  // the backslash is data; the byte after it is looked at next
          continue;
        }
        runEnd = pos++;  // consumed, not counted: what follows starts a new run
        break;
      }
      ++pos;
    }
    const std::uint64_t length = runEnd - runStart;
    if (length > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return nullptr;
    current->dataStart = std::int64_t(runStart);
    current->dataLength = std::int32_t(length);
    current->rawBytes = false;
  }
}

// Only a tag of digits (with an optional minus sign) names a picture: the tag
// becomes part of an attachment file name.
std::string CleanBlipTag(const std::string& tag) {
  if (tag.empty() || tag.size() > 24) return {};
  std::size_t k = tag[0] == '-' ? 1 : 0;
  if (k == tag.size()) return {};
  for (; k < tag.size(); ++k)
    if (tag[k] < '0' || tag[k] > '9') return {};
  return tag;
}

bool ClassifyPictureGroup(const RtfGroupNode& node, RtfPicture& picture) {
  if (node.words.empty()) return false;
  const std::string& first = node.words.front().text;
  const RtfGroupNode* examined = nullptr;
  if (first == "shppict" || first == "nonshppict") {
    picture.kind = first == "shppict" ? kShapePicture : kNonShapePicture;
    picture.groupStart = node.groupStart;
    picture.groupLength = node.groupLength;
    if (node.children.empty()) return false;
    examined = node.children.front().get();
  } else {
    picture.kind = kPlainPicture;
    if (first == "pict") {
      picture.groupStart = node.groupStart;
      picture.groupLength = node.groupLength;
      examined = &node;
    } else {
      if (node.children.empty()) return false;
      examined = node.children.front().get();
      picture.groupStart = examined->groupStart;
      picture.groupLength = examined->groupLength;
    }
  }
  if (!examined->words.empty() && examined->words.front().text != "pict") return false;

  picture.dataStart = examined->dataStart;
  picture.dataLength = examined->dataLength;
  picture.rawBytes = examined->rawBytes;
  for (const auto& word : examined->words) {
    const std::string& w = word.text;
    if (StartsWith(w, "wmetafile"))
      picture.extension = "wmf";
    else if (StartsWith(w, "pngblip"))
      picture.extension = "png";
    else if (StartsWith(w, "jpegblip"))
      picture.extension = "jpg";
    else if (StartsWith(w, "macpict"))
      picture.extension = "pict";
    else if (StartsWith(w, "emfblip") || StartsWith(w, "pmmetafile") || StartsWith(w, "dibitmap"))
      picture.extension = "emf";
    else if (StartsWith(w, "bliptag"))
      picture.blipTag = CleanBlipTag(w.substr(7));
  }
  return true;
}

// Picture data given as text: pairs of hexadecimal digits, line breaks and
// other bytes between them ignored, a lone last digit dropped.
std::vector<std::uint8_t> DecodeHexText(std::span<const std::uint8_t> text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  int high = -1;
  for (std::uint8_t c : text) {
    const int v = HexDigitValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(std::uint8_t(high * 16 + v));
      high = -1;
    }
  }
  return bytes;
}

bool InRange(std::int64_t start, std::int64_t length, std::size_t size) {
  return start >= 0 && length >= 0 && std::uint64_t(start) <= size && std::uint64_t(length) <= size - std::uint64_t(start);
}

void Append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void Append(std::vector<std::uint8_t>& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::vector<std::int64_t> FindPictPositions(std::span<const std::uint8_t> rtf) {
  // A matcher that, after a backslash, takes "p", "i", "c", "t" and one more
  // byte, and on a mismatch goes on after the byte that failed (that byte is
  // not looked at again); backslashes are found with memchr.
  std::vector<std::int64_t> positions;
  static constexpr char kWord[] = "pict";
  const std::uint8_t* data = rtf.data();
  const std::size_t size = rtf.size();
  std::size_t i = 0;
  while (i < size) {
    const void* hit = std::memchr(data + i, '\\', size - i);
    if (hit == nullptr) break;
    const std::size_t slash = std::size_t(static_cast<const std::uint8_t*>(hit) - data);
    std::size_t j = 1;
    while (j <= 4 && slash + j < size && data[slash + j] == std::uint8_t(kWord[j - 1])) ++j;
    if (j <= 4) {
      i = slash + j + 1;  // past the byte that failed (or the end)
      continue;
    }
    if (slash + 5 >= size) break;
    const std::uint8_t c = data[slash + 5];
    if (c == '\\' || c == '{' || IsAsciiWhiteSpace(c)) positions.push_back(std::int64_t(slash) + 1);
    i = slash + 6;
  }
  return positions;
}

bool FindPictureGroups(std::span<const std::uint8_t> rtf, const std::vector<std::int64_t>& positions,
                       std::vector<RtfPicture>& pictures) {
  std::uint64_t budget = kScanBudgetBase + kScanBudgetPerByte * std::uint64_t(rtf.size());
  bool found = false;
  for (const std::int64_t p : positions) {
    if (p < 0 || std::uint64_t(p) > rtf.size()) return false;
    std::int64_t k = p - 3;
    while (k >= 0 && rtf[std::size_t(k)] != '{' && rtf[std::size_t(k)] != '}') --k;
    if (k < 0) return false;
    const std::size_t start = rtf[std::size_t(k)] == '{' ? std::size_t(k) + 1 : std::size_t(p);
    std::size_t pos = start;
    auto node = ParseRtfGroup(rtf, pos);

    const std::uint64_t work = std::uint64_t(p - k) + (node ? pos - start : rtf.size() - start);
    if (work >= budget) return found;
    budget -= work;

    RtfPicture picture;
    found = node && ClassifyPictureGroup(*node, picture);
    if (found) pictures.push_back(std::move(picture));
  }
  return found;
}

bool HasObjectNamed(const std::vector<RtfObject>& objects, const std::string& name) {
  return std::any_of(objects.begin(), objects.end(), [&](const RtfObject& o) { return o.name == name; });
}

void ExtractRTFPictures(std::span<const std::uint8_t> rtf, const std::vector<RtfPicture>& pictures,
                        std::vector<std::uint8_t>& out, std::vector<RtfObject>& objects) {
  out.clear();
  out.reserve(rtf.size());
  std::size_t cursor = 0;
  unsigned untagged = 0;

  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const RtfPicture& picture = pictures[i];
    if (picture.kind == kNonShapePicture) continue;
    if (!InRange(picture.groupStart, picture.groupLength, rtf.size()) || picture.groupLength == 0) continue;

    // Two pictures are the same only when they carry the same real tag;
    // untagged ones are numbered so that none of them is lost.
    std::string name;
    bool known = false;
    if (!picture.blipTag.empty()) {
      // A shape's picture and the metafile of its drawn result carry the same
      // tag: the result then names the first, which mail readers can show.
      const std::string stem = "Image " + picture.blipTag + ".";
      const auto same = std::find_if(objects.begin(), objects.end(), [&](const RtfObject& o) {
        return o.name.size() > stem.size() && o.name.compare(0, stem.size(), stem) == 0 &&
               o.name.find('.', stem.size()) == std::string::npos;
      });
      known = same != objects.end();
      name = known ? same->name : stem + picture.extension;
    } else {
      do {
        name = "Image " + std::to_string(++untagged) + "." + picture.extension;
      } while (HasObjectNamed(objects, name));
    }

    std::size_t start = std::size_t(picture.groupStart);
    std::size_t end = start + std::size_t(picture.groupLength);
    // A \shppict picture takes its \nonshppict twin only when that is the next
    // picture and nothing but white space stands between them.
    if (picture.kind == kShapePicture && i + 1 < pictures.size()) {
      const RtfPicture& twin = pictures[i + 1];
      if (twin.kind == kNonShapePicture && InRange(twin.groupStart, twin.groupLength, rtf.size()) &&
          std::uint64_t(twin.groupStart) >= end &&
          std::all_of(rtf.begin() + std::ptrdiff_t(end), rtf.begin() + std::ptrdiff_t(twin.groupStart), IsAsciiWhiteSpace))
        end = std::size_t(twin.groupStart) + std::size_t(twin.groupLength);
    }

    // A picture inside one already replaced repeats no text.
    if (start >= cursor) Append(out, rtf.subspan(cursor, start - cursor));
    Append(out, "{\\rtfltr\\fs16 <<< Attachment : " + name + " >>>}");
    cursor = std::max(cursor, end);

    if (!known) {
      RtfObject object;
      object.name = name;
      object.contentType = "application/" + picture.extension;
      if (InRange(picture.dataStart, picture.dataLength, rtf.size())) {
        const auto data = rtf.subspan(std::size_t(picture.dataStart), std::size_t(picture.dataLength));
        // Hexadecimal text is decoded here, so every record holds the picture's bytes.
        if (picture.rawBytes)
          object.data.assign(data.begin(), data.end());
        else
          object.data = DecodeHexText(data);
      }
      object.writeUnchanged = 0;
      objects.push_back(std::move(object));
    }
  }
  Append(out, rtf.subspan(std::min(cursor, rtf.size())));
}

}  // namespace OrvaneMIMEEngineCommon
