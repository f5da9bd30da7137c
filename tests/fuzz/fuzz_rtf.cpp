// Compressed-RTF decompression, picture extraction and RTF to HTML over
// arbitrary bytes: the input is tried as a compressed stream and, whatever
// that gives, as RTF text of its own (also read as a document of its own,
// whose HTML must parse cleanly). The input and the HTML made from it also
// go through HTML to text, and the input through enriched text to HTML.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "mime/CompressedRTF.h"
#include "mime/EnrichedText.h"
#include "mime/HTMLToText.h"
#include <gumbo.h>

#include <cstdlib>

#include "mime/RTFDocumentToHTML.h"
#include "mime/RTFPictures.h"
#include "mime/RTFToHTML.h"

using namespace OrvaneMIMEEngineCommon;

// Overlapping pictures print a line on standard output; keep the fuzzer's log readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::vector<std::uint8_t> html;
  try {
    std::vector<std::uint8_t> rtf, stripped;
    std::vector<RtfPicture> pictures;
    std::vector<RtfObject> objects;
    DecompressRTF(input, rtf, pictures);
    ExtractRTFPictures(rtf, pictures, stripped, objects);
    ConvertRTFToHTML(stripped, html);
  } catch (const CompressedRTFError&) {
    // damaged streams are expected
  }

  std::vector<RtfPicture> pictures;
  std::vector<RtfObject> objects;
  std::vector<std::uint8_t> stripped;
  FindPictureGroups(input, FindPictPositions(input), pictures);
  ExtractRTFPictures(input, pictures, stripped, objects);
  ConvertRTFToHTML(stripped, html);
  ConvertRTFToHTML(input, html);

  // The HTML written for an RTF document of its own is always a document an
  // HTML5 parser reads without a single error, whatever the RTF.
  const std::string document = ConvertRTFDocumentToHTML(input);
  GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, document.data(), document.size());
  const unsigned errors = parsed->errors.length;
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  if (errors != 0) std::abort();

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string plain, enriched;
  ConvertHTMLToText(std::string(html.begin(), html.end()), plain);
  ConvertHTMLToText(text, plain);
  ConvertEnrichedToHTML(text, enriched);
  return 0;
}
