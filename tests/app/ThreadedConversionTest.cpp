// Conversions with items rendered ahead on worker threads give what one thread
// gives: the same files with the same bytes, the same log, the same report and
// exit status, for real files, damaged ones, one made by our writer with
// unreadable parts, and a run cancelled half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "app/HeadlessConvert.h"
#include "AppTestSupport.h"
#include "support/DamagedItemsStore.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

namespace fs = std::filesystem;

using apptest::Drain;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a run left: every file below its output folder and its report, with
// the output folder's path and the identifiers made from random values masked.
struct RunResult {
  int status = -1;
  std::string report;
  std::map<std::string, std::string> files;
};

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool IsUUIDAt(const std::string& text, std::size_t at) {
  static const char kShape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (text.size() - at < sizeof kShape - 1) return false;
  for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const char c = text[at + i];
    if (kShape[i] == '-' ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// MIME boundaries are numbered in the order they are declared. (Scanned by
// hand: std::regex takes seconds over a megabyte.)
std::string Masked(std::string text, const fs::path& out) {
  ReplaceAll(text, out.string(), "<out>");
  std::vector<std::string> bounds;
  const std::string key = "boundary=\"";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::size_t from = at + key.size();
    const std::size_t to = text.find_first_of("\"\r\n", from);
    if (to == std::string::npos || text[to] != '"' || to == from) continue;
    const std::string bound = text.substr(from, to - from);
    if (std::find(bounds.begin(), bounds.end(), bound) == bounds.end()) bounds.push_back(bound);
  }
  std::vector<std::size_t> order(bounds.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Longest first: a boundary may hold a shorter one.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return bounds[a].size() > bounds[b].size(); });
  for (const std::size_t i : order) ReplaceAll(text, bounds[i], "<boundary-" + std::to_string(i) + ">");
  std::string masked;
  masked.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (std::isxdigit(static_cast<unsigned char>(text[at])) && IsUUIDAt(text, at)) {
      masked += "<uuid>";
      at += 36;
    } else {
      masked += text[at++];
    }
  }
  return masked;
}

RunResult Convert(const std::vector<std::string>& files, const std::string& format, const fs::path& out, unsigned threads,
            const std::function<void(HeadlessRun&)>& prepare = {}) {
  std::vector<std::string> args = {"--convert"};
  args.insert(args.end(), files.begin(), files.end());
  for (const std::string& arg : {std::string("--format"), format, std::string("--out"), out.string(),
                                 std::string("--threads"), std::to_string(threads)})
    args.push_back(arg);
  std::FILE* stdOut = std::tmpfile();
  std::FILE* stdErr = std::tmpfile();
  RunResult run;
  // Workers for every folder, however few its items.
  run.status = RunHeadless(args, stdOut, stdErr, [&](HeadlessRun& headless) {
    headless.options.itemsWorthWorkers = 0;
    if (prepare) prepare(headless);
  });
  run.report = Masked(Drain(stdOut), out);
  Drain(stdErr);
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(out, ec))
    if (entry.is_regular_file())
      run.files[entry.path().lexically_relative(out).string()] = Masked(ReadAll(entry.path()), out);
  return run;
}

void ExpectSameRun(const RunResult& one, const RunResult& many) {
  EXPECT_EQ(one.status, many.status);
  EXPECT_EQ(one.report, many.report);
  ASSERT_EQ(one.files.size(), many.files.size());
  for (const auto& [name, text] : one.files) {
    SCOPED_TRACE(name);
    auto found = many.files.find(name);
    ASSERT_NE(found, many.files.end());
    if (text == found->second) continue;
    // Not printed whole: they can be megabytes.
    const std::string& other = found->second;
    std::size_t at = 0;
    while (at < text.size() && at < other.size() && text[at] == other[at]) ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    ADD_FAILURE() << "the contents differ from byte " << at << ":\n" << text.substr(from, 200) << "\n----\n"
                  << other.substr(from, 200);
  }
}

struct Case {
  const char* fixture;
  const char* format;
};

class ThreadedConversion : public ::testing::TestWithParam<Case> {};

TEST_P(ThreadedConversion, FourThreadsGiveWhatOneGives) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const std::vector<std::string> files = {orvtest::Fixture(GetParam().fixture).string()};
  const RunResult one = Convert(files, GetParam().format, tmp.path() / "one", 1);
  const RunResult many = Convert(files, GetParam().format, tmp.path() / "many", 4);
  EXPECT_FALSE(one.files.empty());
  ExpectSameRun(one, many);
}

// Mail, events, contacts, tasks and notes in every output form; damaged files.
INSTANTIATE_TEST_SUITE_P(Fixtures, ThreadedConversion,
                         ::testing::Values(Case{"enron.pst", "eml"}, Case{"enron.pst", "mbox"},
                                           Case{"mtnman1965@outlook.com.ost", "eml"},
                                           Case{"mtnman1965@outlook.com.ost", "apple"},
                                           Case{"pstextractortest@outlook.com.ost", "mbox"},
                                           Case{"pstextractortest@outlook.com.ost", "entourage"},
                                           Case{"mixed-folders.pst", "eml"}, Case{"dist-list.pst", "entourage"},
                                           Case{"sticky-notes.pst", "eml"}, Case{"damaged/data-past-eof.pst", "eml"},
                                           Case{"damaged/root-pointers-mismatch.pst", "mbox"}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.fixture) + "_" + info.param.format;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Units that cannot be read: the same WARNING lines under the same items.
TEST(ThreadedConversionOfDamagedItems, FourThreadsGiveWhatOneGives) {
  orvtest::TempDir tmp;
  const auto store = orvtest::WriteDamagedItemsStore(tmp.path());
  for (const std::string format : {"eml", "mbox"}) {
    SCOPED_TRACE(format);
    RunResult one = Convert({store.path.string()}, format, tmp.path() / (format + "1"), 1);
    RunResult many = Convert({store.path.string()}, format, tmp.path() / (format + "4"), 4);
    // These messages have no dates: their separator lines take the time they are written.
    static const std::regex separator("(^|\n)From - [^\n]*");
    for (auto* run : {&one, &many})
      for (auto& [name, text] : run->files) text = std::regex_replace(text, separator, "$1From - <now>");
    EXPECT_NE(one.report.find("WARNING"), std::string::npos);
    ExpectSameRun(one, many);
  }
}

// Messages whose own property block cannot be read are opened by workers:
// each is counted as failed and logged where it stands, as with one thread.
TEST(ThreadedConversionOfUnopenableItems, FourThreadsGiveWhatOneGives) {
  orvtest::TempDir tmp;
  const fs::path path = orvtest::WriteUnopenableItemsStore(tmp.path() / "unopenable.pst", 24, {1, 9, 10, 23}).path;
  for (const std::string format : {"eml", "mbox"}) {
    SCOPED_TRACE(format);
    RunResult one = Convert({path.string()}, format, tmp.path() / (format + "1"), 1);
    RunResult many = Convert({path.string()}, format, tmp.path() / (format + "4"), 4);
    // These messages have no dates: their separator lines take the time they are written.
    static const std::regex separator("(^|\n)From - [^\n]*");
    for (auto* run : {&one, &many})
      for (auto& [name, text] : run->files) text = std::regex_replace(text, separator, "$1From - <now>");
    const std::string log = one.files.at("Converted Data/Detailed Conversion Report.txt");
    std::size_t failed = 0;
    for (std::size_t at = log.find("Failed to retrieve item"); at != std::string::npos;
         at = log.find("Failed to retrieve item", at + 1))
      ++failed;
    EXPECT_EQ(failed, 4u) << log;
    EXPECT_NE(log.find("Total number of items processed:20"), std::string::npos) << log;
    ExpectSameRun(one, many);
  }
}

// Cancelled after the fifth item: items rendered ahead are not written, and the
// run ends where one thread's run ends.
TEST(ThreadedConversionCancel, StopsWhereOneThreadStops) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  auto cancelAfterFive = [](HeadlessRun& headless) {
    headless.progress.stepGate = [&headless, steps = 0]() mutable {
      if (++steps != 5) return;
      std::raise(SIGINT);
      while (!headless.progress.isCanceled()) std::this_thread::yield();
    };
  };
  const std::vector<std::string> files = {orvtest::Fixture("enron.pst").string()};
  const RunResult one = Convert(files, "eml", tmp.path() / "one", 1, cancelAfterFive);
  const RunResult many = Convert(files, "eml", tmp.path() / "many", 4, cancelAfterFive);
  EXPECT_EQ(one.status, kExitCancelled);
  ExpectSameRun(one, many);
  std::size_t emails = 0;
  for (const auto& [name, text] : many.files) emails += name.ends_with(".eml");
  EXPECT_EQ(emails, 5u);
}

}  // namespace
}  // namespace OrvaneConverter
