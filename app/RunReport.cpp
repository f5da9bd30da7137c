/*
 * Builds the texts both front ends show around a run and judges whether its output is still where
 * the run made it. PlaceOfMarked asks OVFileSystem::EntryAt about a path against the mark taken
 * while the run held it, and PlaceOfEntry turns that answer into an OutputPlace. FootersFor then
 * words each footer from those places, so a folder that was moved or replaced is named as such.
 */
#include "app/RunReport.h"

#include <cerrno>
#include <filesystem>

#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

std::string TypedFolder(const std::string& path) {
  // An empty path stays empty instead of becoming the working directory.
  if (path.empty()) return path;
  std::filesystem::path typed(path);
  if (typed.is_relative()) {
    std::error_code ec;
    // If the working directory cannot be read, current_path gives an empty path and the typed path
    // stays relative.
    typed = std::filesystem::current_path(ec) / typed;
  }
  std::string normal = typed.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string RootFailureText(const std::string& outputRoot, int error) {
  // A read-only file system, a full disk and the rest are told as they are.
  return "Failed to save converted data at following path:\n\n" + PathToDisplayUTF8(outputRoot) +
         (error == EACCES || error == EPERM
              ? "\n\nThis may happen if you do not have permission to save in this location."
          : error != 0 ? "\nReason: " + FileErrorText(error)
                       : std::string());
}

bool OutcomeFor(RunOutcome outcome, std::string& image, std::string& title) {
  switch (outcome) {
    case RunOutcome::Success: image = "Success.png"; title = "Operation Completed Successfully."; return true;
    case RunOutcome::Cancelled: image = "Cancel.png"; title = "Operation aborted. Data was Partially exported."; return true;
    case RunOutcome::Failed: image = "FatalError.png"; title = "Operation failed."; return true;
    case RunOutcome::ItemsLost: image = "Error.png"; title = "Operation Completed but few emails skipped."; return true;
    case RunOutcome::Errors: image = "Error.png"; title = "Operation Completed with errors."; return true;
    case RunOutcome::Warnings: image = "Error.png"; title = "Operation Completed with warnings."; return true;
  }
  // Reached only for a value outside the enum; image and title are left untouched.
  return false;
}

OutputMark MarkOf(int fd) { return OVFileSystem::EntryIdentity::Of(fd).Lasting(); }

OutputPlace PlaceOfEntry(int error, bool removed) {
  // An answer of 0 means the very entry is there and readable: InPlace.
  if (error == 0) return {};
  if (error == kErrorReplaced) return {OutputPlace::Replaced};
  // Nothing is at the path; whether it was moved or removed depends on the caller.
  if (error == ENOENT || error == ENOTDIR) return {removed ? OutputPlace::MovedOrRemoved : OutputPlace::Moved};
  if (error == kErrorOutputFolderGone || error == kErrorFolderReplaced) return {OutputPlace::MovedOrRemoved};
  // Any other error is kept, so that the footer can say why the path cannot be looked at.
  return {OutputPlace::Unseen, error};
}

OutputPlace PlaceOfMarked(const std::string& path, const OutputMark& mark) {
  // An unknown mark cannot be checked, so the footers name the path as usual.
  if (!mark.Known()) return {};
  // Nothing holds it now: gone from its path, it cannot be told moved from removed.
  return PlaceOfEntry(OVFileSystem::EntryAt(nullptr, path, mark, true), true);
}

namespace {

// The line before a path: `there` while it is in place, else `was` and what became of it.
std::string Lead(const OutputPlace& place, const char* there, const char* was, const char* what) {
  switch (place.state) {
    case OutputPlace::InPlace: return std::string(there) + ":\n";
    case OutputPlace::Unseen:
      return std::string(was) + " following path, which cannot be looked at now (" + FileErrorText(place.error) +
             "):\n";
    case OutputPlace::Moved: return std::string(was) + " " + what + " that has since been moved:\n";
    case OutputPlace::Replaced: return std::string(was) + " " + what + " that has since been replaced by another:\n";
    // This case falls through to the wording after the switch, which a value outside the enum also
    // gets.
    case OutputPlace::MovedOrRemoved: break;
  }
  return std::string(was) + " " + what + " that has since been moved or removed:\n";
}

}  // namespace

void FootersFor(const std::string& exportPath, const std::string& logPath, const std::wstring& logLoss, bool logMade,
                std::string& footer1, std::string& footer2, const OutputPlaces& places) {
  // The root's footer is worded from its place alone; the log's footer has three cases: not made,
  // whole, or made but incomplete.
  footer1 = Lead(places.root, "Converted Data is saved at following path", "Converted Data was saved at", "a folder") +
            PathToDisplayUTF8(exportPath);
  // Never "saved" when lines of it are not there: the reader is told what is missing.
  if (!logMade)
    footer2 = "The detailed Log Report is missing: " +
              (logLoss.empty() ? std::string("it could not be made") : WStringToUTF8(logLoss)) +
              ".\nIt was to be saved at following path:\n" + PathToDisplayUTF8(logPath);
  else if (logLoss.empty())
    footer2 = Lead(places.log, "A detailed Log Report is saved at following path", "The detailed Log Report was saved at",
                   "a path") +
              PathToDisplayUTF8(logPath);
  else
    footer2 = "The detailed Log Report is not whole: " + WStringToUTF8(logLoss) + ".\n" +
              Lead(places.log, "It was written at following path", "It was written at", "a path") +
              PathToDisplayUTF8(logPath);
}

}  // namespace OrvaneConverter
