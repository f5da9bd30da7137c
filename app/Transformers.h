#pragma once
// Small value conversions of the window's controls.
#include <cstdint>
#include <optional>
#include <string>

namespace OrvaneConverter {

// A byte count as "0 BYTES", "0.5 KB", "2.0 MB" ... "5.0 TB".
class FileSizeToStringTransformer {
 public:
  static FileSizeToStringTransformer& getSingleton();
  bool allowsReverseTransformation() const { return true; }
  // No value gives no text.
  std::optional<std::wstring> transformedValue(std::optional<double> value) const;
  std::optional<double> reverseTransformedValue(std::optional<double> value) const { return value; }
};

// The feedback rating as words: "( Worse )" ... "( Excellent )".
class RatingToTextTransformer {
 public:
  bool allowsReverseTransformation() const { return false; }
  std::wstring transformedValue(std::int64_t rating) const;
};

// Accepts only a non-negative decimal integer while the user types.
class OnlyIntegerValueFormatter {
 public:
  // True when `partial` may stand. An empty text is refused and `replacement`
  // becomes "0"; other refusals leave `replacement` empty (keep the old text).
  bool isPartialStringValid(const std::string& partial, std::string& replacement) const;
  // The value of an accepted text, capped at the largest 32-bit value.
  static std::int32_t value(const std::string& text);
};

}  // namespace OrvaneConverter
