#include "app/HeadlessConvert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "AppTestSupport.h"
#include "app/ConsoleProgressView.h"
#include "assets/AssetTypes.h"
#include "core/OutputTree.h"
#include "core/TextConversion.h"
#include "pstdb/ltp/heap.h"
#include "pstdb/ltp/ltp_bytes.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/table.h"
#include "pstdb/ltp/property_bag.h"
#include "pstdb/ndb/btree.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/page.h"
#include "stores/OutputFormats.h"
#include "stores/mbox/MBOXEmailAsset.h"
#include "pim/PimTestSupport.h"
#include "support/DamagedItemsStore.h"
#include "support/DescriptorFaults.h"
#include "support/EventStore.h"
#include "support/FixtureDamage.h"
#include "support/PSTTestStore.h"
#include "support/TestSupport.h"
#include "support/ltp_test_util.h"

extern char** environ;

namespace OrvaneConverter {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Captured {
  int status;
  std::string out;
  std::string err;
};

using apptest::Drain;

void ExpectNoErrorPassesAsSuccess(const Captured& run);

// Every run of these tests, faults and all, keeps to one rule: a log that
// holds an ERROR line never ends "completed successfully", nor does the run exit 0.
Captured Headless(const std::vector<std::string>& args, const std::function<void(HeadlessRun&)>& prepare = {}) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = RunHeadless(args, out, err, prepare);
  Captured run{status, Drain(out), Drain(err)};
  ExpectNoErrorPassesAsSuccess(run);
  return run;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using FolderSpec = orvtest::MailFolderSpec;
using orvtest::WriteMailFile;

// The number after `start` in the line of `text` that begins with it; -1 when there is none.
long long CountAfter(const std::string& text, const std::string& start) {
  const std::size_t at = text.find("\n" + start);
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 1 + start.size());
}

// The rules Headless holds every run to, over the log the run names (when it
// is a regular file): an ERROR line, or an output failure's "Error while ...",
// makes the run exit other than 0 and leaves no "completed successfully"
// after it, neither in the file's own summary nor in the run's; "look for
// ERROR" stands only in a log that holds an ERROR line; the title says "few
// emails skipped" only when items failed or were skipped, and "failed" only
// when nothing was written.
void ExpectNoErrorPassesAsSuccess(const Captured& run) {
  if (run.out.rfind("Operation Completed but few emails skipped.\n", 0) == 0) {
    EXPECT_GT(CountAfter(run.out, "Total number of items failed in all files:") +
                  CountAfter(run.out, "Total number of items skipped in all files:"),
              0)
        << run.out;
  }
  if (run.out.rfind("Operation failed.\n", 0) == 0 && run.out.find("\nSummary of the whole run:") != std::string::npos) {
    EXPECT_EQ(CountAfter(run.out, "Total number of items processed in all files:"), 0) << run.out;
  }
  std::string logPath;
  for (const char* said :
       {"A detailed Log Report is saved at following path:\n", "It was written at following path:\n"})
    if (const std::size_t at = run.out.find(said); at != std::string::npos) {
      const std::size_t start = at + std::strlen(said);
      logPath = run.out.substr(start, run.out.find('\n', start) - start);
    }
  std::error_code ec;
  if (logPath.empty() || !fs::is_regular_file(fs::symlink_status(logPath, ec))) return;
  const std::string log = ReadAll(logPath);
  bool anyError = false, errorSinceStatus = false, wholeRun = false, pointsAtError = false;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("ERROR", 0) == 0 || line.rfind("Error while ", 0) == 0 ||
        line.rfind("Exception occurred during conversion", 0) == 0) {
      anyError = errorSinceStatus = true;
      continue;
    }
    if (line.rfind("Summary of the whole run:", 0) == 0) wholeRun = true;
    if (line.rfind("Operation ", 0) != 0) continue;
    if (line.find("look for ERROR") != std::string::npos) pointsAtError = true;
    EXPECT_FALSE((errorSinceStatus || (wholeRun && anyError)) && line == "Operation completed successfully.")
        << logPath << "\n" << log;
    errorSinceStatus = false;
  }
  if (pointsAtError) {
    EXPECT_TRUE(anyError) << "\"look for ERROR\" in a log without one: " << logPath << "\n" << log;
  }
  // The title and the log's last status line say the same.
  std::string lastStatus;
  if (const std::size_t at = log.rfind("\nOperation "); at != std::string::npos) {
    lastStatus = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
    if (!lastStatus.empty() && lastStatus.back() == '\r') lastStatus.pop_back();
  }
  if (!lastStatus.empty()) {
    EXPECT_EQ(run.out.rfind("Operation Completed Successfully.\n", 0) == 0,
              lastStatus == "Operation completed successfully.")
        << run.out << "\n" << lastStatus;
    if (run.out.rfind("Operation Completed with warnings.\n", 0) == 0) {
      EXPECT_EQ(lastStatus.rfind("Operation completed with warnings.", 0), 0u) << lastStatus;
    }
    if (run.out.rfind("Operation Completed with errors.\n", 0) == 0 && anyError) {
      EXPECT_EQ(lastStatus.rfind("Operation completed with errors.", 0), 0u) << lastStatus;
    }
  }
  if (!anyError) return;
  EXPECT_NE(run.status, kExitSuccess) << logPath << "\n" << log;
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("Operation Completed Successfully.")));
}

// The log's last status line ("Operation ..."), without its line end; empty when it has none.
std::string LastStatusLine(const std::string& log) {
  std::string last;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Operation ", 0) == 0) last = line;
  }
  return last;
}

// E-mails written below root: .eml files, and entries of the mailboxes.
std::size_t CountMails(const fs::path& root) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "Detailed Conversion Report.txt") continue;
    if (entry.path().extension() == ".eml") {
      ++count;
      continue;
    }
    const std::string text = ReadAll(entry.path());
    for (std::size_t at = 0; at != std::string::npos; at = text.find("\nFrom ", at + 1))
      if (text.compare(at == 0 ? 0 : at + 1, 5, "From ") == 0) ++count;
  }
  return count;
}

const char* const kFormats[] = {"eml", "mbox", "apple", "entourage"};

// Names that once lost e-mails in the Entourage archive, and calendar folders
// holding e-mails: every e-mail reaches every format, and the archive keeps
// one mailbox per source folder.
TEST(HeadlessConvert, EveryEmailOfOddlyNamedAndCalendarFoldersInEveryFormat) {
  orvtest::TempDir tmp;
  std::vector<FolderSpec> folders;
  const std::wstring names[] = {L"Projects 2020.21", L".", L"..", L"../../x", L"Invoice \u202Efdp.exe",
                                L"Invoice fdp.exe", std::wstring(300, L'L'), L"a:b", L"a?b"};
  std::size_t mails = 0;
  for (const auto& name : names) {
    folders.push_back({name, OrvaneMIMEEngineCommon::FolderTypeMail, {"one " + std::to_string(mails), "two"}});
    mails += 2;
  }
  for (const wchar_t* name : {L"Meetings", L"Team Calendar"}) {
    folders.push_back({name, OrvaneMIMEEngineCommon::FolderTypeCalendar, {"mail in a calendar", "again", "third"}});
    mails += 3;
  }
  const fs::path file = tmp.path() / "named.pst";
  WriteMailFile(file, folders);

  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    const fs::path out = tmp.path() / format;
    auto result = Headless({"--convert", file.string(), "--format", format, "--out", out.string()});
    EXPECT_EQ(result.status, kExitSuccess) << result.out;
    const fs::path root = out / "Converted Data";
    EXPECT_EQ(CountMails(root), mails);
    if (std::string(format) != "entourage") continue;
    std::size_t mailboxes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root / "named.pst"))
      if (entry.path().extension() == ".mbox" && entry.is_regular_file() && fs::file_size(entry.path()) > 0)
        ++mailboxes;
    EXPECT_EQ(mailboxes, folders.size());
  }
}

// Folders nested deeper, with longer names, than the system's path limits
// take as they are: every folder's e-mails are converted in every format with
// no failure, the names shortened to fit.
TEST(HeadlessConvert, ADeepTreeOfLongNamesConvertsWithNoFailureInEveryFormat) {
  using namespace OrvaneMIMEEngineCommon;
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / "deep.pst";
  constexpr int kLevels = 40;  // of about 130 bytes each once cleaned: past PATH_MAX
  {
    auto store = orvtest::OpenPSTStore(file, true);
    std::shared_ptr<IAssetFolderMutable> folder = orvtest::TopFolder(store);
    ASSERT_TRUE(folder);
    for (int level = 0; level < kLevels; ++level) {
      folder = folder->CreateAssetFolder(std::to_wstring(level) + L" " + std::wstring(250, L'\u00e9'), FolderTypeMail,
                                         "");
      ASSERT_TRUE(folder) << level;
      const std::string entry = "From: a@example.com\r\nSubject: " + std::to_string(level) + std::string(300, 'x') +
                                "\r\nMessage-ID: <" + std::to_string(level) + "@example.com>\r\n\r\nbody\r\n";
      auto asset = std::make_shared<MBOXEmailAsset>(std::vector<unsigned char>(entry.begin(), entry.end()));
      ASSERT_EQ(folder->AddAsset(asset, nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
      folder->EndWrite(nullptr, nullptr, nullptr);
    }
    store->Close(nullptr, nullptr);
  }
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    const fs::path out = tmp.path() / format;
    auto result = Headless({"--convert", file.string(), "--format", format, "--out", out.string()});
    EXPECT_EQ(result.status, kExitSuccess) << result.out;
    EXPECT_EQ(CountMails(out / "Converted Data"), static_cast<std::size_t>(kLevels));
  }
}

// The title and the log's last status line come from one decision and tell
// the gravest state: a WARNING line alone is "with warnings" (exit 3), a file
// not loaded outranks items skipped in another (exit 2).
TEST(HeadlessConvert, TheTitleAndTheLogsLastStatusLineTellTheGravestState) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  // A contents-table row that names no node: its message is found by its
  // parent link and written, under a WARNING.
  const fs::path warned = tmp.path() / "warned.pst";
  fs::copy_file(orvtest::Fixture("simple.pst"), warned);
  orvtest::SetRowId(warned, orvtest::FirstFolderWithItems(warned), 0, 0x7FFFFFE4);
  struct Row {
    const char* name;
    std::vector<std::string> files;
    const char* format;
    int status;
    const char* title;
    const char* logStatus;
    long long written;
  };
  const Row rows[] = {
      {"a contents-table WARNING with every item written", {warned.string()}, "eml", kExitItemsFailed,
       "Operation Completed with warnings.",
       "Operation completed with warnings. Please look for WARNING in export log emitted above.", 1},
      // The archive has no place for notes: those of sticky-notes.pst are skipped.
      {"a file not loaded beside items skipped",
       {orvtest::Fixture("simple.pst").string(), orvtest::Fixture("sticky-notes.pst").string(),
        orvtest::Fixture("damaged/not-a-pst-file.txt").string()},
       "entourage", kExitError, "Operation Completed with errors.",
       "Operation completed with errors. Please look for ERROR in export log emitted above.", 1},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path out = tmp.path() / ("out" + std::to_string(n++));
    std::vector<std::string> args = {"--convert"};
    args.insert(args.end(), row.files.begin(), row.files.end());
    args.insert(args.end(), {"--format", row.format, "--out", out.string()});
    const auto result = Headless(args);
    EXPECT_EQ(result.status, row.status) << result.out << result.err;
    EXPECT_EQ(result.out.rfind(std::string(row.title) + "\n", 0), 0u) << result.out;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    EXPECT_EQ(LastStatusLine(log), row.logStatus) << log;
    EXPECT_EQ(CountAfter(log, "Total number of items processed in all files:"), row.written) << log;
    EXPECT_EQ(CountAfter(log, "Total number of items failed in all files:"), 0) << log;
  }
}

// A kind the archive has no place for is skipped, and says so: never a plain success.
TEST(HeadlessConvert, NotesToTheEntourageArchiveAreReportedAsSkipped) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  auto result =
      Headless({"--convert", orvtest::Fixture("sticky-notes.pst").string(), "--format", "entourage", "--out",
                tmp.path().string()});
  EXPECT_EQ(result.status, kExitItemsFailed);
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("Operation Completed Successfully.")));
  EXPECT_THAT(result.out, HasSubstr("Total number of items skipped:3"));
  const std::string log = ReadAll(tmp.path() / "Converted Data" / "Detailed Conversion Report.txt");
  std::size_t skipped = 0;
  const std::string line = "\r\nWARNING: Skipped (not converted): the Entourage archive has no place for notes.\r\n";
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++skipped;
  EXPECT_EQ(skipped, 3u);
  EXPECT_THAT(log, HasSubstr("Operation completed with warnings."));
  EXPECT_EQ(result.out.rfind("Operation Completed but few emails skipped.\n", 0), 0u) << result.out;
  // The notes' mailbox is left empty: no "Saved As:" names it.
  EXPECT_EQ(log.find("Saved As: "), std::string::npos) << log;
}

// A journal entry and an item of no mail class without content (IPM.Network)
// have no output: each is named in the log under its folder and counted as
// skipped, in every format, and no empty e-mail is written for either. Every
// mailbox reads back with as many messages as the EML output has files.
TEST(HeadlessConvert, JournalEntriesAndContentlessItemsAreLoggedAndSkippedInEveryFormat) {
  ORV_REQUIRE_FIXTURES();
  const bool python = std::system("/usr/bin/python3 -c 'import mailbox' 2>/dev/null") == 0;
  orvtest::TempDir tmp;
  std::size_t emlFiles = 0;
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    const fs::path out = tmp.path() / format;
    auto result = Headless({"--convert", orvtest::Fixture("mtnman1965@outlook.com.ost").string(), "--format", format,
                            "--out", out.string()});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out;
    const fs::path root = out / "Converted Data";
    const std::string log = ReadAll(root / "Detailed Conversion Report.txt");
    const std::string unmapped =
        "\r\n\r\nFailed to map this folder for current asset.\r\nWARNING: Skipped (not converted): the chosen output "
        "format has no place for this kind of item.\r\n";
    EXPECT_THAT(log, HasSubstr("Begin processing Folder: /Root - Mailbox/IPM_SUBTREE/Journal/\r\n" +
                               std::string(70, '=') + "\r\nJournal Entry\r\nLog Type Description: Phone call\r\n"
                               "Subject: called Ed" + unmapped));
    EXPECT_THAT(log, HasSubstr("From : \r\nDate : Fri, 22 Dec 2017 02:20 PM\r\nSubject : " + unmapped));
    // The contact's "Saved As:" comes before the header of the item after it, which no output takes,
    // and none stands after that item.
    const std::size_t meContact = log.find("Begin processing Folder: /Root - Mailbox/IPM_SUBTREE/MeContact/");
    const std::size_t saved = log.find("\r\nSaved As: ", meContact);
    EXPECT_LT(saved, log.find("\r\nFrom : \r\nDate : Fri, 22 Dec 2017 02:20 PM", meContact)) << log;
    EXPECT_GT(saved, log.find("\r\nName : Mountain Man\r\n", meContact)) << log;
    EXPECT_EQ(log.find(unmapped + std::string(70, '-') + "\r\nSaved As: "), std::string::npos) << log;
    std::size_t mails = 0;
    std::string boxes;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const auto& path = entry.path();
      // The folder's contact is written; its IPM.Network item makes no message.
      EXPECT_FALSE(path.extension() == ".eml" && path.parent_path().filename() == "MeContact") << path;
      EXPECT_EQ(path.string().find("MeContact.mbox"), std::string::npos) << path;
      if (path.extension() == ".eml") ++mails;
      const bool box = path.extension() == ".mbox" || path.filename() == "mbox";
      if (box && fs::file_size(path) > 0) boxes += " \"" + path.string() + "\"";
    }
    if (std::string(format) == "eml") {
      emlFiles = mails;
      continue;
    }
    if (!python) continue;
    // Python's reader splits at every "From " line: it finds each entry whole.
    const fs::path counted = tmp.path() / (std::string(format) + ".count");
    const std::string command =
        "/usr/bin/python3 -c 'import sys, mailbox\nprint(sum(len(mailbox.mbox(p)) for p in sys.argv[1:]))'" + boxes +
        " > \"" + counted.string() + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadAll(counted), std::to_string(emlFiles) + "\n");
  }
}

// "Saved As:" names where each output folder's items are: a mailbox or merged
// file is named itself, not a folder beside it that was never made.
TEST(HeadlessConvert, EverySavedAsPathExistsInEveryFormat) {
  ORV_REQUIRE_FIXTURES();
  struct Case {
    const char* format;
    const char* oneOfThem;  // below the store's output folder
  } cases[] = {
      {"eml", "Mails/Root - Mailbox/IPM_SUBTREE/Inbox/"},
      {"mbox", "Mails/Root - Mailbox/IPM_SUBTREE/Inbox.mbox"},
      {"apple", "Calendar/Calendar.ics"},
      {"entourage", "Converted Entourage Archive.rge/Mail/Root - Mailbox/IPM_SUBTREE/Inbox/Inbox.mbox"},
  };
  orvtest::TempDir tmp;
  for (const auto& [format, oneOfThem] : cases) {
    SCOPED_TRACE(format);
    const fs::path out = tmp.path() / format;
    Headless({"--convert", orvtest::Fixture("mtnman1965@outlook.com.ost").string(), "--format", format, "--out",
              out.string()});
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    const std::string head = "\r\nSaved As: ";
    std::size_t lines = 0;
    for (auto at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      const auto begin = at + head.size();
      const fs::path saved = log.substr(begin, log.find("\r\n", begin) - begin);
      ++lines;
      EXPECT_TRUE(fs::exists(saved)) << saved;
    }
    EXPECT_GE(lines, 8u);
    EXPECT_THAT(log, HasSubstr(std::string("/mtnman1965@outlook.com.ost/") + oneOfThem + "\r\n"));
  }
}

// Subjects and folder names holding line breaks and other control characters:
// every line of the log is one the program wrote, the texts shown escaped.
TEST(HeadlessConvert, ItemTextsNeverWriteLinesOfTheirOwn) {
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / "controls.pst";
  WriteMailFile(file, {{L"Line\r\nX-Folder: forged", OrvaneMIMEEngineCommon::FolderTypeMail,
                        {"=?utf-8?q?Hello=0D=0AX-Injected:_yes?=", "=?utf-8?q?Tab=09and_more?=",
                         "=?utf-8?q?Line=E2=80=A8separator?="}},
                       {std::wstring(L"Tab\tNUL\0and\u2028separator", 21), OrvaneMIMEEngineCommon::FolderTypeMail,
                        {"plain"}}});
  auto result = Headless({"--convert", file.string(), "--format", "eml", "--out", tmp.path().string()});
  EXPECT_EQ(result.status, kExitSuccess) << result.out;
  const std::string log = ReadAll(tmp.path() / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_THAT(log, HasSubstr("\r\nSubject : Hello\\r\\nX-Injected: yes\r\n"));
  EXPECT_THAT(log, HasSubstr("\r\nSubject : Tab\\tand more\r\n"));
  EXPECT_THAT(log, HasSubstr("\r\nSubject : Line\\u2028separator\r\n"));
  EXPECT_THAT(log, HasSubstr("\r\nBegin processing Folder: /Line\\r\\nX-Folder: forged/\r\n"));
  EXPECT_THAT(log, HasSubstr("\r\nEnd processing Folder: Tab\\tNUL\\0and\\u2028separator\r\n"));
  // Log and report: lines end in CR LF, and no line holds a line break of an item.
  for (const std::string& text : {log, result.out}) {
    const std::string end = text == log ? "\r\n" : "\n";
    for (std::size_t start = 0, stop; start < text.size(); start = stop + end.size()) {
      stop = text.find(end, start);
      if (stop == std::string::npos) stop = text.size();
      std::string line = text.substr(start, stop - start);
      if (!line.empty() && line.back() == '\n') line.pop_back();  // the summary's own line feed
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
      EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos) << line;
      EXPECT_NE(line.rfind("X-", 0), 0u) << line;
    }
  }
}

// Runs the program itself, never pointed at a resources folder, with the
// variables of `overrides` ("NAME=value") in place of the test's own: the
// status of the process.
int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& overrides = {}) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto overridden = [&overrides](const std::string& entry) {
    for (const std::string& o : overrides)
      if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) return true;
    return entry.rfind("ORV_RESOURCES_DIR=", 0) == 0;
  };
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) env.push_back(*e);
  for (const std::string& o : overrides) env.push_back(const_cast<char*>(o.c_str()));
  env.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Batch users start many runs into one output folder at once: each claims an
// output root and a log of its own.
TEST(HeadlessConvert, RunsStartedTogetherNeverShareARootOrALog) {
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / "small.pst";
  WriteMailFile(file, {{L"Inbox 2", OrvaneMIMEEngineCommon::FolderTypeMail, {"a", "b"}}});
  const fs::path out = tmp.path() / "out";
  constexpr int kRuns = 16;
  std::vector<std::thread> runs;
  std::vector<int> statuses(kRuns, -1);
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] {
      statuses[i] = RunProgram(ORV_CONVERTER_PATH, {"--convert", file.string(), "--format", "eml", "--out",
                                                    out.string()});
    });
  for (auto& run : runs) run.join();
  EXPECT_THAT(statuses, ::testing::Each(kExitSuccess));
  std::size_t roots = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    SCOPED_TRACE(entry.path().string());
    ++roots;
    const std::string log = ReadAll(entry.path() / "Detailed Conversion Report.txt");
    EXPECT_EQ(log.rfind("\xEF\xBB\xBF", std::string::npos), 0u);  // one mark, at its start
    std::size_t summaries = 0;
    for (auto at = log.find("Operation completed"); at != std::string::npos; at = log.find("Operation completed", at + 1))
      ++summaries;
    EXPECT_EQ(summaries, 2u);  // the file's and the run's
    EXPECT_EQ(CountMails(entry.path()), 2u);
  }
  EXPECT_EQ(roots, static_cast<std::size_t>(kRuns));
}

// A locale the system lacks (a container, a login from elsewhere) is no reason
// to stop: the program once aborted at start building the C++ locale it names.
TEST(HeadlessConvert, ALocaleTheSystemLacksStillConverts) {
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / "small.pst";
  WriteMailFile(file, {{L"Inbox 2", OrvaneMIMEEngineCommon::FolderTypeMail, {"a"}}});
  for (const char* locale : {"en_US.UTF-8", "xx_XX.UTF-8"}) {
    SCOPED_TRACE(locale);
    const fs::path out = tmp.path() / locale;
    const std::string lang = std::string("LANG=") + locale, all = std::string("LC_ALL=") + locale;
    EXPECT_EQ(RunProgram(ORV_CONVERTER_PATH, {"--convert", file.string(), "--format", "eml", "--out", out.string()},
                         {lang, all}),
              kExitSuccess);
    EXPECT_EQ(CountMails(out), 1u);
  }
}

// The program needs no file beside it to write a whole archive.
TEST(HeadlessConvert, TheProgramCopiedAloneWritesACompleteArchive) {
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / "small.pst";
  WriteMailFile(file, {{L"Inbox 2", OrvaneMIMEEngineCommon::FolderTypeMail, {"a"}}});
  const fs::path alone = tmp.path() / "bin" / "pst-converter";
  fs::create_directories(alone.parent_path());
  fs::copy_file(ORV_CONVERTER_PATH, alone);
  EXPECT_EQ(RunProgram(alone.string(), {"--convert", file.string(), "--format", "entourage", "--out",
                                        (tmp.path() / "out").string()}),
            kExitSuccess);
  const fs::path package = tmp.path() / "out" / "Converted Data" / "small.pst" / "Converted Entourage Archive.rge";
  EXPECT_EQ(ReadAll(package / "Contents" / "PkgInfo"), "BNDLOPIM");
  EXPECT_GT(fs::file_size(package / "Archive.xml"), 0u);
  EXPECT_GT(fs::file_size(package / "Contents" / "Info.plist"), 0u);
  EXPECT_EQ(CountMails(package), 1u);
}

std::vector<fs::path> FilesUnder(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().extension() == extension) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(HeadlessConvert, ArgumentsAndFormats) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::string file = "/nonexistent/x.pst";
  // A file that does not load is still named in a log of its own there.
  orvtest::TempDir tmp;
  const std::string out = tmp.path().string();
  for (const Row& row : std::vector<Row>{
           {"help", {"--help"}, kExitSuccess, "--convert FILE..."},
           {"no file", {"--format", "eml", "--out", "/tmp"}, kExitUsage, "no file to convert"},
           {"no format", {"--convert", file, "--out", "/tmp"}, kExitUsage,
            "no output format (--format apple|entourage|eml|mbox)"},
           {"no out", {"--convert", file, "--format", "eml"}, kExitUsage, "no output folder"},
           {"unknown format", {"--convert", file, "--format", "pdf", "--out", "/tmp"}, kExitUsage,
            "unknown output format \"pdf\" (apple, entourage, eml or mbox)"},
           {"unknown option", {"--convert", file, "--verbose"}, kExitUsage, "unknown argument: --verbose"},
           {"mbox, unreadable file", {"--convert", file, "--format", "mbox", "--out", out}, kExitError,
            "Failed to load following PST file:"},
           {"entourage, unreadable file", {"--convert", file, "--format", "entourage", "--out", out}, kExitError,
            "Failed to load following PST file:"},
           {"bad code page", {"--convert", file, "--format", "eml", "--out", "/tmp", "--encoding", "12x"}, kExitUsage,
            "code page"},
           {"unsupported code page", {"--convert", file, "--format", "eml", "--out", "/tmp", "--encoding", "4"},
            kExitUsage, "code page"},
       }) {
    SCOPED_TRACE(row.name);
    auto result = Headless(row.args);
    EXPECT_EQ(result.status, row.status);
    EXPECT_THAT(result.out + result.err, HasSubstr(row.says));
  }
}

// Every format of the table is offered by --help, taken by --format and
// writes a file's e-mail.
TEST(HeadlessConvert, EveryFormatOfTheTableIsOfferedAndWrites) {
  using namespace OrvaneMIMEEngineCommon;
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / "in.pst";
  WriteMailFile(file, {{L"Inbox", FolderTypeMail, {"One"}}});
  const std::string help = Headless({"--help"}).out;
  EXPECT_THAT(help, HasSubstr("--format " + OutputFormatWords("|", "|") + " --out"));
  for (const OutputFormat& format : OutputFormats()) {
    SCOPED_TRACE(format.word);
    EXPECT_THAT(help, HasSubstr(std::string(format.word) + " (" +
                                std::string(format.help).substr(0, std::string(format.help).find(' '))));
    const fs::path out = tmp.path() / format.word;
    fs::create_directories(out);
    auto result = Headless({"--convert", file.string(), "--format", format.word, "--out", out.string()});
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_EQ(CountMails(out / "Converted Data"), 1u);
  }
}

TEST(HeadlessConvert, UnreadableFilesAreErrorsAndTheOthersStillConvert) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  auto result = Headless({"--convert", orvtest::Fixture("damaged/not-a-pst-file.txt").string(),
                          orvtest::Fixture("contacts.pst").string(), "--format", "eml", "--out",
                          tmp.path().string()});
  EXPECT_EQ(result.status, kExitError);
  EXPECT_THAT(result.err, HasSubstr("ERROR: Error occurred while loading a PST file: Failed to load following PST file: "));
  const fs::path root = tmp.path() / "Converted Data";
  EXPECT_THAT(result.out, HasSubstr("Converted Data is saved at following path:\n" + root.string()));
  std::ifstream log(root / "Detailed Conversion Report.txt", std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(log), {});
  EXPECT_THAT(text, HasSubstr("Processing Content From: " + orvtest::Fixture("contacts.pst").string()));
  EXPECT_THAT(text, HasSubstr("Total number of items processed:1"));
  EXPECT_TRUE(fs::is_directory(root / "contacts.pst" / "Contacts"));
  // The file that did not load is named, with why, on an ERROR line at the end of the log
  // and the report, which the run's status line points at; the file written keeps its own.
  const std::string named = "ERROR : " + orvtest::Fixture("damaged/not-a-pst-file.txt").string() +
                            " - not loaded: Not a personal-folder file (bad signature)";
  EXPECT_THAT(text, HasSubstr("Files not converted:\r\n" + named + "\r\n"));
  EXPECT_THAT(result.out, HasSubstr("Files not converted:\n" + named + "\n"));
  EXPECT_THAT(text, HasSubstr("\r\nOperation completed successfully.\r\n"));
  EXPECT_THAT(text, HasSubstr("1 not converted\r\nOperation completed with errors. Please look for ERROR in export "
                              "log emitted above.\r\n"));
  EXPECT_EQ(result.out.rfind("Operation Completed with errors.\n", 0), 0u) << result.out;
  EXPECT_THAT(result.err, HasSubstr("Reason: Not a personal-folder file (bad signature)"));
}

// A file read whole past damage to its header or B-tree roots: every item is
// written, so the run ends with warnings, not with items skipped, and points at
// no ERROR line, none being there.
TEST(HeadlessConvert, AFileReadWholePastItsDamageEndsWithWarnings) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  for (const char* name : {"damaged/bad-header-crc.pst", "damaged/root-pointers-mismatch.pst"}) {
    SCOPED_TRACE(name);
    const fs::path out = tmp.path() / fs::path(name).stem();
    const std::string file = orvtest::Fixture(name).string();
    auto result = Headless({"--convert", file, "--format", "eml", "--out", out.string()});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out;
    EXPECT_EQ(result.out.rfind("Operation Completed with warnings.\n", 0), 0u) << result.out;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_THAT(log, HasSubstr("Total number of items failed in all files:0\r\n"
                               "Total number of items skipped in all files:0\r\n"));
    EXPECT_THAT(log, HasSubstr("1 converted in part\r\nOperation completed with warnings. Please look for WARNING in "
                               "export log emitted above.\r\n"));
    // The file's own damage is its cause, named before any folder's.
    EXPECT_THAT(log, HasSubstr("\r\n" + file + " - converted in part: the file is damaged ("));
  }
}

// A file given alone that does not load still gets its "Converted Data" and
// a log that names it with the cause, in every format; the run failed.
TEST(HeadlessConvert, ASingleFileThatDoesNotLoadIsNamedInTheLog) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const std::string file = orvtest::Fixture("damaged/not-a-pst-file.txt").string();
  const std::string named = "ERROR : " + file + " - not loaded: Not a personal-folder file (bad signature)";
  for (const char* format : {"eml", "mbox"}) {
    SCOPED_TRACE(format);
    const fs::path out = tmp.path() / format;
    fs::create_directory(out);
    auto result = Headless({"--convert", file, "--format", format, "--out", out.string()});
    EXPECT_EQ(result.status, kExitError) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    EXPECT_THAT(log, HasSubstr("Summary of the whole run: 1 file, 0 converted, 1 not converted\r\n"));
    EXPECT_THAT(log, HasSubstr("Files not converted:\r\n" + named + "\r\n"));
    EXPECT_THAT(result.out, HasSubstr("Files not converted:\n" + named + "\n"));
    EXPECT_EQ(result.out.rfind("Operation failed.\n", 0), 0u) << result.out;  // nothing was written
  }
}

// A pipe given as a file is refused when it is opened, before a byte is read
// (without a writer, a read would wait for ever), and the next file converts.
TEST(HeadlessConvert, APipeGivenAsAFileIsRefusedAndTheNextFileConverts) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const fs::path pipe = tmp.path() / "x.pst";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path out = tmp.path() / "out";
  fs::create_directory(out);
  auto result = Headless({"--convert", pipe.string(), orvtest::Fixture("simple.pst").string(), "--format", "mbox",
                          "--out", out.string()});
  EXPECT_EQ(result.status, kExitError);
  const std::string named = "ERROR : " + pipe.string() + " - not loaded: Not a regular file (FIFO)";
  EXPECT_THAT(result.out, HasSubstr("Files not converted:\n" + named + "\n"));
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_THAT(log, HasSubstr("Processing Content From: " + orvtest::Fixture("simple.pst").string()));
  EXPECT_GT(CountMails(out / "Converted Data" / "simple.pst"), 0u);
}

// The first file below root whose name is `name`.
fs::path FindBelow(const fs::path& root, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename() == name) return entry.path();
  return fs::path();
}

// The log or a mailbox replaced mid-run, after the first item, by a pipe or a
// hard link to a file outside: the run never waits on the pipe and writes
// nothing through the link. The log goes on in the file it made; the report
// does not send the reader to a log that is not there, and counts what was
// logged since as lines of the log lost (exit 3). A mailbox's later
// messages fail with the cause.
TEST(HeadlessConvert, ALogOrMailboxReplacedMidRunReceivesNothingAndTheRunEnds) {
  struct Row {
    const char* name;
    const char* file;  // replaced
    bool pipe;         // else a hard link to a file outside
  };
  const Row rows[] = {
      {"a pipe at the log", "Detailed Conversion Report.txt", true},
      {"a hard link at the log", "Detailed Conversion Report.txt", false},
      {"a hard link at a mailbox", "Inbox.mbox", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    const fs::path file = tmp.path() / "mail.pst";
    WriteMailFile(file, {{L"Inbox", OrvaneMIMEEngineCommon::FolderTypeMail, {"a", "b", "c"}},
                         {L"Sent", OrvaneMIMEEngineCommon::FolderTypeMail, {"d"}}});
    const fs::path out = tmp.path() / "out";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directory(out);
    std::ofstream(outside) << "theirs\n";
    fs::path replaced;
    const Captured result =
        Headless({"--convert", file.string(), "--format", "mbox", "--out", out.string()}, [&](HeadlessRun& headless) {
          headless.progress.stepGate = [&, first = true]() mutable {
            if (!first) return;
            first = false;
            replaced = FindBelow(out, row.file);
            ASSERT_FALSE(replaced.empty());
            const fs::path planted = tmp.path() / "planted";
            if (row.pipe)
              ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
            else
              fs::create_hard_link(outside, planted);
            fs::rename(planted, replaced);
          };
        });
    EXPECT_EQ(ReadAll(outside), "theirs\n");
    if (std::string(row.file) == "Inbox.mbox") {
      EXPECT_NE(result.status, kExitSuccess) << result.err;  // its later messages failed
      EXPECT_THAT(ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt"),
                  HasSubstr(replaced.string() + " (The file was moved, removed or replaced during the run)"));
      EXPECT_THAT(result.out, HasSubstr("A detailed Log Report is saved at following path:"));
      continue;
    }
    // What was logged since is not at the log's path: lines of the log lost, a warning.
    EXPECT_EQ(result.status, kExitItemsFailed) << result.err;
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("A detailed Log Report is saved")));
    EXPECT_THAT(result.out, HasSubstr("The detailed Log Report is not whole: it was moved, removed or replaced during "
                                      "the run.\nIt was written at a path that has since been replaced by another:\n" +
                                      replaced.string()));
  }
}

// Something put mid-run at the name of a folder or mailbox the run is about to
// make (a pipe, a regular file, a link to a folder outside), once the folder
// it goes in is there, is never adopted nor waited on: the run makes its own
// under the next free name, writes every message, and every "Saved As:" line
// names what the run made.
TEST(HeadlessConvert, ANameTakenMidRunGetsTheNextFreeNameInEveryFormat) {
  struct Plant {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    std::function<bool(const fs::path& at)> stillThere;
  };
  const Plant plants[] = {
      {"a pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       [](const fs::path& at) { return fs::is_fifo(fs::symlink_status(at)); }},
      {"a regular file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "mine\n"; },
       [](const fs::path& at) { return fs::is_regular_file(fs::symlink_status(at)) && ReadAll(at) == "mine\n"; }},
      {"a link to a folder outside",
       [](const fs::path& at, const fs::path& outside) { fs::create_directory_symlink(outside, at); },
       [](const fs::path& at) { return fs::is_symlink(at); }},
  };
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / "mail.pst";
  WriteMailFile(file, {{L"First", OrvaneMIMEEngineCommon::FolderTypeMail, {"a"}},
                       {L"Second", OrvaneMIMEEngineCommon::FolderTypeMail, {"b", "c"}}});
  for (const char* format : kFormats) {
    // Where Second's folder or mailbox goes, from a run with nothing planted.
    const fs::path reference = tmp.path() / (std::string(format) + "-reference");
    fs::create_directory(reference);
    ASSERT_EQ(Headless({"--convert", file.string(), "--format", format, "--out", reference.string()}).status,
              kExitSuccess);
    const fs::path second = FindBelow(reference, std::string(format) == "mbox" || std::string(format) == "apple"
                                                     ? "Second.mbox"
                                                     : "Second");
    ASSERT_FALSE(second.empty()) << format;
    const fs::path relative = fs::relative(second, reference);
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(format) + ", " + plant.name);
      const fs::path out = tmp.path() / (std::string(format) + "-" + plant.name);
      const fs::path outside = tmp.path() / (std::string(format) + "-" + plant.name + "-outside");
      fs::create_directory(out);
      fs::create_directory(outside);
      const fs::path planted = out / relative;
      bool made = false;
      const Captured result =
          Headless({"--convert", file.string(), "--format", format, "--out", out.string()}, [&](HeadlessRun& headless) {
            headless.progress.stepGate = [&, once = true]() mutable {
              if (!once) return;
              once = false;
              // After First's message: Second's folder is not made yet, the one it goes in is.
              ASSERT_TRUE(fs::is_directory(planted.parent_path()));
              ASSERT_FALSE(fs::exists(fs::symlink_status(planted)));
              plant.plant(planted, outside);
              made = true;
            };
          });
      ASSERT_TRUE(made);
      EXPECT_EQ(result.status, kExitSuccess) << result.out;
      EXPECT_TRUE(plant.stillThere(planted));
      EXPECT_TRUE(fs::is_empty(outside));
      EXPECT_EQ(CountMails(out / "Converted Data"), 3u);
      const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
      EXPECT_THAT(log, HasSubstr("Second (1)"));
      const std::string mark = "\r\nSaved As: ";
      for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const std::size_t from = at + mark.size();
        const fs::path saved = log.substr(from, log.find("\r\n", from) - from);
        const auto status = fs::symlink_status(saved);
        EXPECT_TRUE(fs::is_regular_file(status) || fs::is_directory(status)) << saved;
        const std::string named = saved.lexically_normal().string();
        EXPECT_FALSE(named == planted.string() || named.rfind(planted.string() + "/", 0) == 0) << saved;
      }
    }
  }
}

// The run's root is made closed to other users whatever the umask lets
// through, and so its log and everything it writes below are; its log itself
// is never readable by others.
TEST(HeadlessConvert, TheRunsRootAndLogAreClosedToOthers) {
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / "mail.pst";
  WriteMailFile(file, {{L"Inbox", OrvaneMIMEEngineCommon::FolderTypeMail, {"a"}}});
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const fs::path out = tmp.path() / ("out" + std::to_string(mask));
    const mode_t before = ::umask(mask);
    const Captured result = Headless({"--convert", file.string(), "--format", "mbox", "--out", out.string()});
    ::umask(before);
    ASSERT_EQ(result.status, kExitSuccess) << result.out;
    struct stat root {}, log {};
    ASSERT_EQ(::stat((out / "Converted Data").c_str(), &root), 0);
    ASSERT_EQ(::stat((out / "Converted Data" / "Detailed Conversion Report.txt").c_str(), &log), 0);
    EXPECT_EQ(root.st_mode & 07777, 0770 & ~mask);
    EXPECT_EQ(log.st_mode & 07777, 0660 & ~mask);
    // OUT itself, made on the way, keeps the system's default.
    struct stat made {};
    ASSERT_EQ(::stat(out.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0777 & ~mask);
  }
}

// A pipe planted mid-run at the name a later message's .eml file takes: the run
// never waits on it, leaves it as it is, and writes every message.
TEST(HeadlessConvert, APipeAtAnEmlNameIsNotWaitedOn) {
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / "mail.pst";
  WriteMailFile(file, {{L"Inbox", OrvaneMIMEEngineCommon::FolderTypeMail, {"first", "second", "third"}}});
  // Where each message goes, from a run with nothing planted.
  const fs::path first = tmp.path() / "first";
  fs::create_directory(first);
  ASSERT_EQ(Headless({"--convert", file.string(), "--format", "eml", "--out", first.string()}).status, kExitSuccess);
  fs::path third;
  for (const auto& entry : fs::recursive_directory_iterator(first))
    if (entry.path().extension() == ".eml" && entry.path().filename().string().find("third") != std::string::npos)
      third = entry.path();
  ASSERT_FALSE(third.empty());
  const fs::path relative = fs::relative(third, first);

  const fs::path out = tmp.path() / "out";
  fs::create_directory(out);
  fs::path planted;
  const Captured result =
      Headless({"--convert", file.string(), "--format", "eml", "--out", out.string()}, [&](HeadlessRun& headless) {
        headless.progress.stepGate = [&, once = true]() mutable {
          if (!once) return;
          once = false;
          planted = out / relative;
          ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        };
      });
  ASSERT_FALSE(planted.empty());
  EXPECT_TRUE(fs::is_fifo(planted));
  EXPECT_EQ(CountMails(out / "Converted Data"), 3u) << result.out;
  EXPECT_EQ(result.status, kExitSuccess) << result.out;
}

// "Converted Data" moved away mid-run: the run makes no second one and puts
// nothing more in the moved one; it ends there with the cause, and its log,
// held open, moved with it whole, its totals last.
TEST(HeadlessConvert, TheOutputRootMovedMidRunIsNotMadeAgainAndItsLogStaysWhole) {
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    orvtest::TempDir tmp;
    const fs::path file = tmp.path() / "mail.pst";
    WriteMailFile(file, {{L"Inbox", OrvaneMIMEEngineCommon::FolderTypeMail, {"a", "b"}},
                         {L"Sent", OrvaneMIMEEngineCommon::FolderTypeMail, {"c", "d"}}});
    const fs::path out = tmp.path() / "out";
    fs::create_directory(out);
    const fs::path moved = tmp.path() / "moved";
    std::size_t mailsWhenMoved = 0;
    const Captured result =
        Headless({"--convert", file.string(), "--format", format, "--out", out.string()}, [&](HeadlessRun& headless) {
          headless.progress.stepGate = [&, first = true]() mutable {
            if (!first) return;
            first = false;
            fs::rename(out / "Converted Data", moved);
            mailsWhenMoved = CountMails(moved);
            // The folders above an item's own are looked at on the output tree's clock.
            std::this_thread::sleep_for(2 * OrvaneMIMEEngineCommon::OVFileSystem::kChainLookEvery);
          };
        });
    EXPECT_EQ(result.status, kExitError) << result.err;
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_EQ(CountMails(moved), mailsWhenMoved);
    const std::string log = ReadAll(moved / "Detailed Conversion Report.txt");
    EXPECT_EQ(log.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_THAT(log, HasSubstr("(The output folder was moved or removed during the run)"));
    EXPECT_THAT(log, HasSubstr("Summary of the whole run: 1 file, 0 converted, 1 converted in part"));
    EXPECT_THAT(log, ::testing::EndsWith("The output folder was moved or removed during the run)\r\n"));
    EXPECT_THAT(result.out, HasSubstr("\nConverted Data was saved at a folder that has since been moved:\n"));
    EXPECT_THAT(result.out, HasSubstr("\nThe detailed Log Report was saved at a path that has since been moved:\n"));
  }
}

// A mailbox or an EML folder replaced after its folder's last item, while a
// later folder is still written: the run's end asks once more, so its items
// are lost in the totals, with the folder that wrote them named, and the file
// is converted in part, not converted.
TEST(HeadlessConvert, AnOutputReplacedAfterItsFolderEndedCostsItsItemsAtTheRunsEnd) {
  struct Row {
    const char* format;
    const char* entry;  // below Converted Data/mail.pst/Mails
  };
  for (const Row& row : {Row{"mbox", "Inbox.mbox"}, Row{"eml", "Inbox"}}) {
    SCOPED_TRACE(row.format);
    orvtest::TempDir tmp;
    const fs::path file = tmp.path() / "mail.pst";
    WriteMailFile(file, {{L"Inbox", OrvaneMIMEEngineCommon::FolderTypeMail, {"a", "b"}},
                         {L"Sent", OrvaneMIMEEngineCommon::FolderTypeMail, {"c", "d"}}});
    const fs::path out = tmp.path() / "out";
    fs::create_directory(out);
    const fs::path entry = out / "Converted Data" / "mail.pst" / "Mails" / row.entry;
    const Captured result =
        Headless({"--convert", file.string(), "--format", row.format, "--out", out.string()},
                 [&](HeadlessRun& headless) {
                   headless.progress.stepGate = [&, steps = 0]() mutable {
                     if (++steps != 3) return;  // Inbox has ended, Sent has begun
                     fs::rename(entry, tmp.path() / "moved");
                     if (fs::is_directory(tmp.path() / "moved"))
                       fs::create_directory(entry);
                     else
                       std::ofstream(entry) << "theirs\n";
                   };
                 });
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    EXPECT_THAT(log, HasSubstr("was moved, removed or replaced during the run: 2 items written to it are lost.\r\n"
                               "ERROR : 2 of them were written by folder /Inbox/ and counted there as processed."))
        << log;
    EXPECT_THAT(log, HasSubstr("Total number of items processed in all files:2\r\n")) << log;
    EXPECT_THAT(log, HasSubstr("Total number of items failed in all files:2\r\n")) << log;
    EXPECT_THAT(log, HasSubstr("1 file, 0 converted, 1 converted in part")) << log;
  }
}

// What an earlier file of a run wrote, moved out of OUT, replaced by an empty
// folder or removed once the log begins a later file: the run's end asks every
// file's output once more, so its items count failed under ERROR lines naming
// what moved, the file is converted in part and the run exits 3. Nothing
// moved: no alarm. The whole output moved: everything went with the log, so
// nothing is lost, but the run's end says the root is gone and exits 2.
TEST(HeadlessConvert, AnEarlierFilesOutputTakenAwayDuringALaterFileCostsItsItemsAtTheRunsEnd) {
  enum class Act { None, Move, Replace, Remove, MoveRoot };
  const std::pair<Act, const char*> acts[] = {{Act::None, "nothing"},
                                              {Act::Move, "moved"},
                                              {Act::Replace, "replaced by an empty folder"},
                                              {Act::Remove, "removed"},
                                              {Act::MoveRoot, "the whole output moved"}};
  orvtest::TempDir tmp;
  const fs::path first = tmp.path() / "first.pst";
  const fs::path second = tmp.path() / "second.pst";
  WriteMailFile(first, {{L"Inbox", OrvaneMIMEEngineCommon::FolderTypeMail, {"a", "b"}},
                        {L"Sent", OrvaneMIMEEngineCommon::FolderTypeMail, {"c"}}});
  WriteMailFile(second, {{L"Inbox", OrvaneMIMEEngineCommon::FolderTypeMail, {"d", "e"}}});
  for (const char* format : {"eml", "mbox", "apple"}) {
    for (const auto& [act, name] : acts) {
      SCOPED_TRACE(std::string(format) + ", " + name);
      const fs::path out = tmp.path() / (std::string(format) + "-" + name);
      const fs::path aside = out.string() + "-aside";
      fs::create_directories(out);
      const fs::path root = out / "Converted Data";
      const fs::path firstOutput = root / "first.pst";
      fs::path log = root / "Detailed Conversion Report.txt";
      bool acted = false;
      const Captured result = Headless(
          {"--convert", first.string(), second.string(), "--format", format, "--out", out.string()},
          [&](HeadlessRun& headless) {
            headless.progress.stepGate = [&]() {
              if (acted || ReadAll(log).find("Processing Content From: " + second.string()) == std::string::npos)
                return;
              acted = true;
              switch (act) {
                case Act::None: break;
                case Act::Move: fs::rename(firstOutput, aside); break;
                case Act::Replace:
                  fs::rename(firstOutput, aside);
                  fs::create_directory(firstOutput);
                  break;
                case Act::Remove: fs::remove_all(firstOutput); break;
                case Act::MoveRoot:
                  fs::rename(root, aside);
                  log = aside / "Detailed Conversion Report.txt";
                  break;
              }
            };
          });
      ASSERT_TRUE(acted);
      const std::string text = ReadAll(log);
      if (act == Act::None) {
        EXPECT_EQ(result.status, kExitSuccess) << text;
        EXPECT_THAT(text, HasSubstr("Summary of the whole run: 2 files, 2 converted\r\n")) << text;
        EXPECT_THAT(text, ::testing::Not(HasSubstr("was moved, removed or replaced"))) << text;
        continue;
      }
      if (act == Act::MoveRoot) {
        EXPECT_EQ(result.status, kExitError) << text;
        EXPECT_THAT(text, ::testing::Not(HasSubstr("was moved, removed or replaced after"))) << text;
        // The root is found gone by the tree's clock during the later file (its items then fail)
        // or at the run's end (they went with the log): either way it is told, and the earlier
        // file, moved whole with the log, lost nothing.
        const bool atTheEnd = text.find("ERROR : the output folder " + root.string() +
                                        " is gone: what the run wrote went with it.\r\n") != std::string::npos;
        const bool onTheClock = text.find("(The output folder was moved or removed during the run)") != std::string::npos;
        EXPECT_TRUE(atTheEnd || onTheClock) << text;
        EXPECT_THAT(text, ::testing::Not(HasSubstr(first.string() + " - "))) << text;
        EXPECT_EQ(CountMails(aside / "first.pst"), 3u);
        if (atTheEnd && !onTheClock) EXPECT_EQ(CountMails(aside / "second.pst"), 2u);
        continue;
      }
      EXPECT_EQ(result.status, kExitItemsFailed) << text;
      EXPECT_EQ(result.out.rfind("Operation Completed but few emails skipped.\n", 0), 0u) << result.out;
      // Each output of the first file is named with what it held and the folder that wrote it.
      const std::string after = " was moved, removed or replaced after " + first.string() + " was converted: ";
      for (const auto& [folder, lines] :
           {std::pair<std::string, std::string>{"Inbox", "2 items written to it are lost.\r\n"
                                                         "ERROR : 2 of them were written by folder /Inbox/"},
            {"Sent", "1 item written to it is lost.\r\nERROR : 1 of them was written by folder /Sent/"}}) {
        const std::size_t at = text.find("\r\nERROR : " + firstOutput.string() + "/Mails/" + folder);
        ASSERT_NE(at, std::string::npos) << text;
        const std::size_t end = text.find("\r\n", text.find("\r\n", at + 2) + 2);  // its line and the next
        EXPECT_THAT(text.substr(at, end - at), HasSubstr(after + lines)) << text;
      }
      EXPECT_THAT(text, HasSubstr("Summary of the whole run: 2 files, 1 converted, 1 converted in part\r\n"
                                  "Operation completed with errors. Please look for ERROR in export log emitted above.\r\n"
                                  "Total number of items processed in all files:2\r\n"
                                  "Total number of items written incomplete in all files:0\r\n"
                                  "Total number of items failed in all files:3\r\n"))
          << text;
      EXPECT_THAT(text, HasSubstr("\r\n" + first.string() + " - converted in part: 3 items failed, the first: " +
                                  firstOutput.string() + "/Mails/"))
          << text;
      EXPECT_THAT(text, ::testing::Not(HasSubstr(second.string() + " - "))) << text;
    }
  }
}

// Input files and an output folder named in bytes that are not UTF-8 (a
// Latin-1 byte, the byte 0xFF) convert like any others; where the console
// and the log show them, those bytes are escaped.
TEST(HeadlessConvert, PathsThatAreNotUTF8Convert) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const fs::path latin1 = tmp.path() / "caf\xE9.pst";
  const fs::path ff = tmp.path() / "\xFF.pst";
  for (const fs::path& copy : {latin1, ff}) {
    fs::copy_file(orvtest::Fixture("simple.pst"), copy);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  }
  const fs::path out = tmp.path() / "\xFFout\xE9";
  auto result = Headless({"--convert", latin1.string(), ff.string(), "--format", "mbox", "--out", out.string()});
  EXPECT_EQ(result.status, kExitSuccess) << result.err;
  const std::string shownOut = tmp.path().string() + "/\\xFFout\\xE9/Converted Data";
  EXPECT_THAT(result.out, HasSubstr("Converted Data is saved at following path:\n" + shownOut + "\n"));
  EXPECT_THAT(result.out, HasSubstr("Summary of the whole run: 2 files, 2 converted\n"));
  EXPECT_EQ(CountMails(out / "Converted Data" / "caf_xE9.pst"), 1u);
  EXPECT_EQ(CountMails(out / "Converted Data" / "_xFF.pst"), 1u);
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_THAT(log, HasSubstr("Processing Content From: " + tmp.path().string() + "/caf\\xE9.pst\r\n"));
  EXPECT_THAT(log, HasSubstr("Processing Content From: " + tmp.path().string() + "/\\xFF.pst\r\n"));
  EXPECT_THAT(log, HasSubstr("Saved As: " + shownOut + "/_xFF.pst/Mails/"));
  // Nothing shown holds a byte that is not UTF-8.
  for (const std::string* text : std::initializer_list<const std::string*>{&log, &result.out, &result.err})
    EXPECT_NO_THROW(OrvaneMIMEEngineCommon::ToWString(*text));
}

TEST(HeadlessConvert, ADamagedFileReadTolerantlyIsLoggedAndNeverAPlainSuccess) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const std::string damaged = orvtest::Fixture("damaged/bad-header-crc.pst").string();
  auto result = Headless({"--convert", damaged, "--format", "eml", "--out", tmp.path().string()});
  EXPECT_EQ(result.status, kExitItemsFailed);
  std::ifstream log(tmp.path() / "Converted Data" / "Detailed Conversion Report.txt", std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(log), {});
  EXPECT_THAT(text, HasSubstr("WARNING: "));
  EXPECT_THAT(text, HasSubstr(" in " + damaged + "; read what could be read.\r\n"));
  EXPECT_THAT(text, HasSubstr("Processing Content From: " + damaged));
  // Its one item, a task, is a node of its folder that the folder's contents table does not list.
  EXPECT_THAT(text, HasSubstr(": not listed in the contents table of folder \"folder\"\r\n"));
  EXPECT_THAT(text, HasSubstr("Total number of items processed:1\r\n"));
  // The summary points at the damage lines: the log never calls such a run a plain success.
  EXPECT_THAT(text, HasSubstr("Operation completed with warnings."));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Operation completed successfully.")));
  EXPECT_EQ(FilesUnder(tmp.path() / "Converted Data", ".ics").size(), 1u);
}

// What a file's items are told of its damage is the file's own: its block of
// the log holds the same lines in the same order whether it is converted alone
// or after another file (whose reads leave this thread's read-ahead elsewhere).
TEST(HeadlessConvert, ADamagedFilesLinesDoNotDependOnTheFilesBeforeIt) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const std::string damaged = orvtest::Fixture("damaged/bad-header-crc.pst").string();
  const std::string simple = orvtest::Fixture("simple.pst").string();
  for (const std::string format : {"eml", "entourage"}) {
    SCOPED_TRACE(format);
    const auto blockOf = [&](const std::vector<std::string>& files, const std::string& name) {
      const fs::path out = tmp.path() / (format + "-" + name);
      std::vector<std::string> args = {"--convert"};
      args.insert(args.end(), files.begin(), files.end());
      args.insert(args.end(), {"--format", format, "--out", out.string()});
      Headless(args);
      std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
      const std::size_t from = log.find("Processing Content From: " + damaged);
      if (from == std::string::npos) return log;
      log = log.substr(from, log.find("Summary of the whole run", from) - from);
      for (auto at = log.find(out.string()); at != std::string::npos; at = log.find(out.string(), at))
        log.replace(at, out.string().size(), "OUT");
      return log;
    };
    const std::string alone = blockOf({damaged}, "alone");
    // Its task's own blocks, read from older copies, are told on the task.
    EXPECT_THAT(alone, HasSubstr("WARNING: block 0x78: this block of the item was read from an older copy"));
    EXPECT_EQ(blockOf({simple, damaged}, "after"), alone);
  }
}

// The first `size` bytes of a fixture in `dir`, as a file cut short in a copy leaves it.
fs::path CutCopy(const fs::path& dir, const std::string& fixture, std::size_t size) {
  const std::string bytes = ReadAll(orvtest::Fixture(fixture));
  const fs::path cut = dir / (fs::path(fixture).stem().string() + "-" + std::to_string(size) + ".pst");
  std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(std::min(size, bytes.size())));
  return cut;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A file cut so short that what its header names is gone (5 % and 10 % of a
// 2.3 MB file; from 20 % on its messages are read) opens on the older copies
// of its root pages, whose tree offers no folder: it is still named in its
// own block with the cause, counted not converted, and the run's status says
// so, alone (nothing written: failed) or after a file that converts.
TEST(HeadlessConvert, AFileWhoseFolderTreeCannotBeReadIsNamedAndNotConverted) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const std::string simple = orvtest::Fixture("simple.pst").string();
  for (const std::size_t size : {std::size_t{122891}, std::size_t{230297}}) {
    const std::string cut = CutCopy(tmp.path(), "outlook2019.pst", size).string();
    struct Row {
      const char* name;
      std::vector<std::string> files;
      int status;
      const char* files_line;
    };
    const Row rows[] = {
        {"alone", {cut}, kExitError, "Summary of the whole run: 1 file, 0 converted, 1 not converted"},
        {"after a sound file", {simple, cut}, kExitItemsFailed,
         "Summary of the whole run: 2 files, 1 converted, 1 not converted"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(cut + ", " + row.name);
      const fs::path out = tmp.path() / (std::to_string(size) + row.name);
      std::vector<std::string> args = {"--convert"};
      args.insert(args.end(), row.files.begin(), row.files.end());
      args.insert(args.end(), {"--format", "eml", "--out", out.string()});
      const auto result = Headless(args);
      EXPECT_EQ(result.status, row.status) << result.out << result.err;
      const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
      const std::string cause =
          "no folder of it could be read (the root folder (node 0x122): its properties may be wrong: node 0x122: its "
          "entry in the node B-tree was read from an older copy found in the file";
      for (const std::string& line : {
               "Processing Content From: " + cut + "\r\nWARNING: end-of-file offset",
               "\r\nERROR : Nothing of this file was converted: " + cause,
               std::string(row.files_line) + "\r\n",
               std::string("Operation completed with errors. Please look for ERROR in export log emitted above.\r\n"),
               "\r\nFiles not converted:\r\nERROR : " + cut + " - not converted: " + cause,
           })
        EXPECT_THAT(log, HasSubstr(line)) << log;
      EXPECT_THAT(result.out, HasSubstr(cut + " - not converted: " + cause));
      if (row.files.size() > 1) EXPECT_LT(log.find("Processing Content From: " + simple), log.find(cut));
    }
  }
}

// A file whose name-to-id map cannot be read (4 KiB zeroed over its blocks),
// or still reads but does not hold together (its entry stream zeroed, the
// block's CRC made to match again): the file warns once, and its appointment,
// contact and list, which hold named properties, are each written without
// them and counted incomplete, naming what they lost; the sound file loses
// nothing by a map that lacks a name.
TEST(HeadlessConvert, AnUnreadableNameToIdMapCostsTheItemsThatNeedIt) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const fs::path unreadable = tmp.path() / "unreadable" / "dist-list.pst";
  const fs::path zeroed = tmp.path() / "zeroed" / "dist-list.pst";
  {
    const std::string sound = ReadAll(orvtest::Fixture("dist-list.pst"));
    std::string bytes = sound;
    ASSERT_GT(bytes.size(), 137296u + 4096u);
    std::fill_n(bytes.begin() + 137296, 4096, '\0');
    fs::create_directories(unreadable.parent_path());
    std::ofstream(unreadable, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Block 0xeb8 holds the entry stream.
    pstdb::pst file(orvtest::Fixture("dist-list.pst").wstring(), true);
    const auto& db = file.get_db();
    const auto info = db->lookup_block_info(0xeb8);
    const std::uint64_t crcAt =
        info.ref.offset + db->get_geometry().aligned_block_size(info.size) - db->get_geometry().block_trailer_crc;
    bytes = sound;
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(info.ref.offset), info.size, '\0');
    const std::uint32_t crc =
        pstdb::pst_header_crc(reinterpret_cast<const std::uint8_t*>(bytes.data()) + info.ref.offset, info.size);
    for (int i = 0; i < 4; ++i) bytes.at(crcAt + i) = static_cast<char>(crc >> (8 * i));
    fs::create_directories(zeroed.parent_path());
    std::ofstream(zeroed, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  struct Row {
    const char* name;
    fs::path file;
    int status;
  };
  for (const Row& row : {Row{"unreadable", unreadable, kExitItemsFailed}, Row{"zeroed", zeroed, kExitItemsFailed},
                         Row{"sound", orvtest::Fixture("dist-list.pst"), kExitSuccess}}) {
    SCOPED_TRACE(row.name);
    const fs::path out = tmp.path() / (std::string("out-") + row.name);
    const auto result = Headless({"--convert", row.file.string(), "--format", "eml", "--out", out.string()});
    EXPECT_EQ(result.status, row.status) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    const auto calendars = FilesUnder(out, ".ics");
    ASSERT_EQ(calendars.size(), 1u);
    const std::string calendar = ReadAll(calendars[0]);
    if (row.status == kExitSuccess) {
      EXPECT_EQ(log.find("name-to-id"), std::string::npos) << log;
      EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
      EXPECT_EQ(Occurrences(calendar, "\r\nEXDATE"), 3u);
      continue;
    }
    const std::string map = "WARNING: the name-to-id map of " + row.file.string() + " cannot be read (";
    EXPECT_EQ(Occurrences(log, map), 1u) << log;
    EXPECT_LT(log.find(map), log.find("Begin processing Folder: "));
    EXPECT_THAT(log, HasSubstr("Calendar Event\r\nSubject : Test appointment\r\nStart Date : \r\n\r\n"
                               "WARNING: named properties (start and end, location, private flag, reminder, "
                               "recurrence, categories, busy status, sequence number, time zone, all-day flag): "
                               "the file's name-to-id map cannot be read: "));
    EXPECT_THAT(log, HasSubstr("Name : contact name 1\r\n\r\nWARNING: named properties (postal addresses, e-mail "
                               "addresses, instant messaging address, categories, billing information): "));
    EXPECT_THAT(log, HasSubstr("Name : test dist list\r\n\r\nWARNING: named properties (postal addresses, "
                               "e-mail addresses, instant messaging address, categories, billing information, list "
                               "members): "));
    EXPECT_THAT(log, HasSubstr("Total number of items written incomplete in all files:3\r\n"));
    // What the item still has is written.
    EXPECT_THAT(calendar, HasSubstr("\r\nSUMMARY:Test appointment\r\n"));
    EXPECT_EQ(calendar.find("DTSTART"), std::string::npos);
  }
}

// A byte of a node B-tree page that no entry uses, the page's CRC left stale:
// the map's entry is read from that page, but the map itself is sound, so it
// is used. The appointment keeps its recurrence, the contact its address and
// the list its members; each of the three says it read them through the page.
TEST(HeadlessConvert, AMapFoundThroughADamagedPageIsUsedAndItsItemsAreTold) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const fs::path copy = tmp.path() / "dist-list.pst";
  std::string bytes = ReadAll(orvtest::Fixture("dist-list.pst"));
  bytes.at(0x1c1ec) = static_cast<char>(bytes.at(0x1c1ec) ^ 0x01);
  std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const fs::path out = tmp.path() / "out";
  const auto result = Headless({"--convert", copy.string(), "--format", "eml", "--out", out.string()});
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_EQ(log.find("name-to-id map of"), std::string::npos) << log;
  EXPECT_EQ(log.find("named properties ("), std::string::npos) << log;
  EXPECT_EQ(Occurrences(log, "WARNING: NBT page 0xc01 at offset 0x1c000: stored CRC "), 1u) << log;
  EXPECT_EQ(Occurrences(log, "; the entry of the file's name-to-id map in the node B-tree was read from it\r\n"), 3u)
      << log;
  EXPECT_THAT(log, HasSubstr("Total number of items written incomplete in all files:3\r\n"));
  const auto calendars = FilesUnder(out, ".ics");
  ASSERT_EQ(calendars.size(), 1u);
  EXPECT_EQ(Occurrences(ReadAll(calendars[0]), "\r\nEXDATE"), 3u);
  std::string cards;
  for (const auto& card : FilesUnder(out, ".vcf")) cards += ReadAll(card);
  EXPECT_THAT(cards, HasSubstr("\r\nEMAIL"));
}

// A file of another writer that stores the categories ("Keywords") as a
// 32-bit integer where a list of strings is read: the property is absent to
// that reader, neither followed as a reference nor told as damage, and the
// clean file converts whole.
TEST(HeadlessConvert, ANamedPropertyOfAnotherTypeIsAbsentAndNotDamage) {
  using namespace OrvaneMIMEEngineCommon;
  orvtest::TempDir tmp;
  const fs::path path = tmp.path() / "integer-keywords.pst";
  {
    auto store = orvtest::OpenPSTStore(path, true);
    auto& map = store->GetPSTFile()->store_name_id_map();
    const std::uint32_t keywords =
        (static_cast<std::uint32_t>(MapNamedPropByName(map, pstdb::ps_public_strings, L"Keywords", true)) << 16) |
        pstdb::prop_type_long;
    const std::uint32_t start =
        (static_cast<std::uint32_t>(MapNamedPropById(map, pstdb::psetid_appointment, 0x820D, true)) << 16) | 0x0040;
    const std::uint64_t jan1 = 1577872800ULL * 10000000ULL + 116444736000000000ULL;  // 2020-01-01 10:00 UTC
    const auto make = [&](std::int32_t kind, const wchar_t* messageClass, const std::wstring& subject) {
      auto folder = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetDefaultFolderMutable(kind, true));
      auto message = folder->CreatePSTMessage(folder->GetPSTFolder(), messageClass);
      message->get_property_bag().write_wstring_prop(pstdb::tag_subject, subject);
      message->get_property_bag().write_inline_prop(keywords, 1);
      return std::make_pair(folder, message);
    };
    auto [calendar, event] = make(AssetKindCalendarEvent, L"IPM.Appointment", L"Integer categories");
    event->get_property_bag().write_u64_prop(start, jan1);
    MessageSave(event);
    calendar->EndWrite(nullptr, nullptr, nullptr);
    auto [contacts, contact] = make(AssetKindContact, L"IPM.Contact", L"Ann Integer");
    contact->get_property_bag().write_wstring_prop(pstdb::tag_display_name, L"Ann Integer");
    MessageSave(contact);
    contacts->EndWrite(nullptr, nullptr, nullptr);
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  const fs::path out = tmp.path() / "out";
  const auto result = Headless({"--convert", path.string(), "--format", "eml", "--out", out.string()});
  EXPECT_EQ(result.status, kExitSuccess) << result.out << result.err;
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  EXPECT_THAT(log, HasSubstr("Total number of items written incomplete in all files:0\r\n"));
  const auto calendars = FilesUnder(out, ".ics");
  const auto cards = FilesUnder(out, ".vcf");
  ASSERT_EQ(calendars.size(), 1u);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_THAT(ReadAll(calendars[0]), HasSubstr("\r\nSUMMARY:Integer categories\r\n"));
  EXPECT_EQ(ReadAll(calendars[0]).find("CATEGORIES"), std::string::npos);
  EXPECT_EQ(ReadAll(cards[0]).find("CATEGORIES"), std::string::npos);
}

// The same with a file of our own writer whose map's heap is zeroed, so the
// map cannot even be opened: the event and the contact, which hold named
// properties, are incomplete; the message, which needs none, is whole.
TEST(HeadlessConvert, AMapThatCannotBeOpenedCostsOnlyTheItemsThatNeedIt) {
  using namespace OrvaneMIMEEngineCommon;
  orvtest::TempDir tmp;
  const fs::path path = tmp.path() / "named.pst";
  {
    auto store = orvtest::OpenPSTStore(path, true);
    auto& map = store->GetPSTFile()->store_name_id_map();
    const auto tag = [&](const pstdb::guid& set, std::uint32_t lid, std::uint16_t type) {
      return (static_cast<std::uint32_t>(MapNamedPropById(map, set, lid, true)) << 16) | type;
    };
    const std::uint32_t start = tag(pstdb::psetid_appointment, pstdb::lid_appointment_start_whole, 0x0040);
    const std::uint32_t end = tag(pstdb::psetid_appointment, pstdb::lid_appointment_end_whole, 0x0040);
    const std::uint32_t email = tag(pstdb::psetid_address, pstdb::lid_email1_address, 0x001F);
    const std::uint64_t jan1 = 1577872800ULL * 10000000ULL + 116444736000000000ULL;  // 2020-01-01 10:00 UTC
    const auto make = [&](std::int32_t kind, const wchar_t* messageClass, const std::wstring& subject) {
      auto folder = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetDefaultFolderMutable(kind, true));
      auto message = folder->CreatePSTMessage(folder->GetPSTFolder(), messageClass);
      message->get_property_bag().write_wstring_prop(pstdb::tag_subject, subject);
      return std::make_pair(folder, message);
    };
    auto [calendar, event] = make(AssetKindCalendarEvent, L"IPM.Appointment", L"Named meeting");
    event->get_property_bag().write_u64_prop(start, jan1);
    event->get_property_bag().write_u64_prop(end, jan1 + 36000000000ULL);
    MessageSave(event);
    calendar->EndWrite(nullptr, nullptr, nullptr);
    auto [contacts, contact] = make(AssetKindContact, L"IPM.Contact", L"Ann Named");
    contact->get_property_bag().write_wstring_prop(pstdb::tag_display_name, L"Ann Named");
    contact->get_property_bag().write_wstring_prop(email, L"ann@example.com");
    MessageSave(contact);
    contacts->EndWrite(nullptr, nullptr, nullptr);
    auto [inbox, mail] = make(AssetKindEmail, L"IPM.Note", L"plain mail");
    mail->get_property_bag().write_wstring_prop(0x1000001F, L"The body.");
    MessageSave(mail);
    inbox->EndWrite(nullptr, nullptr, nullptr);
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  {
    pstdb::pst file(path.wstring(), true);
    const auto& db = file.get_db();
    orvtest::damaged_detail::ZeroBlock(path, *db, db->lookup_node(0x61)->get_data_id());
  }
  const fs::path out = tmp.path() / "out";
  const auto result = Headless({"--convert", path.string(), "--format", "eml", "--out", out.string()});
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_EQ(Occurrences(log, "WARNING: the name-to-id map of " + path.string() + " cannot be read ("), 1u) << log;
  EXPECT_THAT(log, HasSubstr("Subject : Named meeting\r\nStart Date : \r\n\r\nWARNING: named properties (start "
                             "and end, "));
  EXPECT_THAT(log, HasSubstr("Name : Ann Named\r\n\r\nWARNING: named properties (postal addresses, e-mail "
                             "addresses, "));
  EXPECT_THAT(log, HasSubstr("Subject : plain mail\r\n\r\n-----"));
  EXPECT_THAT(log, HasSubstr("Total number of items processed:3\r\n"));
  EXPECT_THAT(log, HasSubstr("Total number of items written incomplete:2\r\n"));
  const auto cards = FilesUnder(out, ".vcf");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_THAT(ReadAll(cards[0]), HasSubstr("FN;CHARSET=UTF-8:Ann Named\r\n"));
  EXPECT_EQ(ReadAll(cards[0]).find("ann@example.com"), std::string::npos);
  EXPECT_EQ(FilesUnder(out, ".eml").size(), 1u);
}

// Every item of a file whose items each lost one unit is written with the rest:
// one WARNING line per loss under the item, the counts of items written
// incomplete, and status 3. A message and a folder no table lists are found
// and converted, each with its WARNING line. Both ways a message reaches its
// output: an EML file of its own, and an entry of a mailbox.
TEST(HeadlessConvert, ItemsWithUnreadablePartsAreWrittenWithWarnings) {
  orvtest::TempDir tmp;
  const auto store = orvtest::WriteDamagedItemsStore(tmp.path());
  for (const std::string format : {"eml", "mbox"}) {
    SCOPED_TRACE(format);
    const fs::path out = tmp.path() / format;
    auto result = Headless({"--convert", store.path.string(), "--format", format, "--out", out.string()});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");

    for (const std::string& line : {
             "WARNING: " + OrvaneMIMEEngineCommon::PropertyUnit(store.keywordsTag, "categories") + ": wrong block id",
             std::string("WARNING: attachment 1 (data.bin): wrong block id"),
             // One block in its middle is lost: the rest is written, zeros in its place.
             std::string("WARNING: attachment 1 (large.bin): written incomplete: 8176 of its 3145728 bytes could "
                         "not be read"),
             std::string("WARNING: recipient row 2: wrong block id"),
             "WARNING: message " + pstdb::to_hex(store.unlisted) +
                 ": not listed in the contents table of folder \"Inbox\"",
             "WARNING: Sub-folder (node " + pstdb::to_hex(store.unlistedFolder) + ") of folder \"Inbox\" (node " +
                 pstdb::to_hex(store.inboxFolder) + ") not listed in its hierarchy table, converted in " +
                 store.path.string() + "; read what could be read.",
             std::string("Begin processing Folder: /Inbox/Hidden/"),
             std::string("Written Incomplete Item Count: 3"),
             std::string("Total number of items processed:7"),
             std::string("Total number of items written incomplete:5"),
             std::string("Operation completed with warnings. Please look for WARNING in export log emitted above."),
         })
      EXPECT_THAT(log, HasSubstr(line + "\r\n")) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

    // Each item with its readable parts.
    const auto cards = FilesUnder(out, ".vcf");
    ASSERT_EQ(cards.size(), 1u);
    const std::string card = ReadAll(cards[0]);
    EXPECT_THAT(card, HasSubstr("\r\nN;CHARSET=UTF-8:Lossy;Ann;;;\r\nFN;CHARSET=UTF-8:Ann Lossy\r\n"));
    EXPECT_EQ(card.find("CATEGORIES"), std::string::npos);
    const auto calendars = FilesUnder(out, ".ics");
    ASSERT_EQ(calendars.size(), 1u);
    const std::string calendar = ReadAll(calendars[0]);
    EXPECT_THAT(calendar, HasSubstr("\r\nSUMMARY:Lossy meeting\r\n"));
    EXPECT_THAT(calendar, HasSubstr("\r\nDTSTART"));
    EXPECT_EQ(calendar.find("CATEGORIES"), std::string::npos);
    const std::string newline = format == "eml" ? "\r\n" : "\n";
    std::string mails, hidden;
    for (const auto& entry : fs::recursive_directory_iterator(out / "Converted Data")) {
      if (!entry.is_regular_file() || entry.path().extension() == ".txt" || entry.path().extension() == ".vcf" ||
          entry.path().extension() == ".ics")
        continue;
      // Inbox/Hidden/*.eml, or the mailbox Inbox/Hidden.mbox.
      const bool inHidden = entry.path().parent_path().filename() == "Hidden" || entry.path().stem() == "Hidden";
      (inHidden ? hidden : mails) += ReadAll(entry.path());
    }
    EXPECT_THAT(mails, HasSubstr("Subject: with attachment" + newline));
    EXPECT_THAT(mails, HasSubstr("The body of with attachment."));
    EXPECT_EQ(mails.find("data.bin"), std::string::npos);
    EXPECT_THAT(mails, HasSubstr("The body of with large attachment."));
    EXPECT_THAT(mails, HasSubstr("large.bin"));
    EXPECT_THAT(mails, HasSubstr("To: \"Good Person\" <good@example.com>" + newline));
    EXPECT_EQ(mails.find("lost@example.com"), std::string::npos);
    EXPECT_THAT(mails, HasSubstr("Subject: not listed" + newline));
    EXPECT_THAT(hidden, HasSubstr("Subject: in a folder not listed" + newline));
  }
}

// A sticky note Outlook keeps in RTF alone, a contact with an attachment
// besides its photo, and an appointment of normal importance, written by our
// own PST writer.
void WritePimItemsFile(const fs::path& path) {
  using namespace OrvaneMIMEEngineCommon;
  using orvtest::damaged_detail::Folder;
  auto store = orvtest::OpenPSTStore(path, true);
  auto notes = Folder(*store, AssetKindNote);
  auto note = notes->CreatePSTMessage(notes->GetPSTFolder(), L"IPM.StickyNote");
  note->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"a pretty yellow sticky note");
  note->get_property_bag().write_binary_prop(
      pstdb::tag_rtf_compressed, ltptest::mela_stream("{\\rtf1\\ansi a pretty yellow sticky note\\par}"));
  MessageSave(note);
  notes->EndWrite(nullptr, nullptr, nullptr);

  auto contacts = Folder(*store, AssetKindContact);
  auto contact = contacts->CreatePSTMessage(contacts->GetPSTFolder(), L"IPM.Contact");
  contact->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"Ed Pfromer");
  contact->get_property_bag().write_wstring_prop(pstdb::tag_display_name, L"Ed Pfromer");
  EnsureAttachmentTable(*contact);
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
  for (const bool photo : {true, false}) {
    std::uint32_t id = 0;
    pstdb::property_bag attachment = CreateAttachment(*contact, id);
    attachment.write_inline_prop(pstdb::tag_attach_method, 1);
    attachment.write_wstring_prop(pstdb::tag_attach_long_filename, photo ? L"ContactPicture.jpg" : L"rickroll.jpg");
    if (photo) attachment.write_inline_prop(pstdb::tag_attachment_hidden, 1);
    attachment.write_binary_prop(pstdb::tag_attach_data_bin, jpeg);
    attachment.save();
  }
  MessageSave(contact);
  contacts->EndWrite(nullptr, nullptr, nullptr);

  auto calendar = Folder(*store, AssetKindCalendarEvent);
  auto event = calendar->CreatePSTMessage(calendar->GetPSTFolder(), L"IPM.Appointment");
  event->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"Weekly");
  event->get_property_bag().write_inline_prop(pstdb::tag_importance, 1);
  MessageSave(event);
  calendar->EndWrite(nullptr, nullptr, nullptr);
  store->CommitWrites(nullptr);
  store->Close(nullptr, nullptr);
}

// The note keeps its text, the contact's other attachment is named under it
// and counts it written incomplete, and normal importance is medium priority,
// in every format that writes these items.
TEST(HeadlessConvert, ANoteInRtfAloneAContactsOtherAttachmentAndNormalImportance) {
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / "pim.pst";
  WritePimItemsFile(file);
  for (const std::string format : {"eml", "mbox", "apple"}) {
    SCOPED_TRACE(format);
    const fs::path out = tmp.path() / format;
    auto result = Headless({"--convert", file.string(), "--format", format, "--out", out.string()});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    for (const std::string line : {"\r\nWARNING: attachment 2 (rickroll.jpg): a vCard has no place for an attachment "
                                   "other than the contact's photo\r\n",
                                   "\r\nTotal number of items processed:3\r\n",
                                   "\r\nTotal number of items written incomplete:1\r\n"})
      EXPECT_THAT(log, HasSubstr(line)) << log;

    std::vector<fs::path> notes;
    for (const auto& path : FilesUnder(out / "Converted Data", ".txt"))
      if (path.filename() != "Detailed Conversion Report.txt") notes.push_back(path);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(ReadAll(notes[0]), "\xEF\xBB\xBF" "a pretty yellow sticky note");
    const auto cards = FilesUnder(out, ".vcf");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_THAT(ReadAll(cards[0]), HasSubstr("\r\nPHOTO;ENCODING=B;TYPE=JPEG:"));
    const auto calendars = FilesUnder(out, ".ics");
    ASSERT_EQ(calendars.size(), 1u);
    EXPECT_THAT(ReadAll(calendars[0]), HasSubstr("\r\nPRIORITY:5\r\n"));
  }
}

// A block whose stored CRC does not match its bytes: one byte of the block that
// holds a message's body, an attachment, or a part of a large attachment (a
// block under an extended block) changed after the file was written, its
// trailer left as it was, in a file of each variant, or of the rows of a long
// recipient table in a real file. The item is written with
// what was read, under its lines a WARNING names the block, it counts as
// written incomplete and the run ends with status 3, with one thread or
// several. With the block's CRC made to match again, the same file converts as
// a success. ANSI and Unicode files get their messages from our writer (the
// ANSI one added to a copy of an ANSI fixture); the writer does not write the
// 4096-byte-page variant, so a copy of a real one is damaged instead.
enum class CrcUnit { Body, Attachment, LargeAttachmentPart, RecipientRows };

struct CrcRow {
  const char* name;
  pstdb::db_variant variant;
  CrcUnit unit;
};

// The file, the block to change, the byte within its stored bytes, and the subject of its item.
struct CrcTarget {
  fs::path file;
  pstdb::block_id block = 0;
  std::uint64_t at = 0;
  std::wstring subject;
};

// Writes a file of four messages with our writer: a body of its own block, a
// small and a large attachment, and one after them.
CrcTarget WriteCrcFile(const fs::path& dir, pstdb::db_variant variant, CrcUnit unit) {
  using namespace OrvaneMIMEEngineCommon;
  CrcTarget target;
  const bool ansi = variant == pstdb::db_variant::ansi;
  target.file = dir / (ansi ? "written-ansi.pst" : "written.pst");
  if (ansi) fs::copy_file(orvtest::Fixture("nonUnicodeCP932.pst"), target.file);
  // Texts as the file keeps them: 8-bit in an ANSI file.
  auto text = [ansi](pstdb::prop_tag tag) { return ansi ? (tag & 0xFFFF0000u) | 0x001E : tag; };
  std::uint32_t body = 0, attachment = 0, large = 0;
  {
    auto store = orvtest::OpenPSTStore(target.file, true, ansi ? 932 : 0);
    auto top = orvtest::TopFolder(store);
    auto inbox = std::dynamic_pointer_cast<PSTAssetFolder>(top ? top->CreateAssetFolder(L"Mail", FolderTypeMail, "")
                                                               : nullptr);
    if (!inbox) throw std::runtime_error("no folder to write to");
    auto mail = [&](const std::wstring& subject, std::size_t bodyLength) {
      auto m = inbox->CreatePSTMessage(inbox->GetPSTFolder(), L"IPM.Note");
      m->get_property_bag().write_wstring_prop(text(pstdb::tag_subject), subject);
      // Longer than a heap item, shorter than a block: a block of its own.
      m->get_property_bag().write_wstring_prop(text(0x1000001F), std::wstring(bodyLength, L'b'));
      return m;
    };
    auto attach = [&](const std::wstring& subject, const std::wstring& name, std::size_t size) {
      auto m = mail(subject, 20);
      EnsureAttachmentTable(*m);
      std::uint32_t attachmentId = 0;
      pstdb::property_bag bag = CreateAttachment(*m, attachmentId);
      bag.write_inline_prop(pstdb::tag_attach_method, 1);
      bag.write_wstring_prop(text(pstdb::tag_attach_long_filename), name);
      bag.write_binary_prop(pstdb::tag_attach_data_bin, std::vector<std::uint8_t>(size, 0x5A));
      bag.save();
      MessageSave(m);
      return m->get_id();
    };
    auto withBody = mail(L"crc body", 4000);
    MessageSave(withBody);
    body = withBody->get_id();
    attachment = attach(L"crc attachment", L"small.bin", 6000);
    large = attach(L"crc large attachment", L"large.bin", 100000);
    MessageSave(mail(L"crc after", 20));
    inbox->EndWrite(nullptr, nullptr, nullptr);
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  pstdb::pst file(target.file.wstring(), true);
  const auto& db = file.get_db();
  auto attachmentValue = [&](std::uint32_t nid) {
    const auto message = db->lookup_node(nid);
    for (const auto& entry : message->subnode_entries())
      if ((entry.nid & 0x1F) == pstdb::nid_type_attachment)
        return orvtest::damaged_detail::ValueSubnodeBlocks(message->make_node_for_nid(entry.nid)).at(0);
    throw std::runtime_error("no attachment");
  };
  switch (unit) {
    case CrcUnit::Body:
      target.block = orvtest::damaged_detail::ValueSubnodeBlocks(db->lookup_node(body)).at(0);
      target.subject = L"crc body";
      break;
    case CrcUnit::Attachment:
      target.block = attachmentValue(attachment);
      target.subject = L"crc attachment";
      break;
    case CrcUnit::LargeAttachmentPart: {
      auto tree = std::dynamic_pointer_cast<pstdb::extended_block>(db->read_data_block_by_id(db, attachmentValue(large)));
      if (!tree) throw std::runtime_error("the large attachment is one block");
      target.block = tree->get_child_ids().at(tree->get_child_ids().size() / 2);
      target.subject = L"crc large attachment";
      break;
    }
  }
  if (!pstdb::bid_is_external(target.block)) throw std::runtime_error("not a data block");
  target.at = db->lookup_block_info(target.block).size / 2;
  return target;
}

// In a copy of a real 4096-byte-page file: the first message with an attachment
// in one uncompressed block (its own block for a body: the properties and short
// texts, compressed, so its zlib checksum is what changes, which the reading
// does not check), or one whose attachment is a tree of uncompressed blocks.
CrcTarget FindCrcTargetIn4K(const fs::path& dir, CrcUnit unit) {
  CrcTarget target;
  target.file = dir / "copy.ost";
  fs::copy_file(orvtest::Fixture("pstextractortest@outlook.com.ost"), target.file);
  pstdb::pst file(target.file.wstring(), true);
  const auto& db = file.get_db();
  std::vector<pstdb::NBTLEAFENTRY_INFO> nodes;
  pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
      *db->read_nbt_root(), [&](unsigned int, const pstdb::NBTLEAFENTRY_INFO& e) { nodes.push_back(e); });
  auto plain = [&](pstdb::block_id bid) {
    const auto info = db->lookup_block_info(bid);
    return info.size == info.inflated_size;
  };
  for (const auto& n : nodes) {
    if ((n.nid & 0x1F) != pstdb::nid_type_message || target.block) continue;
    const auto message = db->lookup_node(n.nid);
    for (const auto& entry : message->subnode_entries()) {
      if ((entry.nid & 0x1F) != pstdb::nid_type_attachment) continue;
      for (pstdb::block_id bid : orvtest::damaged_detail::ValueSubnodeBlocks(message->make_node_for_nid(entry.nid))) {
        if (unit == CrcUnit::LargeAttachmentPart && pstdb::bid_is_internal(bid)) {
          const auto tree = std::dynamic_pointer_cast<pstdb::extended_block>(db->read_data_block_by_id(db, bid));
          const auto& children = tree->get_child_ids();
          if (std::all_of(children.begin(), children.end(), plain)) target.block = children.back();
        } else if (unit != CrcUnit::LargeAttachmentPart && pstdb::bid_is_external(bid) && plain(bid) &&
                   db->lookup_block_info(bid).size > 1000) {
          target.block = unit == CrcUnit::Attachment ? bid : n.data_bid;
        }
        if (target.block) break;
      }
      if (target.block) break;
    }
    if (target.block) {
      const auto info = db->lookup_block_info(target.block);
      target.at = plain(target.block) ? info.size / 2 : info.size - 1u;
      target.subject = pstdb::read_prop_wstring(
          pstdb::make_message_ptr(pstdb::lookup_node_view(db, n.nid), nullptr)->get_property_bag(),
          pstdb::tag_subject);
      // Shown without the reply or forward marker.
      if (!target.subject.empty() && target.subject[0] == L'\x01') target.subject.erase(0, 2);
    }
  }
  if (!target.block) throw std::runtime_error("no such block in the fixture");
  return target;
}

// In a copy of a real file whose message has 200 recipients: a block of the
// rows of its recipient table, too many for the table's own heap, so kept in a
// tree of blocks of their own.
CrcTarget FindRecipientRowsTarget(const fs::path& dir) {
  CrcTarget target;
  target.file = dir / "recipients.pst";
  fs::copy_file(orvtest::Fixture("200 recipients.pst"), target.file);
  pstdb::pst file(target.file.wstring(), true);
  const auto& db = file.get_db();
  std::vector<pstdb::NBTLEAFENTRY_INFO> nodes;
  pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
      *db->read_nbt_root(), [&](unsigned int, const pstdb::NBTLEAFENTRY_INFO& e) { nodes.push_back(e); });
  for (const auto& n : nodes) {
    if ((n.nid & 0x1F) != pstdb::nid_type_message) continue;
    const auto message = db->lookup_node(n.nid);
    for (const auto& entry : message->subnode_entries()) {
      if ((entry.nid & 0x1F) != pstdb::nid_type_recipient_table) continue;
      // The rows' own subnode, under the table's.
      for (pstdb::block_id bid : orvtest::damaged_detail::ValueSubnodeBlocks(message->make_node_for_nid(entry.nid))) {
        if (pstdb::bid_is_internal(bid))
          bid = std::dynamic_pointer_cast<pstdb::extended_block>(db->read_data_block_by_id(db, bid))
                    ->get_child_ids()
                    .front();
        target.block = bid;
        target.at = db->lookup_block_info(bid).size / 2;
        target.subject = pstdb::read_prop_wstring(
            pstdb::make_message_ptr(pstdb::lookup_node_view(db, n.nid), nullptr)->get_property_bag(),
            pstdb::tag_subject);
        return target;
      }
    }
  }
  throw std::runtime_error("no recipient rows in blocks of their own");
}

// The lines of the item a log line stands under: back to the blank line before
// the item's own lines.
std::string ItemLinesBefore(const std::string& log, std::size_t line) {
  const std::size_t itemEnd = line >= 4 ? line - 4 : 0;  // the blank line closing the item's lines
  const std::size_t before = log.rfind("\r\n\r\n", itemEnd == 0 ? 0 : itemEnd - 1);
  const std::size_t begin = before == std::string::npos ? 0 : before + 4;
  return log.substr(begin, line - begin);
}

void PrintTo(const CrcRow& row, std::ostream* os) { *os << row.name; }

class HeadlessBlockCrc : public ::testing::TestWithParam<CrcRow> {};

TEST_P(HeadlessBlockCrc, AMismatchIsAWarningUnderItsItemAndTheItemIsWrittenIncomplete) {
  const CrcRow& row = GetParam();
  if (row.variant != pstdb::db_variant::unicode || row.unit == CrcUnit::RecipientRows) ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const CrcTarget target = row.unit == CrcUnit::RecipientRows ? FindRecipientRowsTarget(tmp.path())
                           : row.variant == pstdb::db_variant::ost2013
                               ? FindCrcTargetIn4K(tmp.path(), row.unit)
                               : WriteCrcFile(tmp.path(), row.variant, row.unit);
  std::uint64_t offset = 0, crcAt = 0;
  std::uint16_t size = 0;
  {
    pstdb::pst file(target.file.wstring(), true);
    const auto& db = file.get_db();
    const auto info = db->lookup_block_info(target.block);
    const auto& g = db->get_geometry();
    offset = info.ref.offset;
    size = info.size;
    crcAt = offset + g.aligned_block_size(size) - g.block_trailer_crc;
  }
  std::string bytes = ReadAll(target.file);
  auto crcOf = [&] {
    return pstdb::pst_header_crc(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset, size);
  };
  auto storedCrc = [&] {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes.at(crcAt + i));
    return v;
  };
  ASSERT_EQ(storedCrc(), crcOf());
  bytes.at(offset + target.at) ^= 0x40;
  std::ofstream(target.file, std::ios::binary | std::ios::trunc) << bytes;
  const std::string warning = "WARNING: block " + pstdb::to_hex(target.block) + ": stored CRC " +
                              pstdb::to_hex(storedCrc()) + " does not match its bytes (" + pstdb::to_hex(crcOf()) +
                              ")\r\n";

  std::size_t written = 0;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const fs::path out = tmp.path() / (std::string("out") + threads);
    const auto result =
        Headless({"--convert", target.file.string(), "--format", "eml", "--out", out.string(), "--threads", threads});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    const std::size_t at = log.find(warning);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;  // told once
    EXPECT_THAT(ItemLinesBefore(log, at),
                HasSubstr("Subject : " + OrvaneStringUtilities::WStringToUTF8(target.subject) + "\r\n"))
        << log;
    EXPECT_THAT(log, HasSubstr("Total number of items written incomplete:1\r\n"));
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    written = FilesUnder(out, ".eml").size();
  }

  // Its CRC made right, the changed block reads as sound: nothing is told.
  const std::uint32_t fixed = crcOf();
  for (int i = 0; i < 4; ++i) bytes.at(crcAt + i) = static_cast<char>(fixed >> (8 * i));
  std::ofstream(target.file, std::ios::binary | std::ios::trunc) << bytes;
  const fs::path out = tmp.path() / "fixed";
  const auto result = Headless({"--convert", target.file.string(), "--format", "eml", "--out", out.string()});
  EXPECT_EQ(result.status, kExitSuccess) << result.out << result.err;
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_EQ(log.find("does not match its bytes"), std::string::npos) << log;
  // The damaged item was written all the same.
  EXPECT_EQ(FilesUnder(out, ".eml").size(), written);
}

const CrcRow kCrcRows[] = {
    {"ANSI body", pstdb::db_variant::ansi, CrcUnit::Body},
    {"ANSI attachment", pstdb::db_variant::ansi, CrcUnit::Attachment},
    {"ANSI part of a large attachment", pstdb::db_variant::ansi, CrcUnit::LargeAttachmentPart},
    {"Unicode body", pstdb::db_variant::unicode, CrcUnit::Body},
    {"Unicode attachment", pstdb::db_variant::unicode, CrcUnit::Attachment},
    {"Unicode part of a large attachment", pstdb::db_variant::unicode, CrcUnit::LargeAttachmentPart},
    {"4K message block", pstdb::db_variant::ost2013, CrcUnit::Body},
    {"4K attachment", pstdb::db_variant::ost2013, CrcUnit::Attachment},
    {"4K part of a large attachment", pstdb::db_variant::ost2013, CrcUnit::LargeAttachmentPart},
    {"Unicode recipient rows", pstdb::db_variant::unicode, CrcUnit::RecipientRows},
};

INSTANTIATE_TEST_SUITE_P(Rows, HeadlessBlockCrc, ::testing::ValuesIn(kCrcRows),
                         [](const ::testing::TestParamInfo<CrcRow>& info) {
                           return orvtest::TestNameOf(info.param.name);
                         });

// A part of an item the reader leaves out, or reads otherwise than its
// method says, in a copy of a real file made with one field changed and the
// block's CRC made right: the item is written with what can be read, a WARNING
// under it names the part and why, it counts as written incomplete and the
// run ends with status 3, in every output format.
enum class PartDamage {
  UnknownMethod,    // an OLE attachment's method made 99
  EmbeddedAsBytes,  // an embedded message's method made 1 (by value)
  EmbeddedAsOle,    // an embedded message's method made 6 (an OLE object)
  BytesAsReference, // a by-value attachment's method made 7 (a reference)
  ValuePastHeap,    // the subject's value named by a slot its heap does not have
  OddText,          // the subject's heap item one byte shorter
  OddBody,          // the text body's heap item one byte shorter (read as a stream)
  RowsPastMatrix,   // the recipient table's rows made wider: its matrix holds one row less
  TreeTotal,        // the recipient rows' data tree given a total that leaves out its last block
  DataAsObject,     // a by-value attachment's data stored with the object type
  DataAsText,       // a by-value attachment's data stored with the Unicode text type
  DataAsNumber,     // a by-value attachment's data stored with type int32
  DataMissing,      // a by-value attachment's data property renamed 0x3700
  MessageMissing,   // an embedded message's data property renamed 0x3700
  ReferenceAsBytes, // an embedded message's reference stored with the binary type
  RtfAsUnicode,     // the RTF body stored with the Unicode text type
  RecipientType,    // the first recipient's type made 4 (none of To, Cc, Bcc)
  NoRecipients,     // the recipient table dropped from a message that names recipients
  NoAttachments,    // the attachment table dropped from a message flagged with attachments
  EmptyMessage,     // an embedded message's property tree given no root: no property of its own
  RtfRawSize,       // the compressed RTF body's header given a raw size of 0
  SeriesCount,      // an appointment's recurrence blob given one more deleted instance than its list holds
  ZoneBias,         // an appointment's time-zone structure given a bias of 0x7FFFFFFF minutes
  HeapRootZero,     // the message heap's root item made 0
  HeapRootOutside,  // the message heap's root item made a slot its heap does not have
  TreeRootZero,     // the message's property tree header given no root
  RecordsSwapped,   // the subject's property record swapped with the next: keys out of order
  RowIndexLevels,   // the recipient table's row index header given one level for none
  SubnodeCountZero, // the message's subnode block given a count of 0
  SubjectAsNumber,  // the subject stored with type int32 (its value slot still names its text)
  SubjectAsBinary,  // the subject stored with the binary type
  TimeAsBinary,     // the delivery time stored with the binary type
  TimeAsInt64,      // the delivery time stored with type int64
  SubjectNowhere,   // the subject stored with type int32, its value slot naming no heap item
  HtmlAsText,       // the HTML body stored with the Unicode text type
  ObjectAsBytes,    // an OLE object's reference stored with the binary type
};

// The tag of the blob a damage is made in, for those made in one blob.
std::optional<pstdb::prop_tag> BlobTag(pstdb::pst& pst, PartDamage damage) {
  if (damage == PartDamage::RtfRawSize) return pstdb::tag_rtf_compressed;
  if (damage != PartDamage::SeriesCount && damage != PartDamage::ZoneBias) return std::nullopt;
  const std::uint32_t id = damage == PartDamage::SeriesCount ? 0x8216 : 0x8233;
  return pstdb::prop_tag(pst.store_name_id_map().find_prop_id_by_number(pstdb::psetid_appointment, id) << 16 | 0x0102);
}

struct PartRow {
  const char* name;
  const char* fixture;
  PartDamage damage;
  const char* format;
  const char* warning;  // a piece of the WARNING line
  bool asSound = false;  // the item is written as from the sound file
  const char* kept = nullptr;  // a header whose lines come out as from the sound file
};

// The message a damage is made in: the first (by node id) with an attachment
// whose method is `method` (0: any message with a recipient table, in blocks of
// their own with `rowTree`).
struct PartTarget {
  std::uint32_t message = 0;
  std::uint32_t sub = 0;    // the attachment or recipient table; 0 for the message itself
  std::uint32_t inner = 0;  // the message embedded in attachment `sub`; 0 for none
};

PartTarget FindPartTarget(const fs::path& file, PartDamage damage) {
  pstdb::pst pst(file.wstring(), true);
  const auto& db = pst.get_db();
  std::vector<pstdb::NBTLEAFENTRY_INFO> nodes;
  pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
      *db->read_nbt_root(), [&](unsigned int, const pstdb::NBTLEAFENTRY_INFO& e) { nodes.push_back(e); });
  const bool time = damage == PartDamage::TimeAsBinary || damage == PartDamage::TimeAsInt64;
  if (damage == PartDamage::ValuePastHeap || damage == PartDamage::OddText || damage == PartDamage::OddBody ||
      damage == PartDamage::HeapRootZero || damage == PartDamage::HeapRootOutside ||
      damage == PartDamage::TreeRootZero || damage == PartDamage::RecordsSwapped ||
      damage == PartDamage::SubjectAsNumber || damage == PartDamage::SubjectAsBinary ||
      damage == PartDamage::SubjectNowhere || time) {
    // A message its folder lists, its subject (or body, or delivery time) in its heap.
    const pstdb::prop_tag tag = damage == PartDamage::OddBody ? pstdb::tag_body
                                : time                        ? pstdb::tag_delivery_time
                                                              : pstdb::tag_subject;
    const std::uint32_t folder = orvtest::FirstFolderWithItems(file);
    const std::uint32_t nid =
        orvtest::RowId(file, pstdb::with_nid_type(folder, pstdb::nid_type_contents_table), 0);
    const auto message = db->lookup_node(nid);
    pstdb::property_bag bag(pstdb::make_node_view(message));
    if (!bag.has_property(tag) || bag.value_size(tag) < 8 || pstdb::is_subnode_hnid(bag.entry(tag).dwValueHnid) ||
        !pstdb::bid_is_external(message->get_data_id()))
      throw std::runtime_error("the first message has no such text in its heap");
    return {nid, 0};
  }
  if (const auto blobTag = BlobTag(pst, damage)) {
    // The first message holding the blob; the target is the node its bytes lie in.
    const pstdb::prop_tag tag = *blobTag;
    for (const auto& n : nodes) {
      if ((n.nid & 0x1F) != pstdb::nid_type_message) continue;
      const auto message = db->lookup_node(n.nid);
      pstdb::property_bag bag(pstdb::make_node_view(message));
      if (!bag.has_property(tag)) continue;
      const pstdb::heap_id id = bag.entry(tag).dwValueHnid;
      return {n.nid, pstdb::is_subnode_hnid(id) ? id : 0};
    }
    throw std::runtime_error("no message holds the blob");
  }
  for (const auto& n : nodes) {
    if ((n.nid & 0x1F) != pstdb::nid_type_message) continue;
    try {
      const auto message = db->lookup_node(n.nid);
      if (damage == PartDamage::RtfAsUnicode || damage == PartDamage::HtmlAsText) {
        pstdb::property_bag bag(pstdb::make_node_view(message));
        const auto tag = damage == PartDamage::HtmlAsText ? pstdb::tag_html : pstdb::tag_rtf_compressed;
        if (bag.has_property(tag) && bag.value_type(tag) == pstdb::prop_type_binary &&
            pstdb::bid_is_external(message->get_data_id()))
          return {n.nid, 0};
        continue;
      }
      for (const auto& entry : message->subnode_entries()) {
        const auto sub = message->make_node_for_nid(entry.nid);
        if (damage == PartDamage::RowIndexLevels || damage == PartDamage::SubnodeCountZero) {
          if (entry.nid == pstdb::nid_recipient_table &&
              (damage == PartDamage::SubnodeCountZero || pstdb::bid_is_external(sub->get_data_id())))
            return {n.nid, entry.nid};
          continue;
        }
        if (damage == PartDamage::RowsPastMatrix || damage == PartDamage::TreeTotal) {
          if (entry.nid != pstdb::nid_recipient_table) continue;
          const auto rows = orvtest::damaged_detail::ValueSubnodeBlocks(sub);
          const bool tree = !rows.empty() && pstdb::bid_is_internal(rows[0]);
          if (damage == PartDamage::TreeTotal ? tree : !tree && pstdb::bid_is_external(sub->get_data_id()))
            return {n.nid, entry.nid};
          continue;
        }
        if ((entry.nid & 0x1F) != pstdb::nid_type_attachment) continue;
        pstdb::property_bag bag(pstdb::make_node_view(sub));
        const bool byValue = damage == PartDamage::BytesAsReference || damage == PartDamage::DataAsObject ||
                             damage == PartDamage::DataAsText ||
                             damage == PartDamage::DataAsNumber || damage == PartDamage::DataMissing;
        const bool ole = damage == PartDamage::UnknownMethod || damage == PartDamage::ObjectAsBytes;
        const std::uint32_t method = ole       ? pstdb::attach_method_ole
                                     : byValue                           ? 1
                                                                         : pstdb::attach_method_embedded;
        if (bag.has_property(pstdb::tag_attach_method) && bag.value_u32(pstdb::tag_attach_method) == method &&
            pstdb::bid_is_external(sub->get_data_id())) {
          if (damage != PartDamage::EmptyMessage) return {n.nid, entry.nid};
          const auto reference = bag.value_bytes(pstdb::tag_attach_data_bin);
          return {n.nid, entry.nid, reference.at(0) | reference.at(1) << 8u | reference.at(2) << 16u |
                                        static_cast<std::uint32_t>(reference.at(3)) << 24};
        }
      }
    } catch (const std::exception&) {
    }
  }
  throw std::runtime_error("no such message in the fixture");
}

// Changes `bytes` at `at` within the one uncompressed data block of a node (a
// subnode of message `nid` when `sub` is not 0), as the reader reads it, and
// makes the block's CRC right.
void PatchNodeBlock(const fs::path& file, std::uint32_t nid, std::uint32_t sub, std::size_t at,
                    std::vector<std::uint8_t> bytes, std::uint32_t inner = 0, std::size_t page = 0) {
  auto image = orvtest::ReadImage(file);
  {
    pstdb::pst pst(file.wstring(), true);
    const auto& db = pst.get_db();
    auto node = db->lookup_node(nid);
    if (sub) node = node->make_node_for_nid(sub);
    if (inner) node = node->make_node_for_nid(inner);
    // Past one block, the data block of the page (a tree of one level).
    pstdb::block_id bid = node->get_data_id();
    if (pstdb::bid_is_internal(bid))
      bid = std::dynamic_pointer_cast<pstdb::extended_block>(db->read_data_block_by_id(db, bid))
                ->get_child_ids()
                .at(page);
    const auto info = db->lookup_block_info(bid);
    ASSERT_TRUE(pstdb::bid_is_external(info.ref.id));
    ASSERT_EQ(info.size, info.inflated_size);
    ASSERT_LE(at + bytes.size(), info.size);
    if (db->get_crypt_method() == pstdb::crypt_permute) pstdb::encode_permute(bytes.data(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(info.ref.offset + at));
    orvtest::MakeBlockCrcRight(image, db->get_geometry(), info.ref.offset, info.size);
  }
  orvtest::WriteImage(file, image);
}

std::vector<std::uint8_t> Le(std::uint64_t v, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Where in its page the heap item `id` (the heap's root item for 0) lies, and the page.
std::pair<std::size_t, std::span<const std::uint8_t>> HeapItemAt(const std::shared_ptr<pstdb::node_view>& view,
                                                                  pstdb::heap_id id) {
  auto heap = pstdb::heap_impl::open(view);
  if (id == 0) id = heap->get_root_id();
  const auto item = heap->item(id);
  const auto page = view->page(heap->block_of(id));
  return {static_cast<std::size_t>(item.data() - page.data()), page};
}

void MakePartDamage(const fs::path& file, PartDamage damage) {
  if (damage == PartDamage::RecipientType) {
    // Through the writer, which puts the cell where the reader finds it.
    const std::uint32_t folder = orvtest::FirstFolderWithItems(file);
    const std::uint32_t nid = orvtest::RowId(file, pstdb::with_nid_type(folder, pstdb::nid_type_contents_table), 0);
    pstdb::pst pst(file.wstring(), false);
    auto message = pstdb::make_message_ptr(pstdb::make_node_view(pst.get_db()->lookup_node(nid)), {});
    pstdb::table& rows = message->recipient_table();
    rows.set_cell_value(0, pstdb::tag_recipient_type, 4);
    rows.save();
    message->get_property_bag().save();
    pst.get_db()->commit(true);
    return;
  }
  if (damage == PartDamage::NoRecipients || damage == PartDamage::NoAttachments) {
    const std::uint32_t folder = orvtest::FirstFolderWithItems(file);
    const std::uint32_t nid = orvtest::RowId(file, pstdb::with_nid_type(folder, pstdb::nid_type_contents_table), 0);
    pstdb::pst pst(file.wstring(), false);
    auto message = pstdb::make_message_ptr(pstdb::make_node_view(pst.get_db()->lookup_node(nid)), {});
    auto& bag = message->get_property_bag();
    bag.get_node()->writable_node()->drop_subnode(damage == PartDamage::NoRecipients ? pstdb::nid_recipient_table
                                                                                     : pstdb::nid_attachment_table);
    bag.save();
    pst.get_db()->commit(true);
    return;
  }
  if (damage == PartDamage::EmptyMessage) {
    // The property tree's header: its signature, key and entry sizes, levels (4 bytes), then its root.
    const PartTarget target = FindPartTarget(file, damage);
    std::size_t at = 0;
    {
      pstdb::pst pst(file.wstring(), true);
      const auto inner =
          pst.get_db()->lookup_node(target.message)->make_node_for_nid(target.sub)->make_node_for_nid(target.inner);
      at = HeapItemAt(pstdb::make_node_view(inner), 0).first + 4;
    }
    PatchNodeBlock(file, target.message, target.sub, at, Le(0, 4), target.inner);
    return;
  }
  const PartTarget target = FindPartTarget(file, damage);
  std::size_t at = 0, blobPage = 0;
  std::vector<std::uint8_t> bytes;
  if (damage == PartDamage::RtfRawSize || damage == PartDamage::SeriesCount || damage == PartDamage::ZoneBias) {
    // The blob: a subnode's data whole, else the message's heap item.
    pstdb::pst pst(file.wstring(), true);
    const auto message = pst.get_db()->lookup_node(target.message);
    std::size_t start = 0;
    std::vector<std::uint8_t> blob;
    if (target.sub) {
      // The view holds the block its page lies in.
      const auto subView = pstdb::make_node_view(message->make_node_for_nid(target.sub));
      const auto page = subView->page(0);
      blob.assign(page.begin(), page.end());
    } else {
      const pstdb::prop_tag tag = *BlobTag(pst, damage);
      const auto view = pstdb::make_node_view(message);
      const pstdb::heap_id id = pstdb::property_bag(view).entry(tag).dwValueHnid;
      const auto [offset, page] = HeapItemAt(view, id);
      start = offset;
      blobPage = pstdb::heap_impl::open(view)->block_of(id);
      blob.assign(page.begin() + static_cast<std::ptrdiff_t>(offset), page.end());
    }
    if (damage == PartDamage::RtfRawSize) {
      at = start + 4, bytes = Le(0, 4);
    } else if (damage == PartDamage::ZoneBias) {
      at = start, bytes = Le(0x7FFFFFFF, 4);
    } else {
      // The deleted instance count stands after the pattern's fixed fields and its type's own.
      const std::uint16_t type = blob[6] | blob[7] << 8;
      const std::size_t count = 22 + (type == 3 || type == 0xB ? 8 : type == 0 ? 0 : 4) + 12;
      at = start + count, bytes = Le((blob[count] | blob[count + 1] << 8) + 1u, 4);
    }
  } else {
    pstdb::pst pst(file.wstring(), true);
    const auto& db = pst.get_db();
    auto node = db->lookup_node(target.message);
    if (target.sub) node = node->make_node_for_nid(target.sub);
    const auto view = pstdb::make_node_view(node);
    // The value field of a property's record in a bag's one-leaf heap B-tree.
    const auto recordValue = [&](std::uint16_t id) {
      const auto [header, page] = HeapItemAt(view, 0);
      const std::uint32_t leaf = page[header + 4] | page[header + 5] << 8 | page[header + 6] << 16 |
                                 static_cast<std::uint32_t>(page[header + 7]) << 24;
      const auto [records, leafPage] = HeapItemAt(view, leaf);
      for (std::size_t r = records;; r += 8)
        if (leafPage[r] == (id & 0xFF) && leafPage[r + 1] == (id >> 8)) return r + 4;
    };
    switch (damage) {
      case PartDamage::UnknownMethod:
        at = recordValue(0x3705), bytes = Le(99, 4);
        break;
      case PartDamage::EmbeddedAsBytes:
        at = recordValue(0x3705), bytes = Le(1, 4);
        break;
      case PartDamage::EmbeddedAsOle:
        at = recordValue(0x3705), bytes = Le(pstdb::attach_method_ole, 4);
        break;
      case PartDamage::BytesAsReference:
        at = recordValue(0x3705), bytes = Le(7, 4);
        break;
      case PartDamage::ValuePastHeap:
        at = recordValue(0x0037), bytes = Le(0x7FF << 5, 4);  // the last slot an id can name
        break;
      // A record is {id, type, value}: 2, 2 and 4 bytes.
      case PartDamage::DataAsObject:
        at = recordValue(0x3701) - 2, bytes = Le(pstdb::prop_type_object, 2);
        break;
      case PartDamage::DataAsText:
        at = recordValue(0x3701) - 2, bytes = Le(pstdb::prop_type_unicode, 2);
        break;
      case PartDamage::DataAsNumber:
        at = recordValue(0x3701) - 2, bytes = Le(pstdb::prop_type_long, 2);
        break;
      case PartDamage::DataMissing:
      case PartDamage::MessageMissing:
        at = recordValue(0x3701) - 4, bytes = Le(0x3700, 2);
        break;
      case PartDamage::ReferenceAsBytes:
        at = recordValue(0x3701) - 2, bytes = Le(pstdb::prop_type_binary, 2);
        break;
      case PartDamage::RtfAsUnicode:
        at = recordValue(0x1009) - 2, bytes = Le(pstdb::prop_type_unicode, 2);
        break;
      case PartDamage::ObjectAsBytes:
        at = recordValue(0x3701) - 2, bytes = Le(pstdb::prop_type_binary, 2);
        break;
      case PartDamage::HtmlAsText:
        at = recordValue(0x1013) - 2, bytes = Le(pstdb::prop_type_unicode, 2);
        break;
      case PartDamage::SubjectAsNumber:
        at = recordValue(0x0037) - 2, bytes = Le(pstdb::prop_type_long, 2);
        break;
      case PartDamage::SubjectAsBinary:
        at = recordValue(0x0037) - 2, bytes = Le(pstdb::prop_type_binary, 2);
        break;
      case PartDamage::TimeAsBinary:
        at = recordValue(0x0E06) - 2, bytes = Le(pstdb::prop_type_binary, 2);
        break;
      case PartDamage::TimeAsInt64:
        at = recordValue(0x0E06) - 2, bytes = Le(pstdb::prop_type_longlong, 2);
        break;
      case PartDamage::SubjectNowhere:
        // Type and value: a 32-bit number that names the heap's last slot.
        at = recordValue(0x0037) - 2, bytes = Le(pstdb::prop_type_long, 2);
        for (const auto b : Le(0x7FF << 5, 4)) bytes.push_back(b);
        break;
      case PartDamage::RecipientType:
      case PartDamage::NoRecipients:
      case PartDamage::NoAttachments:
      case PartDamage::EmptyMessage:
        return;
      case PartDamage::OddText:
      case PartDamage::OddBody: {
        pstdb::property_bag bag(view);
        const pstdb::heap_id id =
            bag.entry(damage == PartDamage::OddBody ? pstdb::tag_body : pstdb::tag_subject).dwValueHnid;
        const auto page = view->page(0);
        const std::size_t map = page[0] | page[1] << 8;
        at = map + 4 + 2 * (((id >> 5) & 0x7FF));  // the item's end offset
        bytes = Le((page[at] | page[at + 1] << 8) - 1u, 2);
        break;
      }
      case PartDamage::RowsPastMatrix: {
        // The table header's end of the row (rgib[TCI_bm]): wider rows, one fewer fits.
        const auto [header, page] = HeapItemAt(view, 0);
        const std::size_t rowSize = page[header + 8] | page[header + 9] << 8;
        const std::size_t rows = pstdb::table(view).size();
        ASSERT_GE(rows, 1u);
        const std::size_t wider = rows == 1 ? rowSize + 1 : rows * rowSize / (rows - 1);
        ASSERT_EQ(rows * rowSize / wider, rows - 1);
        at = header + 8, bytes = Le(wider, 2);
        break;
      }
      case PartDamage::TreeTotal: {
        // The extended block's total, one short of its last block.
        const auto rowsBlock = orvtest::damaged_detail::ValueSubnodeBlocks(node).at(0);
        const auto tree = std::dynamic_pointer_cast<pstdb::extended_block>(db->read_data_block_by_id(db, rowsBlock));
        ASSERT_TRUE(tree);
        ASSERT_GE(tree->get_child_ids().size(), 2u);
        const auto info = db->lookup_block_info(rowsBlock);
        auto image = orvtest::ReadImage(file);
        const std::uint64_t total = (tree->get_child_ids().size() - 1) * tree->get_child_max_size();
        std::copy_n(Le(total, 4).begin(), 4, image.begin() + static_cast<std::ptrdiff_t>(info.ref.offset + 4));
        orvtest::MakeBlockCrcRight(image, db->get_geometry(), info.ref.offset, info.size);
        orvtest::WriteImage(file, image);
        return;
      }
      case PartDamage::RtfRawSize:
      case PartDamage::SeriesCount:
      case PartDamage::ZoneBias:
        break;  // made in their blob above
      case PartDamage::HeapRootZero:
        at = 4, bytes = Le(0, 4);
        break;
      case PartDamage::HeapRootOutside:
        at = 4, bytes = Le(0x7FF << 5, 4);
        break;
      case PartDamage::TreeRootZero:
        at = HeapItemAt(view, 0).first + 4, bytes = Le(0, 4);
        break;
      case PartDamage::RecordsSwapped: {
        at = recordValue(0x0037) - 4;
        const auto page = view->page(0);
        ASSERT_LE(at + 16, page.size());
        bytes.assign(page.begin() + static_cast<std::ptrdiff_t>(at + 8), page.begin() + static_cast<std::ptrdiff_t>(at + 16));
        bytes.insert(bytes.end(), page.begin() + static_cast<std::ptrdiff_t>(at), page.begin() + static_cast<std::ptrdiff_t>(at + 8));
        ASSERT_GT(bytes[0] | bytes[1] << 8, 0x0037) << "the subject's record is the leaf's last";
        break;
      }
      case PartDamage::RowIndexLevels: {
        const auto [header, page] = HeapItemAt(view, 0);
        const std::uint32_t index = page[header + 10] | page[header + 11] << 8 | page[header + 12] << 16 |
                                    static_cast<std::uint32_t>(page[header + 13]) << 24;
        at = HeapItemAt(view, index).first + 3, bytes = {1};
        break;
      }
      case PartDamage::SubnodeCountZero: {
        // Subnode blocks are stored as they are read.
        const auto message = db->lookup_node(target.message);
        const auto info = db->lookup_block_info(message->get_sub_id());
        auto image = orvtest::ReadImage(file);
        ASSERT_EQ(image.at(info.ref.offset + 1), 0) << "not a leaf block";
        ASSERT_GT(image.at(info.ref.offset + 2) | image.at(info.ref.offset + 3) << 8, 0);
        image[info.ref.offset + 2] = image[info.ref.offset + 3] = 0;
        orvtest::MakeBlockCrcRight(image, db->get_geometry(), info.ref.offset, info.size);
        orvtest::WriteImage(file, image);
        return;
      }
    }
  }
  PatchNodeBlock(file, target.message, target.sub, at, bytes, 0, blobPage);
}

void PrintTo(const PartRow& row, std::ostream* os) { *os << row.name; }

class HeadlessItemPart : public ::testing::TestWithParam<PartRow> {};

TEST_P(HeadlessItemPart, ALostPartIsAWarningUnderItsItemWrittenIncomplete) {
  ORV_REQUIRE_FIXTURES();
  const PartRow& row = GetParam();
  orvtest::TempDir tmp;
  // The sound file converts as a success; the damaged copy is another file.
  const auto before = Headless({"--convert", orvtest::Fixture(row.fixture).string(), "--format", row.format, "--out",
                                (tmp.path() / "sound").string()});
  ASSERT_EQ(before.status, kExitSuccess) << before.out << before.err;
  const fs::path file = tmp.path() / fs::path(row.fixture).filename();
  fs::copy_file(orvtest::Fixture(row.fixture), file);
  ASSERT_NO_FATAL_FAILURE(MakePartDamage(file, row.damage));

  const fs::path out = tmp.path() / "out";
  const auto result = Headless({"--convert", file.string(), "--format", row.format, "--out", out.string()});
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_THAT(log, ::testing::ContainsRegex("WARNING: [^\r\n]*" + std::string(row.warning)));
  EXPECT_THAT(log, HasSubstr("Total number of items written incomplete:1\r\n"));
  EXPECT_THAT(log, HasSubstr("Total number of items failed in all files:0\r\n"));
  if (row.asSound) {
    // Nothing of it was lost: the output is the sound file's, file by file.
    const auto sound = FilesUnder(tmp.path() / "sound", "." + std::string(row.format));
    const auto damaged = FilesUnder(out, "." + std::string(row.format));
    ASSERT_EQ(damaged.size(), sound.size());
    ASSERT_FALSE(sound.empty());
    // Message-IDs made up for the run aside.
    const std::regex runToken("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    for (std::size_t i = 0; i < sound.size(); ++i) {
      const std::string got = std::regex_replace(ReadAll(damaged[i]), runToken, "token"),
                        want = std::regex_replace(ReadAll(sound[i]), runToken, "token");
      const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
      EXPECT_TRUE(got == want) << damaged[i] << " differs from byte " << differ.first - got.begin() << ": "
                               << got.substr(differ.first - got.begin(), 200) << "\n instead of: "
                               << want.substr(differ.second - want.begin(), 200);
    }
  }
  if (row.kept) {
    // What the damage did not touch is read as the sound file reads it.
    const auto header = [&](const fs::path& root) {
      std::string lines;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().extension() != ".eml") continue;
        std::istringstream in(ReadAll(e.path()));
        bool on = false;
        for (std::string line; std::getline(in, line) && line != "\r" && !line.empty();) {
          if (line[0] != ' ' && line[0] != '\t') on = line.rfind(row.kept, 0) == 0;
          if (on) lines += line + "\n";
        }
      }
      return lines;
    };
    const std::string sound = header(tmp.path() / "sound");
    EXPECT_FALSE(sound.empty());
    EXPECT_EQ(header(out), sound);
  }
}

const PartRow kPartRows[] = {
    {"unknown attachment method, EML", "unicode-cache.ost", PartDamage::UnknownMethod, "eml",
     "attachment [0-9]+ .*: its method 99 is unknown: written as the object it holds"},
    {"unknown attachment method, Entourage", "unicode-cache.ost", PartDamage::UnknownMethod, "entourage",
     "its method 99 is unknown: written as the object it holds"},
    {"embedded message under method 1, mbox", "msgInMsg.pst", PartDamage::EmbeddedAsBytes, "mbox",
     "attachment 1 .*: its method 1 says it holds bytes, but it holds an object: written as the message it holds"},
    {"embedded message under method 1, Apple Mail", "msgInMsg.pst", PartDamage::EmbeddedAsBytes, "apple",
     "its method 1 says it holds bytes, but it holds an object: written as the message it holds"},
    {"embedded message under method 6, EML", "msgInMsg.pst", PartDamage::EmbeddedAsOle, "eml",
     "attachment 1 .*: its method 6 says it holds an OLE object, but it holds a message: written as the message it "
     "holds"},
    {"attachment data under a reference method, EML", "msgInMsg.pst", PartDamage::BytesAsReference, "eml",
     "attachment [0-9]+ .*: its method 7 says it is a reference, but it holds data: written as the bytes it holds"},
    {"value past its heap", "mixed-folders.pst", PartDamage::ValuePastHeap, "eml",
     "property 0x0037001F: its value \\(heap item 0xffe0\\) cannot be read from the heap of node "},
    {"value past its heap in a header made from properties", "200 recipients.pst", PartDamage::ValuePastHeap, "eml",
     "property 0x0037001F: its value \\(heap item 0xffe0\\) cannot be read from the heap of node "},
    {"Unicode text of odd length", "mixed-folders.pst", PartDamage::OddText, "eml",
     "property 0x0037001F: its Unicode text has an odd number of bytes \\([0-9]+\\): the last byte was left out"},
    {"Unicode text of odd length read as a stream", "msgInMsg.pst", PartDamage::OddBody, "eml",
     "property 0x1000001F: its Unicode text has an odd number of bytes \\([0-9]+\\): the last byte was left out"},
    {"recipient table one row short", "mixed-folders.pst", PartDamage::RowsPastMatrix, "eml",
     "recipient table: its row index lists [0-9]+ rows, its row matrix holds [0-9]+: 1 row was left out"},
    {"data tree total short of its blocks", "200 recipients.pst", PartDamage::TreeTotal, "mbox",
     "data tree of node 0x[0-9a-f]+: its total size of [0-9]+ bytes takes in [0-9]+ of the [0-9]+ blocks it lists"},
    {"attachment data stored as an object", "attachAndInline.pst", PartDamage::DataAsObject, "eml",
     "attachment [0-9]+ .*: its method 1 holds its data stored with type 0x000D \\(object\\): written as the bytes "
     "it holds",
     true},
    {"attachment data stored as Unicode text", "unicodeAttachmentFilename.pst", PartDamage::DataAsText, "eml",
     "attachment [0-9]+ .*: its method 1 holds its data stored with type 0x001F \\(Unicode text\\): written as the "
     "bytes it holds",
     true},
    {"attachment data stored as an int32", "attachAndInline.pst", PartDamage::DataAsNumber, "eml",
     "property 0x37010102: it is stored with type 0x0003 \\(32-bit integer\\), not its tag's 0x0102 \\(binary\\): "
     "read as 0x0102 \\(binary\\)",
     true},
    {"attachment data missing", "attachAndInline.pst", PartDamage::DataMissing, "eml",
     "attachment [0-9]+ .*: its method 1 says it holds bytes, but it has no data: left out"},
    {"attachment data missing, first of three", "unicodeAttachmentFilename.pst", PartDamage::DataMissing, "mbox",
     "attachment 1 .*: its method 1 says it holds bytes, but it has no data: left out"},
    {"embedded message missing", "msgInMsg.pst", PartDamage::MessageMissing, "eml",
     "attachment [0-9]+ .*: its method 5 says it holds a message, but it has no data: left out"},
    {"embedded message reference stored as binary", "msgInMsgInMsg.pst", PartDamage::ReferenceAsBytes, "eml",
     "attachment [0-9]+ .*: its method 5 holds its data stored with type 0x0102 \\(binary\\): written as the "
     "message it holds",
     true},
    {"RTF body stored as Unicode text", "nonUnicodeCP932.pst", PartDamage::RtfAsUnicode, "eml",
     "property 0x10090102 \\(RTF body\\): it is stored with type 0x001F \\(Unicode text\\), not its tag's 0x0102 "
     "\\(binary\\): read as 0x0102 \\(binary\\)",
     true},
    {"recipient type out of the set, EML", "200 recipients.pst", PartDamage::RecipientType, "eml",
     "recipient row 1: its type 4 is none of To \\(1\\), Cc \\(2\\) or Bcc \\(3\\): written as To", true},
    {"recipient table missing", "200 recipients.pst", PartDamage::NoRecipients, "mbox",
     "recipient table: it is missing, but the message names recipients \\(\".+\"\\): they were left out"},
    {"attachment table missing", "attachAndInline.pst", PartDamage::NoAttachments, "eml",
     "attachment table: it is missing, but the message's flags say it has attachments: they were left out"},
    {"embedded message with no properties", "msgInMsg.pst", PartDamage::EmptyMessage, "eml",
     "attachment [0-9]+ .*: the message it holds has no properties to read: written empty"},
    {"compressed RTF header with a raw size of 0", "nonUnicodeCP932.pst", PartDamage::RtfRawSize, "eml",
     "property 0x10090102 \\(RTF body\\): its compressed-RTF header gives a raw size of 0 where its data holds "
     "[0-9]+ bytes: read as its data holds"},
    {"recurrence with one more deleted instance than its list", "dist-list.pst", PartDamage::SeriesCount, "eml",
     "property 0x[0-9A-F]{4}0102 \\(recurrence\\): its deleted instance count 4 disagrees with the 3 dates its "
     "list holds"},
    {"time-zone structure with a bias of 0x7FFFFFFF", "dist-list.pst", PartDamage::ZoneBias, "eml",
     "property 0x[0-9A-F]{4}0102 \\(time zone\\): its bias of 2147483647 and standard bias of -?[0-9]+ minutes make "
     "no offset from UTC: times are written in the host's zone"},
    {"message heap root 0", "nonUnicodeCP932.pst", PartDamage::HeapRootZero, "eml",
     "property context of node 0x[0-9a-f]+: its heap names no root item: its properties were read from the tree "
     "header at heap item 0x20",
     false, "Subject:"},
    {"message heap root outside its allocations", "msgInMsgInMsg.pst", PartDamage::HeapRootOutside, "eml",
     "property context of node 0x[0-9a-f]+: its heap's root item 0xffe0 is no property tree .*: its properties were "
     "read from the tree header at heap item 0x20",
     false, "Subject:"},
    {"property tree root 0", "nonUnicodeCP932.pst", PartDamage::TreeRootZero, "eml",
     "property context of node 0x[0-9a-f]+: its property tree 0x20 is empty"},
    {"property records out of key order", "nonUnicodeCP932.pst", PartDamage::RecordsSwapped, "eml",
     "heap B-tree leaf 0x[0-9a-f]+ of node 0x[0-9a-f]+: its key 0x37 follows 0x[0-9a-f]+, out of order", false, "Subject:"},
    {"recipient row index header of one level", "mixed-folders.pst", PartDamage::RowIndexLevels, "eml",
     "recipient table: its row index .*: its rows were read from its row matrix as they stand", false, "To:"},
    {"subject stored as an int32", "mixed-folders.pst", PartDamage::SubjectAsNumber, "eml",
     "property 0x0037001F: it is stored with type 0x0003 \\(32-bit integer\\), not its tag's 0x001F \\(Unicode "
     "text\\): read as 0x001F \\(Unicode text\\)",
     true},
    {"subject stored as an int32 in an ANSI file", "nonUnicodeCP932.pst", PartDamage::SubjectAsNumber, "eml",
     "property 0x0037001F: it is stored with type 0x0003 \\(32-bit integer\\), not its tag's 0x001F \\(Unicode "
     "text\\): read as 0x001E \\(8-bit text\\)",
     true},
    {"subject stored as binary in an ANSI file", "nonUnicodeCP932.pst", PartDamage::SubjectAsBinary, "eml",
     "property 0x0037001F: it is stored with type 0x0102 \\(binary\\), not its tag's 0x001F \\(Unicode text\\): "
     "read as 0x001E \\(8-bit text\\)",
     true},
    {"subject stored as an int32 naming no heap item", "mixed-folders.pst", PartDamage::SubjectNowhere, "eml",
     "property 0x0037001F: it is stored with type 0x0003 \\(32-bit integer\\), not its tag's 0x001F \\(Unicode "
     "text\\): left out, as its value names no heap item that can be read"},
    {"delivery time stored as binary", "msgInMsg.pst", PartDamage::TimeAsBinary, "eml",
     "property 0x0E060040: it is stored with type 0x0102 \\(binary\\), not its tag's 0x0040 \\(time\\): read as "
     "0x0040 \\(time\\)",
     true},
    {"delivery time stored as an int64, mbox", "simple.pst", PartDamage::TimeAsInt64, "mbox",
     "property 0x0E060040: it is stored with type 0x0014 \\(64-bit integer\\), not its tag's 0x0040 \\(time\\): "
     "read as 0x0040 \\(time\\)",
     true},
    {"HTML body stored as Unicode text", "simple.pst", PartDamage::HtmlAsText, "eml",
     "property 0x10130102 \\(HTML body\\): it is stored with type 0x001F \\(Unicode text\\), not its tag's 0x0102 "
     "\\(binary\\): read as 0x0102 \\(binary\\)",
     true},
    {"OLE object reference stored as binary", "unicode-cache.ost", PartDamage::ObjectAsBytes, "eml",
     "attachment [0-9]+ .*: its method 6 holds its data stored with type 0x0102 \\(binary\\): written as the "
     "object it holds",
     true},
    {"subnode block count 0", "200 recipients.pst", PartDamage::SubnodeCountZero, "eml",
     "subnode block 0x[0-9a-f]+: its count of 0 entries disagrees with its size: its [0-9]+ bytes hold [0-9]+ in "
     "order, which were all read",
     false, "To:"},
};

INSTANTIATE_TEST_SUITE_P(Rows, HeadlessItemPart, ::testing::ValuesIn(kPartRows),
                         [](const ::testing::TestParamInfo<PartRow>& info) {
                           return orvtest::TestNameOf(info.param.name);
                         });

// A damaged block of a folder's own properties, of its list of sub-folders or
// of its list of items (its stored CRC changed, so the bytes still read as they
// were) is told in that folder's lines, the run ends with status 3 and the file
// is converted in part, in a file of each variant (copies of real files).
enum class FolderUnit { Properties, Hierarchy, Contents };

struct FolderDamageRow {
  const char* name;
  const char* fixture;
  FolderUnit unit;
  const char* told;
};

void PrintTo(const FolderDamageRow& row, std::ostream* os) { *os << row.name; }

class HeadlessFolderDamage : public ::testing::TestWithParam<FolderDamageRow> {};

TEST_P(HeadlessFolderDamage, IsToldInTheFoldersLinesAndTheFileIsConvertedInPart) {
  ORV_REQUIRE_FIXTURES();
  const FolderDamageRow& row = GetParam();
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / fs::path(row.fixture).filename();
  fs::copy_file(orvtest::Fixture(row.fixture), file);
  // The first folder below the root with items (and sub-folders, for its
  // list of them), and the block of its unit.
  std::wstring name;
  pstdb::block_id block = 0;
  std::uint64_t crcAt = 0;
  {
    pstdb::pst pst(file.wstring(), true);
    const auto& db = pst.get_db();
    std::vector<std::shared_ptr<pstdb::folder>> todo = {pst.make_root_folder()};
    while (!todo.empty() && !block) {
      auto folder = todo.front();
      todo.erase(todo.begin());
      const auto& bag = folder->get_property_bag();
      if (folder->get_parent() && bag.has_property(pstdb::tag_content_count) &&
          bag.value_u32(pstdb::tag_content_count) > 0 &&
          (row.unit != FolderUnit::Hierarchy || folder->hierarchy_table().size() > 0)) {
        name = pstdb::read_prop_wstring(bag, pstdb::tag_display_name);
        const std::uint32_t type = row.unit == FolderUnit::Properties ? pstdb::get_nid_type(folder->get_id())
                                   : row.unit == FolderUnit::Hierarchy ? pstdb::nid_type_hierarchy_table
                                                                       : pstdb::nid_type_contents_table;
        block = db->lookup_node(pstdb::with_nid_type(folder->get_id(), type))->get_data_id();
        break;
      }
      for (auto it = folder->make_subfolder_begin(); it != folder->make_subfolder_end(); ++it) todo.push_back(*it);
    }
    ASSERT_NE(block, 0u) << "no such folder";
    ASSERT_TRUE(pstdb::bid_is_external(block));
    const auto info = db->lookup_block_info(block);
    crcAt = info.ref.offset + db->get_geometry().aligned_block_size(info.size) - db->get_geometry().block_trailer_crc;
  }
  std::string bytes = ReadAll(file);
  bytes.at(crcAt) ^= 0x01;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  const fs::path out = tmp.path() / "out";
  const auto result = Headless({"--convert", file.string(), "--format", "eml", "--out", out.string()});
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  const std::string warning = std::string("WARNING: ") + row.told + " may be wrong: block " + pstdb::to_hex(block) +
                              ": stored CRC ";
  const std::size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
  // Between the folder's own Begin and End lines.
  const std::size_t begin = log.rfind("Begin processing Folder: ", at);
  const std::size_t end = log.find("End processing Folder: ", at);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(log.find("Begin processing Folder: ", begin + 1), log.find("Begin processing Folder: ", end)) << log;
  // Named as read here when that needs no code page (an ANSI file's names are
  // read with the file's own).
  if (std::all_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x80; })) {
    const std::string endLine = "End processing Folder: " + OrvaneStringUtilities::WStringToUTF8(name) + "\r\n";
    EXPECT_EQ(log.compare(end, endLine.size(), endLine), 0) << log.substr(end, 80);
  }
  EXPECT_THAT(log, HasSubstr("Summary of the whole run: 1 file, 0 converted, 1 converted in part\r\n"));
  EXPECT_THAT(log, HasSubstr(" - converted in part: folder /"));
}

const FolderDamageRow kFolderDamageRows[] = {
    {"Unicode properties", "simple.pst", FolderUnit::Properties, "the folder's name"},
    {"Unicode sub-folders", "simple.pst", FolderUnit::Hierarchy, "its list of sub-folders"},
    {"Unicode items", "simple.pst", FolderUnit::Contents, "its list of items"},
    {"ANSI properties", "contacts97-2002.pst", FolderUnit::Properties, "the folder's name"},
    {"ANSI items", "contacts97-2002.pst", FolderUnit::Contents, "its list of items"},
    {"4K properties", "pstextractortest@outlook.com.ost", FolderUnit::Properties, "the folder's name"},
};

INSTANTIATE_TEST_SUITE_P(Rows, HeadlessFolderDamage, ::testing::ValuesIn(kFolderDamageRows),
                         [](const ::testing::TestParamInfo<FolderDamageRow>& info) {
                           return orvtest::TestNameOf(info.param.name);
                         });

// Damaged copies of real files whose walk of the folder tree once lost items
// or ended as a success: bytes changed at known offsets, the page, block or
// header CRCs over them made right where a row says so. Every item the file
// holds is written, the run's exit status and counts say what happened, and
// the log names it.
struct WalkDamageRow {
  const char* name;
  const char* fixture;
  struct Change {
    std::uint64_t at;
    std::string from, to;  // hex
  };
  std::vector<Change> changes;
  struct Crc {
    std::uint64_t from, length, at;
  };
  std::vector<Crc> crcs;  // made right after the changes
  int status;
  long long written, failed;
  const char* told;  // in the log
  // Written (a file or folder) below the copy's output folder, where the intact file's run writes it.
  const char* file = nullptr;
  // Not written there, as the intact file's run does not write it.
  const char* absent = nullptr;
};

void PrintTo(const WalkDamageRow& row, std::ostream* os) { *os << row.name; }

class HeadlessWalkDamage : public ::testing::TestWithParam<WalkDamageRow> {};

TEST_P(HeadlessWalkDamage, EveryItemIsWrittenAndTheLossIsTold) {
  ORV_REQUIRE_FIXTURES();
  const WalkDamageRow& row = GetParam();
  orvtest::TempDir tmp;
  std::string bytes = ReadAll(orvtest::Fixture(row.fixture));
  const auto hex = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
  };
  for (const auto& change : row.changes) {
    ASSERT_EQ(bytes.substr(change.at, change.from.size() / 2), hex(change.from)) << change.at;
    bytes.replace(change.at, change.to.size() / 2, hex(change.to));
  }
  for (const auto& crc : row.crcs) {
    const std::uint32_t value =
        pstdb::pst_header_crc(reinterpret_cast<const std::uint8_t*>(bytes.data()) + crc.from, crc.length);
    for (int i = 0; i < 4; ++i) bytes.at(crc.at + i) = static_cast<char>(value >> (8 * i));
  }
  const fs::path copy = tmp.path() / fs::path(row.fixture).filename();
  std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const fs::path out = tmp.path() / "out";
  const auto result = Headless({"--convert", copy.string(), "--format", "eml", "--out", out.string()});
  EXPECT_EQ(result.status, row.status) << result.out << result.err;
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_EQ(CountAfter(log, "Total number of items processed in all files:"), row.written) << log;
  EXPECT_EQ(CountAfter(log, "Total number of items failed in all files:"), row.failed) << log;
  EXPECT_THAT(log, HasSubstr(row.told)) << log;
  if (row.file) {
    EXPECT_TRUE(fs::exists(out / "Converted Data" / copy.filename() / row.file)) << row.file << "\n" << log;
  }
  if (row.absent) {
    EXPECT_FALSE(fs::exists(out / "Converted Data" / copy.filename() / row.absent)) << row.absent << "\n" << log;
  }
}

const WalkDamageRow kWalkDamageRows[] = {
    // Folder node 0x8082's data block made the root folder's (0x34).
    {"properties of the root folder, CRC right", "enron.pst", {{0x7EC8, "6C", "34"}}, {{0x7E00, 496, 0x7FF4}},
     kExitItemsFailed, 71, 0, "its properties may be another folder's: its entry and that of node 0x122"},
    // Its cause is the file's own damage, named before any folder's.
    {"properties of the root folder, CRC stale", "enron.pst", {{0x7EC8, "6C", "34"}}, {}, kExitItemsFailed, 71, 0,
     " - converted in part: the file is damaged (NBT page 0x1a6 at offset 0x7e00: stored CRC"},
    {"root and top folder properties swapped", "simple.pst", {{0x8A48, "6400", "7801"}, {0x17068, "7801", "6400"}},
     {{0x8A00, 496, 0x8BF4}, {0x17000, 496, 0x171F4}}, kExitItemsFailed, 1, 0,
     "WARNING: the folder's name may be wrong: its properties name it \"\""},
    // The root folder's row of the top (0x8022) made to name Deleted Items, its row index re-sorted.
    {"root row names another folder", "enron.pst",
     {{0x589A, "84", "56"}, {0x589E, "41", "36"}, {0x58A2, "56", "6B"}, {0x58A6, "36", "41"}, {0x5916, "84", "6B"}},
     {{0x5800, 464, 0x59F4}}, kExitItemsFailed, 71, 0,
     "the root folder's first sub-folder row names node 0x8062, whose parent link names node 0x8022; the top of the "
     "folder tree (node 0x8022) was found through the message store"},
    // Folder 0x80a2's parent link made to name no node, and its row in its
    // parent's list made to name a node of another type: its branch is reached
    // by nothing but its own messages' parent links.
    {"branch cut off", "enron.pst", {{0x7C52, "EE", "83"}, {0xD1E780, "EE", "83"}, {0xD45858, "8280", "E29F"}},
     {{0x7BC0, 232, 0x7CB4}, {0xD1E780, 55, 0xD1E7F4}, {0xD45800, 496, 0xD459F4}}, kExitItemsFailed, 71, 0,
     "Begin processing Folder: /MLOKAY (Non-Privileged) (found outside the folder tree, node 0x80a2)/Personal/"},
    // The client version set 12 -> 19, or 19 -> 12, both header CRCs right: nothing of the layout
    // changes, and the layout decides; the version it belies is told.
    {"offline cache client version", "pstextractortest@outlook.com.ost", {{0x0C, "0C00", "1300"}},
     {{8, 471, 4}, {8, 516, 0x20C}}, kExitItemsFailed, 183, 0,
     "the header's client version (19) marks a personal-folder file, but the top of the folder tree (\"IPM_SUBTREE\", "
     "node 0x2022) lies below a sub-folder of the root folder, as in an offline cache; read as its layout says",
     "Calendar/Root - Mailbox/IPM_SUBTREE/Calendar"},
    // Read as an offline cache, its items would land one level down and the
    // free/busy folder beside the tree would be written too.
    {"personal folders client version", "dist-list.pst", {{0x0C, "1300", "0C00"}}, {{8, 471, 4}, {8, 516, 0x20C}},
     kExitItemsFailed, 3, 0,
     "the header's client version (12) marks an offline cache, but the top of the folder tree the message store "
     "names (node 0x8022) is a sub-folder of the root folder, as in a personal-folder file; read as its layout says",
     "Calendar/Calendar/Test appointment_1.ics"},
    // The top's row of Calendar (0x8122) made to name Freebusy Data (0x8222),
    // a child of the root folder that the walk of the undamaged file leaves out.
    {"row names a folder beside the tree", "mixed-folders.pst",
     {{0x146CD2,
       "84E94141A841414156E94141214141416BE941416E41414127E94141BB414141EEE94141F4414141EDE94141164141410CE94141CC41"
       "41411327414104",
       "56E94141214141416BE941416E41414127E94141BB414141EEE94141F4414141EDE94141164141410CE94141CC414141132741410441"
       "414184274141A8"},
      {0x14BF29, "E9", "27"}},
     {{0x146BC0, 1458, 0x1471B4}, {0x14BD80, 1484, 0x14C374}}, kExitItemsFailed, 16, 0,
     "names node 0x8222, a folder outside the folder tree (its parent link names node 0x122, whose list of "
     "sub-folders lists it too), skipped"},
    // The node entries of Inbox's contents table and Freebusy Data's swapped their data blocks.
    {"contents table of a folder beside the tree", "passworded.pst",
     {{0x8AA8, "B00B", "B40F"}, {0xA668, "B40F", "B00B"}},
     {{0x8A00, 496, 0x8BF4}, {0xA600, 496, 0xA7F4}}, kExitItemsFailed, 2, 0,
     "which folder \"Freebusy Data\" (node 0x8222) holds, outside the folder tree; passed over and not converted, "
     "as that folder is not"},
    // Folders 0x8142 and 0x80c2 given each other's properties: each is named
    // and typed by its row, and its list of contacts is written as a card again.
    {"two folders' properties swapped", "dist-list.pst", {{0x12168, "CC0D", "7801"}, {0x13528, "7801", "CC0D"}},
     {{0x12000, 496, 0x121F4}, {0x13400, 496, 0x135F4}}, kExitItemsFailed, 3, 0,
     "its properties may be another folder's: they name it \"Sent Items\", the name its parent's list of "
     "sub-folders gives node 0x80c2", "Contacts/Contacts/test dist list.vcf"},
    // The node entries of the top's contents table and the search root's swapped their data blocks.
    {"contents tables swapped", "200 recipients.pst", {{0xACA8, "3002", "0800"}, {0xAD28, "0800", "3002"}},
     {{0xAC00, 496, 0xADF4}}, kExitItemsFailed, 1, 0, "WARNING: message 0x200024: not listed in the contents table"},
    // Drafts' and Sent Messages' contents tables swapped, both walked: each
    // message is written where its parent link says, as doubtful.
    {"contents tables of two walked folders swapped", "support.pst",
     {{0xA428, "D403", "4806"}, {0xD288, "4806", "D403"}},
     {{0xA400, 496, 0xA5F4}, {0xD200, 496, 0xD3F4}}, kExitItemsFailed, 17, 0,
     "WARNING: message 0x2000e4: its parent link names folder \"Sent Messages\" (node 0x8242), while folder "
     "\"Drafts\" (node 0x8122) lists it in its contents table (the two folders' tables list each other's "
     "messages); written in the folder its parent link names"},
    // The node entries of Outbox's contents table and Contacts' swapped their
    // data blocks; Outbox's empty table lists none of Contacts' messages, so
    // the two do not cross: each message is written where it is listed, as doubtful.
    {"contents table given another walked folder's", "passworded.pst",
     {{0xA6E8, "0800", "B80D"}, {0xB3A8, "B80D", "0800"}},
     {{0xA600, 496, 0xA7F4}, {0xB200, 496, 0xB3F4}}, kExitItemsFailed, 2, 0,
     "WARNING: message 0x200024: its parent link names folder \"Contacts\" (node 0x8142), whose contents table does "
     "not list it, while folder \"Outbox\" (node 0x80a2) lists it; written in the folder that lists it",
     "Contacts/Outbox/contact name 1.vcf"},
    // The node B-tree root's entry for the page of nodes from 0x80ed made to
    // name the page before it: the parent links of the tree's folders are
    // hidden, those of the free/busy folder beside the tree are not. The top
    // the message store names stays the top.
    {"branch entry's child pointer moved", "dist-list.pst", {{0x17C80, "E90B", "920A"}, {0x17C89, "20", "34"}},
     {{0x17C00, 496, 0x17DF4}}, kExitItemsFailed, 3, 0, "Begin processing Folder: /Calendar/\r\n",
     "Calendar/Calendar/Test appointment_1.ics", "Mails/Freebusy Data"},
    // The parent links of Calendar (0x8122) and Contacts (0x8142) made to name
    // the root folder: no message lies below the top by its links, and the
    // top the message store names, whose list names both, stays the top.
    {"parent links of the tree's folders name the root folder", "dist-list.pst",
     {{0x120F8, "2280", "2201"}, {0x12178, "2280", "2201"}}, {{0x12000, 496, 0x121F4}}, kExitSuccess, 3, 0,
     "Begin processing Folder: /Contacts/\r\n", "Contacts/Contacts/test dist list.vcf", "Mails/Freebusy Data"},
    // The top's node entry (0x8022) made to name node 0x8002: the root folder's
    // first row names a node the file does not hold, and the first it holds
    // (Search Root) holds no message. The top the message store names is taken,
    // its tables found under its id.
    {"node entry of the top renamed", "dist-list.pst", {{0x14C60, "2280", "0280"}}, {{0x14C00, 496, 0x14DF4}},
     kExitItemsFailed, 3, 0,
     "the root folder's first sub-folder (node 0x8042) holds none of the file's messages; the top of the folder "
     "tree (node 0x8022) was found through the message store",
     "Calendar/Calendar/Test appointment_1.ics", "Mails/Freebusy Data"},
    // The Tasks folder's count set 0 -> 160.
    {"count over an empty table, CRC right", "mixed-folders.pst", {{0x8468, "41", "12"}}, {{0x8440, 136, 0x84F4}},
     kExitItemsFailed, 16, 0, "WARNING: its count of items is 160, its contents table lists 0"},
    {"count over an empty table, CRC stale", "mixed-folders.pst", {{0x8468, "41", "12"}}, {}, kExitItemsFailed, 16,
     0, "WARNING: its count of items is 160, its contents table lists 0"},
    {"header CRCs of a file left mid-write", "damaged/bad-header-crc.pst", {}, {}, kExitItemsFailed, 1, 0,
     " - converted in part: the file is damaged (header CRC, "},
};

INSTANTIATE_TEST_SUITE_P(Rows, HeadlessWalkDamage, ::testing::ValuesIn(kWalkDamageRows),
                         [](const ::testing::TestParamInfo<WalkDamageRow>& info) {
                           return orvtest::TestNameOf(info.param.name);
                         });

// Copies cut short: what the cut leaves is converted, and the file is never
// "converted"; a folder whose own count gives more items than its contents
// table and its items' parent links (a count raised past them in a file of
// our writer) says so in its lines, and nothing more counts failed: a count
// is a figure, not items.
TEST(HeadlessConvert, ACutCopyIsConvertedInPartAndACountAboveAFoldersItemsIsTold) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  struct Row {
    const char* fixture;
    int percent;
    const char* summary;
  };
  for (const Row& row : {Row{"support.pst", 40, "1 file, 0 converted, 1 converted in part"},
                         Row{"enron.pst", 99, "1 file, 0 converted, 1 converted in part"}}) {
    SCOPED_TRACE(row.fixture);
    const std::size_t size = fs::file_size(orvtest::Fixture(row.fixture)) * row.percent / 100;
    const fs::path cut = CutCopy(tmp.path(), row.fixture, size);
    const fs::path out = tmp.path() / ("out" + std::to_string(size));
    const auto result = Headless({"--convert", cut.string(), "--format", "eml", "--out", out.string()});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    EXPECT_THAT(log, HasSubstr("Summary of the whole run: " + std::string(row.summary) + "\r\n"));
    // The reason: the file's damage, a folder the cut left without its name,
    // or the items the cut cost.
    EXPECT_THAT(log, testing::ContainsRegex(cut.string() + " - converted in part: (the file is damaged \\(|folder /.* "
                                                           "is damaged|[0-9]+ items? failed(, the first)?: )"));
  }

  using namespace OrvaneMIMEEngineCommon;
  const fs::path file = tmp.path() / "counted.pst";
  WriteMailFile(file, {{L"Inbox", FolderTypeMail, {"One", "Two", "Three"}}});
  {
    auto store = orvtest::OpenPSTStore(file, true);
    auto top = orvtest::TopFolder(store);
    ASSERT_TRUE(top);
    auto inbox = std::dynamic_pointer_cast<PSTAssetFolder>(top->GetSubFolderByName(L"Inbox"));
    ASSERT_TRUE(inbox);
    inbox->GetPSTFolder()->set_content_count(5);
    inbox->GetPSTFolder()->get_property_bag().save();
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  const fs::path out = tmp.path() / "counted";
  const auto result = Headless({"--convert", file.string(), "--format", "eml", "--out", out.string()});
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_THAT(log, HasSubstr("\r\nWARNING: its count of items is 5, its contents table lists 3; every item found "
                             "was converted\r\n---"));
  EXPECT_THAT(log, HasSubstr("End processing Folder: Inbox\r\nProcessed Item Count: 3\r\n\r\n"));
  EXPECT_EQ(CountAfter(log, "Total number of items failed in all files:"), 0) << log;
  EXPECT_THAT(log, HasSubstr("1 file, 0 converted, 1 converted in part\r\n"));
  EXPECT_EQ(CountMails(out / "Converted Data"), 3u);
}

// Copies cut short at sizes where a folder's list of sub-folders or of items
// lies before the cut but its block's B-tree entry beyond it: the block is
// found by its trailer, every item the surviving structures list is written
// or counted failed, never more than the whole file holds, and the folders
// are named in the log.
TEST(HeadlessConvert, ACutCopyAccountsForEveryItemItsSurvivingStructuresList) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  struct Row {
    const char* fixture;
    std::size_t size;
    long long whole;      // items the intact file holds
    long long accounted;  // written + failed the cut must reach
    std::vector<std::string> folders;
  };
  const Row rows[] = {
      {"support.pst", 348113, 17, 17, {"/Sent Messages/"}},
      {"support.pst", 500000, 17, 17, {"/Sent Messages/"}},
      // The cut took the newer versions of two folders' nodes: the older ones
      // read in their place list 4 items fewer.
      {"enron.pst", 12891818, 71, 67, {"/lokay-m/MLOKAY (Non-Privileged)/", "/lokay-m/MLOKAY (Non-Privileged)/Personal/"}},
      // Cuts that took the newest leaf pages of the node B-tree: the trees are
      // read from older roots, as the rest of the file is still there, not
      // from the leaves left (which lack the store's own nodes).
      {"mixed-folders.pst", 928785, 16, 14, {"/Inbox/", "/Sent Items/"}},
      {"dist-list.pst", 97280, 3, 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.fixture) + " at " + std::to_string(row.size));
    const fs::path cut = CutCopy(tmp.path(), row.fixture, row.size);
    const fs::path out = tmp.path() / ("out" + std::to_string(row.size));
    const auto result = Headless({"--convert", cut.string(), "--format", "eml", "--out", out.string()});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    const long long written = CountAfter(log, "Total number of items processed in all files:");
    const long long failed = CountAfter(log, "Total number of items failed in all files:");
    EXPECT_LE(written + failed, row.whole) << log;
    EXPECT_GE(written + failed, row.accounted) << log;
    for (const std::string& folder : row.folders)
      EXPECT_THAT(log, HasSubstr("Begin processing Folder: " + folder + "\r\n")) << log;
  }
}

// Damaged copies whose trees are read from the pages and blocks a scan finds:
// written + failed + skipped never passes what the intact file holds, and
// a page read up to its room outranks older copies. Each copy is made
// from its fixture with its CRCs made right.
TEST(HeadlessConvert, WhatTheScansServeNeverCountsAboveTheFile) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto put = [](std::string& b, std::size_t at, std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) b.at(at + i) = static_cast<char>(v >> (8 * i));
  };
  const auto fixCrc = [&](std::string& b, std::size_t page, std::size_t size) {
    const std::size_t covered = size - 24;  // the 4096-byte page's trailer
    put(b, page + covered + 4, pstdb::pst_header_crc(reinterpret_cast<const std::uint8_t*>(b.data()) + page, covered),
        4);
  };
  struct Row {
    const char* name;
    const char* fixture;
    std::function<void(std::string&)> damage;
    long long whole, written;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      // The node root's count and the leaf at 0x13D000's past their room: both
      // pages are still read up to their room and outrank the older leaf in used
      // space that holds an older Tasks list, so no task is counted twice or lost.
      {"older list", "mtnman1965@outlook.com.ost",
       [&](std::string& b) {
         b.at(0x137FD8) = static_cast<char>(0xAB);
         fixCrc(b, 0x137000, 4096);
         b.at(0x13DFD8) = static_cast<char>(0x80);
         fixCrc(b, 0x13D000, 4096);
       },
       214, 198,
       {"NBT page 0x87d1 at offset 0x13d000: its 128 entries of 32 bytes overrun the 4056-byte entries area, which "
        "holds 126; its 115 entries that can be its tree's used as the newest copy of their keys"}},
      // Both roots and a block leaf unreadable, and a copy of a block that
      // leaf lists in free space before its own place.
      {"block copy in free space", "enron.pst",
       [&](std::string& b) {
         for (std::size_t at : {0xD475F2u, 0xB29F2u, 0xD45BF2u}) b.at(at) = static_cast<char>(b.at(at) ^ 0xFF);
         b.replace(0xAF200, 128, b, 0xB02C0, 128);
         put(b, 0xAF200 + 128 - 14, pstdb::compute_signature(0x326, 0xAF200), 2);
       },
       71, 71, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path copy = tmp.path() / row.name / fs::path(row.fixture).filename();
    fs::create_directories(copy.parent_path());
    std::string bytes = ReadAll(orvtest::Fixture(row.fixture));
    row.damage(bytes);
    std::ofstream(copy, std::ios::binary) << bytes;
    const fs::path out = tmp.path() / row.name / "out";
    const auto result = Headless({"--convert", copy.string(), "--format", "eml", "--out", out.string()});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    const long long written = CountAfter(log, "Total number of items processed in all files:");
    EXPECT_EQ(written, row.written) << log;
    EXPECT_LE(written + CountAfter(log, "Total number of items failed in all files:") +
                  CountAfter(log, "Total number of items skipped in all files:"),
              row.whole)
        << log;
    for (const std::string& line : row.lines) EXPECT_THAT(log, HasSubstr(line)) << log;
  }
}

// A node B-tree leaf page of a real file with one bit of an entry flipped (a
// message's subnode block id now names another message's): the page's CRC no
// longer matches. Its file's block names the page once, each item whose entry
// it holds is told under its own lines and counts written incomplete, and every
// item is still written, with one thread or several.
TEST(HeadlessConvert, ALeafPageWhoseCrcFailsIsNamedAndItsItemsAreTold) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const fs::path copy = tmp.path() / "support.pst";
  std::string bytes = ReadAll(orvtest::Fixture("support.pst"));
  bytes.at(38224) = static_cast<char>(bytes.at(38224) ^ 0x80);
  std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string pageWarning = "WARNING: NBT page 0x17f at offset 0x9400: stored CRC ";
  const std::string itemWarning = "WARNING: NBT page 0x17f: stored CRC ";
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const fs::path out = tmp.path() / (std::string("out") + threads);
    const auto result =
        Headless({"--convert", copy.string(), "--format", "eml", "--out", out.string(), "--threads", threads});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    // In the file's block, before its first folder.
    const std::size_t page = log.find(pageWarning);
    ASSERT_NE(page, std::string::npos) << log;
    EXPECT_EQ(Occurrences(log, pageWarning), 1u) << log;
    EXPECT_LT(log.find("Processing Content From: " + copy.string()), page);
    EXPECT_LT(page, log.find("Begin processing Folder:"));
    // The message whose entry was changed is told; so is every other item of
    // the page, each once, and each counts written incomplete.
    const std::size_t told = Occurrences(log, itemWarning);
    EXPECT_GE(told, 2u) << log;
    bool changedItemTold = false;
    for (auto at = log.find(itemWarning); at != std::string::npos; at = log.find(itemWarning, at + 1))
      changedItemTold = changedItemTold ||
                        ItemLinesBefore(log, at).find("Subject : Desktop exploits suspension notice\r\n") !=
                            std::string::npos;
    EXPECT_TRUE(changedItemTold) << log;
    EXPECT_THAT(log, HasSubstr("Total number of items written incomplete:" + std::to_string(told) + "\r\n"));
    EXPECT_THAT(log, HasSubstr("Total number of items processed:17\r\n"));
    EXPECT_EQ(log.find("\nERROR"), std::string::npos) << log;  // no item failed
    EXPECT_EQ(FilesUnder(out, ".eml").size(), 17u);
  }
}

// Each written file's text by its path below dir, without the ids made anew
// for each run.
std::map<std::string, std::string> WrittenTexts(const fs::path& dir) {
  std::map<std::string, std::string> texts;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "Detailed Conversion Report.txt") continue;
    std::istringstream in(ReadAll(entry.path()));
    std::string kept;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("UID:", 0) != 0 && line.rfind("X-ENTOURAGE_UUID:", 0) != 0 &&
          line.rfind("X-WR-ALARMUID:", 0) != 0 && line.rfind("Message-ID:", 0) != 0)
        kept += line + "\n";
    texts[fs::relative(entry.path(), dir).string()] = kept;
  }
  return texts;
}

// A B-tree page with one field that cannot be right (CRC made right, or left
// stale) is still the newest copy of its keys: every item is written as in the
// intact file, none from an older copy, those it serves counted written
// incomplete under a WARNING naming the page.
TEST(HeadlessConvert, APageWithOneImpossibleFieldServesItsItemsAndTellsThem) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  struct Row {
    const char* name;
    const char* fixture;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> bytes;  // offset, new value
    std::vector<std::uint64_t> pages;  // whose CRC is made right; none: left stale
    const char* told;  // the item's WARNING
    std::size_t items;
  };
  const Row rows[] = {
      // The live node leaf's count 0x57 -> 0x7F (it holds 126) and the root's 0x07 -> 0xAC (it holds 169).
      {"leaf and root counts, CRC right", "mtnman1965@outlook.com.ost", {{0xF5FD8, 0x7F}, {0x137FD8, 0xAC}},
       {0xF5000, 0x137000}, "WARNING: NBT page 0x87cf at offset 0x137000: its 172 entries of 24 bytes overrun", 198},
      {"leaf and root counts, CRC stale", "mtnman1965@outlook.com.ost", {{0xF5FD8, 0x7F}, {0x137FD8, 0xAC}}, {},
       "WARNING: NBT page 0x87cf at offset 0x137000: its 172 entries of 24 bytes overrun", 198},
      {"leaf entry size", "pstextractortest@outlook.com.ost", {{0x2F3FDC, 0x01}}, {0x2F3000},
       "WARNING: NBT page 0x497a at offset 0x2f3000: its entries are of 1 bytes where a leaf page's are 32", 183},
      {"leaf level", "mtnman1965@outlook.com.ost", {{0xF5FDD, 0x01}}, {0xF5000},
       "WARNING: NBT page 0x8797 at offset 0xf5000: its level is 1 below a page of level 1", 198},
  };
  std::map<std::string, std::map<std::string, std::string>> intact;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path source = orvtest::Fixture(row.fixture);
    if (!intact.count(row.fixture)) {
      const fs::path out = tmp.path() / (std::string("intact-") + row.fixture);
      Headless({"--convert", source.string(), "--format", "eml", "--out", out.string()});
      intact[row.fixture] = WrittenTexts(out / "Converted Data");
    }
    std::string bytes = ReadAll(source);
    for (const auto& [at, value] : row.bytes) bytes.at(at) = static_cast<char>(value);
    for (std::uint64_t page : row.pages) {
      const std::uint32_t crc = pstdb::pst_header_crc(reinterpret_cast<const std::uint8_t*>(bytes.data()) + page, 4072);
      for (int i = 0; i < 4; ++i) bytes.at(page + 4076 + i) = static_cast<char>(crc >> (8 * i));
    }
    const fs::path dir = tmp.path() / row.name;
    fs::create_directories(dir);
    const fs::path copy = dir / row.fixture;  // named as the intact file, so the trees compare whole
    std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const fs::path out = dir / "out";
    const auto result = Headless({"--convert", copy.string(), "--format", "eml", "--out", out.string()});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    EXPECT_THAT(log, HasSubstr("Total number of items processed:" + std::to_string(row.items) + "\r\n"));
    EXPECT_THAT(log, HasSubstr("Total number of items failed in all files:0\r\n"));
    EXPECT_THAT(log, HasSubstr(row.told));
    EXPECT_EQ(log.find("Total number of items written incomplete:0\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("from an older copy"), std::string::npos) << log;
    EXPECT_TRUE(WrittenTexts(out / "Converted Data") == intact[row.fixture]);
  }
}

// A branch page whose count is past its room, with older entries of its tree
// in its tail (inside the live last child's range): the tail is the page's
// history and never bounds the live children, so every item is written as in
// the intact file. Where the pages its entries name bear them out, its items
// are not told (the page is, in the file's block). A leaf whose entry size
// cannot be and one of whose entries names a block past the header's next id
// keeps the entries that can be its tree's and tells the other.
TEST(HeadlessConvert, EntriesPastAPagesCountOnlyAdd) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto put = [](std::string& b, std::size_t at, std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) b.at(at + i) = static_cast<char>(v >> (8 * i));
  };
  // A 512-byte page's CRC: Unicode pages cover 496 bytes and keep it at 500, ANSI ones 500 and 508.
  const auto fixCrc = [&](std::string& b, std::size_t page, bool ansi) {
    const std::size_t covered = ansi ? 500 : 496;
    put(b, page + (ansi ? 508 : 500),
        pstdb::pst_header_crc(reinterpret_cast<const std::uint8_t*>(b.data()) + page, covered), 4);
  };
  const auto olderEntry = [&](std::string& b, std::size_t page, unsigned slot, std::uint64_t key, std::uint64_t id,
                              std::uint64_t offset, std::uint8_t count) {
    put(b, page + slot * 24, key, 8);
    put(b, page + slot * 24 + 8, id, 8);
    put(b, page + slot * 24 + 16, offset, 8);
    b.at(page + 488) = static_cast<char>(count);
    fixCrc(b, page, false);
  };
  struct Row {
    const char* name;
    const char* fixture;
    std::function<void(std::string&)> damage;
    long long written, incomplete;
    bool asIntact;  // every file written as from the intact file
    const char* told;  // in the file's block
  };
  const Row rows[] = {
      {"node root, older entry past its count", "support.pst",
       [&](std::string& b) { olderEntry(b, 0x7200, 12, 0x200105, 0x150, 0x9400, 0xFF); }, 17, 0, true,
       "WARNING: NBT page 0x147 at offset 0x7200: its 255 entries of 24 bytes overrun the 488-byte entries area, "
       "which holds 20; its entries from entry 12 on are older ones past its count, left out"},
      {"node branch, older entry past its count", "unicode-cache.ost",
       [&](std::string& b) { olderEntry(b, 0x1F9000, 2, 0x211904, 0x17a88, 0x27a00, 0x15); }, 92, 0, true,
       "its entries from entry 2 on are older ones past its count, left out"},
      {"block branch, older entry past its count", "72-contacts.pst",
       [&](std::string& b) { olderEntry(b, 0x13600, 15, 0x5a0, 0xb0a, 0x19000, 0x15); }, 72, 0, true,
       "its entries from entry 15 on are older ones past its count, left out"},
      {"node root count, CRC stale", "enron.pst", [](std::string& b) { b.at(0xD45BE8) = static_cast<char>(0xFF); },
       71, 0, true, "WARNING: NBT page 0x5a1a at offset 0xd45a00: its 255 entries of 24 bytes overrun"},
      // A deleted message's entry in the rightmost node leaf's tail, its
      // blocks gone: no table lists it, so it is no item of the file.
      {"node leaf, deleted message past its count", "support.pst",
       [&](std::string& b) {
         put(b, 0xA0E00 + 10 * 32, 0x200244, 8);
         put(b, 0xA0E00 + 10 * 32 + 8, 0x648, 8);
         put(b, 0xA0E00 + 10 * 32 + 16, 0x64E, 8);
         put(b, 0xA0E00 + 10 * 32 + 24, 0x8242, 4);
         b.at(0xA0E00 + 488) = static_cast<char>(0xFF);
         fixCrc(b, 0xA0E00, false);
       },
       17, 10, true,
       "WARNING: Message node(s) 0x200244 of "},
      {"block leaf entry size, an id past the next", "contacts97-2002.pst",
       [&](std::string& b) {
         b.at(0x6A00 + 498) = 1;
         put(b, 0x6A00 + 18 * 12, 0x400, 4);
         fixCrc(b, 0x6A00, true);
       },
       1, 1, false,
       "WARNING: BBT page 0x294 at offset 0x6a00: its entries are of 1 bytes where a leaf page's are 12; 1 of its "
       "entries cannot be its tree's, left out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path source = orvtest::Fixture(row.fixture);
    std::string bytes = ReadAll(source);
    row.damage(bytes);
    const fs::path dir = tmp.path() / row.name;
    fs::create_directories(dir);
    const fs::path copy = dir / row.fixture;  // named as the intact file, so the trees compare whole
    std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const fs::path out = dir / "out";
    const auto result = Headless({"--convert", copy.string(), "--format", "eml", "--out", out.string()});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    EXPECT_EQ(CountAfter(log, "Total number of items processed in all files:"), row.written) << log;
    EXPECT_EQ(CountAfter(log, "Total number of items failed in all files:"), 0) << log;
    EXPECT_EQ(CountAfter(log, "Total number of items written incomplete in all files:"), row.incomplete) << log;
    const std::size_t told = log.find(row.told);
    ASSERT_NE(told, std::string::npos) << log;
    EXPECT_LT(told, log.find("Begin processing Folder:")) << log;
    if (row.asIntact) {
      const fs::path intact = dir / "intact";
      Headless({"--convert", source.string(), "--format", "eml", "--out", intact.string()});
      EXPECT_TRUE(WrittenTexts(out / "Converted Data") == WrittenTexts(intact / "Converted Data"));
    }
  }
}

// Rows that list what they should not, in a file of our writer: a contents
// row copied over another (its message listed twice, the other's found by its
// parent link), and a hierarchy row whose id names no node (its folder found
// by its parent link). Each item is written and counted once, in one folder's
// lines, and the folders add up to the totals.
TEST(HeadlessConvert, RowsListingTwiceOrNothingCostEachItemOnce) {
  using namespace OrvaneMIMEEngineCommon;
  orvtest::TempDir tmp;
  const fs::path sound = tmp.path() / "sound.pst";
  WriteMailFile(sound, {{L"Inbox", FolderTypeMail, {"One", "Two", "Three"}}, {L"Other", FolderTypeMail, {"Four"}}});
  std::uint32_t top = 0, inbox = 0;
  std::vector<std::uint32_t> messages;
  {
    auto store = orvtest::OpenPSTStore(sound, false);
    auto folder = std::dynamic_pointer_cast<PSTAssetFolder>(orvtest::TopFolder(store)->GetSubFolderByName(L"Inbox"));
    ASSERT_TRUE(folder);
    top = orvtest::TopFolder(store)->GetPSTFolder()->get_id();
    inbox = folder->GetPSTFolder()->get_id();
    auto& contents = folder->GetPSTFolder()->contents_table();
    for (std::uint64_t row = 0; row < contents.size(); ++row) messages.push_back(contents.row_id_at(row));
    store->Close(nullptr, nullptr);
  }
  ASSERT_EQ(messages.size(), 3u);
  struct Row {
    const char* name;
    std::uint32_t folder, tableType, rowOf, id;
    const char* told;  // in the file's block or the folder's lines
  };
  const std::uint32_t nowhere = pstdb::with_nid_type(0x7FFF0u << 5, pstdb::nid_type_folder);
  const Row rows[] = {
      {"contents row repeated", inbox, pstdb::nid_type_contents_table, messages[2], messages[0],
       "WARNING: its contents table lists message "},
      {"hierarchy row naming no node", top, pstdb::nid_type_hierarchy_table, inbox, nowhere,
       "), found by its parent link, converted in its place"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = tmp.path() / (std::string(row.name) + ".pst");
    fs::copy_file(sound, file);
    {
      pstdb::pst pst(file.wstring(), false);
      auto f = pstdb::open_folder(pst.get_db(), row.folder, nullptr);
      pstdb::table& t = row.tableType == pstdb::nid_type_contents_table ? f->contents_table() : f->hierarchy_table();
      t.set_cell_value(t.find_row(row.rowOf), pstdb::tag_ltp_row_id, row.id);
      t.save();
      pst.get_db()->commit(true);
    }
    const fs::path out = tmp.path() / (std::string("out ") + row.name);
    const auto result = Headless({"--convert", file.string(), "--format", "eml", "--out", out.string()});
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    EXPECT_THAT(log, HasSubstr(row.told));
    EXPECT_EQ(FilesUnder(out, ".eml").size(), 4u);
    EXPECT_THAT(log, HasSubstr("Total number of items processed:4\r\n"));
    EXPECT_THAT(log, HasSubstr("Total number of items failed in all files:0\r\n"));
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
    // The folders' own counts add up to the file's.
    std::int64_t processed = 0, failed = 0;
    for (std::size_t at = log.find("\r\nProcessed Item Count: "); at != std::string::npos;
         at = log.find("\r\nProcessed Item Count: ", at + 1))
      processed += std::stoll(log.substr(at + 24));
    for (std::size_t at = log.find("\r\nFailed/Skipped Item Count: "); at != std::string::npos;
         at = log.find("\r\nFailed/Skipped Item Count: ", at + 1))
      failed += std::stoll(log.substr(at + 30));
    EXPECT_EQ(processed, 4) << log;
    EXPECT_EQ(failed, 0) << log;
  }
}

// A message and a folder whose parent in the node B-tree is stale (listed by
// another folder's table, not by their parent's) are converted once, where
// their table lists them, not again by the search for what no table lists.
// Which of the message's link and listing is right cannot be told: it is
// doubtful, in both folders' lines.
TEST(HeadlessConvert, ItemsListedByAnotherFolderThanTheirParentAreConvertedOnce) {
  using namespace OrvaneMIMEEngineCommon;
  orvtest::TempDir tmp;
  const fs::path path = tmp.path() / "moved.pst";
  {
    auto store = orvtest::OpenPSTStore(path, true);
    auto inbox = orvtest::damaged_detail::Folder(*store, AssetKindEmail);
    auto other = std::dynamic_pointer_cast<PSTAssetFolder>(inbox->CreateAssetFolder(L"Other", FolderTypeMail, ""));
    auto moving = std::dynamic_pointer_cast<PSTAssetFolder>(inbox->CreateAssetFolder(L"Moving", FolderTypeMail, ""));
    auto inMoving = moving->CreatePSTMessage(moving->GetPSTFolder(), L"IPM.Note");
    inMoving->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"in the moved folder");
    MessageSave(inMoving);
    moving->EndWrite(nullptr, nullptr, nullptr);
    auto moved = inbox->CreatePSTMessage(inbox->GetPSTFolder(), L"IPM.Note");
    moved->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"moved message");
    MessageSave(moved);
    inbox->EndWrite(nullptr, nullptr, nullptr);
    // Both move to Other in the tables only.
    auto& contents = inbox->GetPSTFolder()->contents_table();
    contents.delete_row(contents.find_row(moved->get_id()));
    contents.save();
    auto& hierarchy = inbox->GetPSTFolder()->hierarchy_table();
    hierarchy.delete_row(hierarchy.find_row(moving->GetPSTFolder()->get_id()));
    hierarchy.save();
    auto& otherContents = other->GetPSTFolder()->contents_table();
    otherContents.add_row(moved->get_id());
    otherContents.save();
    auto& otherHierarchy = other->GetPSTFolder()->hierarchy_table();
    otherHierarchy.add_row(moving->GetPSTFolder()->get_id());
    otherHierarchy.save();
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  const fs::path out = tmp.path() / "eml";
  auto result = Headless({"--convert", path.string(), "--format", "eml", "--out", out.string()});
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
  std::vector<std::string> subjects;
  for (const auto& file : FilesUnder(out, ".eml")) {
    const std::string mail = ReadAll(file);
    for (const char* subject : {"moved message", "in the moved folder"})
      if (mail.find(std::string("Subject: ") + subject + "\r\n") != std::string::npos) subjects.push_back(subject);
  }
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"in the moved folder", "moved message"}));
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_EQ(log.find("not listed"), std::string::npos) << log;
  EXPECT_THAT(log, HasSubstr("its parent link names folder \"Inbox\""));
  EXPECT_THAT(log, HasSubstr("names it as its parent, its contents table does not list it, while folder \"Other\""));
  EXPECT_THAT(log, HasSubstr("Total number of items written incomplete in all files:1\r\n"));
}

// A damaged hierarchy table that lists the folder itself and its parent as
// sub-folders: the tree stays a tree and each item is converted once (each
// level doubled the walk, down to 512 levels).
TEST(HeadlessConvert, AHierarchyRowNamingAnAncestorIsNotFollowed) {
  using namespace OrvaneMIMEEngineCommon;
  orvtest::TempDir tmp;
  const fs::path path = tmp.path() / "loop.pst";
  {
    auto store = orvtest::OpenPSTStore(path, true);
    auto inbox = orvtest::damaged_detail::Folder(*store, AssetKindEmail);
    auto loop = std::dynamic_pointer_cast<PSTAssetFolder>(inbox->CreateAssetFolder(L"Loop", FolderTypeMail, ""));
    auto message = loop->CreatePSTMessage(loop->GetPSTFolder(), L"IPM.Note");
    message->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"in the loop");
    MessageSave(message);
    loop->EndWrite(nullptr, nullptr, nullptr);
    auto& hierarchy = loop->GetPSTFolder()->hierarchy_table();
    hierarchy.add_row(inbox->GetPSTFolder()->get_id());
    hierarchy.add_row(loop->GetPSTFolder()->get_id());
    hierarchy.save();
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  const fs::path out = tmp.path() / "eml";
  auto result = Headless({"--convert", path.string(), "--format", "eml", "--out", out.string()});
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;  // completed with warnings
  std::size_t copies = 0;
  for (const auto& file : FilesUnder(out, ".eml"))
    if (ReadAll(file).find("Subject: in the loop\r\n") != std::string::npos) ++copies;
  EXPECT_EQ(copies, 1u);
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_THAT(log, HasSubstr("Begin processing Folder: /Inbox/Loop/\r\n"));
  EXPECT_EQ(log.find("/Inbox/Loop/Inbox"), std::string::npos);
  EXPECT_EQ(log.find("/Inbox/Loop/Loop"), std::string::npos);
  for (const char* row : {"0", "1"})
    EXPECT_THAT(log, HasSubstr(std::string("WARNING: Hierarchy row ") + row + " of folder \"Loop\""));
  EXPECT_THAT(log, HasSubstr("the folder itself or one of its parents, skipped"));
}

// Damaged hierarchy tables at two levels name folders already in the tree:
// the top folder's table lists Inbox twice more, and B's lists its sibling A
// and its own child B1 again. Each folder is walked once (a row naming a
// folder again copied its whole sub-tree under a "(n)" name), and the output
// is that of the sound file.
TEST(HeadlessConvert, AHierarchyRowNamingAFolderAlreadyListedIsNotFollowed) {
  using namespace OrvaneMIMEEngineCommon;
  orvtest::TempDir tmp;
  // One name in two folders: the outputs' paths compare as they are.
  const fs::path sound = tmp.path() / "sound" / "file.pst";
  const fs::path damaged = tmp.path() / "damaged" / "file.pst";
  fs::create_directories(sound.parent_path());
  fs::create_directories(damaged.parent_path());
  std::uint32_t topId = 0, inboxId = 0, aId = 0, bId = 0, b1Id = 0;
  {
    auto store = orvtest::OpenPSTStore(sound, true);
    auto inbox = orvtest::damaged_detail::Folder(*store, AssetKindEmail);
    auto a = std::dynamic_pointer_cast<PSTAssetFolder>(inbox->CreateAssetFolder(L"A", FolderTypeMail, ""));
    auto b = std::dynamic_pointer_cast<PSTAssetFolder>(inbox->CreateAssetFolder(L"B", FolderTypeMail, ""));
    auto b1 = std::dynamic_pointer_cast<PSTAssetFolder>(b->CreateAssetFolder(L"B1", FolderTypeMail, ""));
    for (const auto& folder : {inbox, a, b, b1}) {
      auto message = folder->CreatePSTMessage(folder->GetPSTFolder(), L"IPM.Note");
      message->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"in " + folder->GetName(false));
      MessageSave(message);
      folder->EndWrite(nullptr, nullptr, nullptr);
    }
    topId = std::dynamic_pointer_cast<PSTAssetFolder>(inbox->GetParent())->GetPSTFolder()->get_id();
    inboxId = inbox->GetPSTFolder()->get_id();
    aId = a->GetPSTFolder()->get_id();
    bId = b->GetPSTFolder()->get_id();
    b1Id = b1->GetPSTFolder()->get_id();
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  fs::copy_file(sound, damaged);
  {
    auto store = orvtest::OpenPSTStore(damaged, true);
    auto inbox = orvtest::damaged_detail::Folder(*store, AssetKindEmail);
    // A row under an id of its own whose stored row id is then changed: a
    // table takes each id once, a damaged one does not.
    std::uint32_t fresh = 0x100002;
    const auto name = [&](pstdb::table& rows, std::uint32_t nid) {
      rows.set_cell_value(rows.add_row(fresh += 0x20), 0x67F20003, nid);
    };
    auto& top = std::dynamic_pointer_cast<PSTAssetFolder>(inbox->GetParent())->GetPSTFolder()->hierarchy_table();
    name(top, inboxId);
    name(top, inboxId);
    top.save();
    auto b = std::dynamic_pointer_cast<PSTAssetFolder>(inbox->GetSubFolderMutableByName(L"B"));
    auto& rows = b->GetPSTFolder()->hierarchy_table();
    name(rows, aId);
    name(rows, b1Id);
    rows.save();
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  struct Run {
    std::vector<std::string> files;  // relative paths
    std::uintmax_t bytes = 0;
    std::string log;
  };
  auto convert = [&](const fs::path& file, int status) {
    const fs::path out = tmp.path() / (file.parent_path().filename().string() + "-eml");
    auto result = Headless({"--convert", file.string(), "--format", "eml", "--out", out.string()});
    EXPECT_EQ(result.status, status) << result.out << result.err;
    Run run;
    for (const auto& eml : FilesUnder(out, ".eml")) {
      run.files.push_back(fs::relative(eml, out).string());
      run.bytes += fs::file_size(eml);
    }
    std::sort(run.files.begin(), run.files.end());
    run.log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    return run;
  };
  const Run before = convert(sound, 0);
  const Run after = convert(damaged, kExitItemsFailed);
  ASSERT_EQ(before.files.size(), 4u) << before.log;
  EXPECT_EQ(after.files, before.files) << after.log;
  EXPECT_EQ(after.bytes, before.bytes);
  for (const char* folder : {"/Inbox/", "/Inbox/A/", "/Inbox/B/", "/Inbox/B/B1/"})
    EXPECT_THAT(after.log, HasSubstr(std::string("Begin processing Folder: ") + folder + "\r\n"));
  EXPECT_EQ(after.log.find("Inbox (1)"), std::string::npos) << after.log;
  EXPECT_EQ(after.log.find("/Inbox/B/A/"), std::string::npos) << after.log;
  EXPECT_EQ(after.log.find("B1 (1)"), std::string::npos) << after.log;
  // One line per damaged row, naming the table's folder and the folder named.
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = after.log.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const auto line = [](std::uint32_t owner, std::uint32_t named) {
    return "(node " + pstdb::to_hex(owner) + ") names node " + pstdb::to_hex(named) +
           ", a folder already listed, skipped in ";
  };
  EXPECT_EQ(count(line(topId, inboxId)), 2u) << after.log;
  EXPECT_EQ(count(line(bId, aId)), 1u) << after.log;
  EXPECT_EQ(count(line(bId, b1Id)), 1u) << after.log;
  EXPECT_THAT(after.log, HasSubstr("WARNING: Hierarchy row 2 of folder \"B\" (node "));
  EXPECT_EQ(count("a folder already listed, skipped"), 4u) << after.log;
}

// Makes leaf `leaf` of the data tree of each attachment's data of message
// `nid` `by` bytes shorter, through our writer: the leaf's block entry and
// trailer agree with its new size, and the tree keeps its total size.
void ShortenAttachmentLeaf(const fs::path& path, std::uint32_t nid, std::size_t leaf, std::size_t by) {
  pstdb::pst file(path.wstring(), false);
  const auto& db = file.get_db();
  const auto message = db->lookup_node(nid);
  for (const auto& entry : message->subnode_entries()) {
    if ((entry.nid & 0x1F) != pstdb::nid_type_attachment) continue;
    const auto attachment = message->make_node_for_nid(entry.nid);
    for (const auto& value : attachment->subnode_entries()) {
      if ((value.nid & 0x1F) != pstdb::nid_type_ltp) continue;
      const auto node = attachment->make_node_for_nid(value.nid);
      const auto tree = std::dynamic_pointer_cast<pstdb::extended_block>(node->get_data_block_ptr());
      ASSERT_TRUE(tree);
      std::shared_ptr<pstdb::data_block> child = tree->child_block_at(leaf);
      child->resize(child->get_total_size() - by, child, false);
      tree->set_child(leaf, child);
      tree->touch();
      node->save();
    }
  }
  db->commit(true);
}

// The attachment of an e-mail and the ATTACH of an event, each a tree of
// three leaves one of which holds less than its place: every readable byte is
// written (the leaves after a short one at their own offsets), with a WARNING
// giving the bytes missing, each item counted as written incomplete, and status 3.
TEST(HeadlessConvert, AnAttachmentWithAShortLeafKeepsEveryReadableByteAndSaysWhatIsMissing) {
  using namespace OrvaneMIMEEngineCommon;
  struct Row {
    const char* name;
    std::size_t leaf;
    std::size_t by;
  } rows[] = {{"short middle leaf", 1, 1}, {"short last leaf", 2, 500}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    const fs::path path = tmp.path() / "short.pst";
    const auto data = orvtest::PatternBytes(3 * 8176);  // three full Unicode leaves
    const std::uint32_t event = orvtest::WriteEventStore(path, {{{L"picture.bin", data}}}).at(0);
    std::uint32_t mail = 0;
    {
      auto store = orvtest::OpenPSTStore(path, true);
      auto inbox = orvtest::damaged_detail::Folder(*store, AssetKindEmail);
      auto m = inbox->CreatePSTMessage(inbox->GetPSTFolder(), L"IPM.Note");
      m->get_property_bag().write_wstring_prop(pstdb::tag_subject, L"with a report");
      EnsureAttachmentTable(*m);
      std::uint32_t id = 0;
      pstdb::property_bag attachment = CreateAttachment(*m, id);
      attachment.write_inline_prop(pstdb::tag_attach_method, 1);
      attachment.write_wstring_prop(pstdb::tag_attach_long_filename, L"report.bin");
      attachment.write_binary_prop(pstdb::tag_attach_data_bin, data);
      attachment.save();
      MessageSave(m);
      mail = m->get_id();
      inbox->EndWrite(nullptr, nullptr, nullptr);
      store->CommitWrites(nullptr);
      store->Close(nullptr, nullptr);
    }
    ShortenAttachmentLeaf(path, mail, row.leaf, row.by);
    ShortenAttachmentLeaf(path, event, row.leaf, row.by);
    // The bytes of the short leaf's end are gone; a later leaf keeps its place.
    auto expected = data;
    const auto end = expected.begin() + static_cast<std::ptrdiff_t>((row.leaf + 1) * 8176);
    if (end == expected.end())
      expected.erase(end - static_cast<std::ptrdiff_t>(row.by), end);
    else
      std::fill(end - static_cast<std::ptrdiff_t>(row.by), end, 0);

    const fs::path out = tmp.path() / "eml";
    auto result = Headless({"--convert", path.string(), "--format", "eml", "--out", out.string()});
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    const std::string missing =
        ": written incomplete: " + std::to_string(row.by) + " of its " + std::to_string(data.size()) +
        " bytes could not be read\r\n";
    EXPECT_THAT(log, HasSubstr("WARNING: attachment 1 (report.bin)" + missing));
    EXPECT_THAT(log, HasSubstr("WARNING: attachment 1 (picture.bin)" + missing));
    EXPECT_THAT(log, HasSubstr("Total number of items written incomplete:2\r\n"));

    const auto mails = FilesUnder(out, ".eml");
    ASSERT_EQ(mails.size(), 1u);
    const std::string text = ReadAll(mails[0]);
    const std::size_t head = text.find("report.bin");
    ASSERT_NE(head, std::string::npos);
    const std::size_t from = text.find("\r\n\r\n", head) + 4;
    std::string base64 = text.substr(from, text.find("\r\n\r\n", from) - from);
    std::erase(base64, '\r');
    std::erase(base64, '\n');
    bool ok = false;
    EXPECT_TRUE(pimtest::DecodeBase64(base64, ok) == expected);
    EXPECT_TRUE(ok);

    const auto calendars = FilesUnder(out, ".ics");
    ASSERT_EQ(calendars.size(), 1u);
    const auto attached = pimtest::AttachLines(ReadAll(calendars[0]));
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_TRUE(attached[0].data == expected);
  }
}

TEST(HeadlessConvert, EncodingAppliesToAnsiFiles) {
  ORV_REQUIRE_FIXTURES();
  for (const char* page : {"932", ""}) {
    SCOPED_TRACE(page);
    orvtest::TempDir tmp;
    std::vector<std::string> args = {"--convert", orvtest::Fixture("nonUnicodeCP932.pst").string(), "--format", "eml",
                                     "--out", tmp.path().string()};
    if (*page) args.insert(args.end(), {"--encoding", page});
    EXPECT_EQ(Headless(args).status, kExitSuccess);
    std::ifstream log(tmp.path() / "Converted Data" / "Detailed Conversion Report.txt", std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(log), {});
    // The subject reads as Japanese only in code page 932.
    EXPECT_EQ(text.find("Subject : \u65e5\u672c\u8a9e Non Unicode \u30bf\u30a4\u30c8\u30eb") != std::string::npos,
              *page != 0);
  }
}

TEST(HeadlessConvert, OutputFolderThatCannotBeMade) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  auto result = Headless({"--convert", orvtest::Fixture("contacts.pst").string(), "--format", "eml", "--out",
                          (tmp.path() / "file").string()});
  EXPECT_EQ(result.status, kExitError);
  EXPECT_THAT(result.err, HasSubstr("Failed to save converted data at following path:"));
  // Told by the system's reason, not as a permission problem.
  EXPECT_THAT(result.err, HasSubstr("Reason: Not a directory"));
  EXPECT_EQ(result.err.find("permission"), std::string::npos);
}

// Every display update is shown, in post order, whether the run converts on
// one thread or its workers render ahead: the same updates and console lines.
TEST(HeadlessConvert, EveryUpdateReachesTheDisplayInOrderWhateverTheThreads) {
  orvtest::TempDir tmp;
  std::vector<FolderSpec> folders;
  for (int f = 0; f < 6; ++f)
    folders.push_back({L"Folder " + std::to_wstring(f), OrvaneMIMEEngineCommon::FolderTypeMail,
                       std::vector<std::string>(f % 3 + 1, "mail " + std::to_string(f))});
  const fs::path file = tmp.path() / "folders.pst";
  WriteMailFile(file, folders);

  struct Run {
    Captured result;
    std::vector<std::wstring> shown;  // each update: its field and the display after it
  };
  auto convert = [&](const char* name, const char* threads) {
    Run run;
    run.result = Headless({"--convert", file.string(), "--format", "eml", "--out", (tmp.path() / name).string(),
                           "--threads", threads},
                          [&](HeadlessRun& headless) {
                            headless.options.itemsWorthWorkers = 0;  // workers for every folder
                            headless.progress.stepInterval = std::chrono::milliseconds(0);  // every step posted
                            headless.progress.onChanged = [&headless, &run,
                                                           console = headless.progress.onChanged](ProgressField field) {
                              const ProgressDisplay& d = headless.progress.display();
                              run.shown.push_back(std::to_wstring(static_cast<int>(field)) + L"|" + d.filePath + L"|" +
                                                  ConsoleProgressView::Line(d));
                              console(field);
                            };
                          });
    return run;
  };
  const Run one = convert("one", "1");
  const Run many = convert("many", "3");
  EXPECT_EQ(one.result.status, kExitSuccess) << one.result.out;
  EXPECT_EQ(many.result.status, kExitSuccess) << many.result.out;
  ASSERT_GT(one.shown.size(), 5 * folders.size());
  EXPECT_EQ(many.shown, one.shown);
  EXPECT_EQ(many.result.err, one.result.err);
  EXPECT_THAT(many.result.err, HasSubstr("Folder: Folder 5 [ 1 / 3 ]"));
  EXPECT_NE(many.shown.back().find(L"Folder 5 [ 3 / 3 ]  Overall: Items [ 12 / 12 ]"), std::wstring::npos);
}

// A run goes on the thread that called, however many threads convert (the
// workers render ahead), and its progress is shown as it goes, not only when
// it ended.
TEST(HeadlessConvert, ARunStaysOnTheCallingThreadAndShowsProgressAsItGoes) {
  orvtest::TempDir tmp;
  std::vector<FolderSpec> folders;
  for (int f = 0; f < 3; ++f)
    folders.push_back({L"Folder " + std::to_wstring(f), OrvaneMIMEEngineCommon::FolderTypeMail, {"a", "b"}});
  const fs::path file = tmp.path() / "folders.pst";
  WriteMailFile(file, folders);

  struct Seen {
    std::vector<std::thread::id> stepThreads;
    int linesWhileRunning = 0;
  };
  const std::thread::id self = std::this_thread::get_id();
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    Seen seen;
    const std::vector<std::string> args = {"--convert", file.string(), "--format", "eml", "--out",
                                           (tmp.path() / threads).string(), "--threads", threads};
    const Captured result = Headless(args, [&](HeadlessRun& headless) {
      headless.options.itemsWorthWorkers = 0;
      headless.progress.stepGate = [&] { seen.stepThreads.push_back(std::this_thread::get_id()); };
      headless.progress.onChanged = [&headless, &seen, console = headless.progress.onChanged](ProgressField field) {
        if (field == ProgressField::OverallItemsLabel && headless.running) ++seen.linesWhileRunning;
        console(field);
      };
    });
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Folder: Folder 2 [ 1 / 2 ]"));
    EXPECT_EQ(seen.stepThreads.size(), 6u);
    for (const auto& id : seen.stepThreads) EXPECT_EQ(id, self);
    EXPECT_GE(seen.linesWhileRunning, 3);  // each folder's first step at least
  }
}

// A run that leaves its files and console to the process's end (the
// program's) writes what a run that frees them writes: no file waits for their end.
TEST(HeadlessConvert, ARunThatKeepsItsFilesToTheEndWritesTheSame) {
  orvtest::TempDir tmp;
  const fs::path file = tmp.path() / "mail.pst";
  WriteMailFile(file, {{L"Inbox", OrvaneMIMEEngineCommon::FolderTypeMail, {"a", "b"}},
                       {L"Sent", OrvaneMIMEEngineCommon::FolderTypeMail, {"c"}}});
  struct Written {
    int status;
    std::string report;
    std::map<std::string, std::string> logs;  // by path below the output folder
    std::vector<std::string> files;
  };
  auto convert = [&](const std::string& name, bool keep) {
    const fs::path root = tmp.path() / name;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Written written;
    written.status = RunHeadless({"--convert", file.string(), "--format", "eml", "--out", root.string()}, out, err,
                                 {}, keep);
    auto masked = [&](std::string text) {
      const std::string path = root.string();
      for (std::size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), "OUT");
      return text;
    };
    written.report = masked(Drain(out));
    Drain(err);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string path = fs::relative(entry.path(), root).string();
      written.files.push_back(path);
      if (entry.path().extension() == ".txt") written.logs[path] = masked(ReadAll(entry.path()));
    }
    std::sort(written.files.begin(), written.files.end());
    return written;
  };
  const Written freed = convert("freed", false);
  const Written kept = convert("kept", true);
  EXPECT_EQ(kept.status, kExitSuccess);
  EXPECT_EQ(kept.status, freed.status);
  EXPECT_EQ(kept.report, freed.report);
  EXPECT_EQ(kept.logs, freed.logs);
  EXPECT_EQ(kept.files, freed.files);
  EXPECT_EQ(kept.logs.size(), 1u);
}

// The steps a run holds back (closer together than its step interval) are
// shown before it ends, its last one too: on a terminal the console ends its
// progress line when the run ends, after the last step.
TEST(HeadlessConvert, ARunShowsTheStepsItHeldBackBeforeItEnds) {
  orvtest::TempDir tmp;
  std::vector<FolderSpec> folders;
  for (int f = 0; f < 2; ++f)
    folders.push_back({L"Folder " + std::to_wstring(f), OrvaneMIMEEngineCommon::FolderTypeMail, {"a", "b"}});
  const fs::path file = tmp.path() / "folders.pst";
  WriteMailFile(file, folders);

  struct Row {
    const char* name;
    std::chrono::milliseconds stepInterval;
  };
  for (const Row& row : {Row{"every step posted", std::chrono::milliseconds(0)},
                         Row{"each folder's first step and the last posted", std::chrono::hours(1)}}) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<bool, std::wstring>> shown;  // running?, the line
    const Captured result = Headless(
        {"--convert", file.string(), "--format", "mbox", "--out", (tmp.path() / row.name).string(), "--threads", "1"},
        [&](HeadlessRun& headless) {
          headless.progress.stepInterval = row.stepInterval;
          headless.progress.onChanged = [&headless, &shown, console = headless.progress.onChanged](ProgressField field) {
            if (field == ProgressField::OverallItemsLabel)
              shown.emplace_back(headless.running, ConsoleProgressView::Line(headless.progress.display()));
            console(field);
          };
        });
    EXPECT_EQ(result.status, kExitSuccess) << result.err;
    ASSERT_EQ(shown.size(), 4u);
    for (const auto& [running, line] : shown) EXPECT_TRUE(running) << line;
    EXPECT_NE(shown.back().second.find(L"Overall: Items [ 4 / 4 ]"), std::wstring::npos);
  }
}

TEST(HeadlessConvert, InterruptCancels) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  auto result = Headless({"--convert", orvtest::Fixture("enron.pst").string(), orvtest::Fixture("simple.pst").string(),
                          "--format", "eml", "--out", tmp.path().string()},
                         [](HeadlessRun& headless) {
                           headless.progress.stepGate = [&headless, first = true]() mutable {
                             if (!first) return;
                             first = false;
                             std::raise(SIGINT);  // Ctrl-C after the first item
                             while (!headless.progress.isCanceled()) std::this_thread::yield();
                           };
                         });
  EXPECT_EQ(result.status, kExitCancelled);
  EXPECT_THAT(result.out, HasSubstr("Operation aborted. Data was Partially exported."));
  EXPECT_FALSE(fs::exists(tmp.path() / "Converted Data" / "simple.pst"));
}

// Ctrl-C delivered right after the last item, on one thread and on several:
// the exit status, the report and the log are those of the run left alone.
TEST(HeadlessConvert, InterruptAfterTheLastItemChangesNothing) {
  ORV_REQUIRE_FIXTURES();
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    orvtest::TempDir tmp;
    auto args = [&](const fs::path& out) {
      return std::vector<std::string>{"--convert", orvtest::Fixture("support.pst").string(),
                                      orvtest::Fixture("simple.pst").string(), "--format", "mbox", "--out",
                                      out.string(), "--threads", threads};
    };
    int total = 0;
    const auto quiet = Headless(args(tmp.path() / "quiet"), [&](HeadlessRun& headless) {
      headless.progress.stepGate = [&total] { ++total; };
    });
    ASSERT_GE(total, 2);
    int steps = 0;
    const auto interrupted = Headless(args(tmp.path() / "interrupted"), [&](HeadlessRun& headless) {
      headless.progress.stepGate = [&headless, &steps, total] {
        if (++steps != total) return;
        std::raise(SIGINT);  // Ctrl-C after the last item
        while (!headless.progress.isCanceled()) std::this_thread::yield();
      };
    });
    EXPECT_EQ(steps, total);
    EXPECT_EQ(interrupted.status, quiet.status);
    EXPECT_EQ(quiet.status, kExitSuccess) << quiet.err;
    auto masked = [&](std::string text, const char* run) {
      const std::string dir = (tmp.path() / run).string();
      for (std::size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "<out>");
      return text;
    };
    EXPECT_EQ(masked(interrupted.out, "interrupted"), masked(quiet.out, "quiet"));
    const auto log = [&](const char* run) {
      return masked(ReadAll(tmp.path() / run / "Converted Data" / "Detailed Conversion Report.txt"), run);
    };
    EXPECT_EQ(log("interrupted"), log("quiet"));
    EXPECT_THAT(log("interrupted"), ::testing::Not(HasSubstr("canceled")));
  }
}

// Ctrl-C while the files load: the load stops and nothing is converted.
TEST(HeadlessConvert, InterruptWhileLoadingCancels) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  auto result = Headless({"--convert", orvtest::Fixture("enron.pst").string(), orvtest::Fixture("simple.pst").string(),
                          "--format", "eml", "--out", tmp.path().string()},
                         [](HeadlessRun& headless) {
                           headless.storeFactory = [make = headless.storeFactory,
                                                      first = true](const std::string& path) mutable {
                             if (first) std::raise(SIGINT);  // Ctrl-C as the first file is opened
                             first = false;
                             return make(path);
                           };
                         });
  EXPECT_EQ(result.status, kExitCancelled);
  EXPECT_THAT(result.err, HasSubstr("Cancelled."));
  EXPECT_FALSE(fs::exists(tmp.path() / "Converted Data"));
}

// The last write of a file (the merged calendar's closing line) or its close
// failing, as on a full disk or at an NFS server's close: the calendar's event
// counts written incomplete (the file holds it but lacks its end) or failed,
// as does a contact whose own file's close fails, the first item of its
// folder; the file is converted in part, and the run exits 3, never saying it
// completed successfully.
TEST(HeadlessConvert, AFileWhoseEndFailsCostsItsItems) {
  ORV_REQUIRE_FIXTURES();
  if (!orvtest::DescriptorFaultsAvailable()) GTEST_SKIP() << "no descriptor faults under a sanitizer";
  const std::string lost =
      "Total number of items processed in all files:2\r\nTotal number of items written incomplete in all "
      "files:0\r\nTotal number of items failed in all files:1";
  const struct {
    const char* name;
    const char* file;     // below the file's own folder
    orvtest::FaultAt at;  // armed once the calendar's event is written, or before the run for a contact's
    const char* cost;     // the ERROR line's end
    std::string totals;
  } rows[] = {
      {"the calendar's closing line", "Calendar/Calendar/Calendar.ics", orvtest::FaultAt::Write,
       ": the file lacks its end; 1 item written to it is incomplete.",
       "Total number of items processed in all files:3\r\nTotal number of items written incomplete in all "
       "files:1\r\nTotal number of items failed in all files:0"},
      {"the calendar's close", "Calendar/Calendar/Calendar.ics", orvtest::FaultAt::Close,
       ": 1 item written to it is lost.", lost},
      {"a contact's close", "Contacts/Contacts/contact name 1.vcf", orvtest::FaultAt::Close,
       ": 1 item written to it is lost.", lost},
  };
  const std::string file = orvtest::Fixture("dist-list.pst").string();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    const fs::path failing = tmp.path() / "Converted Data" / "dist-list.pst" / row.file;
    const bool calendar = fs::path(row.file).extension() == ".ics";
    const Captured result = Headless(
        {"--convert", file, "--format", "eml", "--out", tmp.path().string(), "--merge-calendar"},
        [&](HeadlessRun& headless) {
          if (!calendar) {
            ASSERT_TRUE(orvtest::FailNextOn(failing, row.at, ENOSPC));
            return;
          }
          // After the calendar's only event, its file's next write is the closing line.
          headless.progress.stepGate = [&, armed = false]() mutable {
            if (!armed && fs::exists(failing)) armed = orvtest::FailNextOn(failing, row.at, ENOSPC);
          };
        });
    ASSERT_TRUE(orvtest::FaultMet());
    EXPECT_EQ(result.status, kExitItemsFailed) << result.out;
    const std::string log = ReadAll(tmp.path() / "Converted Data" / "Detailed Conversion Report.txt");
    EXPECT_THAT(log, HasSubstr("ERROR : Error while writing file: " + failing.string() + " (No space left on device)" +
                               row.cost));
    EXPECT_THAT(log, HasSubstr(row.totals));
    for (const std::string* text : {&log, &result.out}) {
      EXPECT_THAT(*text, HasSubstr(file + " - converted in part: "));
      EXPECT_THAT(*text, ::testing::Not(HasSubstr("completed successfully")));
    }
  }
}

// A line of the log that could not be written (a full disk met by the log
// alone): every item converted, yet the log is no whole account of the run,
// so the run ends with warnings and exits 3, never saying it completed
// successfully.
TEST(HeadlessConvert, ALogLineThatCouldNotBeWrittenEndsWithWarnings) {
  ORV_REQUIRE_FIXTURES();
  if (!orvtest::DescriptorFaultsAvailable()) GTEST_SKIP() << "no descriptor faults under a sanitizer";
  orvtest::TempDir tmp;
  const fs::path log = tmp.path() / "Converted Data" / "Detailed Conversion Report.txt";
  const Captured result =
      Headless({"--convert", orvtest::Fixture("dist-list.pst").string(), "--format", "eml", "--out",
                tmp.path().string()},
               [&](HeadlessRun& headless) {
                 headless.progress.stepGate = [&, armed = false]() mutable {
                   if (!armed && fs::exists(log)) armed = orvtest::FailNextOn(log, orvtest::FaultAt::Write, ENOSPC);
                 };
               });
  ASSERT_TRUE(orvtest::FaultMet());
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out;
  EXPECT_THAT(result.out, HasSubstr("Operation Completed with warnings."));
  EXPECT_THAT(result.out, HasSubstr("could not be written (No space left on device)"));
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("Operation Completed Successfully.")));
}

// The conversion onto a full output disk, in this process: a file size limit
// (the signal it raises ignored, so writes fail with EFBIG) stands for it, as
// a full tmpfs would leave no room for the log's own last lines either. The
// item that met it says why, the run stops there as an error, and the files
// it did not convert are named with the same cause, in the log and the report.
void ConvertOntoAFullDisk(const fs::path& out) {
  const std::string cause = "File too large";
  fs::create_directories(out);
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  limit.rlim_cur = 512 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string enron = orvtest::Fixture("enron.pst").string();
  const std::string simple = orvtest::Fixture("simple.pst").string();
  const std::string support = orvtest::Fixture("support.pst").string();
  auto result = Headless({"--convert", enron, simple, support, "--format", "mbox", "--out", out.string()});
  EXPECT_EQ(result.status, kExitError) << result.err;
  // Items of enron were written before the limit: items lost, not a run that wrote nothing.
  EXPECT_EQ(result.out.rfind("Operation Completed but few emails skipped.\n", 0), 0u) << result.out;
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  // The line that begins with `start`, without its line end.
  const auto line = [](const std::string& text, const std::string& start) {
    const std::size_t at = text.find(start);
    if (at == std::string::npos) return std::string();
    return text.substr(at, text.find_first_of("\r\n", at) - at);
  };
  for (const std::string* text : std::initializer_list<const std::string*>{&log, &result.out}) {
    EXPECT_THAT(line(*text, enron + " - converted in part: "), HasSubstr(cause));
    EXPECT_THAT(line(*text, simple + " - not converted: "), HasSubstr(cause));
    EXPECT_THAT(line(*text, support + " - not converted: "), HasSubstr(cause));
  }
  // The cause once per failed item: in the output's own line right above the
  // item's ERROR line, not again under it. Besides, only the lines naming the
  // files not converted give it.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.find("\r\n", at), log.size());
    lines.push_back(log.substr(at, end - at));
    at = end + 2;
  }
  std::size_t errors = 0, naming = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "ERROR : Error occurred while converting this item.") {
      ++errors;
      EXPECT_THAT(i > 0 ? lines[i - 1] : std::string(), HasSubstr(cause));
    }
    const bool fileLine = lines[i].find(" - converted in part: ") != std::string::npos ||
                          lines[i].find(" - not converted: ") != std::string::npos;
    if (!fileLine && lines[i].find(cause) != std::string::npos) ++naming;
  }
  EXPECT_GE(errors, 1u);
  EXPECT_EQ(naming, errors) << log;
  EXPECT_EQ(log.find("Reason: "), std::string::npos);
  EXPECT_EQ(log.find("Processing Content From: " + simple), std::string::npos);
}

// Runs one test of this file again in a child process with `variable` set to
// `out`, and gives its exit status (-1 when it did not exit).
int RunTestInChild(const std::string& test, const std::string& variable, const fs::path& out) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("GTEST_", 0) != 0) env.emplace_back(*e);
  env.push_back(variable + "=" + out.string());
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=HeadlessConvert." + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(HeadlessConvert, AFullDiskNamesTheCauseAndTheFilesNotConverted) {
  ORV_REQUIRE_FIXTURES();
  if (const char* out = std::getenv("ORV_FULL_DISK_CHILD")) {
    ConvertOntoAFullDisk(out);
    return;
  }
  orvtest::TempDir tmp;
  EXPECT_EQ(RunTestInChild("AFullDiskNamesTheCauseAndTheFilesNotConverted", "ORV_FULL_DISK_CHILD", tmp.path() / "out"),
            0)
      << "the conversion onto a full disk failed its checks";
}

// The program itself under a file-size limit, as `ulimit -f` sets one, with
// SIGXFSZ as the system leaves it (exec keeps an ignored signal ignored, so
// the child puts it back): the program ignores it on its own and tells the
// refused write like a full disk. `out` gets the run's stdout and stderr; the
// status of the process, or 128 + the signal that ended it.
int RunProgramWithFileSizeLimit(const std::vector<std::string>& args, rlim_t limit, const fs::path& out) {
  std::vector<char*> argv = {const_cast<char*>(ORV_CONVERTER_PATH)};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ORV_RESOURCES_DIR=", 0) != 0) env.push_back(*e);
  env.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {  // only async-signal-safe calls until exec
    struct rlimit small {};
    getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = limit;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);  // made before the limit holds
    if (fd < 0 || setrlimit(RLIMIT_FSIZE, &small) != 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(120);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGXFSZ, &standard, nullptr);
    execve(argv[0], argv.data(), env.data());
    _exit(121);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Once killed by the limit in every format: exit 153, a log that stopped
// mid-item without totals, and a cut message of exactly the limit's size.
TEST(HeadlessConvert, AFileSizeLimitIsToldLikeAFullDisk) {
  ORV_REQUIRE_FIXTURES();
  constexpr rlim_t kLimit = 256 * 1024;
  const std::string enron = orvtest::Fixture("enron.pst").string();
  const std::string simple = orvtest::Fixture("simple.pst").string();
  for (const char* format : {"eml", "mbox", "apple", "entourage"}) {
    SCOPED_TRACE(format);
    orvtest::TempDir tmp;
    const fs::path out = tmp.path() / "out";
    const fs::path said = tmp.path() / "said.txt";
    const int status =
        RunProgramWithFileSizeLimit({"--convert", enron, simple, "--format", format, "--out", out.string()}, kLimit, said);
    const std::string report = ReadAll(said);
    EXPECT_EQ(status, kExitError) << report;
    EXPECT_THAT(report, HasSubstr("(File too large)"));
    EXPECT_THAT(report, HasSubstr(simple + " - not converted: "));
    const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
    EXPECT_THAT(log, HasSubstr("(File too large)\r\nERROR : Error occurred while converting this item.\r\n"));
    EXPECT_THAT(log, HasSubstr("Summary of the whole run: 2 files"));
    EXPECT_THAT(log, HasSubstr("Total number of items skipped in all files:"));
    EXPECT_THAT(log, HasSubstr(simple + " - not converted: "));
    // The file the limit cut is gone: nothing left holds exactly the limit's bytes.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      EXPECT_NE(entry.file_size(), kLimit) << entry.path();
    }
    EXPECT_GT(files, 1u);  // the log and what was written before the limit
  }
}

// A file system that fills up: a 1 MB tmpfs over the output folder, in a
// mount namespace of the child's own. The cause, the files not converted and
// the run's totals reach the log, and the room it held on disk past its end
// is given back.
constexpr int kNoMountNamespace = 77;
void ConvertOntoAFullFileSystem(const fs::path& out) {
  fs::create_directories(out);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", out.c_str(), "tmpfs", 0, "size=1m") != 0)
    std::_Exit(kNoMountNamespace);
  const std::string enron = orvtest::Fixture("enron.pst").string();
  const std::string simple = orvtest::Fixture("simple.pst").string();
  auto result = Headless({"--convert", enron, simple, "--format", "mbox", "--out", out.string()});
  EXPECT_EQ(result.status, kExitError) << result.err;
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  EXPECT_THAT(log, HasSubstr("(No space left on device)\r\nERROR : Error occurred while converting this item.\r\n"));
  EXPECT_THAT(log, HasSubstr(simple + " - not converted: "));
  EXPECT_THAT(log, HasSubstr("Summary of the whole run: 2 files"));
  // Its last lines, whole: the totals and the files not converted.
  EXPECT_THAT(log, HasSubstr("Total number of items skipped in all files:"));
  const std::size_t lastLine = log.rfind("\r\n", log.size() - 3);
  ASSERT_NE(lastLine, std::string::npos);
  EXPECT_EQ(log.substr(lastLine + 2, 8 + simple.size()), "ERROR : " + simple);
  EXPECT_THAT(log.substr(lastLine), ::testing::EndsWith("(No space left on device)\r\n"));
  // The room held past the end is given back: the file takes no more than its size.
  struct stat st {};
  ASSERT_EQ(::stat((out / "Converted Data" / "Detailed Conversion Report.txt").c_str(), &st), 0);
  EXPECT_LE(st.st_blocks * 512, st.st_size + 4096);
}

TEST(HeadlessConvert, AFullFileSystemStillGetsTheLogsLastLines) {
  ORV_REQUIRE_FIXTURES();
  if (const char* out = std::getenv("ORV_FULL_FS_CHILD")) {
    ConvertOntoAFullFileSystem(out);
    return;
  }
  orvtest::TempDir tmp;
  const int status = RunTestInChild("AFullFileSystemStillGetsTheLogsLastLines", "ORV_FULL_FS_CHILD", tmp.path() / "out");
  if (status == kNoMountNamespace) GTEST_SKIP() << "no mount namespace here to make a small file system";
  EXPECT_EQ(status, 0) << "the conversion onto a full file system failed its checks";
}

// A destination on a read-only file system (a tmpfs mounted read-only in a
// mount namespace of the child's own) is named as such, never as a possible
// permission problem.
void ConvertOntoAReadOnlyFileSystem(const fs::path& out) {
  fs::create_directories(out);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", out.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
    std::_Exit(kNoMountNamespace);
  auto result = Headless({"--convert", orvtest::Fixture("simple.pst").string(), "--format", "eml", "--out",
                          out.string()});
  EXPECT_EQ(result.status, kExitError);
  EXPECT_THAT(result.err, HasSubstr("Failed to save converted data at following path:"));
  EXPECT_THAT(result.err, HasSubstr("Reason: Read-only file system"));
  EXPECT_EQ(result.err.find("permission"), std::string::npos);
}

TEST(HeadlessConvert, AReadOnlyFileSystemIsNamedAsSuch) {
  ORV_REQUIRE_FIXTURES();
  if (const char* out = std::getenv("ORV_READ_ONLY_CHILD")) {
    ConvertOntoAReadOnlyFileSystem(out);
    return;
  }
  orvtest::TempDir tmp;
  const int status = RunTestInChild("AReadOnlyFileSystemIsNamedAsSuch", "ORV_READ_ONLY_CHILD", tmp.path() / "out");
  if (status == kNoMountNamespace) GTEST_SKIP() << "no mount namespace here to make a read-only file system";
  EXPECT_EQ(status, 0) << "the conversion onto a read-only file system failed its checks";
}

// Where /proc is not mounted (hidden here in a mount namespace of the child's
// own), the looks go by name: a log in place is told saved there, never
// "moved or removed" for want of a kernel path; one removed mid-run counts as
// lines of the log lost (exit 3).
void ConvertWithoutProc(const fs::path& out) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/proc", "tmpfs", 0, "size=1m") != 0)
    std::_Exit(kNoMountNamespace);
  if (fs::exists("/proc/self/fd")) std::_Exit(kNoMountNamespace);
  const fs::path file = out.parent_path() / "mail.pst";
  struct Row {
    const char* name;
    bool removeLog;  // after the second item
    int status;
    const char* footer;
  };
  for (const Row& row :
       {Row{"log in place", false, kExitSuccess, "\nA detailed Log Report is saved at following path:\n"},
        Row{"log removed", true, kExitItemsFailed,
            "\nThe detailed Log Report is not whole: it was moved, removed or replaced during the run.\n"}}) {
    SCOPED_TRACE(row.name);
    const fs::path dest = out / row.name;
    const Captured result = Headless(
        {"--convert", file.string(), "--format", "eml", "--out", dest.string()}, [&](HeadlessRun& headless) {
          if (row.removeLog)
            headless.progress.stepGate = [&, steps = 0]() mutable {
              if (++steps == 2) fs::remove(dest / "Converted Data" / "Detailed Conversion Report.txt");
            };
        });
    EXPECT_EQ(result.status, row.status) << result.out;
    EXPECT_THAT(result.out, HasSubstr(row.footer)) << result.out;
    EXPECT_THAT(result.out, HasSubstr("\nConverted Data is saved at following path:\n")) << result.out;
  }
}

TEST(HeadlessConvert, WithoutProcTheLooksGoByName) {
  if (const char* out = std::getenv("ORV_NO_PROC_CHILD")) {
    ConvertWithoutProc(out);
    return;
  }
  orvtest::TempDir tmp;
  WriteMailFile(tmp.path() / "mail.pst", {{L"Inbox", OrvaneMIMEEngineCommon::FolderTypeMail, {"a", "b", "c"}}});
  const int status = RunTestInChild("WithoutProcTheLooksGoByName", "ORV_NO_PROC_CHILD", tmp.path() / "out");
  if (status == kNoMountNamespace) GTEST_SKIP() << "no mount namespace here to hide /proc in";
  EXPECT_EQ(status, 0) << "the conversions without /proc failed their checks";
}

TEST(HeadlessConvert, ADamagedFileAmongGoodOnesIsAnErrorAndTheOthersConvert) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  auto result = Headless({"--convert", orvtest::Fixture("simple.pst").string(),
                          orvtest::Fixture("damaged/truncated-in-header.bin").string(),
                          orvtest::Fixture("attachAndInline.pst").string(), "--format", "eml", "--out",
                          tmp.path().string()});
  EXPECT_EQ(result.status, kExitError);
  EXPECT_THAT(result.err, HasSubstr("ERROR: Error occurred while loading a PST file: Failed to load following PST file: " +
                                    orvtest::Fixture("damaged/truncated-in-header.bin").string()));
  // Not a success, nor a failure: one of the files was not converted, the others were.
  EXPECT_EQ(result.out.rfind("Operation Completed with errors.\n", 0), 0u) << result.out;
  EXPECT_THAT(result.out, HasSubstr("Summary of the whole run: 3 files, 2 converted, 1 not converted\n"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Converted Data" / "simple.pst" / "Mails"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Converted Data" / "attachAndInline.pst" / "Mails"));

  // None loaded: nothing converted, but the log names the file with why.
  orvtest::TempDir none;
  auto failed = Headless({"--convert", orvtest::Fixture("damaged/truncated-in-header.bin").string(), "--format", "eml",
                          "--out", none.path().string()});
  EXPECT_EQ(failed.status, kExitError);
  EXPECT_THAT(ReadAll(none.path() / "Converted Data" / "Detailed Conversion Report.txt"),
              HasSubstr(orvtest::Fixture("damaged/truncated-in-header.bin").string() + " - not loaded: "));
}

// A copy of `from` at `to` with `count` pages of 4096 bytes from page `first`
// overwritten by bytes of a fixed seed: the same damage at every run.
void DamagedCopy(const fs::path& from, const fs::path& to, std::uint64_t first, std::uint64_t count) {
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  std::mt19937 random(44);
  std::string page(4096, '\0');
  std::fstream out(to, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(first * page.size()));
  for (std::uint64_t i = 0; i < count; ++i) {
    for (char& c : page) c = static_cast<char>(random());
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
  }
  ASSERT_TRUE(out.good());
}

const char kNotDelivered[] =
    "ERROR : Failed to retrieve item from data source. Please check if backup location is accessible or network issue "
    "in case backup is stored at cloud.\r\n";

// The line under each ERROR line of an item the source could not deliver.
std::vector<std::string> LinesUnderNotDelivered(const std::string& log) {
  std::vector<std::string> lines;
  const std::string error = kNotDelivered;
  for (std::size_t at = log.find(error); at != std::string::npos; at = log.find(error, at + 1)) {
    const std::size_t from = at + error.size();
    lines.push_back(log.substr(from, log.find("\r\n", from) - from));
  }
  return lines;
}

// A damaged file costs only its damaged items: the healthy files after it are
// converted whole, as by a run of their own; the run ends with status 3; and
// under the ERROR line of each item the damaged file could not deliver, a line
// names that item and says why.
TEST(HeadlessConvert, ADamagedFileCostsOnlyItsDamagedItems) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const fs::path damaged = tmp.path() / "corrupt.pst";
  DamagedCopy(orvtest::Fixture("enron.pst"), damaged, 500, 200);
  const std::string simple = orvtest::Fixture("simple.pst").string();
  const std::string outlook = orvtest::Fixture("outlook2019.pst").string();
  auto alone = Headless({"--convert", simple, outlook, "--format", "eml", "--out", (tmp.path() / "alone").string()});
  ASSERT_EQ(alone.status, kExitSuccess) << alone.out << alone.err;
  const fs::path all = tmp.path() / "all";
  auto result = Headless({"--convert", damaged.string(), simple, outlook, "--format", "eml", "--out", all.string()});
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
  // The damaged file lost items: converted in part, with their count.
  EXPECT_THAT(result.out, HasSubstr("Summary of the whole run: 3 files, 2 converted, 1 converted in part\n"));
  EXPECT_THAT(result.out, HasSubstr("\n" + damaged.string() + " - converted in part: "));
  for (const char* healthy : {"simple.pst", "outlook2019.pst"}) {
    SCOPED_TRACE(healthy);
    const auto written = apptest::Tree(all / "Converted Data" / healthy);
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(written, apptest::Tree(tmp.path() / "alone" / "Converted Data" / healthy));
  }
  const std::string log = ReadAll(all / "Converted Data" / "Detailed Conversion Report.txt");
  const auto named = LinesUnderNotDelivered(log);
  ASSERT_FALSE(named.empty()) << log;
  static const std::regex naming(
      R"(Item [1-9][0-9]* of folder /.+/ \(node 0x[0-9a-f]+(, subject ".*")?\) could not be read: .+)");
  for (const auto& line : named) EXPECT_TRUE(std::regex_match(line, naming)) << line;
  // Every ERROR line of the run is one of those.
  std::size_t errors = 0;
  for (std::size_t at = log.find("\nERROR"); at != std::string::npos; at = log.find("\nERROR", at + 1)) ++errors;
  EXPECT_EQ(errors, named.size()) << log;
  EXPECT_THAT(log, HasSubstr("Total number of items failed in all files:" + std::to_string(named.size()) + "\r\n"));
}

// The same without the real files: a file of our own writer whose messages at
// three places cannot be opened, before two healthy ones. The undelivered
// items are named by their position, their node and the subject their row in
// the folder's contents table still gives.
TEST(HeadlessConvert, AFileWithUnopenableItemsCostsOnlyThoseItems) {
  orvtest::TempDir tmp;
  const auto damaged = orvtest::WriteUnopenableItemsStore(tmp.path() / "damaged.pst", 6, {0, 3, 5});
  const fs::path first = tmp.path() / "first.pst";
  const fs::path second = tmp.path() / "second.pst";
  WriteMailFile(first, {{L"Inbox", OrvaneMIMEEngineCommon::FolderTypeMail, {"one", "two"}}});
  WriteMailFile(second, {{L"Archive", OrvaneMIMEEngineCommon::FolderTypeMail, {"three"}},
                        {L"Sent", OrvaneMIMEEngineCommon::FolderTypeMail, {"four"}}});
  auto alone = Headless({"--convert", first.string(), second.string(), "--format", "mbox", "--out",
                         (tmp.path() / "alone").string()});
  ASSERT_EQ(alone.status, kExitSuccess) << alone.out << alone.err;
  const fs::path all = tmp.path() / "all";
  auto result = Headless({"--convert", damaged.path.string(), first.string(), second.string(), "--format", "mbox",
                          "--out", all.string()});
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("Summary of the whole run: 3 files, 2 converted, 1 converted in part\n"));
  EXPECT_THAT(result.out, HasSubstr("Files not converted:\n" + damaged.path.string() +
                                    " - converted in part: 3 items failed, the first: wrong block id\n"));
  for (const char* healthy : {"first.pst", "second.pst"}) {
    SCOPED_TRACE(healthy);
    // Separator lines of messages without a date take the time they are written.
    static const std::regex separator("(^|\n)From - [^\n]*");
    auto tree = [](const fs::path& dir) {
      auto files = apptest::Tree(dir);
      for (auto& [name, text] : files) text = std::regex_replace(text, separator, "$1From - <now>");
      return files;
    };
    EXPECT_EQ(tree(all / "Converted Data" / healthy), tree(tmp.path() / "alone" / "Converted Data" / healthy));
  }
  const std::string log = ReadAll(all / "Converted Data" / "Detailed Conversion Report.txt");
  std::vector<std::string> expected;
  for (const int i : {0, 3, 5})
    expected.push_back("Item " + std::to_string(i + 1) + " of folder /Inbox/ (node " +
                       pstdb::to_hex(damaged.ids[i]) + ", subject \"message " + std::to_string(i) +
                       "\") could not be read: wrong block id");
  EXPECT_EQ(LinesUnderNotDelivered(log), expected) << log;
  EXPECT_THAT(log, HasSubstr("Total number of items processed:3\r\nTotal number of items failed:3"));
}

TEST(HeadlessConvert, TheChosenCodePageGivesTheJapaneseSubject) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  auto result = Headless({"--convert", orvtest::Fixture("nonUnicodeCP932.pst").string(), "--format", "eml", "--out",
                          tmp.path().string(), "--encoding", "932"});
  ASSERT_EQ(result.status, kExitSuccess) << result.err;
  std::vector<fs::path> emls;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
    if (entry.path().extension() == ".eml") emls.push_back(entry.path());
  ASSERT_EQ(emls.size(), 1u);
  // Python's email package reads the subject back.
  const std::string command =
      "python3 -c \"import email,email.policy,sys; m=email.message_from_binary_file(open(sys.argv[1],'rb'),"
      "policy=email.policy.default); sys.stdout.buffer.write(str(m['subject']).encode('utf-8'))\" '" +
      emls[0].string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(buffer, n), "\u65e5\u672c\u8a9e Non Unicode \u30bf\u30a4\u30c8\u30eb");
}

// A copy of enron.pst at `to` whose last node B-tree leaf (messages, not the
// store's own nodes) is damaged: it opens with a warning that counts the
// entries lost, and the items beneath the page fail one by one.
void CopyWithDamagedNodePage(const fs::path& to) {
  const auto source = orvtest::Fixture("enron.pst");
  pstdb::page_reference leaf;
  {
    auto db = pstdb::open_database(source.wstring(), true);
    auto root = std::dynamic_pointer_cast<pstdb::nbt_nonleaf_page>(db->read_nbt_root());
    ASSERT_TRUE(root);
    ASSERT_GE(root->entry_count(), 3u);
    leaf = root->entries()[root->entry_count() - 1].ref;
  }
  fs::copy_file(source, to);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  std::fstream file(to, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(static_cast<std::streamoff>(leaf.offset + 498));  // the page's signature
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x01);
  file.seekp(static_cast<std::streamoff>(leaf.offset + 498));
  file.write(&byte, 1);
  ASSERT_TRUE(file.good());
}

// The line of `text` that starts at or after `at`, without its end.
std::string LineAt(const std::string& text, std::size_t at) {
  const std::size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  return text.substr(start, text.find("\r\n", at) - start);
}

// Every line about a file stands in that file's block: a damaged file between
// two healthy ones has the warnings of its opening under its own "Processing
// Content From" line, not at the end of the file before it, and it counts as
// converted in part, with the items it lost.
TEST(HeadlessConvert, ADamagedFileHasItsWarningsInItsOwnBlockAndIsConvertedInPart) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const fs::path damaged = tmp.path() / "enron-damaged.pst";
  CopyWithDamagedNodePage(damaged);
  const std::string simple = orvtest::Fixture("simple.pst").string();
  const std::string outlook = orvtest::Fixture("outlook2019.pst").string();
  auto result = Headless({"--convert", simple, damaged.string(), outlook, "--format", "eml", "--out",
                          tmp.path().string()});
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
  const std::string log = ReadAll(tmp.path() / "Converted Data" / "Detailed Conversion Report.txt");
  const std::size_t warning = log.find("WARNING: NBT page ");
  ASSERT_NE(warning, std::string::npos) << log;
  const std::size_t block = log.rfind("Processing Content From: ", warning);
  ASSERT_NE(block, std::string::npos);
  EXPECT_EQ(LineAt(log, block), "Processing Content From: " + damaged.string());
  // Right under the banner, before the file's first folder.
  EXPECT_EQ(log.find("Begin processing Folder: ", block), log.find("Begin processing Folder: ", warning));
  const std::size_t next = log.find("Processing Content From: ", warning);
  ASSERT_NE(next, std::string::npos);
  EXPECT_EQ(LineAt(log, next), "Processing Content From: " + outlook);
  EXPECT_THAT(result.out, HasSubstr("Summary of the whole run: 3 files, 2 converted, 1 converted in part\n"));
  EXPECT_THAT(result.out, HasSubstr("Files not converted:\n" + damaged.string() + " - converted in part: "));
  EXPECT_THAT(result.out, HasSubstr("Operation Completed but few emails skipped."));
}

// "Saved As:" names only what is there after the run: with both merge options,
// a folder whose contacts were all skipped (nothing to show) writes no file
// and gets no "Saved As:" line.
TEST(HeadlessConvert, EverySavedAsPathIsThere) {
  ORV_REQUIRE_FIXTURES();
  for (const char* format : {"eml", "mbox"}) {
    SCOPED_TRACE(format);
    orvtest::TempDir tmp;
    Headless({"--convert", orvtest::Fixture("mtnman1965@outlook.com.ost").string(), "--format", format, "--out",
              tmp.path().string(), "--merge-contacts", "--merge-calendar"});
    const std::string log = ReadAll(tmp.path() / "Converted Data" / "Detailed Conversion Report.txt");
    ASSERT_FALSE(log.empty());
    std::size_t saved = 0, merged = 0;
    const std::string mark = "\r\nSaved As: ";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const std::size_t from = at + mark.size();
      const std::string path = log.substr(from, log.find("\r\n", from) - from);
      ++saved;
      if (path.ends_with(".vcf") || path.ends_with(".ics")) ++merged;
      EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_GT(saved, 0u);
    EXPECT_GT(merged, 0u);
    // The skipped contacts are still told.
    EXPECT_THAT(log, HasSubstr("WARNING: Skipped (not converted): the contact has nothing to show"));
  }
}

// Damage where the walk starts and in a folder's count, in one run of two
// copies of simple.pst: the root folder's first hierarchy row names a node the
// file does not hold (its block's CRC made right), and the top folder counts
// 0x7FFFFFFF items. Each file is told in its own lines and converted in part,
// with its one message written and none counted lost.
TEST(HeadlessConvert, DamageWhereTheWalkStartsIsToldAndCostsNoItem) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const fs::path root = tmp.path() / "root.pst";
  const fs::path count = tmp.path() / "count.pst";
  fs::copy_file(orvtest::Fixture("simple.pst"), root);
  fs::copy_file(orvtest::Fixture("simple.pst"), count);
  orvtest::FlipInNodeBlock(root, 0x12d, 92338, 0x01, true);
  orvtest::SetStoredCount(count, 0x8022, 0x7FFFFFFF);
  // The top of the tree holds the file's message, so it has lines of its own:
  // its unreadable name is told there and in those of the folder below it.
  const fs::path top = tmp.path() / "top.pst";
  fs::copy_file(orvtest::Fixture("simple.pst"), top);
  orvtest::FlipInNodeBlock(top, 0x8022, 23872, 0x20, false);
  // A letter of the top's name changed with its block's CRC made right: its
  // row in the root folder's list still names it as it was.
  const fs::path named = tmp.path() / "named.pst";
  fs::copy_file(orvtest::Fixture("simple.pst"), named);
  orvtest::FlipInNodeBlock(named, 0x8022, 23946, 0x20, true);
  const fs::path out = tmp.path() / "out";
  const auto result = Headless({"--convert", root.string(), count.string(), top.string(), named.string(), "--format",
                                "eml", "--out", out.string()});
  EXPECT_EQ(result.status, kExitItemsFailed) << result.out << result.err;
  const std::string log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  for (const std::string& line : {
           "Processing Content From: " + root.string() + "\r\nWARNING: the root folder (node 0x122): hierarchy row 0 "
           "names node 0x804c, which the file does not hold and the table's row index does not list there in " +
               root.string() + "; read what could be read.\r\n",
           "WARNING: the top of the folder tree (node 0x8022) was found through the message store, not as the first "
           "sub-folder of the root folder (node 0x8042) in " + root.string(),
           std::string("WARNING: its count of items is damaged: it counts 2147483647, more than the 48 nodes the "
                       "file holds\r\n"),
           std::string("Total number of items processed in all files:4\r\n"),
           std::string("Total number of items failed in all files:0\r\n"),
           root.string() + " - converted in part: ",
           count.string() + " - converted in part: ",
           top.string() + " - converted in part: ",
           named.string() + " - converted in part: ",
           std::string("Begin processing Folder: /-- No Name --/\r\n"),
       })
    EXPECT_THAT(log, HasSubstr(line)) << log;
  const std::string topBlock = log.substr(log.find("Begin processing Folder: /-- No Name --/\r\n"));
  EXPECT_THAT(topBlock.substr(0, topBlock.find("End processing Folder")),
              HasSubstr("WARNING: the folder's name may be wrong: its properties could not be read")) << log;
  EXPECT_THAT(log, HasSubstr("WARNING: the folder's path may be wrong: the name of folder /-- No Name --/ may be "
                             "wrong: its properties could not be read")) << log;
  const std::string namedBlock = log.substr(log.find("Processing Content From: " + named.string()));
  EXPECT_THAT(namedBlock.substr(0, namedBlock.find("End processing Folder")),
              HasSubstr("WARNING: the folder's name may be wrong: its properties name it \"")) << log;
  EXPECT_THAT(namedBlock, HasSubstr("\", its row in its parent's list of sub-folders \"")) << log;
  EXPECT_EQ(log.find("This file holds no folder"), std::string::npos) << log;
  EXPECT_EQ(Occurrences(log, "Saved As: "), 4u) << log;
}

}  // namespace
}  // namespace OrvaneConverter
