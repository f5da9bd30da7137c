#pragma once
// Line reading for the stores: the item texts they read back or copy may end
// their lines with LF, CR or CR LF.
#include <istream>
#include <vector>

namespace OrvaneMIMEEngineCommon {

// Reads one line ending at LF, CR or CR LF into `line` (without the ending).
// False only at the end of the stream with nothing read.
bool ReadLineAnyEnding(std::istream& in, std::vector<unsigned char>& line);

// Appends the header block found at the start of [begin, end) to `out` with
// every line ended by CR LF: CRs are dropped, lines split at LF, and the copy
// stops at the first empty line (not copied) or at the end of the range.
void NormalizeHeaderBlockToCRLF(const unsigned char* begin, const unsigned char* end,
                                std::vector<unsigned char>& out);
void NormalizeHeaderBlockToCRLF(const char* begin, const char* end,
                                std::vector<unsigned char>& out);

}  // namespace OrvaneMIMEEngineCommon
