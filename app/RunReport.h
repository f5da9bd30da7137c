#pragma once
// What both front ends tell of an export run, the window on its sheets and the
// command line on its console: the destination as typed, the output root that
// could not be made, and the outcome's title and footers.
#include <cstdint>
#include <string>

#include "assets/AssetTypes.h"

namespace OrvaneConverter {

// A typed folder as typed: made absolute and normalised lexically, without
// following links (out/../x is x beside out, wherever out leads).
std::string TypedFolder(const std::string& path);

// The alert's message when the output root cannot be made.
inline constexpr char kRootFailureMessage[] = "An error occurred.";
// Its text: the root's path and, where the system said why (`error`, 0 when
// not known), the cause; permission is named only where it was refused.
std::string RootFailureText(const std::string& outputRoot, int error);

// The outcome's image and title for a run that ended with `status` after
// losing `itemsLost` items (failed or skipped); false for an unknown status,
// which leaves both as they were.
bool OutcomeFor(OrvaneMIMEEngineCommon::ExportStatus status, std::int64_t itemsLost, std::string& image,
                std::string& title);

// The footers: where the converted data is, and where the log is (or what of
// it is missing; `logMade` false: all of it, and `logLoss` says why).
// `outputGone` and `logGone`: the folder or the log is no longer where the run
// wrote it, and the footer says so rather than name it as the place it is saved.
void FootersFor(const std::string& exportPath, const std::string& logPath, const std::wstring& logLoss, bool logMade,
                std::string& footer1, std::string& footer2, bool outputGone = false, bool logGone = false);

}  // namespace OrvaneConverter
