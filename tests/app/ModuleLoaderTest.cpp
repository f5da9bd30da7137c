#include "app/ModuleLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace OrvaneConverter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Standard output and error of a shell command.
std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

TEST(ModuleLoader, TheConverterItselfNeedsNeitherQtNorCurl) {
  const std::string libraries = Output("ldd '" ORV_CONVERTER_PATH "'");
  ASSERT_THAT(libraries, HasSubstr("libc.so"));  // ldd did list them
  // GMime (with GIO, gpgme, libmount...) only reads EML and mbox back, which the converter never does.
  for (const char* name : {"libQt6", "libcurl", "libgnutls", "libssl", "libgmime", "libgio"})
    EXPECT_THAT(libraries, Not(HasSubstr(name)));
}

// ICU, zlib and the C++ runtime are linked into the converter, and the window
// module, libxml2 and the feedback module load their shared copies: were the
// converter to export the symbols of its copies, theirs would bind to them.
// (A sanitizer build links the C++ runtime shared.)
TEST(ModuleLoader, TheConverterExportsNoSymbolOfICUZlibOrTheCxxRuntime) {
  const std::string symbols = Output("nm -D --defined-only '" ORV_CONVERTER_PATH "'");
  ASSERT_THAT(symbols, HasSubstr("stdout"));  // nm did list them
  for (const char* part : {"icu_", "ucnv_", "u_str", "ubrk_", "inflate", "deflate", "zlibVersion"})
    EXPECT_THAT(symbols, Not(HasSubstr(part)));
  if (Output("ldd '" ORV_CONVERTER_PATH "'").find("libstdc++") != std::string::npos) return;
  for (const char* part : {"_ZNSt", "_ZSt", "_ZTISt", "_ZTVSt", "_Znw", "_Zdl", "__cxa_", "__gxx_", "_Unwind_"})
    EXPECT_THAT(symbols, Not(HasSubstr(part)));
}

// Without --convert the converter loads the window module, which starts Qt
// (here on a platform that does not exist, so Qt gives up at once).
TEST(ModuleLoader, TheConverterOpensTheWindowFromItsModule) {
  const std::string said =
      Output("ulimit -c 0; env QT_QPA_PLATFORM=orv-no-such-platform '" ORV_CONVERTER_PATH "'");
  EXPECT_THAT(said, HasSubstr("orv-no-such-platform"));
  EXPECT_THAT(said, Not(HasSubstr("the window cannot be opened")));
}

TEST(ModuleLoader, AMissingModuleOrSymbolIsNullWithTheReason) {
  std::string error;
  EXPECT_EQ(FindModuleSymbol("libpst-converter-none.so", "x", &error), nullptr);
  EXPECT_THAT(error, HasSubstr("libpst-converter-none.so"));
  EXPECT_EQ(FindModuleSymbol(kFeedbackModule, "orv_no_such_symbol", &error), nullptr);
  EXPECT_THAT(error, HasSubstr("orv_no_such_symbol"));
  EXPECT_NE(FindModuleSymbol(kFeedbackModule, "orv_feedback_post", &error), nullptr);
}

}  // namespace
}  // namespace OrvaneConverter
