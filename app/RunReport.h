#pragma once
// What both front ends tell of an export run, the window on its sheets and the
// command line on its console: the destination as typed, the output root that
// could not be made, and the outcome's title and footers.
#include <string>

#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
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
    Moved,           // it names nothing, and what the run made lives on elsewhere on its file system
    MovedOrRemoved,  // it names nothing, and what the run made is gone from its file system (removed, or
                     // moved to another: the two look alike) or cannot be asked after
    Replaced,        // it names something else
    Unseen,          // it cannot be looked at or read: `error` says why (EACCES for what refuses the look)
  };
  State state = InPlace;
  int error = 0;
};

// What tells the very folder or file the run made from one put at its path
// later, once nothing holds it open (OVFileSystem::EntryIdentity::Lasting:
// its kind and identity stamp, which outlive a close on every volume kind,
// where an inode number need not). Not known: nothing is known of it.
using OutputMark = OrvaneMIMEEngineCommon::OVFileSystem::EntryIdentity;

// The mark of the folder or file open as `fd`; not known when it cannot be looked at.
OutputMark MarkOf(int fd);

// Where `path` stands now against `mark`, taken while it was in place and held,
// as the output tree tells it (OVFileSystem::EntryAt): InPlace only for the
// very folder or file marked, and one that can be read; Replaced,
// MovedOrRemoved, or Unseen with why. A mark not known tells nothing: InPlace.
OutputPlace PlaceOfMarked(const std::string& path, const OutputMark& mark);

// Where an entry stands by what OVFileSystem::EntryAt answered for it (`error`),
// and, when nothing is at its path, by whether it was `removed`.
OutputPlace PlaceOfEntry(int error, bool removed);

// The output root's and the log's places, and their marks where in place.
struct OutputPlaces {
  OutputPlace root;
  OutputPlace log;
  OutputMark rootMark;
  OutputMark logMark;
};

// The footers: where the converted data is, and where the log is (or what of
// it is missing; `logMade` false: all of it, and `logLoss` says why). A path
// not in its place is never named as the place the data or the log is saved:
// the footer says what became of it.
void FootersFor(const std::string& exportPath, const std::string& logPath, const std::wstring& logLoss, bool logMade,
                std::string& footer1, std::string& footer2, const OutputPlaces& places = {});

}  // namespace OrvaneConverter
