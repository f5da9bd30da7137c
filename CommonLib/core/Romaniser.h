#pragma once

#include <string>

#include <unicode/uniset.h>
#include <unicode/unistr.h>

namespace OrvaneMIMEEngineCommon {

// The ASCII rendering of a name through ICU's rule chain
// "Any-Latin; Latin-ASCII; NFD; [:Nonspacing Mark:] Remove; NFC; [:^Ascii:] Remove;".
// Safe to call from any thread.
std::wstring Romanise(const std::wstring& name);

namespace romaniser_detail {

// Romanise's own chain with the kana rule sets built for this name alone, and
// with them built whole (both throw when a rule set cannot be built).
std::wstring RomaniseWithRulesFor(const std::wstring& name);
std::wstring RomaniseWithWholeRules(const std::wstring& name);

// Reads a set pattern of characters, ranges, escaped code points, nested sets
// and their differences as ICU would; false for any other syntax.
bool ReadPlainSet(const icu::UnicodeString& pattern, icu::UnicodeSet& set);

// True when Romanise handles the name without ICU's registry.
bool RomanisesDirectly(const std::wstring& name);

}  // namespace romaniser_detail

}  // namespace OrvaneMIMEEngineCommon
