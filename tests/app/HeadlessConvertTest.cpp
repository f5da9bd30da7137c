#include "app/HeadlessConvert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>
#include <fstream>

#include "app/MainWindowController.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Captured {
  int status;
  std::string out;
  std::string err;
};

std::string Drain(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

Captured Headless(const std::vector<std::string>& args, const std::function<void(AppControllers&)>& prepare = {}) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = RunHeadless(args, out, err, prepare);
  return {status, Drain(out), Drain(err)};
}

TEST(HeadlessConvert, ArgumentsAndFormats) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::string file = "/nonexistent/x.pst";
  for (const Row& row : std::vector<Row>{
           {"help", {"--help"}, kExitSuccess, "--convert FILE..."},
           {"no file", {"--format", "eml", "--out", "/tmp"}, kExitUsage, "no file to convert"},
           {"no format", {"--convert", file, "--out", "/tmp"}, kExitUsage, "no output format"},
           {"no out", {"--convert", file, "--format", "eml"}, kExitUsage, "no output folder"},
           {"unknown format", {"--convert", file, "--format", "pdf", "--out", "/tmp"}, kExitUsage, "unknown output"},
           {"unknown option", {"--convert", file, "--verbose"}, kExitUsage, "unknown argument: --verbose"},
           {"mbox, unreadable file", {"--convert", file, "--format", "mbox", "--out", "/tmp"}, kExitError,
            "Failed to load following PST file:"},
           {"entourage, unreadable file", {"--convert", file, "--format", "entourage", "--out", "/tmp"}, kExitError,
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
}

TEST(HeadlessConvert, InterruptCancels) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  auto result = Headless({"--convert", orvtest::Fixture("enron.pst").string(), orvtest::Fixture("simple.pst").string(),
                          "--format", "eml", "--out", tmp.path().string()},
                         [](AppControllers& app) {
                           app.progress.stepGate = [&app, first = true]() mutable {
                             if (!first) return;
                             first = false;
                             std::raise(SIGINT);  // Ctrl-C after the first item
                             while (!app.progress._cancelProgress()) std::this_thread::yield();
                           };
                         });
  EXPECT_EQ(result.status, kExitCancelled);
  EXPECT_THAT(result.out, HasSubstr("Operation aborted. Data was Partially exported."));
  EXPECT_FALSE(fs::exists(tmp.path() / "Converted Data" / "simple.pst"));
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
  EXPECT_THAT(result.out, HasSubstr("Operation Completed Successfully."));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Converted Data" / "simple.pst" / "Mails"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Converted Data" / "attachAndInline.pst" / "Mails"));

  // None loaded: nothing written.
  orvtest::TempDir none;
  auto failed = Headless({"--convert", orvtest::Fixture("damaged/truncated-in-header.bin").string(), "--format", "eml",
                          "--out", none.path().string()});
  EXPECT_EQ(failed.status, kExitError);
  EXPECT_FALSE(fs::exists(none.path() / "Converted Data"));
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

}  // namespace
}  // namespace OrvaneConverter
