#include "app/ExportRun.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "assets/AssetStoreBase.h"
#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/ControlCharacters.h"
#include "core/DescriptorRelief.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/OrvaneLogger.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/ConversionDriver.h"
#include "pstdb/ndb/file.h"
#include "stores/OutputFormats.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

// Each import guide is offered by one run at most while the program runs.
struct GuideFlags {
  std::mutex mutex;
  std::set<const OutputFormat*> offered;
};
GuideFlags& Guides() {
  static GuideFlags flags;
  return flags;
}

// Worse results win: error over items failed over success.
int Severity(ExportStatus status) {
  switch (status) {
    case ExportError: return 3;
    case ExportCancelled: return 2;
    case ExportCompletedWithFailures: return 1;
    default: return 0;
  }
}

std::wstring ExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return L"Exception occurred during conversion - " + EscapeControlCharacters(UTF8ToWString(e.what()));
  } catch (...) {
    return L"Unknown error occurred during conversion.";
  }
}

// Whether the exception being handled says the output takes nothing more.
bool ExceptionExhaustsOutput() {
  try {
    throw;
  } catch (const std::exception& e) {
    return OutputExhausted(e);
  } catch (...) {
    return false;
  }
}

// The exception being handled, as the reason a file was not converted.
std::wstring ExceptionReason() {
  try {
    throw;
  } catch (const std::exception& e) {
    return EscapeControlCharacters(UTF8ToWString(e.what()));
  } catch (...) {
    return L"Unknown error";
  }
}

// Each folder before its sub-folders, however deep, without recursion. A damaged
// file's folders may list their own ancestors: a folder already on the way down
// (by its id, else by the object) is not walked again.
void Collect(const std::shared_ptr<IAssetFolder>& root, std::vector<std::shared_ptr<IAssetFolder>>& out) {
  if (!root) return;
  struct Pending {
    std::shared_ptr<IAssetFolder> folder;
    std::size_t depth;
  };
  std::vector<Pending> pending{{root, 0}};
  std::vector<std::string> way;  // the keys of the folders above the one taken, top first
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    way.resize(next.depth);
    std::string id = AssetStoreBase::WalkKey(next.folder);
    if (std::find(way.begin(), way.end(), id) != way.end()) continue;
    way.push_back(std::move(id));
    // Journal folders too: their entries have no output, and the log names each.
    if (next.folder->GetFolderType() != FolderTypeStoreRoot) out.push_back(next.folder);
    auto children = next.folder->GetSubFolders();
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      if (*child) pending.push_back({std::move(*child), next.depth + 1});
  }
}

const wchar_t kCancelledReason[] = L"Operation canceled by user";

// Errors with which a folder refuses whatever is put in it.
bool RefusesEverything(int error) {
  return error == EPERM || error == EACCES || error == EROFS || OutputExhausted(error);
}

// Why a file whose run went to its end still lost items.
std::wstring FailedItemsReason(const ConversionResult& result) {
  std::wstring reason = Int64ToWString(result.failed) + (result.failed == 1 ? L" item failed" : L" items failed");
  if (!result.firstFailure.empty())
    reason += (result.failed == 1 ? L": " : L", the first: ") + EscapeControlCharacters(result.firstFailure);
  return reason;
}

// Where the run's root stands now against its path `root`, as the output tree
// that holds it (`held`) tells: a path that reaches another entry (a folder,
// a file, a pipe, a link) names a replacement; one that reaches nothing, a
// root moved on its volume (a folder above it included) or gone from it.
// `identity` is the held root's (RootIdentity).
OutputPlace RootPlace(const std::string& root, const OVFileSystem::OutputAnchor& held,
                      const OVFileSystem::EntryIdentity& identity) {
  int error = OVFileSystem::EntryAt(nullptr, root, identity, true);
  // The report's look finds descriptors: given back by what nothing uses, or held back for it.
  for (int tries = 0; DescriptorRelief::ShortOfDescriptors(error) && tries < 2 && DescriptorRelief::MakeRoom(); ++tries)
    error = OVFileSystem::EntryAt(nullptr, root, identity, true);
  if (error != ENOENT && error != ENOTDIR) return PlaceOfEntry(error, false);
  return {held.Gone() ? OutputPlace::MovedOrRemoved : OutputPlace::Moved};
}

// Where the log the run wrote (`log`, held) stands now, in its root held as `root` and in place.
// With `read`, the log must also open for reading.
// `rootSeen`: the root was found in place by its path a moment ago.
OutputPlace LogPlace(const OVFileSystem::OutputAnchor& root, const std::string& logPath,
                     const OVFileSystem::EntryIdentity& log, bool read = true, bool rootSeen = false) {
  int error = OVFileSystem::EntryAt(&root, logPath, log, read, rootSeen);
  for (int tries = 0; DescriptorRelief::ShortOfDescriptors(error) && tries < 2 && DescriptorRelief::MakeRoom(); ++tries)
    error = OVFileSystem::EntryAt(&root, logPath, log, read, rootSeen);
  return PlaceOfEntry(error, error != 0 && log.Removed());
}

// Where the root and the log stand now (ExportOutcome::placesNow). `root`, when given, is where
// the root was found a moment ago.
OutputPlaces PlacesOf(const std::string& rootPath, const OVFileSystem::OutputAnchor& held,
                      const OVFileSystem::EntryIdentity& rootIdentity, const std::string& logPath,
                      const OVFileSystem::EntryIdentity& log, const OutputPlace* root = nullptr) {
  OutputPlaces places;
  places.root = root ? *root : RootPlace(rootPath, held, rootIdentity);
  // The log goes with its folder, and is hidden with it.
  if (places.root.state != OutputPlace::InPlace) {
    places.log = places.root;
    return places;
  }
  places.rootMark = rootIdentity.Lasting();
  if (!log.Known()) return places;
  places.log = LogPlace(held, logPath, log, true, true);
  if (places.log.state == OutputPlace::InPlace) places.logMark = log.Lasting();
  return places;
}

// Why a file whose run ended before its last item lost items: how many of
// them were written, and the first cause.
std::wstring EndedEarlyReason(const ConversionResult& result) {
  const std::int64_t items = result.processed + result.failed + result.skipped;
  return Int64ToWString(result.processed) + L" of " + Int64ToWString(items) +
         (items == 1 ? L" item written; the first cause: " : L" items written; the first cause: ") +
         (result.firstFailure.empty() ? result.stopReason : EscapeControlCharacters(result.firstFailure));
}

}  // namespace

ExportStatus WorseExportStatus(ExportStatus a, ExportStatus b) { return Severity(b) > Severity(a) ? b : a; }

// A file not loaded or not converted is an error of the run, unless the user's cancel left it.
static bool ToldAsError(const UnconvertedFile& file) {
  return file.kind != UnconvertedFile::Partly && file.reason != kCancelledReason;
}

RunCounts RunTotals::Counts() const {
  RunCounts counts;
  counts.written = processed;
  counts.incomplete = incomplete;
  counts.failed = failed;
  counts.skipped = skipped;
  for (const auto& file : unconverted)
    ++(file.kind == UnconvertedFile::NotLoaded      ? counts.filesNotLoaded
       : file.kind == UnconvertedFile::NotConverted ? counts.filesNotConverted
                                                    : counts.filesInPart);
  counts.cancelled = cancelled;
  counts.stopped = stopped;
  counts.warned = warned;
  counts.errorLogged = errorLogged;
  counts.logIncomplete = logIncomplete;
  return counts;
}

std::vector<std::wstring> RunSummaryLines(const RunTotals& totals) {
  std::int64_t notConverted = 0, partly = 0;
  for (const auto& file : totals.unconverted) ++(file.kind == UnconvertedFile::Partly ? partly : notConverted);
  const std::int64_t converted = totals.files - notConverted - partly;
  std::wstring files = L"Summary of the whole run: " + Int64ToWString(totals.files) +
                       (totals.files == 1 ? L" file, " : L" files, ") + Int64ToWString(converted) + L" converted";
  if (partly > 0) files += L", " + Int64ToWString(partly) + L" converted in part";
  if (notConverted > 0) files += L", " + Int64ToWString(notConverted) + L" not converted";
  std::vector<std::wstring> lines = {
      std::wstring(70, L'\u25A0'),
      files,
      totals.Status().logText,
      L"Total number of items processed in all files:" + Int64ToWString(totals.processed),
      L"Total number of items written incomplete in all files:" + Int64ToWString(totals.incomplete),
      L"Total number of items failed in all files:" + Int64ToWString(totals.failed),
      L"Total number of items skipped in all files:" + Int64ToWString(totals.skipped),
  };
  if (totals.unconverted.empty()) return lines;
  lines.push_back(L"Files not converted:");
  for (const auto& file : totals.unconverted) {
    const wchar_t* what = file.kind == UnconvertedFile::NotLoaded ? L"not loaded"
                          : file.kind == UnconvertedFile::Partly  ? L"converted in part"
                                                                  : L"not converted";
    lines.push_back((ToldAsError(file) ? L"ERROR : " : L"") + PathToDisplay(file.path) + L" - " + what +
                    (file.reason.empty() ? std::wstring() : L": " + EscapeControlCharacters(file.reason)));
  }
  return lines;
}

// What a damaged source file lost while it was opened (its header or B-tree
// pages, damaged sub-folders), as log lines; a run over it is never a plain success.
static std::vector<std::wstring> SourceDamageLines(const std::shared_ptr<IAssetStore>& store) {
  std::vector<std::wstring> lines;
  auto pst = std::dynamic_pointer_cast<PSTAssetStore>(store);
  if (!pst) return lines;
  lines = pst->GetOpenWarnings();
  if (const std::wstring damage = pst->GetStoreObjectDamage(); !damage.empty())
    lines.push_back(L"WARNING: the properties of the message store of " + PathToDisplay(pst->GetPath()) +
                    L" may be wrong: " + damage + L".");
  for (const auto& report : pst->GetSkippedFolderReports())
    lines.push_back(L"WARNING: " + report + L" in " + PathToDisplay(pst->GetPath()) + L"; read what could be read.");
  // Once for the file: its items each say what they lost by it.
  if (const std::string damage = pst->GetNameIdMapDamage(); !damage.empty())
    lines.push_back(L"WARNING: the name-to-id map of " + PathToDisplay(pst->GetPath()) + L" cannot be read (" +
                    UTF8ToWString(damage) +
                    L"); the named properties of its items (times and recurrence of appointments and tasks, "
                    L"addresses of contacts, members of lists, ...) are left out.");
  return lines;
}

// Why a file whose folder tree offers no folder could not be read: its
// damaged sub-folders or hierarchy, else the damage its opening found; empty
// for a sound file that holds no folder.
static std::wstring UnreadableTreeReason(const std::shared_ptr<IAssetStore>& store) {
  auto pst = std::dynamic_pointer_cast<PSTAssetStore>(store);
  if (!pst) return std::wstring();
  if (const auto reports = pst->GetSkippedFolderReports(); !reports.empty())
    return L"no folder of it could be read (" + reports.front() + L")";
  if (const std::string damage = pst->GetOpenDamage(); !damage.empty())
    return L"no folder of it could be read (the file is damaged: " + UTF8ToWString(damage) + L")";
  return std::wstring();
}

unsigned DefaultConversionThreads() {
  if (const char* text = std::getenv("ORV_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*text && end && *end == '\0' && n >= 1 && n <= 256) return static_cast<unsigned>(n);
  }
  return 1;
}

// A thread count from ExportOptions::threads, else the default.
static unsigned ConversionThreads(unsigned chosen) { return chosen > 0 ? chosen : DefaultConversionThreads(); }

std::shared_ptr<OrvaneLogger> CreateRunLog(const std::string& outputRoot,
                                           const std::shared_ptr<OVFileSystem::OutputAnchor>& anchor,
                                           std::string& logPath) {
  // Something put under the log's name meanwhile (a pipe, a link) is left
  // alone: the log takes the next free name, as the output folder does.
  std::shared_ptr<OrvaneLogger> logger;
  std::exception_ptr failure;
  const std::string made = MakeUnderFreeName(
      outputRoot, "Detailed Conversion Report", ".txt",
      [&](const std::string& path) {
        for (int tries = 0;; ++tries) {
          try {
            logger = OrvaneLogger::CreateNew(path, anchor);
            return 0;
          } catch (const std::system_error& e) {
            // Short of descriptors, with those given back or held back for the run's own files.
            if (tries < 2 && DescriptorRelief::ShortOfDescriptors(e.code().value()) && DescriptorRelief::MakeRoom())
              continue;
            failure = std::current_exception();
            return e.code().value();
          }
        }
      });
  logPath = made.empty() ? (fs::path(outputRoot) / "Detailed Conversion Report.txt").string() : made;
  if (!logger) std::rethrow_exception(failure);
  return logger;
}

std::vector<std::shared_ptr<IAssetFolder>> SelectAllFolders(const std::shared_ptr<IAssetFolder>& root) {
  std::vector<std::shared_ptr<IAssetFolder>> folders;
  Collect(root, folders);
  return folders;
}

ExportRun::ExportRun(ExportOptions options, std::shared_ptr<ICancelableProgressPresenter> presenter,
                     std::shared_ptr<ExportRunHost> host)
    : options_(std::move(options)),
      presenter_(std::move(presenter)),
      host_(host ? std::move(host) : std::make_shared<ExportRunHost>()) {}

// An unknown choice is written as EML (without EML's guide).
static const OutputFormat& WrittenFormat(std::int32_t index) {
  const OutputFormat* format = FindOutputFormat(index);
  return format ? *format : *FindOutputFormat(OutputFormatEML);
}

bool ExportRun::IsFormatAvailable(std::int32_t index) { return WrittenFormat(index).available; }

std::shared_ptr<IOutputStoreProvider> ExportRun::MakeProvider(std::int32_t index, const std::string& root,
                                                              const std::shared_ptr<OVFileSystem::OutputAnchor>& folder,
                                                              std::string& guide) {
  const OutputFormat* format = FindOutputFormat(index);
  if (format) {
    auto& guides = Guides();
    std::lock_guard<std::mutex> lock(guides.mutex);
    if (format->guide && guides.offered.insert(format).second) guide = format->guide;
    mergeTypeList_.insert(mergeTypeList_.end(), format->alwaysMerged.begin(), format->alwaysMerged.end());
    defaultFolderTypeList_.insert(defaultFolderTypeList_.end(), format->defaultFolderKinds.begin(),
                                  format->defaultFolderKinds.end());
  }
  if (options_.makeProvider) return options_.makeProvider(index, root);
  return WrittenFormat(index).makeProvider({.root = root,
                                            .mergeTypeList = mergeTypeList_,
                                            .defaultFolderTypeList = defaultFolderTypeList_,
                                            .outputFolder = folder,
                                            .newRoot = true});
}

// What converting one store came to.
struct ExportRun::StoreConversion {
  ExportStatus status = ExportError;
  ConversionResult result;
  std::wstring failure;          // what was thrown outside the driver
  bool failureExhausts = false;  // ... saying the output takes nothing more
  bool driverRan = false;
};

// What one run carries from step to step.
struct ExportRun::RunState {
  ExportOutcome outcome;
  // The run's output tree: the destination held, the root made through it,
  // and everything below made and opened through its folder's descriptor,
  // never through a link that someone puts below it meanwhile. A folder moved
  // away takes nothing more and is never made again, so the output is never
  // split in two.
  std::shared_ptr<OVFileSystem::OutputAnchor> outputAnchor;
  std::shared_ptr<OVFileSystem::OutputAnchor> rootAnchor;
  int rootLost = 0;  // why the root made could not be held
  std::shared_ptr<OrvaneLogger> logger;
  // The held root's identity and the log's, each taken once, when first asked (RootIdentity,
  // LogIdentity): the same entries all along, held open as long as they are.
  std::shared_ptr<OVFileSystem::EntryIdentity> rootIdentity;
  std::shared_ptr<OVFileSystem::EntryIdentity> logIdentity;
  // Where the run's end found the root after its last file; unset when it did not ask.
  std::optional<OutputPlace> rootAtEnd;
  std::wstring unlogged;  // failures told before there was a log
  std::wstring logGone;   // the log was found moved, removed or replaced at the run's end: how
  // The stores in the order their first folder was selected, so the same
  // selection always converts the same way.
  std::vector<std::pair<std::shared_ptr<IAssetStore>, std::vector<std::shared_ptr<IAssetFolder>>>> groups;
  std::int64_t itemTotal = 0;
  std::int64_t folderTotal = 0;
  std::int64_t folderCounter = 0;  // over the whole run, as the total is: it goes on from file to file
  bool begun = false;              // the host was told that conversion starts
  std::wstring stopped;            // why the run stopped before its last file; empty while it goes on
  std::size_t reached = 0;         // groups whose conversion began
  std::string guide;               // the import guide due at the end
  // Each file converted, kept to the run's end, which asks its output once
  // more: `entry` is where it stands in totals.unconverted, or would.
  struct Converted {
    std::string path;
    StoreConversion conversion;
    std::size_t entry = 0;
    bool listed = false;
  };
  std::vector<Converted> converted;

  // The held root's identity, taken once.
  const OVFileSystem::EntryIdentity& RootIdentity() {
    if (!rootIdentity)
      rootIdentity = std::make_shared<OVFileSystem::EntryIdentity>(rootAnchor->Identity());
    return *rootIdentity;
  }
  // Held open, so that a removal is told from a move.
  const std::shared_ptr<OVFileSystem::EntryIdentity>& LogIdentity() {
    if (!logIdentity)
      logIdentity = std::make_shared<OVFileSystem::EntryIdentity>(logger ? logger->FileIdentity(true)
                                                                        : OVFileSystem::EntryIdentity());
    return logIdentity;
  }

  // Whatever goes wrong outside the driver is logged, or, without a log, put
  // in the report; the run then ends as an error but still reports.
  void LogFailure() {
    const std::wstring text = ExceptionText();
    if (logger)
      logger->Log(text, true, true);
    else
      unlogged += text + L"\r\n";
  }
};

ExportOutcome ExportRun::Run() {
  RunState run;
  DescriptorRelief::TakeBack();  // those an earlier run's report spent
  if (!CreateOutputRoot(run)) {
    SettleStatus(run);
    return run.outcome;
  }
  OpenLogAndGroupFolders(run);
  // Held back again for the report's own looks at the end, where they were spent.
  DescriptorRelief::TakeBack();
  ConvertStores(run);
  pstdb::file::plan_reads({});
  run.rootAtEnd.reset();  // what the files' turns found: only the run's end look below counts
  // The root is asked after the last file too, as between files: the items
  // of the last file written since the tree last looked above them went
  // wherever it went, so the run does not end as if they were in place. Only
  // where it is: whether it would take another file no longer matters.
  if (run.stopped.empty() && run.reached == run.groups.size() && run.reached > 0 && !RootStillInPlace(run) &&
      run.logger)
    run.logger->Log(L"ERROR : " + run.stopped + L": what the run wrote went with it.", true, true);
  CheckOutputsAtEnd(run);
  CheckLogAtEnd(run);
  NameFilesNotReached(run);
  SettleStatus(run);
  LogTheRest(run);
  try {
    if (run.outcome.status != ExportError && !run.guide.empty()) host_->OpenGuide(run.guide);
  } catch (...) {
    run.LogFailure();
  }
  run.outcome.reportText = (run.logger ? run.logger->GetReportText() : std::wstring()) + run.unlogged;
  if (run.logger) run.outcome.logLoss = run.logger->GetLossText();
  if (!run.logGone.empty())
    run.outcome.logLoss = run.outcome.logLoss.empty() ? run.logGone : run.logGone + L"; " + run.outcome.logLoss;
  // Lines lost at the log's end (its summary) count as well.
  if (!run.outcome.logLoss.empty() && !run.outcome.totals.logIncomplete) {
    run.outcome.totals.logIncomplete = true;
    run.outcome.status = run.outcome.totals.status = run.outcome.totals.Status().status;
  }
  if (run.rootAnchor) {
    // The root's tree and the log's file stay open for as long as the report may ask.
    run.RootIdentity();
    run.outcome.placesNow = [root = run.outcome.outputRoot, held = run.rootAnchor, logPath = run.outcome.logPath,
                             rootIdentity = run.rootIdentity, log = run.LogIdentity()] {
      return PlacesOf(root, *held, *rootIdentity, logPath, *log);
    };
  } else {
    // Made, but gone before it could be held: never named as where the data are.
    const int lost = run.rootLost;
    const OutputPlace place = lost == kErrorFolderReplaced || lost == kErrorOutputFolderGone || lost == ENOENT ||
                                      lost == ENOTDIR || lost == ELOOP
                                  ? OutputPlace{OutputPlace::MovedOrRemoved}
                                  : OutputPlace{OutputPlace::Unseen, lost};
    run.outcome.placesNow = [place] { return OutputPlaces{place, place, {}, {}}; };
  }
  try {
    if (run.begun) host_->EndProgress();
  } catch (...) {
  }
  return run.outcome;
}

bool ExportRun::CreateOutputRoot(RunState& run) {
  ExportOutcome& outcome = run.outcome;
  // Short of descriptors, the run's own folders are made with those given back or held back for them.
  for (int tries = 0;; ++tries) {
    try {
      // The destination is the user's, made when missing; the root is the run's own, made through
      // the destination's descriptor and claimed by its create: runs started together into one
      // folder each get their own.
      std::error_code made;
      fs::create_directories(options_.destination, made);
      if (made) throw fs::filesystem_error("cannot create folder", options_.destination, made);
      run.outputAnchor = OVFileSystem::HoldDestination(options_.destination);
      if (!run.outputAnchor)
        throw fs::filesystem_error("cannot open folder", options_.destination,
                                   std::error_code(errno, output_category()));
      int error = 0;
      outcome.outputRoot = MakeNewFolderUnderFreeName(run.outputAnchor.get(), options_.destination, "Converted Data",
                                                      std::string(), nullptr, &error);
      if (outcome.outputRoot.empty())
        throw fs::filesystem_error("cannot create folder", fs::path(options_.destination) / "Converted Data",
                                   std::error_code(error, output_category()));
      break;
    } catch (const std::exception& e) {
      const auto* failure = dynamic_cast<const fs::filesystem_error*>(&e);
      const int error = failure ? failure->code().value() : 0;
      if (tries < 2 && DescriptorRelief::ShortOfDescriptors(error) && DescriptorRelief::MakeRoom()) {
        run.outputAnchor.reset();
        outcome.outputRoot.clear();
        continue;
      }
      // A destination that cannot even be looked at names the folder it was to get.
      if (outcome.outputRoot.empty())
        outcome.outputRoot = (fs::path(options_.destination) / "Converted Data").string();
      outcome.status = ExportError;
      host_->ReportRootFailure(outcome.outputRoot, error);
      return false;
    }
  }
  outcome.rootCreated = true;
  run.rootAnchor = OVFileSystem::AnchorOutputFolder(run.outputAnchor, outcome.outputRoot);
  for (int tries = 0; !run.rootAnchor && DescriptorRelief::ShortOfDescriptors(errno) && tries < 2 &&
                      DescriptorRelief::MakeRoom();
       ++tries)
    run.rootAnchor = OVFileSystem::AnchorOutputFolder(run.outputAnchor, outcome.outputRoot);
  if (!run.rootAnchor) run.rootLost = errno;
  outcome.logPath = (fs::path(outcome.outputRoot) / "Detailed Conversion Report.txt").string();
  return true;
}

void ExportRun::OpenLogAndGroupFolders(RunState& run) {
  ExportOutcome& outcome = run.outcome;
  try {
    try {
      if (!run.rootAnchor)
        throw std::runtime_error("cannot open " + outcome.outputRoot + " (" + FileErrorText(run.rootLost) + ")");
      run.logger = CreateRunLog(outcome.outputRoot, run.rootAnchor, outcome.logPath);
      outcome.logMade = true;
    } catch (...) {
      outcome.logLoss = L"it could not be made (" + ExceptionReason() + L")";
      throw;
    }
    for (const auto& folder : options_.folders) {
      if (!folder) continue;
      auto store = folder->GetStore();
      auto group =
          std::find_if(run.groups.begin(), run.groups.end(), [&](const auto& g) { return g.first == store; });
      if (group == run.groups.end()) group = run.groups.insert(run.groups.end(), {store, {}});
      group->second.push_back(folder);
      const std::int64_t count = folder->GetAssetCount();
      if (count > 0) run.itemTotal += count;
      ++run.folderTotal;
    }
    AddFilesWithoutFolders(run);
  } catch (...) {
    run.LogFailure();
    outcome.status = ExportError;
    run.groups.clear();
  }
  outcome.totals.files = static_cast<std::int64_t>(run.groups.size() + options_.notLoaded.size());
  outcome.totals.unconverted = options_.notLoaded;
}

void ExportRun::AddFilesWithoutFolders(RunState& run) {
  const auto grouped = [&](const std::shared_ptr<IAssetStore>& store) {
    return std::find_if(run.groups.begin(), run.groups.end(), [&](const auto& g) { return g.first == store; });
  };
  // Each goes after the group of the file before it, so the log follows the files' order.
  auto at = run.groups.begin();
  for (const auto& store : options_.stores) {
    if (!store) continue;
    if (auto found = grouped(store); found != run.groups.end()) {
      at = found + 1;
      continue;
    }
    if (!SelectAllFolders(store->GetRootFolder(FolderTypeStoreRoot)).empty()) continue;
    at = run.groups.insert(at, {store, {}}) + 1;
  }
}

void ExportRun::ConvertStores(RunState& run) {
  try {
    host_->BeginProgress();
    run.begun = true;
    mergeTypeList_.clear();
    defaultFolderTypeList_.clear();
    if (options_.mergeContacts) mergeTypeList_.push_back(AssetKindContact);
    if (options_.mergeCalendar) mergeTypeList_.push_back(AssetKindCalendarEvent);
    if (presenter_) presenter_->SetOverallTotal(run.itemTotal);
    // Short of descriptors, the files read last give theirs back first.
    std::vector<std::string> order;
    for (const auto& group : run.groups) order.push_back(group.first ? group.first->GetPath() : std::string());
    pstdb::file::plan_reads(order);
    for (const auto& [store, folders] : run.groups) {
      // Asked only before a file that has something to write: one without folders writes nothing.
      if (run.reached > 0 && !folders.empty() && !OutputTakesAnotherFile(run)) break;
      pstdb::file::reading(run.reached);
      ++run.reached;
      const std::string path = store ? store->GetPath() : std::string();
      if (!CountStore(run, store, path, ConvertStore(run, store, folders))) break;
    }
  } catch (...) {
    run.stopped = ExceptionReason();
    run.LogFailure();
    run.outcome.status = ExportError;
  }
}

bool ExportRun::RootStillInPlace(RunState& run) {
  ExportOutcome& outcome = run.outcome;
  // Moved or swapped away (or the destination with it), the root takes no later file of this run.
  if (run.rootAnchor) run.rootAtEnd = RootPlace(outcome.outputRoot, *run.rootAnchor, run.RootIdentity());
  const OutputPlace::State place = run.rootAtEnd ? run.rootAtEnd->state : OutputPlace::InPlace;
  if (place != OutputPlace::InPlace && place != OutputPlace::Unseen) {
    run.stopped = L"the output folder " + PathToDisplay(outcome.outputRoot) + L" is gone";
    outcome.status = WorseExportStatus(outcome.status, ExportError);
    return false;
  }
  return true;
}

bool ExportRun::OutputTakesAnotherFile(RunState& run) {
  ExportOutcome& outcome = run.outcome;
  if (!RootStillInPlace(run)) return false;
  // A root that refuses anything new (immutable, no permission, read-only,
  // full) takes no later file either: the run ends as on a full disk.
  const int refusal = OVFileSystem::NewEntryRefusal(run.rootAnchor.get(), outcome.outputRoot);
  if (RefusesEverything(refusal)) {
    run.stopped = L"the output folder " + PathToDisplay(outcome.outputRoot) + L" takes no new files (" +
                  UTF8ToWString(FileErrorText(refusal)) + L")";
    run.logger->Log(L"ERROR : " + run.stopped + L".", true, true);
    outcome.status = WorseExportStatus(outcome.status, ExportError);
    return false;
  }
  return true;
}

ExportRun::StoreConversion ExportRun::ConvertStore(RunState& run, const std::shared_ptr<IAssetStore>& store,
                                                   const std::vector<std::shared_ptr<IAssetFolder>>& folders) {
  StoreConversion converted;
  auto& [status, result, failure, failureExhausts, driverRan] = converted;
  // A WARNING line anywhere in the file's block makes it no plain success.
  const std::int64_t warningsBefore = run.logger ? run.logger->WarningLines() : 0;
  const auto warned = [&] {
    if (status == ExportSuccess && run.logger && run.logger->WarningLines() > warningsBefore)
      status = ExportCompletedWithFailures;
  };
  std::shared_ptr<IOutputStoreProvider> provider;
  std::vector<std::wstring> damage;
  try {
    damage = SourceDamageLines(store);
  } catch (...) {
  }
  try {
    // The file's block begins before anything is said about it: what it
    // lost when it was opened, or what failed before its first folder.
    if (store) {
      const std::wstring shown = PathToDisplay(store->GetPath());
      std::vector<ILogger::Line> banner = {{std::wstring(70, L'\u25A0'), true, true},
                                           {L"Processing Content From: " + shown, true, true}};
      for (const auto& line : damage) banner.push_back({EscapeControlCharacters(line), true, true});
      run.logger->LogLines(banner);
      if (presenter_) presenter_->PostFilePath(shown);
    }
    if (folders.empty()) {
      // Its tree offered no folder: nothing of it to write.
      failure = UnreadableTreeReason(store);
      if (!failure.empty()) {
        const std::wstring line =
            L"ERROR : Nothing of this file was converted: " + EscapeControlCharacters(failure) + L".";
        run.logger->LogLines({{line, true, true}, {std::wstring(), true, true}});
        status = ExportCompletedWithFailures;  // a file of a run that converted others
      } else {
        run.logger->LogLines({{L"This file holds no folder to convert.", true, true}, {std::wstring(), true, true}});
        status = ExportSuccess;
        warned();
      }
      return converted;
    }
    const std::wstring name = store ? store->GetName() : std::wstring();
    // Made new by the provider when its first store needs it, under this name or the next free one.
    const std::string storeRoot = PlannedOutputPath(run.outcome.outputRoot, CleanFileName(name), L"");
    provider = MakeProvider(options_.outputFormatIndex, storeRoot, run.rootAnchor, run.guide);
    ConversionOptions conversion;
    conversion.totalFolders = run.folderTotal;
    conversion.folderCounter = &run.folderCounter;
    conversion.presenter = presenter_;
    conversion.logger = run.logger;
    conversion.cancel = presenter_;
    conversion.provider = provider;
    conversion.sourceDamaged = !damage.empty();
    std::wstring mayBeMissing;
    if (auto pst = std::dynamic_pointer_cast<PSTAssetStore>(store)) {
      // The sub-folders its damage left out cost the items they count.
      conversion.lostBefore = pst->GetItemsOfSkippedFolders();
      if (conversion.lostBefore > 0) conversion.lostBeforeCause = L"sub-folders of it could not be read";
      mayBeMissing = pst->GetMissingItemsReason();
    }
    conversion.announcedStore = store;
    conversion.threads = ConversionThreads(options_.threads);
    conversion.itemsWorthWorkers = options_.itemsWorthWorkers;
    conversion.keepWritten = true;  // asked again at the run's end
    result = RunConversion(folders, conversion);
    driverRan = true;
    // A file read past its damage is never converted whole; its own damage
    // (its header, its B-tree, the folders the walk starts from) is named
    // before what any folder of it lost by that damage.
    if (!mayBeMissing.empty()) result.itemsMayBeMissing = mayBeMissing;
    status = result.status;
  } catch (...) {
    failure = ExceptionReason();
    failureExhausts = ExceptionExhaustsOutput();
    run.LogFailure();
    status = ExportError;
  }
  try {
    if (provider) provider->CloseStores(presenter_, run.logger);
  } catch (...) {
    if (failure.empty()) failure = ExceptionReason();
    failureExhausts = failureExhausts || ExceptionExhaustsOutput();
    run.LogFailure();
    status = ExportError;
  }
  warned();
  return converted;
}

bool ExportRun::CountStore(RunState& run, const std::shared_ptr<IAssetStore>& store, const std::string& path,
                           const StoreConversion& converted) {
  const auto& [status, result, failure, failureExhausts, driverRan] = converted;
  ExportOutcome& outcome = run.outcome;
  RunTotals& totals = outcome.totals;
  totals.processed += result.processed;
  totals.incomplete += result.incomplete;
  totals.failed += result.failed;
  totals.skipped += result.skipped;
  if (const auto notes = NotesOf(store); !notes.empty()) run.logger->LogLines(notes);  // under the file's own lines
  // A later store's success does not hide an earlier store's failure.
  outcome.status = WorseExportStatus(outcome.status, status);
  totals.cancelled = totals.cancelled || status == ExportCancelled;
  totals.stopped = totals.stopped || status == ExportError;
  totals.warned = totals.warned || status == ExportCompletedWithFailures;
  std::wstring cause;  // why the run ends, for the files after it
  UnconvertedFile entry;
  const bool listed = EntryOf(path, converted, entry, cause);
  run.converted.push_back({path, converted, totals.unconverted.size(), listed});
  if (listed) totals.unconverted.push_back(std::move(entry));
  // A damaged file costs its own items: only a cancel, or an output that
  // takes nothing more, ends the run, and every later file is named with
  // the same reason.
  if (status == ExportCancelled || result.outputExhausted || failureExhausts) {
    run.stopped = cause.empty() ? failure : cause;
    return false;
  }
  return true;
}

bool ExportRun::EntryOf(const std::string& path, const StoreConversion& converted, UnconvertedFile& entry,
                        std::wstring& cause) {
  const auto& [status, result, failure, failureExhausts, driverRan] = converted;
  // A file is converted when every item it delivered was written (a
  // damaged file's warnings say what it could not deliver); one left
  // before its end, or that lost items, is named with why. In part once
  // something of it was written, even when that was lost since.
  const auto kind =
      result.processed > 0 || result.writtenThenLost > 0 ? UnconvertedFile::Partly : UnconvertedFile::NotConverted;
  std::wstring reason;  // why this file lost items
  if (status == ExportCancelled)
    reason = cause = kCancelledReason;
  else if (!driverRan)
    reason = cause = failure;
  else if (!result.stopReason.empty()) {
    reason = EndedEarlyReason(result);
    cause = result.stopReason;
  }
  if (!reason.empty())
    entry = {path, kind, reason};
  else if (!failure.empty())  // converted to its end, its output not closed
    entry = {path, UnconvertedFile::Partly, failure};
  else if (result.failed > 0)  // its damage, or the output, cost items
    entry = {path, kind, FailedItemsReason(result)};
  else if (!result.itemsMayBeMissing.empty())  // its damage may have hidden items
    // Items it gave that the output only passed over were still read from it.
    entry = {path, result.processed + result.skipped > 0 ? UnconvertedFile::Partly : UnconvertedFile::NotConverted,
             result.itemsMayBeMissing};
  else if (!result.endFailure.empty())  // a file of its output lacks its end
    entry = {path, UnconvertedFile::Partly, EscapeControlCharacters(result.endFailure)};
  else
    return false;
  return true;
}

void ExportRun::CheckLogAtEnd(RunState& run) {
  try {
    if (!run.rootAnchor) return;
    // One look at the root (the one after the last file, when the run's end made it a moment ago
    // with nothing looked at since) and one at the log tell the log's fate and the report's places.
    const OutputPlace* root = run.rootAtEnd ? &*run.rootAtEnd : nullptr;
    auto places = std::make_shared<OutputPlaces>(PlacesOf(run.outcome.outputRoot, *run.rootAnchor,
                                                          run.RootIdentity(), run.outcome.logPath,
                                                          *run.LogIdentity(), root));
    const OutputPlace::State log = places->log.state;
    if (root && log != OutputPlace::InPlace && log != OutputPlace::Unseen) {
      // Not where it was: whether the root went with it since is asked anew.
      places = std::make_shared<OutputPlaces>(PlacesOf(run.outcome.outputRoot, *run.rootAnchor, run.RootIdentity(),
                                                       run.outcome.logPath, *run.LogIdentity()));
    }
    run.outcome.placesAtEnd = places;
    // A root gone took the log with it, whole: the run's end says so already.
    if (!run.logger || places->root.state != OutputPlace::InPlace || !run.LogIdentity()->Known()) return;
    const OutputPlace::State place = places->log.state;
    if (place == OutputPlace::InPlace || place == OutputPlace::Unseen) return;
    run.logGone = L"it was moved, removed or replaced during the run";
    run.logger->Log(L"WARNING: the log " + PathToDisplay(run.outcome.logPath) +
                        L" was moved, removed or replaced during the run: what was logged since is not at that path.",
                    true, true);
  } catch (...) {
    run.LogFailure();
  }
}

void ExportRun::CheckOutputsAtEnd(RunState& run) {
  try {
    CheckEachOutput(run);
  } catch (...) {
    run.LogFailure();
    run.outcome.status = ExportError;
  }
  // What the outputs held is let go.
  for (auto& file : run.converted) file.conversion.result.written.reset();
}

void ExportRun::CheckEachOutput(RunState& run) {
  RunTotals& totals = run.outcome.totals;
  // From the last file back: an entry added for one leaves the places of
  // those before it as they are.
  for (auto file = run.converted.rbegin(); file != run.converted.rend(); ++file) {
    StoreConversion& conversion = file->conversion;
    ConversionResult& before = conversion.result;
    // The last file's own end looked at all it wrote a moment ago, with nothing converted since.
    if (!before.written || file == run.converted.rbegin()) continue;
    run.rootAtEnd.reset();  // time went by since the root was looked at: the log's look asks it again
    ConversionResult now = before.written->CheckAgain(PathToDisplay(file->path));
    if (now.processed == before.processed && now.failed == before.failed && now.incomplete == before.incomplete)
      continue;
    totals.processed += now.processed - before.processed;
    totals.incomplete += now.incomplete - before.incomplete;
    totals.failed += now.failed - before.failed;
    // Written, then taken away: converted in part even when none of it stands now.
    const bool wrote = before.processed > 0;
    // What the driver counted anew; what the run added to its result (items
    // its damage may have hidden) stays.
    before.processed = now.processed;
    before.incomplete = now.incomplete;
    before.failed = now.failed;
    before.writtenThenLost = now.writtenThenLost;
    before.firstFailure = std::move(now.firstFailure);
    before.endFailure = std::move(now.endFailure);
    conversion.status = WorseExportStatus(conversion.status, now.status);
    run.outcome.status = WorseExportStatus(run.outcome.status, conversion.status);
    totals.warned = totals.warned || conversion.status == ExportCompletedWithFailures;
    std::wstring cause;
    UnconvertedFile entry;
    if (!EntryOf(file->path, conversion, entry, cause)) continue;
    if (wrote && entry.kind == UnconvertedFile::NotConverted) entry.kind = UnconvertedFile::Partly;
    if (file->listed)
      totals.unconverted[file->entry] = std::move(entry);
    else
      totals.unconverted.insert(totals.unconverted.begin() + static_cast<std::ptrdiff_t>(file->entry),
                                std::move(entry));
    file->listed = true;
  }
}

std::vector<ILogger::Line> ExportRun::NotesOf(const std::shared_ptr<IAssetStore>& store) const {
  std::vector<ILogger::Line> lines;
  for (const auto& file : options_.notes)
    if (file.store == store)
      for (const auto& line : file.lines) lines.push_back({line, true, true});
  return lines;
}

void ExportRun::NameFilesNotReached(RunState& run) {
  for (std::size_t i = run.reached; i < run.groups.size(); ++i)
    run.outcome.totals.unconverted.push_back({run.groups[i].first ? run.groups[i].first->GetPath() : std::string(),
                                              UnconvertedFile::NotConverted, run.stopped});
}

void ExportRun::SettleStatus(RunState& run) {
  ExportOutcome& outcome = run.outcome;
  RunTotals& totals = outcome.totals;
  // An error met outside the driver (no root, no log, the root gone between files) cut the run short.
  totals.stopped = totals.stopped || outcome.status == ExportError;
  // The summary adds an ERROR line for each file not loaded or not converted.
  totals.errorLogged = (run.logger && run.logger->ErrorLines() > 0) ||
                       std::any_of(totals.unconverted.begin(), totals.unconverted.end(), ToldAsError);
  totals.logIncomplete = (run.logger && !run.logger->GetLossText().empty()) || !run.logGone.empty();
  outcome.status = totals.status = totals.Status().status;
}

void ExportRun::LogTheRest(RunState& run) {
  try {
    if (!run.logger) return;
    std::vector<ILogger::Line> lines;
    for (const auto& file : options_.notes)
      if (std::none_of(run.groups.begin(), run.groups.end(), [&](const auto& g) { return g.first == file.store; }))
        for (const auto& line : file.lines) lines.push_back({line, true, true});
    if (run.outcome.totals.files > 0)
      for (auto& line : RunSummaryLines(run.outcome.totals)) lines.push_back({std::move(line), true, true});
    run.logger->LogLines(lines);
  } catch (...) {
    run.LogFailure();
  }
}

void ForgetOfferedGuides() {
  auto& guides = Guides();
  std::lock_guard<std::mutex> lock(guides.mutex);
  guides.offered.clear();
}

}  // namespace OrvaneConverter
