/*
 * Formats byte counts and ratings as text, and checks integer fields as the user types. The
 * checker and the value reader share one parser, so both accept the same trimmed, optionally
 * signed digits.
 */
#include "app/Transformers.h"

#include <cctype>
#include <climits>
#include <cstdio>

namespace OrvaneConverter {

FileSizeToStringTransformer& FileSizeToStringTransformer::getSingleton() {
  static FileSizeToStringTransformer instance;
  return instance;
}

std::optional<std::wstring> FileSizeToStringTransformer::transformedValue(std::optional<double> value) const {
  if (!value) return std::nullopt;
  static const wchar_t* const kUnits[] = {L"BYTES", L"KB", L"MB", L"GB", L"TB"};
  double x = *value;
  wchar_t text[64];
  // Values above 1 are divided by 1024 until they fall below 1024 or reach TB. For example,
  // 3145728 gives 3072 and then 3.0, shown as "3.0 MB". Values of 1 or less stay in whole bytes.
  if (x > 1) {
    int unit = 0;
    do {
      x /= 1024;
      ++unit;
    } while (x >= 1024 && unit < 4);  // past terabytes the text stays in TB
    std::swprintf(text, 64, L"%.1f %ls", x, kUnits[unit]);
  } else {
    std::swprintf(text, 64, L"%.0f %ls", x, kUnits[0]);
  }
  return std::wstring(text);
}

std::wstring RatingToTextTransformer::transformedValue(std::int64_t rating) const {
  // Ratings at or below 1 read Worse, and any above 4 read Excellent.
  if (rating <= 1) return L"( Worse )";
  switch (rating) {
    case 2: return L"( Poor )";
    case 3: return L"( Average )";
    case 4: return L"( Good )";
    default: return L"( Excellent )";
  }
}

namespace {
// The digits of an optionally signed integer between blanks; false otherwise.
bool ParseInteger(const std::string& text, bool& negative, std::string& digits) {
  std::size_t i = 0, n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  while (n > i && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  digits = text.substr(i, n - i);
  if (digits.empty()) return false;
  for (char c : digits)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}
}  // namespace

bool OnlyIntegerValueFormatter::isPartialStringValid(const std::string& partial, std::string& replacement) const {
  replacement.clear();
  if (partial.empty()) {
    replacement.assign(1, '0');
    return false;
  }
  bool negative = false;
  std::string digits;
  if (!ParseInteger(partial, negative, digits)) return false;
  // A minus sign passes only on an all-zero number such as "-0", so typed input never stands for a
  // negative value.
  return !negative || digits.find_first_not_of('0') == std::string::npos;
}

std::int32_t OnlyIntegerValueFormatter::value(const std::string& text) {
  bool negative = false;
  std::string digits;
  if (!ParseInteger(text, negative, digits) || negative) return 0;
  long long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // The cap is checked after every digit, so the long long never overflows, however many digits
    // there are.
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace OrvaneConverter
