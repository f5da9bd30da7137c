#pragma once
// The engine's one diagnostic stream: every "ERROR: " line goes to standard error, whole and flushed.
#include <cstdio>

namespace OrvaneMIMEEngineCommon {

// Standard error unless a program points it elsewhere (tests may capture it).
extern FILE* ErrorOutput;

// Formats one diagnostic line and writes it to ErrorOutput in a single write, then flushes,
// so lines from several threads never mix. Falls back to stderr while ErrorOutput is unset.
void ErrorPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace OrvaneMIMEEngineCommon
