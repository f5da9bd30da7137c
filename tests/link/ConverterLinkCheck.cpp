// Linked as the converter is (app/CMakeLists.txt: ICU and the C++ runtime
// inside the program). HTML that gumbo cannot take loads libxml2, which brings
// the shared ICU and C++ runtime along: each side must keep to its own copy,
// and the program's ICU, exceptions and HTML conversion must work before and
// after. Prints what failed; exit status 1 then.
#include <dlfcn.h>
#include <link.h>
#include <unicode/ucnv.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "mime/HTMLToText.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what);
  ++failures;
}

bool Loaded(const char* name) {
  auto visit = [](dl_phdr_info* info, std::size_t, void* wanted) {
    return info->dlpi_name && std::strstr(info->dlpi_name, static_cast<const char*>(wanted)) ? 1 : 0;
  };
  return dl_iterate_phdr(visit, const_cast<char*>(name)) != 0;
}

// windows-1252 "caf\xE9" through the program's ICU.
bool ProgramICUConverts() {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open("windows-1252", &status);
  if (U_FAILURE(status)) return false;
  UChar out[8] = {};
  const int32_t n = ucnv_toUChars(cnv, out, 8, "caf\xE9", 4, &status);
  ucnv_close(cnv);
  return U_SUCCESS(status) && n == 4 && out[0] == u'c' && out[3] == 0x00E9;
}

bool ExceptionsWork() {
  try {
    throw std::runtime_error("thrown");
  } catch (const std::exception& e) {
    return std::string(e.what()) == "thrown";
  }
  return false;
}

// Deep enough that the HTML goes to libxml2.
std::size_t DeepTextCount() {
  std::string html;
  for (int k = 0; k < 100000; ++k) html += "<div><span>";
  html += "deep";
  std::string text;
  if (!OrvaneMIMEEngineCommon::ConvertHTMLToText(html, text)) return 0;
  std::size_t count = 0;
  for (auto at = text.find("deep"); at != std::string::npos; at = text.find("deep", at + 1)) ++count;
  return count;
}

}  // namespace

int main() {
  const std::string icuSymbol = std::string("ucnv_open_") + U_ICU_VERSION_SHORT;
  Check(!Loaded("libicuuc.so"), "the program loads no shared ICU of its own");
  Check(ProgramICUConverts(), "the program's ICU converts before libxml2 is loaded");
  Check(DeepTextCount() == 1, "deeply nested HTML converts through libxml2");
  Check(Loaded("libxml2.so"), "libxml2 was loaded");
  if (Loaded("libicuuc.so"))  // libxml2 built with ICU: the case this checks
    Check(dlsym(RTLD_DEFAULT, icuSymbol.c_str()) == nullptr,
          "the program exports no ICU symbol, so the shared ICU binds its own");
  Check(ProgramICUConverts(), "the program's ICU converts after libxml2 is loaded");
  Check(ExceptionsWork(), "an exception is caught after libxml2 is loaded");
  Check(DeepTextCount() == 1, "libxml2 converts a second time");
  if (failures == 0) std::puts("converter link: ok");
  return failures == 0 ? 0 : 1;
}
