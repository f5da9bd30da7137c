/*
 * Checks ConvertEnrichedToHTML against a table of enriched-text inputs and the exact HTML each
 * must yield. The rows cover command mapping, escaping of &, < and >, how runs of line feeds
 * become <br> and CRLF, param and nofill, and input that ends inside a command.
 */
#include "mime/EnrichedText.h"

#include <gtest/gtest.h>

using namespace OrvaneMIMEEngineCommon;

namespace {

// One case: a label that SCOPED_TRACE reports on failure, the input, and the full HTML expected.
struct Row {
  const char* name;
  std::string enriched;
  std::string html;
};

TEST(EnrichedText, ConvertsCommandsAndLineBreaks) {
  // For n line feeds in a row with n at least two, the output is n-1 <br> followed by one CRLF, so
  // "a\n\n\nb" gives two <br>; a single feed gives only a CRLF.
  const Row rows[] = {
      {"empty", "", ""},
      {"bold", "<bold>Hi</bold>", "<b>Hi</b>"},
      {"commands ignore case and spaces", "< Italic >x</ITALIC><fixed>y</fixed>", "<i>x</i><tt>y</tt>"},
      {"excerpt", "<excerpt>q</excerpt>", "<blockquote>q</blockquote>"},
      {"doubled less-than", "a<<b", "a&lt;b"},
      {"unknown command", "<underline>u</underline>", "<?underline>u<?/underline>"},
      {"ampersand and greater-than", "a&b>c", "a&amp;b&gt;c"},
      {"one line feed", "a\nb", "a\r\nb"},
      {"CR LF counts as one line feed", "a\r\nb", "a\r\nb"},
      {"three line feeds", "a\n\n\nb", "a<br><br>\r\nb"},
      // The CR after an LF used to swallow the line end, gluing the lines.
      {"LF CR line ends", "a\n\rb\n\r\n\rc", "a\r\nb<br>\r\nc"},
      {"two line feeds at the end", "a\n\n", "a<br>"},
      {"param is hidden", "<param>x</param>", "<?param &gt;x>"},
      {"commands inside param are text", "<param><bold></param>", "<?param &gt;&lt;bold&gt;>"},
      {"nofill keeps line feeds", "<nofill>a\nb</nofill>", "<pre>a\r\nb</pre>"},
      {"unmatched closing nofill", "</nofill>a\nb", "</pre>a\r\nb"},
      {"input ending inside a command", "x<bold", "x<b>"},
      {"input ending after less-than", "x<", "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh string for each row keeps one row's output from leaking into the next, and the call
    // must report success for every row, including empty input.
    std::string html;
    EXPECT_TRUE(ConvertEnrichedToHTML(row.enriched, html));
    EXPECT_EQ(html, row.html);
  }
}

}  // namespace
