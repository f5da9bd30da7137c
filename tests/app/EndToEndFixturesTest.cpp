// Every fixture through the headless command to EML: one file per e-mail of
// each source folder in a tree that mirrors the source folders, every file
// readable by GMime and Python's email package, a golden log for a small
// file, and the same output from two runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "AppTestSupport.h"
#include "app/ExportRun.h"
#include "app/HeadlessConvert.h"
#include "assets/AssetFolderBase.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "mime/MIMETestSupport.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// When errText is given, stderr is rewound and copied into it in 4096-byte chunks before both
// files are closed; stdout is discarded.
int Convert(const std::vector<std::string>& args, std::string* errText = nullptr) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = RunHeadless(args, out, err);
  if (errText) {
    std::rewind(err);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, err)) > 0) errText->append(buffer, n);
  }
  std::fclose(out);
  std::fclose(err);
  return status;
}

// Collects fixture paths relative to the fixtures folder, including the "damaged" subfolder,
// sorted for stable test names, with one placeholder when none exist.
std::vector<std::string> FixtureNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const char* sub : {"", "damaged"}) {
    for (const auto& entry : fs::directory_iterator(orvtest::FixturesDir() / sub, ec)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".pst" || ext == ".ost"))
        names.push_back((fs::path(sub) / entry.path().filename()).string());
    }
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("(no fixtures)");
  return names;
}

// The directory below Mails that mirrors `folder`, named as the EML store names it.
fs::path MirroredDirectory(const std::shared_ptr<IAssetFolder>& folder, const std::shared_ptr<IAssetFolder>& root) {
  // Walks up from the folder until it reaches root, which is excluded, then joins the names in
  // reverse so the path runs downward from the top folder; for root itself the path is empty.
  std::vector<std::wstring> names;
  for (auto f = folder; f && f != root; f = f->GetParent()) names.push_back(f->GetName(true));
  fs::path dir;
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    dir /= ToNarrowString(CleanFileName(AssetFolderBase::SafeFolderName(*it)));
  return dir;
}

// Counts items with status 0 whose asset is an e-mail; a folder whose iterator is null or fails to
// start counts 0.
std::int64_t CountEmails(const std::shared_ptr<IAssetFolder>& folder) {
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  if (!it || it->Start() != 0) return 0;
  std::int64_t count = 0;
  for (; it->HasMore(); it->Increment()) {
    auto item = it->Current();
    auto asset = item ? item->GetAsset() : nullptr;
    if (item && item->GetStatus() == 0 && asset && asset->GetAssetType() == AssetKindEmail) ++count;
  }
  return count;
}

class EndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(EndToEnd, EveryEmailBecomesOneReadableFileInTheMirroredTree) {
  ORV_REQUIRE_FIXTURES();
  const fs::path file = orvtest::Fixture(GetParam());
  orvtest::TempDir tmp;
  std::string err;
  // Stderr is kept so it can be shown with a status mismatch and searched when the file fails to
  // load.
  const int status = Convert({"--convert", file.string(), "--format", "eml", "--out", tmp.path().string()}, &err);

  auto store = std::make_shared<PSTAssetStore>(file.string(), L"source", nullptr, 0, "");
  // A file that the store cannot load must make the command fail with kExitError and name the load
  // failure on stderr.
  if (store->Open({}) != StoreOpenResult::Loaded) {
    EXPECT_EQ(status, kExitError);
    EXPECT_THAT(err, HasSubstr("Failed to load following PST file:"));
    return;
  }
  // A file read past damage may have lost items, and skipped items are
  // reported: neither is a plain success.
  std::ifstream logFile(tmp.path() / "Converted Data" / "Detailed Conversion Report.txt", std::ios::binary);
  const std::string log(std::istreambuf_iterator<char>(logFile), {});
  // The leading CR LF ties the match to the start of a log line.
  const bool skipped = log.find("\r\nWARNING: Skipped (not converted): ") != std::string::npos;
  // Plain success is expected only when opening raised no warnings and the log skipped nothing;
  // any other case must give kExitItemsFailed.
  EXPECT_EQ(status, store->GetOpenWarnings().empty() && !skipped ? kExitSuccess : kExitItemsFailed) << err;

  std::map<fs::path, std::int64_t> expected;
  auto root = store->GetRootFolder(0);
  // Only folders holding e-mails add a key, and source folders that mirror to the same directory
  // add their counts together.
  for (const auto& folder : SelectAllFolders(root))
    if (const std::int64_t n = CountEmails(folder)) expected[MirroredDirectory(folder, root)] += n;
  store->Close(nullptr, nullptr);

  const fs::path converted = tmp.path() / "Converted Data";
  std::vector<fs::path> storeDirs;
  for (const auto& entry : fs::directory_iterator(converted))
    if (entry.is_directory()) storeDirs.push_back(entry.path());
  // The store's folder is made with its first output store: none without e-mail.
  ASSERT_LE(storeDirs.size(), 1u);
  // With no store folder the path points nowhere, so actual stays empty and must match an expected
  // map that is also empty.
  const fs::path mails = storeDirs.empty() ? converted / "none" : storeDirs[0] / "Mails";
  std::map<fs::path, std::int64_t> actual;
  std::vector<fs::path> files;
  if (fs::exists(mails)) {
    for (const auto& entry : fs::recursive_directory_iterator(mails)) {
      if (entry.is_regular_file() && entry.path().extension() == ".eml") {
        // Keys are parent directories relative to Mails, the same form MirroredDirectory builds,
        // so the two maps compare folder by folder.
        ++actual[entry.path().parent_path().lexically_relative(mails)];
        files.push_back(entry.path());
      }
    }
  }
  EXPECT_EQ(actual, expected);

  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const std::string text = ReadFile(path);
    EXPECT_FALSE(text.empty());
    // GMime reads every message (stored headers may be malformed as they arrived).
    for (const auto& warning : mimetest::GMimeWarnings(text))
      EXPECT_TRUE(warning.rfind("GMime warning 1 ", 0) == 0 || warning.rfind("GMime warning 14 ", 0) == 0) << warning;
  }
  // The Python checker runs once over the whole tree, only when there are files; its output is
  // shown when it fails.
  if (!files.empty()) {
    const std::string command = std::string("python3 \"") + ORV_APP_TEST_SCRIPTS + "/check_eml_tree.py\" \"" +
                                mails.string() + "\" > \"" + (tmp.path() / "python.txt").string() + "\" 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(tmp.path() / "python.txt");
  }
}

// Characters other than letters and digits become '_' so the fixture path forms a valid test name.
INSTANTIATE_TEST_SUITE_P(Fixtures, EndToEnd, ::testing::ValuesIn(FixtureNames()), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// The log with the machine's folders replaced by names.
std::string MaskedLog(const fs::path& logPath, const fs::path& out) {
  std::string text = ReadFile(logPath);
  auto replace = [&](const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement is never scanned again; fixture
    // paths are masked first, then the output folder.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace(orvtest::FixturesDir().string(), "<fixtures>");
  replace(out.string(), "<out>");
  return text;
}

TEST(EndToEndLog, SmallFixtureLogEqualsTheGoldenLog) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  // Both fixtures go through one run, and that run must end in plain success before its log is
  // compared.
  ASSERT_EQ(Convert({"--convert", orvtest::Fixture("simple.pst").string(), orvtest::Fixture("contacts.pst").string(),
                     "--format", "eml", "--out", tmp.path().string()}),
            kExitSuccess);
  const std::string log =
      MaskedLog(tmp.path() / "Converted Data" / "Detailed Conversion Report.txt", tmp.path());
  const fs::path golden = fs::path(ORV_APP_TEST_SCRIPTS) / "golden" / "simple-and-contacts.log";
  // With ORV_UPDATE_GOLDEN set, the golden file is first rewritten from this run, so the
  // comparison after it passes and the file is refreshed.
  if (std::getenv("ORV_UPDATE_GOLDEN")) {
    fs::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << log;
  }
  EXPECT_EQ(log, ReadFile(golden));
}

TEST(EndToEndRuns, SameFileTwiceGivesTheSameBytes) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  // Two runs of the same inputs into sibling folders a and b must both succeed before their trees
  // are compared entry by entry.
  for (const char* run : {"a", "b"})
    ASSERT_EQ(Convert({"--convert", orvtest::Fixture("enron.pst").string(), orvtest::Fixture("msgInMsg.pst").string(),
                       "--format", "eml", "--out", (tmp.path() / run).string()}),
              kExitSuccess);
  auto a = apptest::Tree(tmp.path() / "a");
  auto b = apptest::Tree(tmp.path() / "b");
  ASSERT_EQ(a.size(), b.size());
  const std::string log = "Converted Data/Detailed Conversion Report.txt";
  for (auto& [name, text] : a) {
    SCOPED_TRACE(name);
    // The log names its own output folder, which differs between a and b, so it is compared only
    // after masking.
    if (name == log) {
      EXPECT_EQ(MaskedLog(tmp.path() / "a" / log, tmp.path() / "a"), MaskedLog(tmp.path() / "b" / log, tmp.path() / "b"));
      continue;
    }
    ASSERT_TRUE(b.count(name));
    EXPECT_TRUE(text == b[name]);
  }
}

// A run over twelve files ends its log with the run's totals, each the sum of
// the per-file totals above it, and every file counted as converted.
TEST(EndToEndLog, ARunOverTwelveFilesEndsWithItsTotals) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  std::vector<std::string> args = {"--convert"};
  for (const char* name : {"simple.pst", "support.pst", "attachAndInline.pst", "testPST_variousBodyTypes.pst",
                           "contacts.pst", "dist-list.pst", "72-contacts.pst", "sticky-notes.pst", "mixed-folders.pst",
                           "msgInMsg.pst", "Hello CJK.pst", "nonUnicodeCP932.pst"})
    args.push_back(orvtest::Fixture(name).string());
  for (const char* arg : {"--format", "eml", "--out"}) args.push_back(arg);
  args.push_back(tmp.path().string());
  const int status = Convert(args);
  EXPECT_TRUE(status == kExitSuccess || status == kExitItemsFailed) << status;
  const std::string log = ReadFile(tmp.path() / "Converted Data" / "Detailed Conversion Report.txt");
  // The summary must report 12 files and 12 converted; rfind takes its last occurrence, so
  // per-file text before it is the range summed below.
  const std::string summaryStart = "Summary of the whole run: 12 files, 12 converted\r\n";
  const std::size_t at = log.rfind(summaryStart);
  // On failure only the last 2000 characters of the log are printed.
  ASSERT_NE(at, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  // Per file: the driver's "Total number of items <what>:N" lines; after the
  // summary line: the run's "... in all files:N".
  const auto sum = [&](const std::string& what, std::size_t from, std::size_t to) {
    std::int64_t total = 0;
    // The key starts with a newline, so only matches at the start of a line count; stoll reads the
    // digits after the colon and stops at the CR.
    const std::string key = "\nTotal number of items " + what + ":";
    for (std::size_t p = log.find(key, from); p != std::string::npos && p < to; p = log.find(key, p + 1))
      total += std::stoll(log.substr(p + key.size()));
    return total;
  };
  const std::string tail = log.substr(at);
  for (const char* what : {"processed", "written incomplete", "failed", "skipped"}) {
    SCOPED_TRACE(what);
    const std::string key = std::string("Total number of items ") + what + " in all files:";
    const std::size_t line = tail.find(key);
    ASSERT_NE(line, std::string::npos) << tail;
    // Each run total must equal the per-file sum, e.g. files reporting 60 and 45 processed require
    // "in all files:105".
    EXPECT_EQ(std::stoll(tail.substr(line + key.size())), sum(what, 0, at));
  }
  // More than 100 processed items across the twelve files keeps an empty sum from passing.
  EXPECT_GT(sum("processed", 0, at), 100);
  // The totals are the log's last lines; no file is left unconverted.
  EXPECT_EQ(tail.find("Files not converted"), std::string::npos);
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  // Searching back from size - 3 skips the final CR LF and finds the one before the last line;
  // adding 2 gives that line's start.
  const std::size_t last = log.rfind("\r\n", log.size() - 3) + 2;
  // 43 is the length of "Total number of items skipped in all files:", so the last line must begin
  // with it.
  EXPECT_EQ(log.compare(last, 43, "Total number of items skipped in all files:"), 0) << log.substr(last);
}

}  // namespace
}  // namespace OrvaneConverter
