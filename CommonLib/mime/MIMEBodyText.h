#pragma once
// Body text in a transfer form fit for a MIME part: line ends made uniform,
// 8-bit text labelled, and text that 8bit cannot carry (NUL bytes, lines over
// 998 octets) written as quoted-printable.
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "core/RewindableOutput.h"

namespace OrvaneMIMEEngineCommon {

// Replaces every line end of `text` (CR LF, lone CR, lone LF) by `newline`.
std::string NormalizeLineEnds(std::string_view text, const std::string& newline);

// Puts `bytes` (a body in its final charset) into `content` with `newline`
// line ends and sets `transferEncoding` to "7bit", "8bit" or
// "quoted-printable". NUL bytes at the end (string terminators) are dropped.
// Quoted-printable keeps the text's line breaks as hard breaks; its soft
// breaks are "=" and `newline`, so no line exceeds 76 characters.
void EncodeBodyText(std::string bytes, const std::string& newline, std::string& transferEncoding,
                    std::string& content);

// True when the bytes hold one at 0x80 or above.
bool HasHighBytes(std::string_view text);

// Appends to a string; a rewind cuts it back to where it began.
class StringOutputBuffer : public RewindableOutput {
 public:
  explicit StringOutputBuffer(std::string& target) : target_(target), start_(target.size()) {}
  bool CanRewind() const override { return true; }
  bool Rewind() override {
    target_.resize(start_);
    return true;
  }

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) target_.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    target_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::string& target_;
  std::size_t start_;
};

// An output stream appending to a string the caller keeps: what is rendered
// there is moved on, not copied out of a string stream.
class StringOutput : private StringOutputBuffer, public std::ostream {
 public:
  explicit StringOutput(std::string& target) : StringOutputBuffer(target), std::ostream(this) {}
  // Cuts the string back to where this output began.
  RewindableOutput& Rewinder() { return *this; }
};

}  // namespace OrvaneMIMEEngineCommon
