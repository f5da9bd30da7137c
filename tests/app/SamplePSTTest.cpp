// The sample personal-folder file the build writes from resources/sample (what
// scripts/run.sh converts when it is given no file): read back through the PST
// store, by readpst, and converted by the headless command of the executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "assets/pst/PSTAssetStore.h"
#include "core/OVDataStream.h"
#include "core/TextConversion.h"
#include "mime/EncoderTestSupport.h"
#include "mime/MIMETestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One row of what a sample message should read back as: its folder path with "/" between levels,
// and its sender and subject exactly as the store's display text gives them.
struct Expected {
  const char* folder;
  const char* from;
  const char* subject;
  std::vector<std::string> files;  // attachment file names, in order
};

// In the order of the files in resources/sample.
const std::vector<Expected>& SampleMessages() {
  // Built once and shared by all three tests; the store walk compares against it index by index,
  // while the headless test groups and sorts the subjects per folder, so only the first test
  // relies on this order.
  static const std::vector<Expected> messages = {
      {"Inbox", "Sample Mailbox Team <team@example.com>", "Welcome to the sample mailbox", {}},
      {"Inbox", "Hillside Garden Club <news@example.org>", "Hillside Garden Club - March newsletter", {}},
      {"Inbox", "Dana Whitcombe <dana.whitcombe@example.com>", "Shopping list for Saturday's baking",
       {"shopping-list.txt", "icing-colour.png"}},
      {"Inbox", "Zoë Ångström <zoe.angstrom@example.org>", "Grüße aus Köln – und ein Gruß aus 東京", {}},
      {"Inbox", "Sam Okafor <sam.okafor@example.com>", "Fwd: Bicycle repair booked", {}},
      {"Inbox/Project Lumen", "Priya Hollis <priya.hollis@example.com>", "Lumen kickoff: agenda", {}},
      {"Inbox/Project Lumen", "Robin Example <robin@example.org>", "Re: Lumen kickoff: agenda", {}},
  };
  return messages;
}

// ORV_SAMPLE_PST is a path given to the build as a macro; the first test asserts the file exists
// before anything reads it.
fs::path SamplePST() { return ORV_SAMPLE_PST; }

// The part of a display-text line after "<label> : ".
std::string Field(const std::string& text, const std::string& label) {
  // Only the first "<label> : " in the text counts, and the value runs to the next CRLF or to the
  // end: for "From : A <a@x>\r\nSubject : Hi" with label "Subject" the result is "Hi".
  const std::string key = label + " : ";
  const auto at = text.find(key);
  if (at == std::string::npos) return "<no " + label + ">";
  const auto end = text.find("\r\n", at);
  return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// The text of the message's first text/plain part, decoded.
std::string PlainText(const std::string& mime) {
  // GMime is set up before it is used; the GObjectPtr and GCharPtr holders release the parser
  // objects and the text when they go out of scope.
  encodertest::InitGMime();
  encodertest::GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(mime.data(), mime.size()));
  encodertest::GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  encodertest::GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return "<unparsable>";
  GMimeObject* body = g_mime_message_get_body(message.get());
  // At most two multipart levels are descended, taking the first part each time; for example,
  // mixed then alternative then text/plain, which reaches the plain text beside an HTML body.
  if (GMIME_IS_MULTIPART(body)) body = g_mime_multipart_get_part(GMIME_MULTIPART(body), 0);
  if (GMIME_IS_MULTIPART(body)) body = g_mime_multipart_get_part(GMIME_MULTIPART(body), 0);
  if (!GMIME_IS_TEXT_PART(body)) return "<no text part>";
  encodertest::GCharPtr text(g_mime_text_part_get_text(GMIME_TEXT_PART(body)));
  return text ? text.get() : "";
}

struct Read {
  std::string folder, from, subject, mime;
};

void Walk(const std::shared_ptr<IAssetFolder>& folder, const std::string& path, std::set<std::string>& folders,
          std::vector<Read>& messages) {
  // Depth first: a folder's messages are read before its subfolders, which fixes the order the
  // first test compares by index. An ASSERT failure returns from this call only, so the caller
  // checks the results afterwards.
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  ASSERT_TRUE(it);
  for (it->Start(); it->HasMore(); it->Increment()) {
    auto email = std::dynamic_pointer_cast<IEmailAsset>(it->Current()->GetAsset());
    ASSERT_TRUE(email) << path;
    const std::string text = OrvaneStringUtilities::WStringToUTF8(email->GetDisplayText());
    // The MIME text starts empty; the next line's stream is given read.mime's address, and the
    // later checks read that string as the message's MIME.
    Read read{path, Field(text, "From"), Field(text, "Subject"), ""};
    EXPECT_TRUE(email->WriteMIMEToDataStream(std::make_shared<OVStringData>(&read.mime)));
    messages.push_back(std::move(read));
  }
  for (const auto& child : folder->GetSubFolders()) {
    // The root is walked with an empty path, so top-level children get no leading slash, such as
    // "Inbox" and then "Inbox/Project Lumen".
    const std::string childPath =
        (path.empty() ? "" : path + "/") + OrvaneStringUtilities::WStringToUTF8(child->GetName(true));
    // Every subfolder is recorded, including ones with no messages such as "Deleted Items"; this
    // set is the only place the test sees those folders.
    folders.insert(childPath);
    Walk(child, childPath, folders, messages);
  }
}

TEST(SamplePST, ReadsBackWithItsFoldersMessagesAndAttachments) {
  ASSERT_TRUE(fs::is_regular_file(SamplePST())) << SamplePST() << " was not built";
  auto store = std::make_shared<PSTAssetStore>(SamplePST().string(), L"", nullptr, 0, "");
  ASSERT_EQ(store->Open({}), StoreOpenResult::Loaded);
  EXPECT_TRUE(store->IsUnicodeStore());
  std::set<std::string> folders;
  std::vector<Read> messages;
  Walk(store->GetRootFolder(0), "", folders, messages);
  // The root itself is never inserted, since Walk adds only children.
  EXPECT_EQ(folders, (std::set<std::string>{"Deleted Items", "Inbox", "Inbox/Project Lumen"}));

  const auto& expected = SampleMessages();
  // An ASSERT rather than an EXPECT, so the indexed loop below cannot read past the end of the
  // messages.
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].subject);
    EXPECT_EQ(messages[i].folder, expected[i].folder);
    EXPECT_EQ(messages[i].from, expected[i].from);
    EXPECT_EQ(messages[i].subject, expected[i].subject);
    // Attachment names are compared in order; the third message must carry exactly its two files.
    EXPECT_EQ(mimetest::GMimeFileNames(messages[i].mime), expected[i].files);
  }
  // Bodies of each kind come through: HTML beside its plain text, UTF-8 text,
  // the forwarded message inside its carrier, the thread's quoted text.
  EXPECT_THAT(messages[1].mime, HasSubstr("text/html"));
  // The newsletter carries HTML beside plain text; PlainText takes the first part of the
  // alternative, which is where this sentence must appear.
  EXPECT_THAT(PlainText(messages[1].mime), HasSubstr("Seed swap: Saturday 16 March"));
  EXPECT_THAT(PlainText(messages[3].mime), HasSubstr("viele Grüße aus Köln!"));
  EXPECT_THAT(PlainText(messages[3].mime), HasSubstr("東京からもよろしく。"));
  EXPECT_THAT(messages[4].mime, HasSubstr("message/rfc822"));
  EXPECT_THAT(messages[4].mime, HasSubstr("Subject: Bicycle repair booked"));
  EXPECT_THAT(PlainText(messages[6].mime), HasSubstr("> Proposed agenda for Wednesday's kickoff"));
  store->Close(nullptr, nullptr);
}

// Runs a command line, its output discarded; the exit status, or -1.
int RunQuiet(const std::string& command) {
  // A return of -1 from system, or a command killed by a signal, both map to -1, so any failure
  // differs from the 0 the tests require.
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts the lines that start with the prefix. An mbox begins each message with a "From " line, so
// this gives the message count; a last line without a newline is still checked before the loop
// stops.
std::size_t CountLines(const std::string& text, const std::string& prefix) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++count;
    const auto end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

TEST(SamplePST, ReadpstReadsEveryMessage) {
  // "command -v" exits 0 only when the program is found on the path.
  if (RunQuiet("command -v readpst") != 0) GTEST_SKIP() << "readpst (pst-utils) is not installed";
  orvtest::TempDir tmp;
  // One process: readpst's forked folder workers can write a parent folder's
  // buffered output twice.
  ASSERT_EQ(RunQuiet("readpst -q -j 0 -o '" + tmp.path().string() + "' '" + SamplePST().string() + "'"), 0);
  const std::string inbox = orvtest::ReadFile(tmp.path() / "Inbox.mbox");
  const std::string lumen = orvtest::ReadFile(tmp.path() / "Project Lumen.mbox");
  // Five Inbox messages and two in Project Lumen, matching the seven rows of SampleMessages;
  // readpst names each mbox after the folder's own name, not its full path.
  EXPECT_EQ(CountLines(inbox, "From "), 5u);
  EXPECT_EQ(CountLines(lumen, "From "), 2u);
  EXPECT_THAT(inbox, HasSubstr("Subject: Shopping list for Saturday's baking"));
  EXPECT_THAT(inbox, HasSubstr("filename=\"icing-colour.png\""));
  EXPECT_THAT(lumen, HasSubstr("Subject: Re: Lumen kickoff: agenda"));
}

// The unfolded value of a top-level header, empty when absent.
std::string HeaderValue(const std::string& eml, const std::string& name) {
  // Line ends are made LF first, so the search and the blank-line test below need only "\n".
  const std::string text = encodertest::NormaliseLineEnds(eml);
  // rfind from position 0 is a starts-with test; otherwise the name must follow a newline, so
  // "X-Subject:" cannot match "Subject".
  std::size_t at = text.rfind(name + ": ", 0) == 0 ? 0 : text.find("\n" + name + ": ");
  // A match at or after the first blank line lies in the body, not the headers, and counts as
  // absent.
  if (at == std::string::npos || at > text.find("\n\n")) return "";
  at = text.find(": ", at) + 2;
  std::string value;
  // Continuation lines that begin with a space or tab are appended without their newline, keeping
  // their leading whitespace: "Subject: a\n b\n\n" gives "a b".
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    value += text.substr(at, end - at);
    if (end + 1 >= text.size() || (text[end + 1] != ' ' && text[end + 1] != '\t')) break;
  }
  return value;
}

TEST(SamplePST, TheHeadlessCommandConvertsItToOneEmlPerMessage) {
  orvtest::TempDir tmp;
  // With the display variables removed, the executable runs with no display server to reach;
  // ORV_CONVERTER_PATH is a build macro joined to the string literals around it.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" ORV_CONVERTER_PATH
                              "' --convert '" + SamplePST().string() + "' --format eml --out '" +
                              tmp.path().string() + "'";
  ASSERT_EQ(RunQuiet(command), 0);
  const fs::path mails = tmp.path() / "Converted Data" / "sample.pst" / "Mails";
  std::map<std::string, std::vector<std::string>> subjects;  // folder -> decoded subjects
  for (const auto& entry : fs::recursive_directory_iterator(mails)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path().extension(), ".eml") << entry.path();
    const std::string eml = orvtest::ReadFile(entry.path());
    EXPECT_THAT(mimetest::GMimeWarnings(eml), ::testing::IsEmpty()) << entry.path();
    // Keyed by the path under Mails, such as "Inbox/Project Lumen". A folder with no files, like
    // Deleted Items, adds no key, which matches expected having none for it.
    subjects[fs::relative(entry.path().parent_path(), mails).string()].push_back(
        encodertest::GMimeDecodeHeader(HeaderValue(eml, "Subject")));
  }
  std::map<std::string, std::vector<std::string>> expected;
  for (const auto& m : SampleMessages()) expected[m.folder].push_back(m.subject);
  // Both sides are sorted per folder, because the directory iteration order is not specified.
  for (auto* group : {&subjects, &expected})
    for (auto& [folder, list] : *group) std::sort(list.begin(), list.end());
  EXPECT_EQ(subjects, expected);
  // Seven is the number of rows in SampleMessages.
  EXPECT_THAT(orvtest::ReadFile(tmp.path() / "Converted Data" / "Detailed Conversion Report.txt"),
              HasSubstr("Total number of items processed:7"));
}

}  // namespace
