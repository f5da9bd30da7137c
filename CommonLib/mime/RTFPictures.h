#pragma once
// Pictures embedded in an RTF body: found by a small scanner of the groups
// around each \pict word, then taken out of the text as attachment records
// with a short placeholder left in their place.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mime/CompressedRTF.h"

namespace OrvaneMIMEEngineCommon {

// One picture taken out of the RTF, written as an attachment part.
struct RtfObject {
  std::string name;         // "Image <tag>.<extension>"
  std::string contentType;  // "application/<extension>"
  std::vector<std::uint8_t> data;  // the picture's bytes (hexadecimal text is decoded)
  // 1: write `data` as it stands; 0: base64-encode it. Records made here always
  // hold bytes, so this is 0.
  std::int32_t writeUnchanged = 0;
};

// Indices of the "p" of every \pict control word of `rtf` that is followed by
// a backslash, a brace or white space.
std::vector<std::int64_t> FindPictPositions(std::span<const std::uint8_t> rtf);

// Looks at the group around each position and appends the pictures found.
// Returns whether the last position gave a picture; a position with no brace
// before it ends the search early. Damaged groups (unclosed, nested too deep,
// a \bin count past the end) give no picture.
bool FindPictureGroups(std::span<const std::uint8_t> rtf, const std::vector<std::int64_t>& positions,
                       std::vector<RtfPicture>& pictures);

// Writes `rtf` into `out` with every picture but the \nonshppict fallbacks
// replaced by "{\rtfltr\fs16 <<< Attachment : NAME >>>}", and appends one record
// per new picture to `objects`. A \shppict picture takes its \nonshppict twin
// with it when that directly follows. Pictures with the same \bliptag share one
// record; pictures without a tag are numbered.
void ExtractRTFPictures(std::span<const std::uint8_t> rtf, const std::vector<RtfPicture>& pictures,
                        std::vector<std::uint8_t>& out, std::vector<RtfObject>& objects);

// True when a record of `objects` has exactly this name.
bool HasObjectNamed(const std::vector<RtfObject>& objects, const std::string& name);

inline void FreeRtfObjects(std::vector<RtfObject>& objects) { objects.clear(); }

}  // namespace OrvaneMIMEEngineCommon
