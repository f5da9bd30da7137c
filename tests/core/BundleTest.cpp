/*
 * Checks the bundle's product facts and how a build number is parsed out of a version. It checks
 * that resources are found through ORV_RESOURCES_DIR or from the program's location, and that
 * names reaching outside the resources folder are refused. It also checks that user folders follow
 * XDG: the home's .local/share, Documents and Desktop, overrides from user-dirs.dirs, and an empty
 * result without HOME.
 */
#include "core/Bundle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ScopedEnv.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;
using orvtest::ScopedEnv;
namespace fs = std::filesystem;

namespace {

}  // namespace

TEST(Bundle, ProductFactsComeFromTheBuild) {
  EXPECT_FALSE(GetBundleDisplayName().empty());
  EXPECT_FALSE(GetBundleShortVersion().empty());
  EXPECT_GE(GetBundleBuildNumber(), 0);
}

TEST(Bundle, BuildNumberIsTheLastComponent) {
  struct Row {
    const char* version;
    std::int64_t number;
  };
  // The number is the last dot-separated part's leading digits: "2.7b" gives 7, while "1.x", "1."
  // and "" give 0.
  const Row rows[] = {{"1.4.217", 217}, {"42", 42}, {"", 0}, {"1.x", 0}, {"2.7b", 7}, {"1.", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    EXPECT_EQ(ParseBundleBuildNumber(row.version), row.number);
  }
}

TEST(Bundle, ResourcesFromTheOverrideOrBesideTheProgram) {
  const fs::path source = fs::path(ORV_TESTS_SOURCE_DIR).parent_path() / "resources";
  {
    ScopedEnv env("ORV_RESOURCES_DIR", source.c_str());
    EXPECT_EQ(GetResourcesDirectory(), source.string());
    EXPECT_EQ(FindResource("Entourage_Info", "plist"), (source / "Entourage_Info.plist").string());
    EXPECT_EQ(FindResource("Entourage_PkgInfo", ""), (source / "Entourage_PkgInfo").string());
    EXPECT_EQ(FindResource("NoSuchResource", "xml"), "");
    // Names that would step out of the resources folders find nothing, even where a file is.
    const std::string inside = (fs::path(ORV_TESTS_SOURCE_DIR).filename() / "CMakeLists.txt").string();
    // The file really exists one level up, so an empty lookup below proves the name was refused
    // rather than missing.
    ASSERT_TRUE(fs::is_regular_file(source / ".." / inside));
    // Absolute paths are refused even when they point inside the resources folder itself, as is a
    // bare "..".
    const std::vector<std::string> outside = {"../" + inside, "/etc/passwd", (source / "Entourage_PkgInfo").string(),
                                              ".."};
    for (const std::string& name : outside) EXPECT_EQ(FindResource(name, ""), "") << name;
    EXPECT_EQ(FindResource("../README", "md"), "");
  }
  EXPECT_FALSE(GetExecutableDirectory().empty());
  // With the override removed, the lookup falls back to looking from the program's location and
  // may find nothing.
  ScopedEnv env("ORV_RESOURCES_DIR", nullptr);
  const std::string found = GetResourcesDirectory();
  // Run from a build tree inside the source folder, the fallback finds the source's resources.
  if (!found.empty()) {
    EXPECT_TRUE(fs::exists(fs::path(found) / "Entourage_PkgInfo")) << found;
  }
}

TEST(Bundle, UserFoldersFollowXDG) {
  orvtest::ScopedHome home;
  const std::string h = home.path().string();
  // Indexes 0 and 1 both give the data folder, the same one GetUserLibraryDirectory returns.
  EXPECT_EQ(GetUserDirectory(0), h + "/.local/share");
  EXPECT_EQ(GetUserLibraryDirectory(), h + "/.local/share");
  EXPECT_EQ(GetUserDirectory(1), h + "/.local/share");
  EXPECT_EQ(GetUserDirectory(7), h + "/Documents");
  EXPECT_EQ(GetUserDesktopDirectory(), h + "/Desktop");
  {
    // A relative XDG_DATA_HOME is not used; the default under HOME stays.
    ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(GetUserDirectory(0), h + "/.local/share");
  }
  fs::create_directories(home.path() / ".config");
  // In user-dirs.dirs, $HOME is expanded ("$HOME/Bureau" becomes home/Bureau) and a trailing slash
  // is dropped ("/srv/docs/" becomes "/srv/docs").
  std::ofstream(home.path() / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
         "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n";
  EXPECT_EQ(GetUserDirectory(2), "/srv/docs");
  EXPECT_EQ(GetUserDesktopDirectory(), h + "/Bureau");
  // With HOME unset, a folder under the home cannot be built, so it comes back empty.
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(GetUserDirectory(7), "");
}
