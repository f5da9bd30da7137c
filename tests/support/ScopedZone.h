#pragma once
// Sets the process's time zone (TZ, the C library's and ICU's default) and
// ICU's default locale to en_US for the life of the object.
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orvtest {

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) : oldLocale_(icu::Locale::getDefault()) {
    if (const char* old = std::getenv("TZ")) oldTz_ = old;
    Apply(tz);
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale::getUS(), status);
  }
  ~ScopedZone() {
    if (oldTz_)
      Apply(oldTz_->c_str());
    else {
      unsetenv("TZ");
      tzset();
      icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(oldLocale_, status);
  }

 private:
  static void Apply(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
    icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
  }
  std::optional<std::string> oldTz_;
  icu::Locale oldLocale_;
};

}  // namespace orvtest
