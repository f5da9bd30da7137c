#pragma once
// What both front ends tell of an export run, the window on its sheets and the
// command line on its console: the destination as typed, the output root that
// could not be made, and the outcome's title and footers.
#include <string>

#include "stores/RunStatus.h"

namespace OrvaneConverter {

// A typed folder as typed: made absolute and normalised lexically, without
// following links (out/../x is x beside out, wherever out leads).
std::string TypedFolder(const std::string& path);

// The alert's message when the output root cannot be made.
inline constexpr char kRootFailureMessage[] = "An error occurred.";
// Its text: the root's path and, where the system said why (`error`, 0 when
// not known), the cause; permission is named only where it was refused.
std::string RootFailureText(const std::string& outputRoot, int error);

// The outcome's image and title (RunTotals::Status() decides the outcome);
// false for an unknown outcome, which leaves both as they were.
bool OutcomeFor(OrvaneMIMEEngineCommon::RunOutcome outcome, std::string& image, std::string& title);

// Where a path of the run's output stands now, against what the run made there.
struct OutputPlace {
  enum State {
    InPlace,         // the path names what the run made
    Moved,           // it names nothing, and what the run made lives on elsewhere
    Removed,         // it names nothing, and what the run made is gone
    MovedOrRemoved,  // it names nothing, and which of the two is not known
    Replaced,        // it names something else
    Unseen,          // it cannot be looked at: `error` says why (EACCES for a folder that refuses the look)
  };
  State state = InPlace;
  int error = 0;
};

// The output root's and the log's places.
struct OutputPlaces {
  OutputPlace root;
  OutputPlace log;
};

// The footers: where the converted data is, and where the log is (or what of
// it is missing; `logMade` false: all of it, and `logLoss` says why). A path
// not in its place is never named as the place the data or the log is saved:
// the footer says what became of it.
void FootersFor(const std::string& exportPath, const std::string& logPath, const std::wstring& logLoss, bool logMade,
                std::string& footer1, std::string& footer2, const OutputPlaces& places = {});

}  // namespace OrvaneConverter
