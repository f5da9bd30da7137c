#pragma once
// Small text functions shared by the MIME converter, the vCard / iCalendar
// writers and the mbox and EML stores: header encoding, base64 and
// quoted-printable, address helpers.
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "core/UUIDString.h"  // GenerateUUIDString

namespace OrvaneMIMEEngineCommon {

// Appends `text` as header text to `out`. Returns 1 when the text was empty
// or written as plain ASCII (in double quotes with `quote`, with '"' and '\'
// escaped), 0 when it was written as UTF-8 base64 encoded words.
// Line breaks in the text never reach the header: a line break followed by
// white space is unfolded, any other becomes one space. Encoded words are at
// most 75 characters and never split a UTF-8 character; they and long ASCII
// text are folded at `newline` + " " so that lines stay near 76 characters
// (the column is counted from the last line end already in `out`). An empty
// `newline` keeps everything on one line, encoded words separated by blanks.
int EncodeMIMEWord(const std::wstring& text, bool quote, std::string& out,
                   const std::string& newline = "\r\n");

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(const void* bytes, std::size_t length);

// Writes `lines` lines of base64 at `out`, each of 57 bytes from `bytes` (76
// characters) followed by `separator`; returns the end.
char* EncodeBase64Lines(const void* bytes, std::size_t lines, const std::string& separator, char* out);
// The same with table look-ups only (EncodeBase64Lines uses vector
// instructions where the processor has them), for comparing the two.
char* EncodeBase64LinesPortable(const void* bytes, std::size_t lines, const std::string& separator, char* out);

// Appends one address: the display part (name, quoted or encoded) followed by
// " <address>". The address shown is `address` when `addressType` is empty or
// "SMTP", else `smtpAddress` when not empty, else `furtherAddress` when it
// looks like an e-mail address; without any, only the name is appended.
// `newline` is passed on to EncodeMIMEWord for folding.
void FormatMailAddress(const std::wstring& name, const std::wstring& address,
                       const std::wstring& addressType, const std::wstring& smtpAddress,
                       const std::wstring& furtherAddress, std::string& out,
                       const std::string& newline = "\r\n");

// True when the text has a "." somewhere after its first "@". Null is false.
bool LooksLikeEmailAddress(const char* text);
bool LooksLikeEmailAddressW(const wchar_t* text);

// Quoted-printable (RFC 2045) of `text`; soft breaks are always "=\r\n" and no
// line exceeds 76 characters. Line ends in the text (CR LF, LF or CR) are
// written encoded as "=0D=0A".
void QuotedPrintableEncode(const std::string& text, std::ostream& out);

// Base64 in lines of 76 characters (groups of 57 bytes), `separator` between
// lines, not after the last one.
void WriteBase64Lines(const void* bytes, std::size_t length, std::ostream& out,
                      const std::string& separator);

// Appends every e-mail address found in `text`, left to right. Always true.
bool ExtractEmailAddresses(const std::wstring& text, std::vector<std::wstring>& out);

// Trims both; an empty name takes the address; an empty address takes the
// first address found in the name (with `extract`) or else the name; two
// empty inputs become "-" and "-".
void FixNameAndAddress(std::wstring& name, std::wstring& address, bool extract);

namespace mime_detail {

// Quoted-printable output: soft breaks "=\r\n" go where the next unit would
// take a line past 76 characters (RFC 2045), so a unit is never split; the
// column runs on across calls. Call Flush after the last unit.
class QuotedPrintableWriter {
 public:
  explicit QuotedPrintableWriter(std::ostream& out) : out_(out) {}
  void Literal(char c) { Put(&c, 1); }
  // "=" and two upper-case hexadecimal digits.
  void Encoded(unsigned char b);
  void Put(const char* unit, std::size_t n);
  void Flush();

 private:
  std::ostream& out_;
  std::string held_;
  std::size_t column_ = 0;
};

}  // namespace mime_detail

}  // namespace OrvaneMIMEEngineCommon
