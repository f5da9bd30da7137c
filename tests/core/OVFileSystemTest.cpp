#include "core/OVFileSystem.h"
#include "core/OutputTree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <thread>
#include <vector>

#include "ErrorCapture.h"
#include "core/OutputFileHandle.h"
#include "core/TextConversion.h"
#include "support/OutputTreeLooks.h"
#include "support/OutputTreeSeam.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

OVPath Local(const fs::path& p) { return OVPath(std::make_shared<OVFileSystem::OVPathTraitsFile>(), p.string()); }

unsigned Mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

void Touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p, std::ios::binary) << text; }

size_t Utf8Bytes(const std::wstring& w) { return WStringToUTF8(w).size(); }

}  // namespace

TEST(OVFileSystem, CreateFolderSetsBitsOnlyOnNewFoldersWithinTheUmask) {
  orvtest::TempDir dir;
  ScopedUmask mask(022);
  EXPECT_TRUE(OVFileSystem::CreateFolder(nullptr, Local(dir.path() / "new")));
  EXPECT_EQ(Mode(dir.path() / "new"), 0750u);
  {
    ScopedUmask tight(077);
    EXPECT_TRUE(OVFileSystem::CreateFolder(nullptr, Local(dir.path() / "private")));
    EXPECT_EQ(Mode(dir.path() / "private"), 0700u);
  }
  fs::create_directory(dir.path() / "mine");
  fs::permissions(dir.path() / "mine", fs::perms(0755));
  EXPECT_FALSE(OVFileSystem::CreateFolder(nullptr, Local(dir.path() / "mine")));
  EXPECT_EQ(Mode(dir.path() / "mine"), 0755u);  // the user's own folder keeps its bits
}

TEST(OVFileSystem, CreateFolderFailures) {
  orvtest::TempDir dir;
  Touch(dir.path() / "file");
  struct Row {
    const char* name;
    fs::path path;
    std::string message;
  };
  const Row rows[] = {
      {"missing parent", dir.path() / "no" / "such", "ERROR: Unable to create directory - No such file or directory\n"},
      {"regular file", dir.path() / "file", "ERROR: Unable to create directory - File exists\n"},
      {"empty", fs::path(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::ErrorCapture errors;
    EXPECT_FALSE(OVFileSystem::CreateFolder(nullptr, Local(row.path)));
    EXPECT_EQ(errors.Text(), row.message);
  }
}

TEST(OVFileSystem, CreateFolderTree) {
  orvtest::TempDir dir;
  ScopedUmask mask(022);
  const fs::path deep = dir.path() / "a" / "b" / "c";
  EXPECT_TRUE(OVFileSystem::CreateFolderTree(nullptr, Local(deep)));
  EXPECT_EQ(Mode(deep), 0750u);
  EXPECT_EQ(Mode(dir.path() / "a"), 0755u);  // parents keep the default
  fs::permissions(deep, fs::perms(0711));
  EXPECT_TRUE(OVFileSystem::CreateFolderTree(nullptr, Local(deep)));
  EXPECT_EQ(Mode(deep), 0711u);

  Touch(dir.path() / "file");
  {
    orvtest::ErrorCapture errors;
    EXPECT_FALSE(OVFileSystem::CreateFolderTree(nullptr, Local(dir.path() / "file")));
    EXPECT_THAT(errors.Text(), ::testing::StartsWith("ERROR: Unable to create directories - "));
  }
  orvtest::ErrorCapture errors;
  EXPECT_FALSE(OVFileSystem::CreateFolderTree(nullptr, Local(fs::path())));
  EXPECT_EQ(errors.Text(), "");
}

// Below an anchored folder, a folder swapped for a link is never followed:
// opening, making folders and removing files through it fail, and nothing
// appears where the link leads.
TEST(OutputAnchor, LinksBelowTheAnchorAreNotFollowed) {
  orvtest::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(out / "a" / "b");
  fs::create_directories(outside / "b");
  Touch(outside / "victim");
  const auto victimSize = fs::file_size(outside / "victim");
  const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
  ASSERT_TRUE(anchor);
  // Made and opened below the anchor as by path.
  int fd = OVFileSystem::OpenOutputFile(anchor.get(), (out / "a" / "b" / "new").string(), O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::is_regular_file(out / "a" / "b" / "new"));
  EXPECT_TRUE(OVFileSystem::CreateFolderTree(anchor.get(), Local(out / "a" / "c" / "d")));
  EXPECT_TRUE(fs::is_directory(out / "a" / "c" / "d"));
  EXPECT_EQ(OVFileSystem::RemoveOutputFile(anchor.get(), (out / "a" / "b" / "new").string()), 0);
  EXPECT_FALSE(fs::exists(out / "a" / "b" / "new"));
  // A folder below the anchor gets a descriptor of its own, opened through it;
  // the folder held itself is its anchor.
  {
    const auto below = OVFileSystem::AnchorOutputFolder(anchor, (out / "a").string());
    ASSERT_TRUE(below);
    EXPECT_NE(below, anchor);
    EXPECT_EQ(OVFileSystem::AnchorOutputFolder(anchor, out.string()), anchor);
  }

  fs::rename(out / "a", dir.path() / "moved");
  fs::create_directory_symlink(outside, out / "a");
  fs::create_symlink(outside / "victim", out / "file");
  // A folder above the one an item goes in is looked at on the tree's clock.
  std::this_thread::sleep_for(2 * OVFileSystem::kChainLookEvery);
  struct Row {
    const char* name;
    std::function<bool()> refused;
  };
  const Row rows[] = {
      {"new file below the link",
       [&] { return OVFileSystem::OpenOutputFile(anchor.get(), (out / "a" / "b" / "new").string(), O_WRONLY | O_CREAT, 0666) < 0; }},
      {"existing file behind a link",
       [&] { return OVFileSystem::OpenOutputFile(anchor.get(), (out / "file").string(), O_WRONLY | O_APPEND) < 0; }},
      {"climbing out", [&] {
         return OVFileSystem::OpenOutputFile(anchor.get(), (out / ".." / "outside" / "new").string(), O_WRONLY | O_CREAT, 0666) < 0;
       }},
      {"folder below the link", [&] { return !OVFileSystem::CreateFolder(anchor.get(), Local(out / "a" / "b" / "made")); }},
      {"folder tree below the link", [&] { return !OVFileSystem::CreateFolderTree(anchor.get(), Local(out / "a" / "x" / "y")); }},
      {"removal below the link", [&] { return OVFileSystem::RemoveOutputFile(anchor.get(), (out / "a" / "victim").string()) != 0; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::ErrorCapture errors;
    EXPECT_TRUE(row.refused());
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(outside)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("b", "victim"));
  EXPECT_EQ(fs::file_size(outside / "victim"), victimSize);
  // Removing the link at the file's name removes the link, not what it leads to.
  EXPECT_EQ(OVFileSystem::RemoveOutputFile(anchor.get(), (out / "file").string()), 0);
  EXPECT_TRUE(fs::exists(outside / "victim"));
}

// An anchored folder moved away (or swapped for another) takes nothing more:
// no folder or file is made anew at its path, none below it where it went,
// and each refusal says why.
TEST(OutputAnchor, AFolderMovedAwayTakesNothingMoreAndIsNotMadeAgain) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& run, const fs::path& moved)> move;
  };
  const Row rows[] = {
      {"moved", [](const fs::path& run, const fs::path& moved) { fs::rename(run, moved); }},
      {"swapped for a new folder",
       [](const fs::path& run, const fs::path& moved) {
         fs::rename(run, moved);
         fs::create_directory(run);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path run = out / "Converted Data";
    fs::create_directories(run / "store");
    const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
    const auto runAnchor = OVFileSystem::AnchorOutputFolder(anchor, run.string());
    ASSERT_TRUE(runAnchor);
    EXPECT_TRUE(runAnchor->InPlace());
    row.move(run, dir.path() / "moved");
    EXPECT_FALSE(runAnchor->InPlace());
    orvtest::ErrorCapture errors;
    EXPECT_FALSE(OVFileSystem::CreateFolderTree(runAnchor.get(), Local(run / "store" / "Inbox")));
    EXPECT_EQ(errors.Text(), "ERROR: Unable to create directories - The output folder was moved or removed during the run\n");
    EXPECT_LT(OVFileSystem::OpenOutputFile(runAnchor.get(), (run / "store" / "a.eml").string(), O_WRONLY | O_CREAT | O_EXCL), 0);
    EXPECT_EQ(errno, kErrorOutputFolderGone);
    EXPECT_FALSE(OVFileSystem::AnchorOutputFolder(runAnchor, (run / "store").string()));
    EXPECT_FALSE(fs::exists(run / "store"));
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "moved"))
      names.push_back(fs::relative(entry.path(), dir.path()).string());
    EXPECT_THAT(names, ::testing::ElementsAre("moved/store"));
  }
}

// Whatever is put at a folder's name while the run makes it (the same user's
// 0700 folder, another user's folder with fitting bits, a 0777 folder, a link)
// is never taken for the run's own: nothing is written into it, and the run's
// folder goes under the next free name. The same on a volume whose modes and
// owners are made up, where no rename without replace exists, and where
// name_to_handle_at fails.
TEST(OutputAnchor, AFolderSwappedInWhileItIsMadeIsNotTakenForTheRunsOwn) {
  struct Swap {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> put;
    bool needsRoot;
  };
  const Swap swaps[] = {
      {"the same user's 0700 folder", [](const fs::path& at, const fs::path&) { ::mkdir(at.c_str(), 0700); }, false},
      {"another user's folder with fitting bits",
       [](const fs::path& at, const fs::path&) {
         ::mkdir(at.c_str(), 0770);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       true},
      {"a 0777 folder",
       [](const fs::path& at, const fs::path&) {
         ::mkdir(at.c_str(), 0777);
         ::chmod(at.c_str(), 0777);  // whatever the umask
       },
       false},
      {"a link to a folder outside", [](const fs::path& at, const fs::path& outside) { fs::create_directory_symlink(outside, at); },
       false},
  };
  struct Volume {
    const char* name;
    OVFileSystem::OutputTreeSeam hooks;
    bool sameUserTold;  // whether an empty folder of the same user with fitting bits can be told apart
  };
  OVFileSystem::OutputTreeSeam fixed;
  fixed.kind = [](unsigned long) { return 0x4d44UL; };  // FAT: modes and owners fixed by the mount
  fixed.status = [](struct stat& st) {
    st.st_mode = (st.st_mode & S_IFMT) | 0777;
    st.st_uid = st.st_gid = 1000;
  };
  OVFileSystem::OutputTreeSeam noReplace;
  noReplace.noReplaceRename = true;
  OVFileSystem::OutputTreeSeam fixedNoReplace = fixed;
  fixedNoReplace.noReplaceRename = true;
  fixedNoReplace.noHandles = true;
  OVFileSystem::OutputTreeSeam noHandles;
  noHandles.noHandles = true;
  const Volume volumes[] = {
      {"local", {}, true},
      {"fixed modes and owners", fixed, true},
      {"no handles", noHandles, true},
      {"no rename without replace", noReplace, false},
      {"fixed modes and owners, no rename without replace, no handles", fixedNoReplace, false},
  };
  const bool root = ::geteuid() == 0;
  if (!root) std::cout << "[ SKIPPED  ] another user's folder: needs root to give a folder away\n";
  for (const Volume& volume : volumes) {
    for (const Swap& swap : swaps) {
      if (swap.needsRoot && !root) continue;
      // Where only owner, bits and emptiness tell, another user's folder and
      // (on real modes) a 0777 one are told; a link always is.
      const bool fixedOwners = volume.hooks.kind != nullptr;
      const bool told = volume.sameUserTold ||
                        (swap.needsRoot && !fixedOwners) ||
                        (std::string(swap.name) == "a 0777 folder" && !fixedOwners) ||
                        std::string(swap.name).find("link") != std::string::npos;
      if (!told) continue;
      SCOPED_TRACE(std::string(volume.name) + ": " + swap.name);
      orvtest::TempDir dir;
      const fs::path out = dir.path() / "out";
      const fs::path outside = dir.path() / "outside";
      fs::create_directories(out);
      fs::create_directories(outside);
      const fs::path made = out / "store";
      const fs::path moved = dir.path() / "moved";
      OVFileSystem::OutputTreeSeam seam = volume.hooks;
      seam.folderMakeGap = [&](const std::string& path) {
        if (fs::path(path) != made) return;
        // Where the run made its folder at the name itself, it is moved away first.
        if (fs::exists(fs::symlink_status(made))) fs::rename(made, moved);
        swap.put(made, outside);
      };
      OVFileSystem::SetOutputTreeSeam(seam);
      const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
      ASSERT_TRUE(anchor);
      int error = 0;
      const std::string taken = MakeNewFolderUnderFreeName(anchor.get(), out.string(), "store", "", nullptr, &error);
      OVFileSystem::SetOutputTreeSeam({});
      EXPECT_EQ(taken, (out / "store (1)").string());
      EXPECT_EQ(error, 0);
      // Written through the tree: into the run's own folder only.
      const int fd = OVFileSystem::OpenOutputFile(anchor.get(), taken + "/a.eml", O_WRONLY | O_CREAT | O_EXCL);
      EXPECT_GE(fd, 0);
      if (fd >= 0) ::close(fd);
      EXPECT_TRUE(fs::exists(fs::path(taken) / "a.eml"));
      if (fs::exists(moved)) {
        // The run's folder was made at the name and went: nothing is made below its name again.
        EXPECT_LT(OVFileSystem::OpenOutputFile(anchor.get(), (made / "b.eml").string(), O_WRONLY | O_CREAT | O_EXCL), 0);
        EXPECT_FALSE(OVFileSystem::CreateFolderTree(anchor.get(), Local(made / "sub")));
      }
      EXPECT_TRUE(fs::is_empty(outside));
      if (fs::is_directory(fs::symlink_status(made))) EXPECT_TRUE(fs::is_empty(made));
      if (fs::exists(moved)) EXPECT_TRUE(fs::is_empty(moved));
      // No folder under a hidden name is left behind.
      for (const auto& entry : fs::directory_iterator(out))
        EXPECT_NE(entry.path().filename().string().rfind(".orv-", 0), 0u) << entry.path();
    }
  }
}

// A folder on the way of a folder tree swapped while it is made: the tree is
// not made through it.
TEST(OutputAnchor, AFolderOnTheWaySwappedWhileItIsMadeIsNotGoneThrough) {
  orvtest::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const fs::path mid = out / "mid";
  OVFileSystem::OutputTreeSeam seam;
  seam.folderMakeGap = [&](const std::string& path) {
    if (fs::path(path) == mid) ::mkdir(mid.c_str(), 0700);
  };
  OVFileSystem::SetOutputTreeSeam(seam);
  const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
  orvtest::ErrorCapture errors;
  EXPECT_FALSE(OVFileSystem::CreateFolderTree(anchor.get(), Local(mid / "leaf")));
  OVFileSystem::SetOutputTreeSeam({});
  EXPECT_EQ(errors.Text(), "ERROR: Unable to create directories - File exists\n");
  EXPECT_TRUE(fs::is_empty(mid));
}

// The run's own folders on a volume that makes up modes and owners, has no
// handles and no rename without replace: every level of a tree is taken,
// folders left and come back to are known again, and a move is still caught.
TEST(OutputAnchor, OnAVolumeWithMadeUpModesTheRunsOwnFoldersAreTakenAndMovesCaught) {
  struct Row {
    const char* name;
    OVFileSystem::OutputTreeSeam hooks;
  };
  OVFileSystem::OutputTreeSeam fixed;
  fixed.kind = [](unsigned long) { return 0x65735546UL; };  // FUSE (ntfs-3g, exfat-fuse)
  fixed.status = [](struct stat& st) {
    st.st_mode = (st.st_mode & S_IFMT) | 0777;
    st.st_uid = st.st_gid = 0;
    st.st_nlink = 1;
  };
  fixed.noHandles = true;
  fixed.noReplaceRename = true;
  OVFileSystem::OutputTreeSeam noHandles;
  noHandles.noHandles = true;
  const Row rows[] = {{"made-up modes and owners", fixed}, {"no handles", noHandles}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedUmask mask(022);
    orvtest::TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    OVFileSystem::SetOutputTreeSeam(row.hooks);
    const auto top = OVFileSystem::HoldDestination(out.string());
    ASSERT_TRUE(top);
    const std::string root = MakeNewFolderUnderFreeName(top.get(), out.string(), "Converted Data");
    EXPECT_EQ(root, (out / "Converted Data").string());
    const auto runAnchor = OVFileSystem::AnchorOutputFolder(top, root);
    ASSERT_TRUE(runAnchor);
    // Many folders, each left for the next: those closed are opened again and known.
    for (int i = 0; i < 6; ++i)
      EXPECT_TRUE(OVFileSystem::CreateFolderTree(runAnchor.get(), Local(fs::path(root) / "a" / ("f" + std::to_string(i)) / "x")));
    for (int i = 0; i < 6; ++i) {
      const int fd = OVFileSystem::OpenOutputFile(
          runAnchor.get(), (fs::path(root) / "a" / ("f" + std::to_string(i)) / "x" / "m.eml").string(), O_WRONLY | O_CREAT | O_EXCL);
      EXPECT_GE(fd, 0) << i;
      if (fd >= 0) ::close(fd);
    }
    fs::rename(fs::path(root) / "a" / "f2", dir.path() / "moved");
    // Above the folder asked: looked at on the tree's clock.
    std::this_thread::sleep_for(2 * OVFileSystem::kChainLookEvery);
    EXPECT_NE(OVFileSystem::OutputPathInPlace(runAnchor.get(), (fs::path(root) / "a" / "f2" / "x").string()), 0);
    EXPECT_FALSE(OVFileSystem::CreateFolderTree(runAnchor.get(), Local(fs::path(root) / "a" / "f2" / "x" / "y")));
    EXPECT_FALSE(fs::exists(dir.path() / "moved" / "x" / "y"));
    EXPECT_FALSE(fs::exists(fs::path(root) / "a" / "f2"));  // not made again at its name
    EXPECT_EQ(OVFileSystem::OutputPathInPlace(runAnchor.get(), (fs::path(root) / "a" / "f3" / "x").string()), 0);
    fs::rename(root, dir.path() / "root moved");
    EXPECT_EQ(runAnchor->GoneError(), kErrorOutputFolderGone);
    OVFileSystem::SetOutputTreeSeam({});
  }
}

// What is put under the name of a file the output writes to again is refused
// before a byte is written, without waiting on a pipe, with what it is.
TEST(OVFileSystem, OnlyARegularFileOfOneNameIsOpenedAgainForOutput) {
  orvtest::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const fs::path elsewhere = dir.path() / "elsewhere";
  Touch(elsewhere);
  struct Row {
    const char* name;
    std::function<bool(const fs::path&)> plant;  // false: cannot be made here
    int error;
    std::string text;
  };
  const Row rows[] = {
      {"pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, kErrorNotRegularFile | S_IFIFO,
       "Not a regular file (FIFO)"},
      {"hard link", [&](const fs::path& p) { return ::link(elsewhere.c_str(), p.c_str()) == 0; }, kErrorOtherNames,
       "The file has another name (a hard link)"},
      {"device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       kErrorNotRegularFile | S_IFCHR, "Not a regular file (character device)"},
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }, EISDIR, "Is a directory"},
  };
  for (const bool anchored : {false, true}) {
    const auto anchor = anchored ? OVFileSystem::AnchorOutputFolder(nullptr, out.string()) : nullptr;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (anchored ? ", anchored" : ""));
      const fs::path p = out / (std::string(row.name) + (anchored ? "1" : "0"));
      if (!row.plant(p)) {
        EXPECT_EQ(std::string(row.name), "device") << "only a device may need privileges to be made";
        continue;
      }
      EXPECT_LT(OVFileSystem::OpenOutputFile(anchor.get(), p.string(), O_WRONLY | O_APPEND | O_CREAT, 0666), 0);
      EXPECT_EQ(errno, row.error);
      EXPECT_EQ(FileErrorText(row.error), row.text);
    }
  }
  EXPECT_EQ(fs::file_size(elsewhere), 1u);  // as Touch left it
  // Reading is no write: a file with another name may be read.
  const int fd = OVFileSystem::OpenOutputFile(nullptr, (out / "hard link0").string(), O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// Input files: nothing but a regular file is opened to read, and a pipe never blocks.
TEST(OVFileSystem, InputFilesAreRegularFiles) {
  orvtest::TempDir dir;
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Touch(dir.path() / "file");
  struct Row {
    std::string path;
    int error;  // 0: opened
  };
  // A socket cannot be opened at all (ENXIO): it is still told as what it is.
  const fs::path socketPath = dir.path() / "socket";
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const Row rows[] = {{(dir.path() / "file").string(), 0},
                      {pipe.string(), kErrorNotRegularFile | S_IFIFO},
                      {socketPath.string(), kErrorNotRegularFile | S_IFSOCK},
                      {"/dev/zero", kErrorNotRegularFile | S_IFCHR},
                      {dir.path().string(), EISDIR}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const int fd = OVFileSystem::OpenInputFile(row.path);
    EXPECT_EQ(fd < 0 ? errno : 0, row.error);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(FileErrorText(kErrorNotRegularFile | S_IFSOCK), "Not a regular file (socket)");
  ::close(listening);
}

// With a held folder, a path is reached through it however it is spelled, and
// one that leads elsewhere is refused, never opened as given; without one, a
// path is taken as given.
TEST(OutputAnchor, PathsAreReachedThroughTheHeldFolderHoweverSpelled) {
  orvtest::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  fs::create_directories(dir.path() / "elsewhere" / "sub");
  fs::create_directories(dir.path() / "elsewhere" / "out");
  fs::create_directory_symlink(dir.path(), dir.path() / "parent");                    // a linked parent of out
  fs::create_directory_symlink(dir.path() / "elsewhere" / "sub", dir.path() / "via");  // via/.. is elsewhere
  fs::create_directory_symlink(dir.path() / "elsewhere", out / "link");
  const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
  ASSERT_TRUE(anchor);
  // A folder that is not there is not held, below the held folder or without one.
  EXPECT_FALSE(OVFileSystem::AnchorOutputFolder(nullptr, (dir.path() / "missing").string()));
  EXPECT_FALSE(OVFileSystem::AnchorOutputFolder(anchor, (out / "missing").string()));
  struct Row {
    const char* name;
    fs::path path;
    int error;            // 0: written
    fs::path writtenAt;  // where, when written
  };
  const Row rows[] = {
      {"as held", out / "a", 0, out / "a"},
      {"spelled with a dot", dir.path() / "." / "out" / "b", 0, out / "b"},
      {"through a linked parent", dir.path() / "parent" / "out" / "c", 0, out / "c"},
      {"through a linked parent, then a link below", dir.path() / "parent" / "out" / "link" / "out" / "d", ELOOP,
       {}},
      {"through a link and '..' leading elsewhere", dir.path() / "via" / ".." / "out" / "e",
       kErrorOutsideOutputFolder, {}},
      {"beside it", dir.path() / "elsewhere" / "f", kErrorOutsideOutputFolder, {}},
      {"a doubled slash below it", fs::path(out.string() + "//g"), 0, out / "g"},
      {"a dot below it", out / "." / "h", 0, out / "h"},
      {"'..' below it, staying inside", out / "nowhere" / ".." / "i", 0, out / "i"},
      {"'..' leading above it", out / ".." / "out" / "j", EXDEV, {}},
      {"names of dots that are no step", out / "a..b", 0, out / "a..b"},
      {"three dots", out / "...", 0, out / "..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = OVFileSystem::OpenOutputFile(anchor.get(), row.path.string(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    EXPECT_EQ(fd < 0 ? errno : 0, row.error);
    if (fd >= 0) ::close(fd);
    if (!row.writtenAt.empty()) EXPECT_TRUE(fs::is_regular_file(row.writtenAt));
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere" / "out"));
  EXPECT_EQ(FileErrorText(kErrorOutsideOutputFolder), "The path does not lie below the output folder");
  // Without a held folder the same path is the user's to spell: its links are followed.
  const int fd = OVFileSystem::OpenOutputFile(nullptr, (dir.path() / "via" / ".." / "out" / "e").string(),
                                              O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "out" / "e"));
}

TEST(OVFileSystem, SchemesOtherThanLocal) {
  orvtest::TempDir dir;
  orvtest::ErrorCapture errors;
  EXPECT_FALSE(OVFileSystem::CreateFolder(nullptr, OVPath(nullptr, (dir.path() / "x").string())));
  EXPECT_FALSE(OVFileSystem::CreateFolder(nullptr, OVPath(std::make_shared<OVFileSystem::OVPathTraits>(1), "x")));
  EXPECT_EQ(errors.Text(), "");
  EXPECT_FALSE(OVFileSystem::CreateFolder(nullptr, OVPath(std::make_shared<OVFileSystem::OVPathTraits>(2), "x")));
  EXPECT_FALSE(OVFileSystem::CreateFolderTree(nullptr, OVPath(std::make_shared<OVFileSystem::OVPathTraits>(2), "x")));
  EXPECT_EQ(errors.Text(),
            "ERROR: OVFileSystem : CreateFolder - Unsupported scheme for operation\n"
            "ERROR: OVFileSystem : CreateFolderTree - Unsupported scheme for operation\n");
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST(IsVirtualFileSystemPath, KernelPseudoFileSystemsOnly) {
  struct Row {
    const char* path;
    bool isVirtual;
  };
  for (const Row& row : std::vector<Row>{{"/proc", true},
                                         {"/proc/self", true},
                                         // Leads out of /proc, to a folder that is another for every process.
                                         {"/proc/self/cwd", true},
                                         {"/proc/self/root/tmp", true},
                                         {"/sys/kernel", true},
                                         {"/dev", true},
                                         {"/dev/../dev/shm", true},
                                         {"/tmp", false},
                                         {"/", false},
                                         {"/developer", false},
                                         {"/no/such/folder", false},
                                         {"", false}}) {
    SCOPED_TRACE(row.path);
    if (row.isVirtual && !std::filesystem::exists(row.path)) continue;  // not mounted here
    EXPECT_EQ(IsVirtualFileSystemPath(row.path), row.isVirtual);
  }
  // A link to such a folder is such a folder.
  orvtest::TempDir dir;
  for (const char* target : {"/dev", "/proc", "/proc/self/cwd"}) {
    if (!fs::exists(target)) continue;
    const fs::path link = dir.path() / ("to" + std::to_string(std::string_view(target).size()));
    fs::create_directory_symlink(target, link);
    EXPECT_TRUE(IsVirtualFileSystemPath(link.string())) << target;
    EXPECT_TRUE(IsVirtualFileSystemPath((link / "self" / "..").string())) << target;
  }
  EXPECT_FALSE(IsVirtualFileSystemPath(dir.path().string()));
}

// Names fitted to the system's limits: kept when they fit, else cut on a
// character boundary with their extension and a hash of the whole name.
TEST(FitPathElement, CutsToTheLimitsKeepingNamesApartAndWhole) {
  const std::string dir = "/out";
  const std::string deep = "/" + std::string(kMaxPathBytes - 400, 'd');  // about 400 bytes left
  const std::string e = "\xC3\xA9";                                      // a two-byte character
  struct Row {
    const char* name;
    std::string dir;
    std::string element;
    std::size_t suffix;
    std::size_t room;
    std::size_t most;  // bytes the result may take
    bool kept;
  };
  const Row rows[] = {
      {"short, kept", dir, "Inbox", 0, 0, 5, true},
      {"at the element limit, kept", dir, std::string(255, 'a'), 0, 0, 255, true},
      {"past the element limit", dir, std::string(300, 'a'), 0, 0, 255, false},
      {"past it with a suffix to come", dir, std::string(252, 'a'), 5, 0, 250, false},
      {"two-byte characters cut whole", dir, "x" + [&] { std::string s; for (int i = 0; i < 200; ++i) s += e; return s; }(), 0, 0, 255, false},
      {"extension kept", dir, std::string(300, 'm') + "_12.eml", 0, 0, 255, false},
      {"near the end of the path: an eighth of what is left", deep, std::string(300, 'b'), 0, 0, 49, false},
      {"room kept below", deep, std::string(200, 'c'), 5, 256, 24, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string fitted = FitPathElement(row.dir, row.element, row.suffix, row.room);
    ASSERT_FALSE(fitted.empty());
    EXPECT_LE(fitted.size(), row.most);
    EXPECT_LE(row.dir.size() + 1 + fitted.size() + row.suffix + row.room, kMaxPathBytes);
    EXPECT_EQ(fitted == row.element, row.kept);
    EXPECT_EQ(FitPathElement(row.dir, fitted, row.suffix, row.room), fitted);  // fitting again changes nothing
    EXPECT_EQ(UTF8ToWString(fitted).find(L'\uFFFD'), std::wstring::npos);    // valid UTF-8
    if (row.kept) continue;
    EXPECT_THAT(fitted, ::testing::MatchesRegex(".*~[0-9a-f]{8}(\\.eml)?"));
    // A name cut alike, differing only past the cut, stays apart.
    EXPECT_NE(FitPathElement(row.dir, row.element + "z", row.suffix, row.room), fitted);
  }
  // No room at all: nothing fits.
  EXPECT_EQ(FitPathElement("/" + std::string(kMaxPathBytes - 4, 'x'), "Inbox"), "");
}

// Every kind of entry at a name moves the maker on to the next free name.
TEST(MakeUnderFreeName, CountsPastTakenNames) {
  orvtest::TempDir dir;
  const std::string d = dir.path().string();
  const auto anchor = OVFileSystem::HoldDestination(d);
  ASSERT_TRUE(anchor);
  const auto makeFile = [&](const std::string& path) {
    OutputFileHandle file;
    return file.Create(anchor.get(), path) ? 0 : file.Error();
  };
  EXPECT_EQ(PlannedOutputPath(d, L"Inbox", L"mbox"), d + "/Inbox.mbox");
  Touch(dir.path() / "Inbox.mbox");
  fs::create_directory(dir.path() / "Inbox (1).mbox");
  EXPECT_EQ(MakeUnderFreeName(d, "Inbox", ".mbox", makeFile), d + "/Inbox (2).mbox");
  Touch(dir.path() / "Inbox");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "Inbox (1)");  // dangling: still taken
  EXPECT_EQ(MakeNewFolderUnderFreeName(anchor.get(), d, "Inbox"), d + "/Inbox (2)");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_EQ(PlannedOutputPath(d + "/", L"\u65E5\u672C", L"eml"), d + "/\xE6\x97\xA5\xE6\x9C\xAC.eml");
}

TEST(PlannedOutputPath, NamesStayInsideTheFolder) {
  orvtest::TempDir dir;
  const std::string d = dir.path().string();
  for (const std::wstring name : {L"..", L".", L"../../etc/passwd", L"a/b"}) {
    const fs::path p = PlannedOutputPath(d, name, L"");
    EXPECT_EQ(p.parent_path(), dir.path()) << p;
    EXPECT_NE(p.filename(), "..");
    EXPECT_NE(p.filename(), ".");
  }
}

TEST(SafePathElement, OnlyWhatCouldLeaveTheFolderChanges) {
  const struct {
    std::wstring in, out;
  } rows[] = {
      {L"Caf\u00E9: notes", L"Caf\u00E9: notes"},
      {L"a/b", L"a\u2215b"},
      {L"a\\b", L"a_b"},
      {std::wstring(L"a\0b", 3), L"ab"},
      {L"..", L"_.."},
      {L".", L"_."},
      {L"...", L"..."},
      {L"", L""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(WStringToUTF8(row.in));
    EXPECT_EQ(SafePathElement(row.in), row.out);
  }
}

TEST(CleanFileName, Table) {
  struct Row {
    const char* name;
    std::wstring in, out;
  };
  const std::wstring a200(200, L'a');
  const Row rows[] = {
      {"accents, colon, slash", L"R\u00E9sum\u00E9: Q1/Q2", L"Resume_ Q1\u2215Q2"},
      {"leading dot", L".hidden", L"_.hidden"},
      {"dot dot", L"..", L"_.."},
      {"only a slash", L"/", L"\u2215"},
      {"reserved characters", L"a\\b<c>d|e?f\"g*h~i'j", L"a_b_c_d_e_f_g_h_i_j"},
      {"control characters", std::wstring(L"a\x01" L"b") + L'\0' + L"c", L"a_b_c"},
      {"blanks at both ends", L"  padded  ", L"padded"},
      {"dot after blanks", L"  .x", L"_.x"},
      {"200 ASCII characters", a200, std::wstring(125, L'a') + L"..."},
      {"Cyrillic", L"\u041F\u0440\u0438\u0432\u0435\u0442", L"Privet"},
      {"Japanese", L"\u65E5\u672C", L"ri ben"},
      {"empty", L"", L"Untitled"},
      {"nothing romanisable", L"\u2603\U0001F600", L"Untitled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CleanFileName(row.in), row.out);
  }
}

TEST(CleanFileName, LongNamesFitTheFileSystemWithRoomForASuffix) {
  const std::wstring names[] = {std::wstring(300, L'x'), std::wstring(300, L'/'), std::wstring(150, L'\u00E9') + L"/",
                                std::wstring(300, L'\u65E5'), L"a" + std::wstring(299, L'/')};
  for (const auto& name : names) {
    const std::wstring clean = CleanFileName(name);
    SCOPED_TRACE(WStringToUTF8(clean));
    EXPECT_LE(Utf8Bytes(clean), 128u);
    EXPECT_LE(Utf8Bytes(clean) + Utf8Bytes(L" (99999).mbox"), 255u);
    EXPECT_EQ(clean.substr(clean.size() - 3), L"...");
  }
}

TEST(ReplaceTailWithLetterNumber, Table) {
  EXPECT_EQ(ReplaceTailWithLetterNumber(L"ABCD", 0), L"ABCA");
  EXPECT_EQ(ReplaceTailWithLetterNumber(L"000000", 305), L"000DAF");
  EXPECT_EQ(ReplaceTailWithLetterNumber(L"OUTLOOKEXPORTEDADR00000000", 12), L"OUTLOOKEXPORTEDADR000000BC");
  EXPECT_EQ(ReplaceTailWithLetterNumber(L"OUTLOOKEXPORTEDCAL00000000", 123456789), L"OUTLOOKEXPORTEDCABCDEFGHIJ");
  EXPECT_EQ(ReplaceTailWithLetterNumber(L"XXXXXXXXXXXXXXXXXXXX", 9223372036854775807LL), L"XJCCDDHCADGIFEHHFIAH");
  EXPECT_THROW(ReplaceTailWithLetterNumber(L"AB", 305), std::out_of_range);
}

// Runs started together into one folder each claim a folder of their own.
TEST(MakeNewFolderUnderFreeName, ConcurrentCallersNeverShareAFolder) {
  orvtest::TempDir dir;
  const std::string d = (dir.path() / "out").string();
  fs::create_directory(d);
  const auto anchor = OVFileSystem::HoldDestination(d);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(MakeNewFolderUnderFreeName(anchor.get(), d, "Converted Data"), d + "/Converted Data");
  Touch(dir.path() / "out" / "Converted Data (1)");  // a file takes the name too
  std::vector<std::string> made(16);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < made.size(); ++i)
      threads.emplace_back([&, i] {
        // Each its own run, holding the folder itself.
        const auto own = OVFileSystem::HoldDestination(d);
        made[i] = MakeNewFolderUnderFreeName(own.get(), d, "Converted Data");
      });
    for (auto& t : threads) t.join();
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
  for (const auto& path : made) {
    EXPECT_TRUE(fs::is_directory(path)) << path;
    EXPECT_NE(path, d + "/Converted Data (1)");
  }
  int error = 0;
  EXPECT_EQ(MakeNewFolderUnderFreeName(anchor.get(), d + "/Converted Data (1)", "x", "", nullptr, &error), "");
  EXPECT_EQ(error, ENOTDIR);
}

// Descriptors running short is told as itself, never as a folder moved away:
// once descriptors are free again the same folders are made and taken.
TEST(OutputAnchor, TooFewDescriptorsIsToldAsSuchNotAsAMove) {
  // UndefinedBehaviorSanitizer opens a pipe to look at memory it checks: out of
  // descriptors, it reports sound objects as broken.
  if (orvtest::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
  orvtest::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
  ASSERT_TRUE(anchor);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> spent;
  auto exhaust = [&] {
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      spent.push_back(fd);
    }
  };
  auto release = [&] {
    for (const int fd : spent) ::close(fd);
    spent.clear();
  };
  struct rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string treeText;
  bool tree = false;
  int error = 0;
  std::string made;
  {
    orvtest::ErrorCapture errors;  // its file opened before descriptors run out
    exhaust();
    made = MakeNewFolderUnderFreeName(anchor.get(), out.string(), "store", "", nullptr, &error);
    tree = OVFileSystem::CreateFolderTree(anchor.get(), Local(out / "a" / "b"));
    release();
    treeText = errors.Text();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(made, "");
  EXPECT_EQ(error, EMFILE);
  EXPECT_EQ(FileErrorText(error), "Too many open files");
  EXPECT_FALSE(tree);
  EXPECT_EQ(treeText, "ERROR: Unable to create directories - Too many open files\n");
  // Nothing of the run's was taken for lost: the same names are made and written.
  EXPECT_EQ(MakeNewFolderUnderFreeName(anchor.get(), out.string(), "store"), (out / "store").string());
  EXPECT_TRUE(OVFileSystem::CreateFolderTree(anchor.get(), Local(out / "a" / "b")));
  const int fd = OVFileSystem::OpenOutputFile(anchor.get(), (out / "a" / "b" / "m.eml").string(), O_WRONLY | O_CREAT | O_EXCL);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  for (const auto& entry : fs::directory_iterator(out))
    EXPECT_NE(entry.path().filename().string().rfind(".orv-", 0), 0u) << entry.path();
  EXPECT_GE(RaiseOpenFileLimit(), static_cast<std::uint64_t>(std::min<rlim_t>(saved.rlim_max, 1024)));
}

// Our own codes carry their words wherever an error_code shows them.
TEST(OutputCategory, OurCodesAreToldInWordsAndErrnoValuesStayComparable) {
  for (const int code : {kErrorReplaced, kErrorOtherNames, kErrorOutputFolderGone, kErrorFolderReplaced,
                         kErrorNotRegularFile | static_cast<int>(S_IFIFO), EMFILE}) {
    SCOPED_TRACE(code);
    const std::error_code ec(code, output_category());
    EXPECT_EQ(ec.message(), FileErrorText(code));
    EXPECT_THAT(std::system_error(ec, "cannot create folder").what(), ::testing::Not(::testing::HasSubstr("Unknown error")));
    EXPECT_TRUE(IsFileErrorCode(ec));
  }
  EXPECT_EQ(std::error_code(ENOSPC, output_category()), std::errc::no_space_on_device);
  EXPECT_NE(std::error_code(kErrorReplaced, output_category()), std::errc::no_space_on_device);
}

// A file the run made is known again by its volume's rule (its inode and
// stamp, or a descriptor held on it where the volume makes up inode numbers
// or has no handles), and nothing put at its name later is taken for it.
TEST(EntryIdentity, TheVeryFileMadeIsKnownAgainAndNothingPutAtItsName) {
  OVFileSystem::OutputTreeSeam weak;
  weak.kind = [](unsigned long) { return 0x65735546UL; };  // FUSE
  weak.noHandles = true;
  OVFileSystem::OutputTreeSeam noHandles;
  noHandles.noHandles = true;
  struct Row {
    const char* name;
    OVFileSystem::OutputTreeSeam hooks;
  };
  const Row rows[] = {{"local", {}}, {"made-up inode numbers", weak}, {"no handles", noHandles}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    OVFileSystem::SetOutputTreeSeam(row.hooks);
    const auto anchor = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
    const std::string file = (out / "Inbox.mbox").string();
    int fd = OVFileSystem::OpenOutputFile(anchor.get(), file, O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_GE(fd, 0);
    const auto identity = OVFileSystem::EntryIdentity::Of(fd);
    ::close(fd);
    EXPECT_TRUE(identity.Known());
    EXPECT_EQ(orvtest::Reaches(*anchor, file, identity), 0);
    fd = OVFileSystem::OpenOutputFile(anchor.get(), file, O_WRONLY | O_APPEND);
    EXPECT_TRUE(identity.Is(fd));
    ::close(fd);
    EXPECT_FALSE(identity.Removed());
    fs::rename(file, dir.path() / "moved.mbox");
    Touch(file);  // made anew at its name
    fd = OVFileSystem::OpenOutputFile(anchor.get(), file, O_WRONLY | O_APPEND);
    EXPECT_FALSE(identity.Is(fd));
    ::close(fd);
    EXPECT_EQ(orvtest::Reaches(*anchor, file, identity), kErrorReplaced);
    fs::remove(file);
    EXPECT_EQ(orvtest::Reaches(*anchor, file, identity), kErrorReplaced);
    OVFileSystem::SetOutputTreeSeam({});
  }
}

// What a report asks long after the run, on every volume kind: whether a path
// still reaches the entry made (a pipe or a link put at its name is another
// entry, nothing there is told apart from something else), by a lasting
// identity that holds nothing, and, for an identity that holds the entry,
// whether it was moved or removed.
TEST(EntryIdentity, ALookLongAfterTellsTheVeryEntryAndWhatBecameOfIt) {
  OVFileSystem::OutputTreeSeam weak;
  weak.kind = [](unsigned long) { return 0x65735546UL; };  // FUSE
  weak.noHandles = true;
  weak.status = [](struct stat& st) { st.st_nlink = 1; };  // a link count made up
  OVFileSystem::OutputTreeSeam noHandles;
  noHandles.noHandles = true;
  struct Volume {
    const char* name;
    OVFileSystem::OutputTreeSeam hooks;
  };
  struct Change {
    const char* name;
    std::function<void(const fs::path& entry, const fs::path& away)> change;
    int at;          // what EntryAt tells of the path then
    bool removed;    // what a held identity tells
  };
  const auto replaceBy = [](std::function<void(const fs::path&)> put) {
    return [put](const fs::path& entry, const fs::path& away) {
      fs::rename(entry, away);
      put(entry);
    };
  };
  const Change changes[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, 0, false},
      {"moved", [](const fs::path& entry, const fs::path& away) { fs::rename(entry, away); }, ENOENT, false},
      {"removed", [](const fs::path& entry, const fs::path&) { fs::remove(entry); }, ENOENT, true},
      {"replaced by a file", replaceBy([](const fs::path& p) { Touch(p); }), kErrorReplaced, false},
      {"replaced by a pipe", replaceBy([](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }),
       kErrorReplaced, false},
      {"replaced by a link to it",
       [](const fs::path& entry, const fs::path& away) {
         fs::rename(entry, away);
         fs::create_symlink(away, entry);
       },
       kErrorReplaced, false},
  };
  for (const Volume& volume : {Volume{"local", {}}, Volume{"made-up inode numbers and links", weak},
                               Volume{"no handles", noHandles}}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(volume.name) + ", " + change.name);
      orvtest::TempDir dir;
      const fs::path file = dir.path() / "log.txt";
      OVFileSystem::SetOutputTreeSeam(volume.hooks);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const auto held = OVFileSystem::EntryIdentity::Of(fd, true);
      const auto lasting = held.Lasting();
      ::close(fd);
      ASSERT_TRUE(held.Known());
      ASSERT_TRUE(lasting.Known());
      EXPECT_EQ(OVFileSystem::EntryAt(nullptr, file.string(), lasting, true), 0);
      change.change(file, dir.path() / "away.txt");
      EXPECT_EQ(OVFileSystem::EntryAt(nullptr, file.string(), held, true), change.at);
      EXPECT_EQ(held.Removed(), change.removed);
      // A lasting identity goes by the stamp where the volume gives one, else tells a file only.
      const int lastingAt = OVFileSystem::EntryAt(nullptr, file.string(), lasting, true);
      if (std::string(change.name) == "replaced by a file" && volume.hooks.noHandles)
        EXPECT_TRUE(lastingAt == 0 || lastingAt == kErrorReplaced) << "birth times may tell it, or nothing";
      else
        EXPECT_EQ(lastingAt, change.at);
      OVFileSystem::SetOutputTreeSeam({});
    }
  }
}

// Where the run's root is after the run, for the report: in place, moved (and where to), its
// name taken by another folder, or gone from its volume (removed, made anew or not).
TEST(OutputAnchor, WhereTheRootIsNowIsTold) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& moved)> change;
    bool gone;
    const char* now;  // where the kernel tells it is: "root", "moved" or none
  };
  const Row rows[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, false, "root"},
      {"moved", [](const fs::path& root, const fs::path& moved) { fs::rename(root, moved); }, false, "moved"},
      {"replaced by an empty folder",
       [](const fs::path& root, const fs::path& moved) {
         fs::rename(root, moved);
         fs::create_directory(root);
       },
       false, "moved"},
      {"removed", [](const fs::path& root, const fs::path&) { fs::remove_all(root); }, true, ""},
      {"removed and made anew",
       [](const fs::path& root, const fs::path&) {
         fs::remove_all(root);
         fs::create_directory(root);
       },
       true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const auto top = OVFileSystem::HoldDestination(out.string());
    const std::string root = MakeNewFolderUnderFreeName(top.get(), out.string(), "Converted Data");
    const auto rootAnchor = OVFileSystem::AnchorOutputFolder(top, root);
    ASSERT_TRUE(rootAnchor);
    Touch(fs::path(root) / "log.txt");
    row.change(root, dir.path() / "moved");
    EXPECT_EQ(rootAnchor->Gone(), row.gone);
    EXPECT_EQ(rootAnchor->InPlace(), std::string(row.now) == "root");
    EXPECT_EQ(orvtest::CurrentPath(*rootAnchor), std::string(row.now) == "root"    ? root
                                                 : std::string(row.now) == "moved" ? (dir.path() / "moved").string()
                                                                                   : std::string());
  }
}
