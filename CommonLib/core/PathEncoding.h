#pragma once
// Paths are UTF-8 whatever the process locale.
//
// Narrow paths are passed to the system as they are. For wide text, use ToNarrowString and
// ToWString (TextConversion.h), never std::filesystem's own wide conversion: libstdc++ converts
// with the C library's LC_CTYPE, which is ASCII when LANG is unset. Boost.Filesystem's wide
// conversion is switched to UTF-8 when the engine starts (UseUTF8PathConversion).

namespace OrvaneMIMEEngineCommon {

// Makes boost::filesystem::path convert wide text with UTF-8. Runs once during static
// initialisation of the engine; calling it again is harmless. Thread-safe.
void UseUTF8PathConversion();

}  // namespace OrvaneMIMEEngineCommon
