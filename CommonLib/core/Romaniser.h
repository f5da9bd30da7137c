#pragma once

#include <string>

namespace OrvaneMIMEEngineCommon {

// The ASCII rendering of a name through ICU's rule chain
// "Any-Latin; Latin-ASCII; NFD; [:Nonspacing Mark:] Remove; NFC; [:^Ascii:] Remove;".
// Safe to call from any thread.
std::wstring Romanise(const std::wstring& name);

namespace romaniser_detail {

// The same through ICU's own instance of the chain, for comparison. Its first
// use builds ICU's whole transliterator registry, which costs more than
// converting a small file: Romanise builds only the rule sets a name needs
// from the same rule texts, and comes here only for scripts it has not been
// checked against.
std::wstring RomaniseThroughRegistry(const std::wstring& name);

// True when Romanise handles the name without ICU's registry.
bool RomanisesDirectly(const std::wstring& name);

}  // namespace romaniser_detail

}  // namespace OrvaneMIMEEngineCommon
