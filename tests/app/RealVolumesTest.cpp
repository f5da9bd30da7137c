// Conversions onto the volumes users export to: a small image made with the
// system's own mkfs tools and mounted as a desktop mounts a USB stick or a
// Windows drive (exFAT through FUSE and, where the kernel has it, its own;
// FAT32; NTFS through ntfs-3g). Each gives the same items, log and exit status
// as the build's temporary folder, and a move or a re-made file there is
// still caught. Each test mounts its volume once and skips, saying why, where
// the machine gives no root, loop device, FUSE or tool to make it.
#include "app/HeadlessConvert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "assets/AssetTypes.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "support/PSTTestStore.h"
#include "support/TestSupport.h"

extern char** environ;

namespace OrvaneConverter {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// ---------------------------------------------------------------- commands

// The program `name` on the search path or in the system's own folders (a test
// runner's path may leave out /usr/sbin); empty when there is none.
std::string Tool(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    const fs::path candidate = fs::path(path.substr(at, end - at)) / name;
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return "";
}

struct Said {
  int status;  // the exit status, 128 + a signal, or -1 when it did not start
  std::string text;  // its standard output and error
};

// Runs a system tool and waits for it.
Said Command(const std::vector<std::string>& args) {
  const std::string program = Tool(args.at(0));
  if (program.empty()) return {-1, args[0] + " not found"};
  std::FILE* said = std::tmpfile();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(said), 1);
  posix_spawn_file_actions_adddup2(&actions, fileno(said), 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv[0] = const_cast<char*>(program.c_str());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0 &&
      waitpid(pid, &status, 0) == pid)
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  else
    status = -1;
  posix_spawn_file_actions_destroy(&actions);
  return {status, apptest::Drain(said)};
}

bool KernelHas(const std::string& type) {
  std::ifstream in("/proc/filesystems");
  for (std::string line; std::getline(in, line);)
    if (line.size() > type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
        std::isspace(static_cast<unsigned char>(line[line.size() - type.size() - 1])))
      return true;
  return false;
}

// ---------------------------------------------------------------- volumes

enum class Kind { ExfatFuse, ExfatKernel, Fat32, Ntfs };

struct KindRow {
  Kind kind;
  const char* name;
};
void PrintTo(const KindRow& row, std::ostream* os) { *os << row.name; }
const KindRow kKinds[] = {
    {Kind::ExfatFuse, "ExfatThroughFuse"},
    {Kind::ExfatKernel, "ExfatOfTheKernel"},
    {Kind::Fat32, "Fat32"},
    {Kind::Ntfs, "NtfsThroughNtfs3g"},
};

// A 128 MB sparse image in the build's temporary folder, made and mounted;
// unmounted and gone with this object. `why` says what kept it from being
// mounted (empty when it is).
class Volume {
 public:
  Volume(Kind kind, const fs::path& where) : image_(where / "volume.img"), root_(where / "mnt") {
    why_ = Mount(kind);
  }
  ~Volume() {
    if (mounted_) {
      // A FUSE daemon may still be finishing the last close: a few tries, then lazily.
      bool done = false;
      for (int i = 0; i < 20 && !done; ++i) {
        done = Command({"umount", root_.string()}).status == 0;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!done) Command({"umount", "-l", root_.string()});
    }
    if (!loop_.empty()) Command({"losetup", "-d", loop_});
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  const std::string& why() const { return why_; }
  const fs::path& root() const { return root_; }
  // FAT through FUSE (fusefat): it takes ASCII names only, where the kernel's FAT takes any,
  // and a folder it renames shows empty.
  bool fusefat() const { return fusefat_; }
  const std::string& how() const { return how_; }

 private:
  std::string Mount(Kind kind) {
    if (::geteuid() != 0) return "not root: no loop device or mount";
    std::error_code ec;
    fs::create_directories(root_, ec);
    {
      std::ofstream(image_).close();
      fs::resize_file(image_, 128u << 20, ec);
      if (ec) return "no room for an image: " + ec.message();
    }
    const bool fuse = ::access("/dev/fuse", R_OK | W_OK) == 0;
    auto need = [](const std::string& tool) { return Tool(tool).empty() ? tool + " not installed" : ""; };
    auto run = [](const std::vector<std::string>& args) {
      const Said said = Command(args);
      return said.status == 0 ? std::string() : args[0] + " failed (" + std::to_string(said.status) + "): " + said.text;
    };
    std::string why;
    switch (kind) {
      case Kind::ExfatFuse:
        if (!fuse) return "no /dev/fuse";
        if (!(why = need("mkfs.exfat") + need("mount.exfat-fuse") + need("losetup")).empty()) return why;
        if (!(why = run({"mkfs.exfat", image_.string()})).empty()) return why;
        // Run as root it wants a block device.
        if (!(why = Loop()).empty()) return why;
        if (!(why = run({"mount.exfat-fuse", "-o", "umask=022", loop_, root_.string()})).empty()) return why;
        how_ = "exFAT, mount.exfat-fuse -o umask=022";
        break;
      case Kind::ExfatKernel:
        if (!KernelHas("exfat") && (Tool("modprobe").empty() || Command({"modprobe", "-q", "exfat"}).status != 0 ||
                                    !KernelHas("exfat")))
          return "the kernel has no exfat file system";
        if (!(why = need("mkfs.exfat")).empty()) return why;
        if (!(why = run({"mkfs.exfat", image_.string()})).empty()) return why;
        if (!(why = run({"mount", "-t", "exfat", "-o", "loop,umask=022", image_.string(), root_.string()})).empty())
          return why;
        how_ = "exFAT, the kernel's, umask=022";
        break;
      case Kind::Fat32:
        if (!(why = need("mkfs.vfat")).empty()) return why;
        if (!(why = run({"mkfs.vfat", "-F", "32", image_.string()})).empty()) return why;
        if (KernelHas("vfat") || (!Tool("modprobe").empty() && Command({"modprobe", "-q", "vfat"}).status == 0 &&
                                  KernelHas("vfat"))) {
          // What a desktop passes for a USB stick.
          if (!(why = run({"mount", "-t", "vfat", "-o", "loop,umask=022,utf8=1,shortname=mixed", image_.string(),
                           root_.string()}))
                   .empty())
            return why;
          how_ = "FAT32, the kernel's vfat, umask=022";
          break;
        }
        if (!fuse) return "the kernel has no vfat, and there is no /dev/fuse for fusefat";
        if (!(why = need("fusefat")).empty()) return "the kernel has no vfat, and " + why;
        if (!(why = run({"fusefat", "-o", "rw+", image_.string(), root_.string()})).empty()) return why;
        fusefat_ = true;
        how_ = "FAT32, fusefat -o rw+ (the kernel has no vfat)";
        break;
      case Kind::Ntfs:
        if (!fuse) return "no /dev/fuse";
        if (!(why = need("mkntfs") + need("ntfs-3g")).empty()) return why;
        if (!(why = run({"mkntfs", "-Q", "-F", image_.string()})).empty()) return why;
        if (!(why = run({"ntfs-3g", image_.string(), root_.string()})).empty()) return why;
        how_ = "NTFS, ntfs-3g";
        break;
    }
    mounted_ = true;
    return "";
  }

  std::string Loop() {
    const Said said = Command({"losetup", "--find", "--show", image_.string()});
    if (said.status != 0) return "no loop device: " + said.text;
    loop_ = said.text.substr(0, said.text.find('\n'));
    return "";
  }

  fs::path image_, root_;
  std::string loop_, why_, how_;
  bool mounted_ = false;
  bool fusefat_ = false;
};

// ---------------------------------------------------------------- runs

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// What a run leaves, with the output folder's path taken out: its exit
// status, what it printed, its log, and every other file below the root (the
// identifiers the run makes at random taken out).
struct Outcome {
  int status = -1;
  std::string out, log;
  std::map<std::string, std::string> items;
  std::string folders;  // every folder below the output folder, a line each
};

// Every folder below `dir` by its path there, a line each, in order.
std::string Folders(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory() && !it->is_symlink()) found.push_back(it->path().lexically_relative(dir).string());
  std::sort(found.begin(), found.end());
  std::string lines;
  for (const auto& f : found) lines += f + "\n";
  return lines;
}

Outcome Convert(const std::vector<std::string>& files, const std::string& format, bool merge, unsigned threads,
                const fs::path& out, const std::function<void(HeadlessRun&)>& prepare = {}) {
  std::vector<std::string> args = {"--convert"};
  args.insert(args.end(), files.begin(), files.end());
  args.insert(args.end(), {"--format", format, "--threads", std::to_string(threads), "--out", out.string()});
  if (merge) args.insert(args.end(), {"--merge-contacts", "--merge-calendar"});
  fs::create_directories(out);
  std::FILE* said = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome outcome;
  outcome.status = RunHeadless(args, said, err, prepare);
  outcome.out = Replaced(apptest::Drain(said), out.string(), "<OUT>");
  const std::string errors = apptest::Drain(err);
  const fs::path root = out / "Converted Data";
  outcome.log = Replaced(ReadAll(root / "Detailed Conversion Report.txt"), out.string(), "<OUT>");
  if (outcome.log.empty()) outcome.log = "(no log)\n" + errors;
  static const std::regex made("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  outcome.folders = Folders(out);
  std::error_code ec;
  if (fs::is_directory(root, ec))
    for (auto& [name, text] : apptest::Tree(root))
      if (name != "Detailed Conversion Report.txt") outcome.items[name] = std::regex_replace(text, made, "<made>");
  return outcome;
}

// Where two texts first differ: the line of each, with its number.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::size_t at = 0, line = 1;
  while (at < a.size() && at < b.size() && a[at] == b[at]) {
    if (a[at] == '\n') ++line;
    ++at;
  }
  if (at == a.size() && at == b.size()) return "the same";
  const std::size_t start = at == 0 ? 0 : std::max(a.rfind('\n', at - 1), b.rfind('\n', at - 1)) + 1;
  auto lineOf = [start](const std::string& text) {
    return start >= text.size() ? std::string("(the end)") : text.substr(start, text.find('\n', start) - start);
  };
  return "line " + std::to_string(line) + ":\n  on the volume: " + lineOf(a) + "\n  in the folder: " + lineOf(b);
}

// The same run onto the volume and into the build's temporary folder.
void ExpectAsOnTheTemporaryFolder(const std::vector<std::string>& files, const std::string& format, bool merge,
                                  unsigned threads, const fs::path& volume, const fs::path& local) {
  const std::string name = format + (merge ? "-merged" : "") + "-" + std::to_string(threads);
  SCOPED_TRACE(name);
  const Outcome there = Convert(files, format, merge, threads, volume / name);
  const Outcome here = Convert(files, format, merge, threads, local / name);
  if (there.status != here.status) {
    ADD_FAILURE() << "exit " << there.status << " on the volume, " << here.status << " in the folder:\n"
                  << there.log.substr(0, 400);
    return;
  }
  EXPECT_TRUE(there.log == here.log) << "the log, " << FirstDifference(there.log, here.log);
  EXPECT_TRUE(there.out == here.out) << "the report, " << FirstDifference(there.out, here.out);
  std::string thereNames, hereNames;
  for (const auto& [n, _] : there.items) thereNames += n + "\n";
  for (const auto& [n, _] : here.items) hereNames += n + "\n";
  ASSERT_TRUE(thereNames == hereNames) << "the files, " << FirstDifference(thereNames, hereNames);
  EXPECT_TRUE(there.folders == here.folders) << "the folders, " << FirstDifference(there.folders, here.folders);
  for (const auto& [n, text] : here.items)
    EXPECT_TRUE(there.items.at(n) == text) << n << ", " << FirstDifference(there.items.at(n), text);
}

fs::path FindBelow(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name) return it->path();
  return fs::path();
}

std::size_t EmlFiles(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".eml") ++n;
  return n;
}

// The run's totals: `items` in all, processed or failed, and at least `failed` of them failed.
void ExpectEveryItemCounted(const std::string& log, long items, long failed) {
  std::smatch processed, lost;
  ASSERT_TRUE(std::regex_search(log, processed, std::regex("Total number of items processed in all files:(\\d+)")));
  ASSERT_TRUE(std::regex_search(log, lost, std::regex("Total number of items failed in all files:(\\d+)")));
  EXPECT_EQ(std::stol(processed[1]) + std::stol(lost[1]), items) << log;
  EXPECT_GE(std::stol(lost[1]), failed) << log;
}

// The totals at the log's end.
std::string Totals(const std::string& log) {
  const std::size_t at = log.rfind("Summary of the whole run:");
  return at == std::string::npos ? "(no totals)" : log.substr(at);
}

// ---------------------------------------------------------------- the tests

class RealVolume : public ::testing::TestWithParam<KindRow> {};

TEST_P(RealVolume, ConvertsAsTheTemporaryFolderAndStillCatchesAMoveAndARemadeFile) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  Volume volume(GetParam().kind, tmp.path());
  if (!volume.why().empty()) GTEST_SKIP() << "cannot mount the volume: " << volume.why();
  std::printf("[ volume   ] %s\n", volume.how().c_str());
  const fs::path local = tmp.path() / "local";

  // Every format, merged and not, one and four threads: mail, a contact, a
  // list and a recurring appointment with exceptions.
  const std::vector<std::string> small = {orvtest::Fixture("dist-list.pst").string(),
                                          orvtest::Fixture("simple.pst").string()};
  for (const char* format : {"eml", "mbox", "apple", "entourage"})
    for (const bool merge : {false, true})
      for (const unsigned threads : {1u, 4u})
        ExpectAsOnTheTemporaryFolder(small, format, merge, threads, volume.root(), local);
  // A mid-size file (71 messages); its subjects give names with characters fusefat refuses.
  if (volume.fusefat())
    std::printf("[ volume   ] enron.pst left out: fusefat takes ASCII names only\n");
  else
    ExpectAsOnTheTemporaryFolder({orvtest::Fixture("enron.pst").string()}, "eml", false, 4, volume.root(), local);

  orvtest::TempDir in;
  const fs::path mail = in.path() / "mail.pst";
  ASSERT_NO_FATAL_FAILURE(orvtest::WriteMailFile(
      mail, {{L"First", OrvaneMIMEEngineCommon::FolderTypeMail, {"a", "b"}},
             {L"Second", OrvaneMIMEEngineCommon::FolderTypeMail, {"c", "d", "e"}}}));
  {
    // An e-mail folder moved away on the volume once it holds its first
    // message: nothing more goes into it, nothing is made at its name again,
    // and at least its two later messages are counted failed.
    SCOPED_TRACE("a folder moved");
    const fs::path out = volume.root() / "move";
    const fs::path moved = volume.root() / "moved away";
    fs::path second;
    const Outcome outcome = Convert({mail.string()}, "eml", false, 1, out, [&](HeadlessRun& run) {
      run.progress.stepGate = [&] {
        if (!second.empty()) return;
        const fs::path found = FindBelow(out, "Second");
        if (found.empty() || EmlFiles(found) == 0) return;
        second = found;
        fs::rename(second, moved);
      };
    });
    ASSERT_FALSE(second.empty());
    if (!volume.fusefat()) EXPECT_EQ(EmlFiles(moved), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(second))) << "made again";
    EXPECT_EQ(EmlFiles(FindBelow(out, "First")), 2u);
    EXPECT_EQ(outcome.status, kExitItemsFailed) << outcome.log;
    EXPECT_THAT(outcome.log, HasSubstr("moved, removed or replaced during the run"));
    EXPECT_THAT(outcome.log, HasSubstr("Summary of the whole run: 1 file, 0 converted, 1 converted in part"));
    ExpectEveryItemCounted(outcome.log, 5, 2);
  }
  {
    // A mailbox removed once it holds its first message and a file made at
    // its name: the new file is left as it is, the mailbox's messages are
    // counted lost.
    SCOPED_TRACE("a mailbox made again");
    const fs::path out = volume.root() / "remade";
    fs::path mailbox;
    const Outcome outcome = Convert({mail.string()}, "mbox", false, 1, out, [&](HeadlessRun& run) {
      run.progress.stepGate = [&] {
        if (!mailbox.empty()) return;
        const fs::path found = FindBelow(out, "Second.mbox");  // made for its first message
        if (found.empty()) return;
        mailbox = found;
        fs::remove(mailbox);
        std::ofstream(mailbox) << "theirs\n";
      };
    });
    ASSERT_FALSE(mailbox.empty());
    EXPECT_EQ(ReadAll(mailbox), "theirs\n");
    EXPECT_EQ(outcome.status, kExitItemsFailed) << outcome.log;
    EXPECT_THAT(outcome.log, HasSubstr("moved, removed or replaced during the run"));
    ExpectEveryItemCounted(outcome.log, 5, 2);
    EXPECT_THAT(ReadAll(FindBelow(out, "First.mbox")), HasSubstr("Subject: b"));
  }
}

// The number a converted item's file name ends with ("Subject_16.eml": 16), or -1.
long ItemNumber(const fs::path& file) {
  const std::string stem = file.stem().string();
  const std::size_t at = stem.rfind('_');
  if (file.extension() != ".eml" || at == std::string::npos || at + 1 == stem.size()) return -1;
  const std::string digits = stem.substr(at + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) return -1;
  return std::stol(digits);
}

// An earlier file's folder, let go once written, moved away while a later file is written, made
// again at its name and given back only part of its files. Where the volume gives no handle that
// names a folder for good (exFAT, NTFS through FUSE), the folder is found again by what it holds,
// and a partial copy is not the run's: the folder's items are counted failed, the log names it,
// and the run ends 3, never 0.
TEST_P(RealVolume, AFolderCopiedBackInPartWhileALaterFileIsWrittenLeavesItsMissingItemsCounted) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  Volume volume(GetParam().kind, tmp.path());
  if (!volume.why().empty()) GTEST_SKIP() << "cannot mount the volume: " << volume.why();
  if (volume.fusefat()) GTEST_SKIP() << "enron.pst's subjects give names fusefat refuses (ASCII only)";
  std::printf("[ volume   ] %s\n", volume.how().c_str());

  orvtest::TempDir in;
  const fs::path later = in.path() / "later.pst";
  std::vector<std::string> subjects;
  for (int i = 0; i < 8; ++i) subjects.push_back("later " + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(orvtest::WriteMailFile(later, {{L"Later", OrvaneMIMEEngineCommon::FolderTypeMail, subjects}}));

  const fs::path out = volume.root() / "out";
  const fs::path root = out / "Converted Data";
  const fs::path moved = volume.root() / "Personal moved away";
  fs::path personal;
  std::size_t copied = 0, missing = 0;
  std::error_code ec;
  const Outcome outcome = Convert(
      {orvtest::Fixture("dist-list.pst").string(), orvtest::Fixture("enron.pst").string(), later.string()}, "eml",
      false, 1, out, [&](HeadlessRun& run) {
        run.progress.stepGate = [&] {
          // Once the later file's first message is written, enron's folder is long let go.
          if (!personal.empty() || EmlFiles(root / "later.pst" / "Mails" / "Later") == 0) return;
          personal = FindBelow(root / "enron.pst", "Personal");
          if (personal.empty()) return;
          fs::rename(personal, moved, ec);
          if (!ec) fs::create_directory(personal, ec);
          // Only the items from _16 on come back, as a copy stopped part way would leave them.
          for (auto it = fs::directory_iterator(moved, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (ItemNumber(it->path()) < 16) {
              ++missing;
            } else if (fs::copy_file(it->path(), personal / it->path().filename(), ec)) {
              ++copied;
            }
          }
        };
      });
  ASSERT_FALSE(personal.empty()) << "the later file was never written:\n" << Totals(outcome.log);
  ASSERT_FALSE(ec) << "moving or copying back: " << ec.message();
  ASSERT_EQ(copied + missing, 47u);
  ASSERT_EQ(missing, 15u);
  std::printf("[ moved    ] %zu items copied back, %zu missing; exit %d\n%s", copied, missing, outcome.status,
              Totals(outcome.log).c_str());
  EXPECT_EQ(EmlFiles(personal), copied) << "written into the folder made again";
  EXPECT_EQ(EmlFiles(root / "later.pst" / "Mails" / "Later"), subjects.size());
  EXPECT_EQ(outcome.status, kExitItemsFailed) << Totals(outcome.log);
  EXPECT_NE(outcome.log.find("/Personal was moved, removed or replaced"), std::string::npos) << Totals(outcome.log);
  EXPECT_NE(outcome.log.find("Summary of the whole run: 3 files, 2 converted, 1 converted in part"), std::string::npos)
      << Totals(outcome.log);
  ExpectEveryItemCounted(outcome.log, 74 + static_cast<long>(subjects.size()), static_cast<long>(missing));
}

// An item's own look at its close, by its name in its held folder: the very file untouched, with
// the size written; moved away, removed, or another file put at its name through the volume, told
// as replaced, on every kind (a user-space volume's daemon is not asked for what its kernel holds).
TEST_P(RealVolume, AnItemsOwnLookTellsItMovedRemovedOrReplaced) {
  namespace tree = OrvaneMIMEEngineCommon::OVFileSystem;
  orvtest::TempDir tmp;
  Volume volume(GetParam().kind, tmp.path());
  if (!volume.why().empty()) GTEST_SKIP() << "cannot mount the volume: " << volume.why();
  struct Row {
    const char* name;
    std::function<void(const fs::path& item, const fs::path& away)> change;
    int expected;
  };
  const Row rows[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, 0},
      {"moved away", [](const fs::path& item, const fs::path& away) { fs::rename(item, away); },
       OrvaneMIMEEngineCommon::kErrorReplaced},
      {"removed", [](const fs::path& item, const fs::path&) { fs::remove(item); },
       OrvaneMIMEEngineCommon::kErrorReplaced},
      {"another file put at its name",
       [](const fs::path& item, const fs::path& away) {
         fs::rename(item, away);
         std::ofstream(item) << "not the run's";
       },
       OrvaneMIMEEngineCommon::kErrorReplaced},
  };
  const auto top = tree::HoldDestination(volume.root().string());
  ASSERT_TRUE(top);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = volume.root() / row.name / "Inbox";
    ASSERT_TRUE(tree::CreateFolderTree(
        top.get(), OrvaneMIMEEngineCommon::OVPath(std::make_shared<tree::OVPathTraitsFile>(), folder.string())));
    const auto anchor = tree::AnchorOutputFolder(top, folder.string(), true);
    ASSERT_TRUE(anchor);
    // Many items before it, as in a large folder.
    for (int i = 0; i < 40; ++i) {
      const fs::path before = folder / ("item " + std::to_string(i) + ".eml");
      const int fd = tree::OpenOutputFile(anchor.get(), before.string(), O_WRONLY | O_CREAT | O_EXCL);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ::close(fd);
    }
    const fs::path item = folder / "item.eml";
    const int fd = tree::OpenOutputFile(anchor.get(), item.string(), O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string bytes(5000, 'x');
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    row.change(item, volume.root() / row.name / "away.eml");
    struct stat status {};
    EXPECT_EQ(tree::OutputFileInPlace(anchor.get(), item.string(), fd, &status), row.expected);
    if (row.expected == 0) EXPECT_EQ(status.st_size, static_cast<off_t>(bytes.size()));
    ::close(fd);
  }
}

// The inode number of the entry at `path`, a link not followed; 0 when there is none.
ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The kernel lets go of what it caches of entries not open, as memory pressure makes it do in a
// long run: a user-space volume gives them new numbers when they are looked up again. Only the
// volume at `root` is synced first. False when the machine does not let the test ask it.
bool DropCachedEntries(const fs::path& root) {
  if (const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "2" << std::flush;
  return drop.good();
}

// A mailbox closed once its folder is done, given a new number by exfat-fuse while the run goes
// on (the kernel let go of its inode): the run's own all the same, known by what it wrote into
// it; every item written, the run ends 0, and nothing is told moved.
TEST(RenumberedVolume, AClosedMailboxGivenANewNumberOnExfatIsStillTheRuns) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  Volume volume(Kind::ExfatFuse, tmp.path());
  if (!volume.why().empty()) GTEST_SKIP() << "cannot mount the volume: " << volume.why();
  struct Row {
    const char* format;
    const char* first;  // the first mailbox's file, below the store's "Mails"
  };
  const Row rows[] = {{"mbox", "lokay-m/MLOKAY (Non-Privileged).mbox"},
                      {"apple", "lokay-m/MLOKAY (Non-Privileged).mbox/mbox"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    const fs::path out = volume.root() / row.format;
    const fs::path mails = out / "Converted Data" / "enron.pst" / "Mails";
    const fs::path first = mails / row.first;
    ino_t before = 0, after = 0;
    bool dropped = true;
    const Outcome outcome = Convert({orvtest::Fixture("enron.pst").string()}, row.format, false, 1, out,
                                    [&](HeadlessRun& run) {
                                      run.progress.stepGate = [&] {
                                        // Once a later mailbox is begun, the first one is closed.
                                        if (before != 0 || FindBelow(mails, "Personal.mbox").empty()) return;
                                        before = InodeOf(first);
                                        for (int i = 0; i < 5 && dropped && (after = InodeOf(first)) == before; ++i)
                                          dropped = DropCachedEntries(volume.root());
                                      };
                                    });
    ASSERT_NE(before, 0u) << "the first mailbox was never closed:\n" << Totals(outcome.log);
    if (!dropped) GTEST_SKIP() << "the kernel's caches cannot be dropped here";
    if (after == before) GTEST_SKIP() << "exfat-fuse kept the mailbox's number";
    std::printf("[ renumber ] %s: %s %lu -> %lu\n", row.format, row.first, static_cast<unsigned long>(before),
                static_cast<unsigned long>(after));
    EXPECT_EQ(outcome.status, 0) << Totals(outcome.log);
    EXPECT_EQ(outcome.log.find("moved, removed or replaced"), std::string::npos) << outcome.log;
    EXPECT_THAT(outcome.log, HasSubstr("Total number of items failed in all files:0"));
    EXPECT_THAT(outcome.log, HasSubstr("Total number of items processed in all files:71"));
    EXPECT_THAT(ReadAll(first), ::testing::StartsWith("From "));
  }
}

// An e-mail folder of the run, let go once written, removed with its item and replaced by a
// folder that ntfs-3g gives the very number it had, empty or holding a file of another's: not the
// run's, whatever its number says. Its item is counted lost, the log names the folder, the run
// ends 3, and the folder put there keeps only what it was given.
TEST(RenumberedVolume, ALetGoFolderReplacedByOneOfItsNumberOnNtfsIsTold) {
  orvtest::TempDir tmp;
  Volume volume(Kind::Ntfs, tmp.path());
  if (!volume.why().empty()) GTEST_SKIP() << "cannot mount the volume: " << volume.why();
  orvtest::TempDir in;
  const fs::path mail = in.path() / "tops.pst";
  std::vector<orvtest::MailFolderSpec> folders;
  for (int i = 0; i < 6; ++i)
    folders.push_back({L"Top " + std::to_wstring(i), OrvaneMIMEEngineCommon::FolderTypeMail,
                       {"m" + std::to_string(i)}});
  ASSERT_NO_FATAL_FAILURE(orvtest::WriteMailFile(mail, folders));
  struct Row {
    const char* name;
    const char* foreign;  // a file put in the new folder; none when null
  };
  const Row rows[] = {{"empty", nullptr}, {"holding a foreign file", "foreign.txt"}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path out = volume.root() / ("out" + std::to_string(n++));
    const fs::path mails = out / "Converted Data" / "tops.pst" / "Mails";
    const fs::path spare = volume.root() / ("spare" + std::to_string(n));
    bool replaced = false, tried = false;
    std::error_code ec;
    const Outcome outcome = Convert({mail.string()}, "eml", false, 1, out, [&](HeadlessRun& run) {
      run.progress.stepGate = [&] {
        // Once "Top 4" holds its item, "Top 0" is long let go.
        if (tried || EmlFiles(mails / "Top 4") == 0) return;
        tried = true;
        const fs::path top0 = mails / "Top 0";
        const ino_t number = InodeOf(top0);
        fs::create_directories(spare, ec);  // first: it would take the number freed
        fs::remove_all(top0, ec);
        // ntfs-3g gives a freed number to a folder made soon after.
        for (int i = 0; i < 40 && !replaced && !ec; ++i) {
          const fs::path made = spare / std::to_string(i);
          fs::create_directory(made, ec);
          if (ec || InodeOf(made) != number) continue;
          if (row.foreign) std::ofstream(made / row.foreign) << "not the run's\n";
          fs::rename(made, top0, ec);
          replaced = !ec;
        }
      };
    });
    ASSERT_TRUE(tried) << Totals(outcome.log);
    ASSERT_FALSE(ec) << ec.message();
    if (!replaced) GTEST_SKIP() << "ntfs-3g gave no folder the removed one's number";
    EXPECT_EQ(outcome.status, kExitItemsFailed) << Totals(outcome.log);
    EXPECT_THAT(outcome.log, HasSubstr("/Top 0 was moved, removed or replaced"));
    ExpectEveryItemCounted(outcome.log, 6, 1);
    std::vector<std::string> left;
    for (auto it = fs::directory_iterator(mails / "Top 0", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      left.push_back(it->path().filename().string());
    EXPECT_EQ(left, row.foreign ? std::vector<std::string>{row.foreign} : std::vector<std::string>{});
  }
}

// Whether this process holds a descriptor open on `path`.
bool HeldOpen(const fs::path& path) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (fs::read_symlink(it->path(), ec) == path) return true;
  return false;
}

// A folder the run made and let go empty for want of descriptors, removed, and a folder that
// ntfs-3g gives its number put at its name: holding a file of another's, it is not the run's and
// takes nothing; the folder itself, untouched, is taken back.
TEST(RenumberedVolume, ALetGoEmptyFolderIsTakenBackOnlyAsItWasLeft) {
  namespace tree = OrvaneMIMEEngineCommon::OVFileSystem;
  orvtest::TempDir tmp;
  Volume volume(Kind::Ntfs, tmp.path());
  if (!volume.why().empty()) GTEST_SKIP() << "cannot mount the volume: " << volume.why();
  const auto top = tree::HoldDestination(volume.root().string());
  ASSERT_TRUE(top);
  struct Row {
    const char* name;
    bool replaced;
    int expected;
  };
  const Row rows[] = {{"untouched", false, 0},
                      {"replaced by one of its number holding foreign.txt", true,
                       OrvaneMIMEEngineCommon::kErrorFolderReplaced}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path spare = volume.root() / ("spare" + std::to_string(n));
    const fs::path folder = volume.root() / ("case" + std::to_string(n++)) / "Contacts";
    fs::create_directories(spare);
    ASSERT_TRUE(tree::CreateFolderTree(
        top.get(), OrvaneMIMEEngineCommon::OVPath(std::make_shared<tree::OVPathTraitsFile>(), folder.string())));
    for (int i = 0; i < 4 && HeldOpen(folder); ++i) tree::RelieveDescriptors(top.get());
    ASSERT_FALSE(HeldOpen(folder)) << "never let go";
    if (row.replaced) {
      const ino_t number = InodeOf(folder);
      fs::remove(folder);
      bool put = false;
      for (int i = 0; i < 40 && !put; ++i) {
        const fs::path made = spare / std::to_string(i);
        fs::create_directory(made);
        if (InodeOf(made) != number) continue;
        std::ofstream(made / "foreign.txt") << "not the run's\n";
        fs::rename(made, folder);
        put = true;
      }
      if (!put) GTEST_SKIP() << "ntfs-3g gave no folder the removed one's number";
    }
    const int fd = tree::OpenOutputFile(top.get(), (folder / "a.vcf").string(), O_WRONLY | O_CREAT | O_EXCL);
    EXPECT_EQ(fd < 0 ? errno : 0, row.expected);
    if (fd >= 0) ::close(fd);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{row.replaced ? "foreign.txt" : "a.vcf"});
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealVolume, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// The converter itself, its report and log: the exit status, what it said, the log.
struct Started {
  int status = -1;
  std::string said, log, folders;
  int peakDescriptors = 0;  // the most it held open at once, as sampled
};

// How many descriptors the process `pid` holds now; 0 once it is gone.
int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Starts the converter with nothing open but its standard streams (a test
// runner's descriptors take none of the limit) and, when `descriptors` is not
// 0, that soft limit on descriptors, as `ulimit -S -n` sets one, or that hard
// limit too (`ulimit -n`).
Started StartConverter(const std::vector<std::string>& args, rlim_t descriptors, bool hard, const fs::path& out) {
  std::vector<std::string> all = {ORV_CONVERTER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), {"--out", out.string()});
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ORV_RESOURCES_DIR=", 0) != 0) env.push_back(*e);
  env.push_back(nullptr);
  const fs::path said = out.string() + ".said";
  Started started;
  const pid_t pid = fork();
  if (pid < 0) return started;
  if (pid == 0) {  // only async-signal-safe calls until exec
    const int fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(120);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (descriptors) limit.rlim_cur = descriptors;
    if (descriptors && hard) limit.rlim_max = descriptors;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(121);
    execve(argv[0], argv.data(), env.data());
    _exit(122);
  }
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0) return started;
    started.peakDescriptors = std::max(started.peakDescriptors, OpenDescriptors(pid));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  started.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  started.said = ReadAll(said);
  started.log = ReadAll(out / "Converted Data" / "Detailed Conversion Report.txt");
  started.folders = Folders(out);
  return started;
}

// A soft limit of 18 descriptors and a few below it (a login with a small
// limit, a program that starts the converter holding some of its own), and
// hard limits as small: the offline file with about sixty folders converts as
// without a limit, or the items that found no descriptor say "Too many open
// files"; a failure to open is never told as a folder moved, and nothing is
// left behind that a run without a limit does not make.
TEST(Descriptors, ASmallLimitConvertsOrTellsTooManyOpenFilesNeverAMove) {
  ORV_REQUIRE_FIXTURES();
  // UndefinedBehaviorSanitizer opens a pipe to look at memory it checks: out of
  // descriptors, it reports sound objects as broken.
  if (orvtest::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
  orvtest::TempDir tmp;
  const std::vector<std::string> args = {"--convert", orvtest::Fixture("mtnman1965@outlook.com.ost").string(),
                                         "--format", "eml", "--threads", "4"};
  const Started free = StartConverter(args, 0, false, tmp.path() / "free");
  ASSERT_THAT(free.log, HasSubstr("Summary of the whole run: 1 file, 1 converted"));
  struct Limit {
    rlim_t descriptors;
    bool hard;
  };
  for (const Limit limit : {Limit{18, false}, Limit{17, false}, Limit{16, false}, Limit{15, false},
                            Limit{14, false}, Limit{16, true}, Limit{14, true}, Limit{12, true}}) {
    const std::string name = (limit.hard ? "hard " : "soft ") + std::to_string(limit.descriptors);
    SCOPED_TRACE("a limit of " + name);
    const Started run = StartConverter(args, limit.descriptors, limit.hard, tmp.path() / name);
    EXPECT_EQ((run.said + run.log).find("moved, removed or replaced"), std::string::npos) << Totals(run.log);
    // Nothing is left that the run without a limit does not make (a folder
    // made and not used, say).
    const std::string& folders = run.folders;
    for (std::size_t at = 0, end; at < folders.size(); at = end + 1) {
      end = folders.find('\n', at);
      const std::string folder = folders.substr(at, end - at);
      if (free.folders.find(folder + "\n") == std::string::npos) {
        ADD_FAILURE() << folder << " is left, and maybe more";
        break;
      }
    }
    if ((run.said + run.log).find("Too many open files") != std::string::npos) continue;
    EXPECT_EQ(run.status, free.status) << run.said;
    EXPECT_EQ(Totals(run.log), Totals(free.log));
  }
}

// A file of many e-mail folders, a message or two in each, converted under a
// hard limit of descriptors far below the number of folders, on the build's
// temporary folder and on exFAT through FUSE, whose inode numbers do not
// outlive a close: every item is written and the run ends well, as the run
// holds the folders it writes into, not every folder it made.
void ExpectManyFoldersUnderASmallLimit(const fs::path& where, const std::string& format) {
  SCOPED_TRACE(format);
  constexpr int kFolders = 160;
  constexpr rlim_t kLimit = 32;
  orvtest::TempDir in;
  const fs::path mail = in.path() / "many.pst";
  std::vector<orvtest::MailFolderSpec> folders;
  for (int i = 0; i < kFolders; ++i) {
    std::vector<std::string> subjects = {"m" + std::to_string(i)};
    if (i % 2 == 0) subjects.push_back("n" + std::to_string(i));
    folders.push_back({L"Folder " + std::to_wstring(i), OrvaneMIMEEngineCommon::FolderTypeMail, subjects});
  }
  ASSERT_NO_FATAL_FAILURE(orvtest::WriteMailFile(mail, folders));
  const Started run = StartConverter({"--convert", mail.string(), "--format", format}, kLimit, true,
                                     where / ("many-" + format));
  EXPECT_EQ(run.status, 0) << run.said << Totals(run.log);
  EXPECT_THAT(run.log, HasSubstr("Summary of the whole run: 1 file, 1 converted"));
  EXPECT_THAT(run.log, HasSubstr("Total number of items failed in all files:0"));
  EXPECT_THAT(run.log, HasSubstr("Total number of items processed in all files:" +
                                 std::to_string(kFolders + (kFolders + 1) / 2)));
  // The folders on the way down and a few left open for the next, whatever the folder count.
  EXPECT_LE(run.peakDescriptors, 24) << "descriptors held at once";
  std::printf("[ peak     ] %s: %d descriptors for %d folders\n", format.c_str(), run.peakDescriptors, kFolders);
}

TEST(Descriptors, ManyFoldersUnderASmallLimitOnTheTemporaryFolder) {
  if (orvtest::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
  orvtest::TempDir tmp;
  for (const char* format : {"eml", "mbox", "apple"}) ExpectManyFoldersUnderASmallLimit(tmp.path(), format);
}

TEST(Descriptors, ManyFoldersUnderASmallLimitOnExfat) {
  if (orvtest::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
  orvtest::TempDir tmp;
  Volume volume(Kind::ExfatFuse, tmp.path());
  if (!volume.why().empty()) GTEST_SKIP() << "cannot mount the volume: " << volume.why();
  for (const char* format : {"eml", "mbox", "apple", "entourage"})
    ExpectManyFoldersUnderASmallLimit(volume.root(), format);
}

// A file of `chains` chains of `depth` nested e-mail folders with `perLevel` mails in each, and
// `flat` folders of one mail at its top, written by our own PST writer. The number of mails.
int WriteDeepFile(const fs::path& file, int chains, int depth, int perLevel, int flat) {
  using namespace OrvaneMIMEEngineCommon;
  auto store = orvtest::OpenPSTStore(file, true);
  std::shared_ptr<IAssetFolderMutable> top = orvtest::TopFolder(store);
  if (!top) return -1;
  int n = 0;
  auto fill = [&](const std::shared_ptr<IAssetFolderMutable>& folder, int mails) {
    for (int i = 0; i < mails; ++i, ++n) {
      const std::string entry = "From: a@example.com\r\nSubject: m" + std::to_string(n) + "\r\nMessage-ID: <" +
                                std::to_string(n) + "@example.com>\r\n\r\nbody\r\n";
      auto asset = std::make_shared<MBOXEmailAsset>(std::vector<unsigned char>(entry.begin(), entry.end()));
      if (folder->AddAsset(asset, nullptr, nullptr, nullptr, L"").status != AddAssetWritten) return false;
    }
    folder->EndWrite(nullptr, nullptr, nullptr);
    return true;
  };
  for (int chain = 0; chain < chains; ++chain) {
    std::shared_ptr<IAssetFolderMutable> folder = top;
    for (int level = 0; level < depth; ++level) {
      const std::wstring name = L"c" + std::to_wstring(chain) + L"-" + std::to_wstring(level);
      folder = folder->CreateAssetFolder(name, FolderTypeMail, "");
      if (!folder || !fill(folder, perLevel)) return -1;
    }
  }
  for (int i = 0; i < flat; ++i) {
    auto folder = top->CreateAssetFolder(L"flat " + std::to_wstring(i), FolderTypeMail, "");
    if (!folder || !fill(folder, 1)) return -1;
  }
  store->Close(nullptr, nullptr);
  return n;
}

// Chains of folders deeper than the descriptors a run may hold, beside many folders at the top,
// under a hard limit: the tree lets go of what it holds (idle folders, then the folders above
// the one written, then empty folders nothing tells again) and opens again, so that every item
// is written and the run ends well, in every format, on the build's temporary folder and on
// exFAT through FUSE (where a mailbox file let go is known again by what was written into it).
// Nothing is ever told as moved or replaced.
TEST(Descriptors, DeepChainsWithSiblingsUnderAFewDescriptors) {
  if (orvtest::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
  struct Row {
    const char* name;
    int chains, depth, perLevel, flat;
    rlim_t limit;
    const char* format;
    bool exfat;
  };
  const Row rows[] = {
      {"three chains of 40 and 100 folders at the top, 16 descriptors", 3, 40, 2, 100, 16, "eml", false},
      {"one chain of 121, 64 descriptors", 1, 121, 1, 0, 64, "eml", false},
      {"three chains of 40 and 100 folders at the top, mbox on exFAT, 12 descriptors", 3, 40, 2, 100, 12, "mbox",
       true},
      {"three chains of 40 and 100 folders at the top, Apple Mail on exFAT, 16 descriptors", 3, 40, 2, 100, 16,
       "apple", true},
      {"three chains of 40 and 100 folders at the top, Entourage on exFAT, 12 descriptors", 3, 40, 2, 100, 12,
       "entourage", true},
      {"three chains of 40 and 100 folders at the top, mbox on exFAT, 32 descriptors", 3, 40, 2, 100, 32, "mbox",
       true},
  };
  orvtest::TempDir tmp;
  std::unique_ptr<Volume> volume;
  std::map<std::string, std::pair<fs::path, int>> files;  // by shape: the file and its mails
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path where = tmp.path();
    if (row.exfat) {
      if (!volume) volume = std::make_unique<Volume>(Kind::ExfatFuse, tmp.path() / "exfat");
      if (!volume->why().empty()) {
        std::printf("[ skipped  ] %s: cannot mount the volume: %s\n", row.name, volume->why().c_str());
        continue;
      }
      where = volume->root();
    }
    const std::string shape = std::to_string(row.chains) + "x" + std::to_string(row.depth) + "x" +
                              std::to_string(row.perLevel) + "+" + std::to_string(row.flat);
    auto& [file, mails] = files[shape];
    if (file.empty()) {
      file = tmp.path() / ("deep" + shape + ".pst");
      mails = WriteDeepFile(file, row.chains, row.depth, row.perLevel, row.flat);
    }
    ASSERT_GT(mails, 0);
    const Started run = StartConverter({"--convert", file.string(), "--format", row.format}, row.limit, true,
                                       where / ("out" + std::to_string(n++)));
    EXPECT_EQ(run.status, 0) << run.said << Totals(run.log);
    EXPECT_THAT(run.log, HasSubstr("Total number of items failed in all files:0"));
    EXPECT_THAT(run.log, HasSubstr("Total number of items processed in all files:" + std::to_string(mails)));
    EXPECT_EQ((run.said + run.log).find("moved, removed or replaced"), std::string::npos);
    std::printf("[ peak     ] %s: %d descriptors\n", row.name, run.peakDescriptors);
  }
}

// More source files in one run than the limit has descriptors, under a hard limit: a file not
// being read gives its descriptor back and is opened again at its turn, so that every file loads,
// every item is written in every format, and the run's root and log find descriptors.
TEST(Descriptors, MoreSourceFilesThanDescriptorsInOneRun) {
  if (orvtest::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
  constexpr int kFiles = 40;
  constexpr rlim_t kLimit = 32;
  orvtest::TempDir tmp;
  const fs::path first = tmp.path() / "in" / "f0.pst";
  fs::create_directories(first.parent_path());
  ASSERT_NO_FATAL_FAILURE(
      orvtest::WriteMailFile(first, {{L"Inbox", OrvaneMIMEEngineCommon::FolderTypeMail, {"a", "b"}},
                                     {L"Sent", OrvaneMIMEEngineCommon::FolderTypeMail, {"c"}}}));
  std::vector<std::string> files = {first.string()};
  for (int i = 1; i < kFiles; ++i) {
    files.push_back((first.parent_path() / ("f" + std::to_string(i) + ".pst")).string());
    fs::copy_file(first, files.back());
  }
  for (const char* format : {"eml", "mbox", "apple", "entourage"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> args = {"--convert"};
    args.insert(args.end(), files.begin(), files.end());
    args.insert(args.end(), {"--format", format});
    const Started run = StartConverter(args, kLimit, true, tmp.path() / format);
    EXPECT_EQ(run.status, 0) << run.said << Totals(run.log);
    EXPECT_THAT(run.log, HasSubstr("Summary of the whole run: " + std::to_string(kFiles) + " files, " +
                                   std::to_string(kFiles) + " converted"));
    EXPECT_THAT(run.log, HasSubstr("Total number of items failed in all files:0"));
    EXPECT_THAT(run.log, HasSubstr("Total number of items processed in all files:" + std::to_string(3 * kFiles)));
    EXPECT_EQ(run.said.find("Too many open files"), std::string::npos) << run.said;
    std::printf("[ peak     ] %s: %d descriptors for %d files\n", format, run.peakDescriptors, kFiles);
  }
}

}  // namespace
}  // namespace OrvaneConverter
