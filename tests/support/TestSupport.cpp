/*
 * Implements the shared test helpers: finding fixtures, reading whole files, joining folded lines,
 * making test names, scratch folders and a scoped home, running a python-icalendar check, and
 * capping file size. TempDir backs both ScopedHome and the Python run, and ScopedHome puts the
 * saved variables back in its destructor.
 */
#include "TestSupport.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace orvtest {

std::filesystem::path FixturesDir() {
  // A non-empty ORV_FIXTURES_DIR from the environment wins over the compile-time default; an empty
  // value is ignored.
  if (const char* dir = std::getenv("ORV_FIXTURES_DIR"); dir && *dir) return dir;
  return ORV_FIXTURES_DIR;
}

std::filesystem::path Fixture(const std::string& name) {
  auto p = FixturesDir() / name;
  // The empty path, not a path to a missing file, is what tells the caller the fixture is absent.
  return std::filesystem::exists(p) ? p : std::filesystem::path();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves the stream failed, so the iterator range is empty and so
  // is the result.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Unfolded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // fold is the next CR LF SP or the text's end; the text before it is copied and the three fold
    // bytes skipped. Example: "AB\r\n C" copies "AB", jumps to 'C', then copies "C".
    const std::size_t fold = std::min(text.find("\r\n ", at), text.size());
    out.append(text, at, fold - at);
    at = fold + 3;
  }
  return out;
}

std::string TestNameOf(std::string text) {
  for (char& c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Each byte of a multi-byte UTF-8 character is replaced on its own, so one such character
    // becomes several underscores.
    if (!alnum) c = '_';
  }
  return text;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name already exists, so the loop retries until the
  // folder is new; any other failure throws.
  for (;;) {
    path_ = base / ("orvtest-" + std::to_string(rd()) + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

namespace {
void Save(const char* name, std::string& value, bool& had) {
  const char* v = std::getenv(name);
  // Records whether the variable was set at all, so Restore unsets one that was absent instead of
  // setting it to empty.
  had = v != nullptr;
  if (had) value = v;
}
void Restore(const char* name, const std::string& value, bool had) {
  if (had) setenv(name, value.c_str(), 1);
  else unsetenv(name);
}
}  // namespace

ScopedHome::ScopedHome() {
  Save("HOME", oldHome_, hadHome_);
  Save("XDG_DATA_HOME", oldDataHome_, hadDataHome_);
  Save("XDG_CONFIG_HOME", oldConfigHome_, hadConfigHome_);
  setenv("HOME", dir_.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir_.path() / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_.path() / ".config").c_str(), 1);
}

ScopedHome::~ScopedHome() {
  Restore("HOME", oldHome_, hadHome_);
  Restore("XDG_DATA_HOME", oldDataHome_, hadDataHome_);
  Restore("XDG_CONFIG_HOME", oldConfigHome_, hadConfigHome_);
}

std::optional<std::string> ReadTodoWithPythonICalendar(const std::string& component, const std::string& script) {
  // A missing python3 or icalendar module gives nullopt, so the caller can skip rather than fail.
  if (std::system("/usr/bin/python3 -c 'import icalendar' 2>/dev/null") != 0) return std::nullopt;
  TempDir tmp;
  std::ofstream(tmp.path() / "todo.ics", std::ios::binary) << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:test\r\n"
                                                           << component << "END:VCALENDAR\r\n";
  std::ofstream(tmp.path() / "read.py") << "import icalendar, sys\n"
                                           "calendar = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
                                           "todo = calendar.walk('VTODO')[0]\n"
                                        << script;
  // Paths are quoted, and stderr goes into read.txt too, so a Python traceback comes back in the
  // returned text.
  const std::string command = "/usr/bin/python3 \"" + (tmp.path() / "read.py").string() + "\" \"" +
                              (tmp.path() / "todo.ics").string() + "\" > \"" + (tmp.path() / "read.txt").string() +
                              "\" 2>&1";
  // A nonzero exit fails the test, but the output is still returned for the caller to show.
  EXPECT_EQ(std::system(command.c_str()), 0);
  return ReadFile(tmp.path() / "read.txt");
}

void WithFileSizeLimit(unsigned long limit, const std::function<void()>& body) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit changes; the hard limit stays, so setting the old soft limit back
  // afterwards is allowed.
  small.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  body();
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
}

}  // namespace orvtest
