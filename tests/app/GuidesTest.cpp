// The user guide and the import guides: printed by the build, found where the
// program looks for its resources, and readable as PDF by an independent reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Bundle.h"

namespace {

// What a command printed; the status through exitStatus.
std::string Output(const std::string& command, int& exitStatus) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    exitStatus = -1;
    return text;
  }
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  exitStatus = pclose(pipe);
  return text;
}

// Runs of white space as one blank (a phrase may break across lines), and the
// typesetter's ligatures as their letters.
std::string Flattened(std::string text) {
  for (const auto& [ligature, letters] : {std::pair{"\xef\xac\x81", "fi"}, std::pair{"\xef\xac\x82", "fl"}})
    for (std::size_t at; (at = text.find(ligature)) != std::string::npos;) text.replace(at, 3, letters);
  std::string flat;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f';
    if (!blank)
      flat += c;
    else if (!flat.empty() && flat.back() != ' ')
      flat += ' ';
  }
  return flat;
}

bool HavePoppler() { return std::system("command -v pdftotext >/dev/null 2>&1 && command -v pdfinfo >/dev/null 2>&1") == 0; }

TEST(Guides, EachIsAReadablePDFWithItsGuideText) {
  struct Row {
    const char* file;
    const char* title;
    std::vector<const char*> phrases;
  };
  const std::vector<Row> rows = {
      {"Help - Lanterra.pdf", "User Guide",
       {"Open PST Files...", "Text Encoding", "Detailed Conversion Report.txt", "Show Converted Data",
        "Operation aborted. Data was Partially exported.", "Overall: Folders"}},
      {"Apple Import Guide.pdf", "Importing into Apple Mail, Contacts and Calendar",
       {"File > Import Mailboxes...", "Files in mbox format", "File > Import to Notes..."}},
      {"Outlook Import Guide.pdf", "Importing into Outlook for Mac",
       {"Entourage archive (.rge)", "Converted Entourage Archive.rge"}},
      {"Thunderbird Import Guide EML.pdf", "Importing EML files into Thunderbird",
       {"Local Folders", "vCard file", "Import all messages from a directory"}},
  };
  std::vector<std::string> paths;
  for (const Row& row : rows) {
    paths.push_back(OrvaneMIMEEngineCommon::FindResource(row.file, ""));
    ASSERT_FALSE(paths.back().empty()) << row.file << ": not built or not found beside the program";
  }
  if (!HavePoppler()) GTEST_SKIP() << "pdfinfo/pdftotext (poppler-utils) not installed: the PDFs were only found";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.file);
    // Our own file names hold no single quote.
    const std::string quoted = "'" + paths[i] + "'";
    int status = 0;
    const std::string info = Output("pdfinfo " + quoted + " 2>&1", status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find(row.title), std::string::npos) << info;
    const std::string text = Flattened(Output("pdftotext -enc UTF-8 " + quoted + " - 2>&1", status));
    EXPECT_EQ(status, 0);
    for (const char* phrase : row.phrases) EXPECT_NE(text.find(phrase), std::string::npos) << phrase;
    EXPECT_EQ(text.find("@PRODUCT@"), std::string::npos);
  }
}

}  // namespace
