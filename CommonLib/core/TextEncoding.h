#pragma once
// The Windows code pages the engine knows, each with the ICU charset name that
// opens a converter for it and the name shown to the user.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace OrvaneStringUtilities {

// Windows code-page number (65001 UTF-8, 1200 UTF-16LE, 12000 UTF-32LE ...).
using EncodingCodePage = std::int32_t;

// One code page. One shared instance exists per code page for the life of the
// process, so holders may compare two of them by identity.
class TextEncodingInfo {
 public:
  // A negative supportedFlag leaves IsSupported to ask ICU on first use.
  TextEncodingInfo(std::int32_t supportedFlag, EncodingCodePage page, std::string charset, std::string display)
      : codePage(page), charsetName(std::move(charset)), displayName(std::move(display)), supported_(supportedFlag) {}

  // True when ICU opens a converter for the charset name. Asked on first use:
  // opening all of them loads their tables, which costs more than a small
  // conversion.
  bool IsSupported() const;
  EncodingCodePage GetCodePage() const { return codePage; }
  // Passed to ucnv_open; also written unchanged into MIME and vCard charset parameters.
  const std::string& GetCharsetName() const { return charsetName; }
  // Shown in the text-encoding menu.
  const std::string& GetDisplayName() const { return displayName; }

  const EncodingCodePage codePage;
  const std::string charsetName;
  const std::string displayName;

 private:
  mutable std::atomic<std::int32_t> supported_;  // 1 or 0, negative until asked
};

using TextEncodingInfoPtr = std::shared_ptr<TextEncodingInfo>;
using TextEncodingMap = std::map<std::int64_t, TextEncodingInfoPtr>;

// Every known code page, ascending. Built on first use (thread-safe); never
// changes afterwards.
const TextEncodingMap& GetAllEncodings();

// The shared entry of a code page, or an empty pointer when the table has no
// such row. Entries ICU cannot open are returned too (IsSupported() false).
TextEncodingInfoPtr FindEncodingByCodePage(std::int64_t codePage);

// The entries of 65001, 1200 and 12000 (the encoding of std::wstring).
const TextEncodingInfoPtr& GetUTF8Encoding();
const TextEncodingInfoPtr& GetUTF16LEEncoding();
const TextEncodingInfoPtr& GetUTF32LEEncoding();

}  // namespace OrvaneStringUtilities
