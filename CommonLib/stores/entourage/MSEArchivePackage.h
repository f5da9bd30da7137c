#pragma once
// The Entourage / Outlook for Mac archive package on disk: its built-in
// skeleton files and the Mac type and creator codes of its files. Paths are
// narrow UTF-8 strings.
#include <cstdint>
#include <string>

namespace OrvaneMIMEEngineCommon {

namespace OVFileSystem {
class OutputAnchor;
}

// HFS four-character codes, first character in the high byte.
constexpr std::uint32_t kHFSTypeTEXT = 0x54455854;     // 'TEXT'
constexpr std::uint32_t kHFSTypeMBOX = 0x4D424F58;     // 'MBOX'
constexpr std::uint32_t kHFSCreatorOPIM = 0x4F50494D;  // 'OPIM'

// Fills an archive package folder with Archive.xml and Contents/{Info.plist,PkgInfo} from the
// resources built into the program, each made new: anything already under one of their names is
// left as it is and refused (EEXIST), never taken as the archive's own. False, with errno the
// first failure's cause, when one of the three was not made (a package without them is not an
// archive). Never throws.
bool CreateArchivePackage(const OVFileSystem::OutputAnchor* anchor, const std::string& packagePath);

// Stores type and creator where a Mac finds them when the file is copied over: the extended
// attribute "user.com.apple.FinderInfo" (32 bytes) of the file the run holds open as `fd`. False
// when the file system refuses it (callers ignore that) or the file has a second name
// (kErrorOtherNames).
bool SetHFSTypeAndCreator(int fd, std::uint32_t type, std::uint32_t creator);

}  // namespace OrvaneMIMEEngineCommon
