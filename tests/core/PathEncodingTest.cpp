/*
 * Runs the path checks in a second copy of the test binary, started with no LANG or LC_ variables,
 * so that narrow/wide conversion, directory creation, output path planning and file writing are
 * all tested without any locale. The test first runs in the parent, which strips those variables,
 * adds ORV_PATH_CHILD and spawns itself filtered to this one test. The child sees the marker, runs
 * CheckPathsWithoutLocale and exits. The parent passes only if the child exits with status 0.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/OVDataStream.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "support/TestSupport.h"

extern char** environ;

using namespace OrvaneMIMEEngineCommon;

namespace {

const std::wstring kJapan = L"\u65E5\u672C";
const std::string kJapanUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC";

// The checks themselves; run in a child process whose environment has no locale variables.
void CheckPathsWithoutLocale() {
  // Even with no locale set, conversion in both directions must use UTF-8 bytes.
  EXPECT_EQ(ToNarrowString(kJapan), kJapanUtf8);
  EXPECT_EQ(ToWString(kJapanUtf8), kJapan);
  orvtest::TempDir dir;
  // The path is built in wide form and then narrowed, so the directory created on disk must carry
  // kJapanUtf8 as its name, as the next check confirms.
  const std::string wide = ToNarrowString(ToWString(dir.path().string()) + L"/" + kJapan);
  ASSERT_TRUE(std::filesystem::create_directory(wide));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / kJapanUtf8));
  const std::string folder = (dir.path() / kJapanUtf8).string();
  // CleanFileName must keep the slash inside the name from acting as a separator, so the planned
  // file stays directly in folder with the expected name and extension.
  const std::string file = PlannedOutputPath(folder, CleanFileName(L"\u65E5\u672C/\u00E9"), L"eml");
  EXPECT_EQ(std::filesystem::path(file).filename().string(), "ri ben\xE2\x88\x95" "e.eml");
  {
    OVFileData out(file);
    EXPECT_EQ(out.Write("x", 1), 1u);
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  // Widening the folder path gives kJapan back as its last two characters.
  EXPECT_EQ(ToWString(folder).substr(ToWString(folder).size() - 2), kJapan);
}

}  // namespace

TEST(PathEncoding, NonAsciiPathsWorkWithLangUnset) {
  // The parent sets this variable only for the spawned child, so the child does the checks and
  // does not spawn again.
  if (std::getenv("ORV_PATH_CHILD")) {
    CheckPathsWithoutLocale();
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    // The rfind(prefix, 0) == 0 test is a prefix match. GTEST_ variables are dropped so the child
    // does not inherit the parent's gtest settings; its filter is passed on the command line.
    if (var.rfind("LANG=", 0) == 0 || var.rfind("LC_", 0) == 0 || var.rfind("GTEST_", 0) == 0) continue;
    env.push_back(var);
  }
  env.push_back("ORV_PATH_CHILD=1");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  // /proc/self/exe gives the path of the running binary, so the child is this same executable.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=PathEncoding.NonAsciiPathsWorkWithLangUnset";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child's gtest run exits non-zero if any check failed, and that is the only way its result
  // reaches the parent.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the check failed in a process without LANG";
}
