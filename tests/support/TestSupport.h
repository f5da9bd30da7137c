#pragma once
// Helpers shared by every test suite: real Outlook fixtures and scratch folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvtest {

// Folder of the real Outlook files (../shared/fixtures from the project root).
std::filesystem::path FixturesDir();

// Full path of one fixture, or an empty path when the folder is absent.
std::filesystem::path Fixture(const std::string& name);

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME and the XDG folders at a temporary folder for the life of the
// object, so no test touches the user's real home.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string oldHome_, oldDataHome_, oldConfigHome_;
  bool hadHome_ = false, hadDataHome_ = false, hadConfigHome_ = false;
};

// The whole file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// iCalendar or vCard text with its folded lines joined again (each CR LF and
// the space after it removed), in one pass: the lines can be long.
std::string Unfolded(const std::string& text);

// Free text (a fixture's file name ...) as part of a test's name: every character
// but ASCII letters and digits becomes '_'.
std::string TestNameOf(std::string text);

// Runs `script` under python3 with python-icalendar on the first VTODO of
// `component` (wrapped in a VCALENDAR): the script sees it as `todo`, and its
// output is returned. Nothing when python3-icalendar is missing.
std::optional<std::string> ReadTodoWithPythonICalendar(const std::string& component, const std::string& script);

// True in a build under AddressSanitizer (the CI's second, several times slower
// run): the slowest walks over the largest fixtures run in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// Runs `body` with files limited to `limit` bytes (SIGXFSZ ignored), so writes
// past it fail with EFBIG as on a full disk; the limit is restored after.
void WithFileSizeLimit(unsigned long limit, const std::function<void()>& body);

}  // namespace orvtest

// Skips the current test with a clear message when the fixtures are missing.
#define ORV_REQUIRE_FIXTURES()                                                              \
  do {                                                                                      \
    if (!std::filesystem::is_directory(::orvtest::FixturesDir()))                           \
      GTEST_SKIP() << "real Outlook fixtures not found at " << ::orvtest::FixturesDir()     \
                   << " (expected ../shared/fixtures beside the project)";                  \
  } while (0)
