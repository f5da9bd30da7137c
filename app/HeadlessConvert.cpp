#include "app/HeadlessConvert.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "app/ExportProgressPresenter.h"
#include "app/RunReport.h"
#include "app/StopSignals.h"
#include "assets/AssetTypes.h"
#include "core/AppInfo.h"
#include "core/MainQueue.h"
#include "core/TextConversion.h"
#include "core/TextEncoding.h"
#include "stores/OutputFormats.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

// %2$s: the formats' words; %3$s: each word with its meaning.
const char kUsage[] =
    "Usage: %1$s --convert FILE... --format %2$s --out DIR\n"
    "          [--encoding CODEPAGE] [--merge-contacts] [--merge-calendar] [--threads N]\n"
    "       %1$s --help\n"
    "\n"
    "Converts Outlook personal-folder files (.pst, .ost) as the converter's window does\n"
    "with every folder ticked, without opening a window.\n"
    "\n"
    "  --convert FILE...     the files to convert\n"
    "  --format FORMAT       %3$s\n"
    "  --out DIR             the folder that receives \"Converted Data\" and the\n"
    "                        \"Detailed Conversion Report.txt\"\n"
    "  --encoding CODEPAGE   Windows code page of the texts of ANSI files (default 1252)\n"
    "  --merge-contacts      all contacts of a folder in one vCard file\n"
    "  --merge-calendar      all events of a folder in one iCalendar file\n"
    "  --threads N           threads that convert (default ORV_THREADS, else up to 4 for\n"
    "                        files of 64 MB or more, 1 for smaller); 1 converts item after\n"
    "                        item on one thread\n"
    "\n"
    "A damaged file costs only its damaged items: the run goes on with the next item\n"
    "and the next file. Only a cancel, or an output that takes nothing more (disk full,\n"
    "quota, file too large, read-only, the output folder gone), ends it early. Ctrl-C\n"
    "(SIGINT), SIGTERM and SIGHUP cancel: the item being written is finished and the log\n"
    "gets its totals.\n"
    "\n"
    "Exit status: 0 converted, 3 some items failed or were skipped, 1 cancelled, 2 a file\n"
    "that could not be loaded or converted, or a run that could not go on, 64 bad\n"
    "arguments.\n";

void PrintUsage(std::FILE* to, const char* program) {
  // Broken as the lines around it, which reach column 88 at most.
  std::fprintf(to, kUsage, program, OutputFormatWords("|", "|").c_str(), OutputFormatHelp(24, 88).c_str());
}

struct Arguments {
  std::vector<std::string> files;
  std::string format;
  std::string out;
  std::string encoding;
  bool mergeContacts = false;
  bool mergeCalendar = false;
  unsigned threads = 0;  // 0: the default
  bool help = false;
};

// Empty error text on success.
std::string Parse(const std::vector<std::string>& args, Arguments& parsed) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& into) -> bool {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg == "--convert") {
      while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) parsed.files.push_back(args[++i]);
      if (parsed.files.empty()) return "--convert needs at least one file";
    } else if (arg == "--format") {
      if (!value(parsed.format)) return "--format needs a value";
    } else if (arg == "--out") {
      if (!value(parsed.out)) return "--out needs a folder";
    } else if (arg == "--encoding") {
      if (!value(parsed.encoding)) return "--encoding needs a code page";
    } else if (arg == "--merge-contacts") {
      parsed.mergeContacts = true;
    } else if (arg == "--merge-calendar") {
      parsed.mergeCalendar = true;
    } else if (arg == "--threads") {
      std::string text;
      if (!value(text)) return "--threads needs a number";
      char* end = nullptr;
      const long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || !end || *end != '\0' || n < 1 || n > 256) return "--threads needs a number from 1 to 256";
      parsed.threads = static_cast<unsigned>(n);
    } else {
      return "unknown argument: " + arg;
    }
  }
  if (parsed.help) return std::string();
  if (parsed.files.empty()) return "no file to convert (--convert FILE...)";
  if (parsed.format.empty()) return "no output format (--format " + OutputFormatWords("|", "|") + ")";
  if (parsed.out.empty()) return "no output folder (--out DIR)";
  return std::string();
}

// The command line's side of a run: the output root that cannot be made is
// told as the window tells it; the rest (the sheet, the guide) it has not.
class ConsoleRunHost : public ExportRunHost {
 public:
  explicit ConsoleRunHost(ConsoleProgressView& console) : console_(console) {}
  void ReportRootFailure(const std::string& outputRoot, int error) override {
    console_.ShowAlert(kRootFailureMessage, RootFailureText(outputRoot, error));
  }

 private:
  ConsoleProgressView& console_;
};

// Never freed: reachable to the process's end.
void KeepToExit(HeadlessRun* run) {
  static auto* kept = new std::vector<HeadlessRun*>;
  kept->push_back(run);
}

}  // namespace

HeadlessRun::~HeadlessRun() {
  for (const auto& store : stores) store->Close(nullptr, nullptr);
}

unsigned ConversionThreadsAsked(const std::vector<std::string>& args) {
  Arguments parsed;
  Parse(args, parsed);  // what it understood, even with a later argument wrong
  if (parsed.threads > 0) return parsed.threads;
  if (std::getenv("ORV_THREADS")) return DefaultConversionThreads();
  // Workers pay for large files only: for a few MB, starting them and their
  // memory cost more than they save (measured on 14-17 MB files).
  constexpr std::uintmax_t kBytesWorthThreads = std::uintmax_t(64) << 20;
  std::uintmax_t bytes = 0;
  for (const std::string& file : parsed.files) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (!error) bytes += size;
  }
  if (bytes < kBytesWorthThreads) return 1;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

bool IsHeadlessInvocation(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--convert" || a == "--help" || a == "-h"; });
}

int RunHeadless(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                const std::function<void(HeadlessRun&)>& prepare, bool keepToExit) {
  const char* program = "pst-converter";
  Arguments parsed;
  const std::string problem = Parse(args, parsed);
  if (parsed.help && problem.empty()) {
    PrintUsage(out, program);
    return kExitSuccess;
  }
  if (!problem.empty()) {
    std::fprintf(err, "%s: %s\n", program, problem.c_str());
    PrintUsage(err, program);
    return kExitUsage;
  }
  const OutputFormat* format = FindOutputFormatNamed(parsed.format);
  if (!format) {
    std::fprintf(err, "%s: unknown output format \"%s\" (%s)\n", program, parsed.format.c_str(),
                 OutputFormatWords(", ", " or ").c_str());
    return kExitUsage;
  }
  const int formatIndex = format->index;
  if (!ExportRun::IsFormatAvailable(formatIndex)) {
    std::fprintf(err, "%s: the output format \"%s\" is not available in this version yet\n", program,
                 parsed.format.c_str());
    return kExitUsage;
  }
  std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> encoding;
  if (!parsed.encoding.empty()) {
    char* end = nullptr;
    const long page = std::strtol(parsed.encoding.c_str(), &end, 10);
    if (end && *end == '\0') encoding = FindEncodingByCodePage(page);
    if (!encoding || !encoding->IsSupported()) {
      std::fprintf(err, "%s: unknown or unsupported code page \"%s\"\n", program, parsed.encoding.c_str());
      return kExitUsage;
    }
  }

  // Freed object by object, a small file's folders and caches cost more than
  // its report; a process that ends right after leaves them to the end.
  const std::unique_ptr<HeadlessRun, void (*)(HeadlessRun*)> owned(
      new HeadlessRun(err, isatty(fileno(err)) != 0), keepToExit ? KeepToExit : [](HeadlessRun* run) { delete run; });
  HeadlessRun& run = *owned;
  ConsoleProgressView& console = run.progress;
  run.storeFactory = [encoding](const std::string& path) { return MakeSourceStore(path, encoding); };
  ExportOptions& options = run.options;
  options.destination = TypedFolder(parsed.out);
  options.outputFormatIndex = format->index;
  options.mergeContacts = parsed.mergeContacts;
  options.mergeCalendar = parsed.mergeCalendar;
  options.threads = ConversionThreadsAsked(args);
  // Progress is shown a few times a second; every folder's first item still is.
  console.stepInterval = std::chrono::milliseconds(50);
  if (prepare) prepare(run);

  // A stop signal sets the console's flag from its handler: the load and the
  // run, both on this thread, read it.
  InstallInterruptFlag(-1, &console.stop);
  if (TakeInterrupt()) {  // one that came while the program started: nothing is loaded
    UninstallInterruptFlag();
    std::fprintf(err, "Cancelled.\n");
    return kExitCancelled;
  }

  // The files load on this thread, one after another, as the window loads them.
  const auto info = GetAppInfo();
  const std::string supportContact = info ? info->GetSupportContact() : std::string();
  auto loadProgress = std::make_shared<ConsoleLoadProgress>(console.stop);
  bool cancelled = false;
  for (const std::string& path : parsed.files) {
    const SourceOpening opening = OpenSourceFile(path, run.storeFactory, run.stores, loadProgress, loadProgress);
    if (opening.result == SourceOpening::Opened) {
      run.stores.push_back(opening.store);
    } else if (opening.result == SourceOpening::Cancelled) {
      cancelled = true;
      break;
    } else if (opening.result == SourceOpening::Failed) {
      console.ShowAlert(kLoadFailureMessage, LoadFailureText(opening.failure, supportContact));
      options.notLoaded.push_back({path, UnconvertedFile::NotLoaded, UTF8ToWString(opening.failure.cause)});
    }
  }
  // Nothing in this mode waits on the main queue; what was posted to it (the
  // engine's notifications, when something observes them) runs between stages.
  RunMainQueueUntilEmpty();
  if (TakeInterrupt()) cancelled = true;
  const bool loadFailed = !options.notLoaded.empty();
  if (cancelled) {
    UninstallInterruptFlag();
    std::fprintf(err, "Cancelled.\n");
    return kExitCancelled;
  }
  // A file that did not load is named in the log with its cause, also when
  // no file loaded: the run makes its "Converted Data" and log all the same.
  if (run.stores.empty() && !loadFailed) {
    UninstallInterruptFlag();
    return kExitError;  // nothing given to load: nothing written
  }

  // Every folder of every file, as the window's tree lists them all ticked.
  options.stores = run.stores;
  for (const auto& store : run.stores)
    for (auto& folder : SelectAllFolders(store->GetRootFolder(FolderTypeStoreRoot)))
      options.folders.push_back(std::move(folder));
  auto presenter = std::make_shared<ExportProgressPresenter>(console, true);
  run.running = true;
  const ExportOutcome outcome = ExportRun(std::move(options), presenter, std::make_shared<ConsoleRunHost>(console)).Run();
  presenter->Flush();  // the last step held back
  run.running = false;
  if (outcome.rootCreated) console.Finish();
  RunMainQueueUntilEmpty();
  UninstallInterruptFlag();

  const RunStatus status = outcome.totals.Status();
  if (outcome.rootCreated) {
    std::string image, title, footer1, footer2;
    OutcomeFor(status.outcome, image, title);
    // Where the run's end found the root and the log a moment ago.
    const OutputPlaces asked = outcome.placesAtEnd || !outcome.placesNow ? OutputPlaces() : outcome.placesNow();
    FootersFor(outcome.outputRoot, outcome.logPath, outcome.logLoss, outcome.logMade, footer1, footer2,
               outcome.placesAtEnd ? *outcome.placesAtEnd : asked);
    std::string text;
    for (char c : WStringToUTF8(outcome.reportText))
      if (c != '\r') text += c;
    std::fprintf(out, "%s\n\n%s\n%s\n%s\n", title.c_str(), text.c_str(), footer1.c_str(), footer2.c_str());
  }
  // The run's own status: a Ctrl-C it saw before an item left undone made it
  // cancelled; one that came after its last item changed nothing.
  return status.exitCode;
}

}  // namespace OrvaneConverter
