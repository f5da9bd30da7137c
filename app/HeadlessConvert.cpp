#include "app/HeadlessConvert.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/ConsoleProgressPresenter.h"
#include "app/ExportRun.h"
#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "core/TextEncoding.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "Usage: %1$s --convert FILE... --format apple|entourage|eml|mbox --out DIR\n"
    "          [--encoding CODEPAGE] [--merge-contacts] [--merge-calendar]\n"
    "       %1$s --help\n"
    "\n"
    "Converts Outlook personal-folder files (.pst, .ost) as the converter's window does\n"
    "with every folder ticked, without opening a window.\n"
    "\n"
    "  --convert FILE...     the files to convert\n"
    "  --format FORMAT       apple (Apple Mail mailbox archive), entourage (Entourage /\n"
    "                        Outlook for Mac archive), eml (EML files), mbox (mbox mailboxes)\n"
    "  --out DIR             the folder that receives \"Converted Data\" and the\n"
    "                        \"Detailed Conversion Report.txt\"\n"
    "  --encoding CODEPAGE   Windows code page of the texts of ANSI files (default 1252)\n"
    "  --merge-contacts      all contacts of a folder in one vCard file\n"
    "  --merge-calendar      all events of a folder in one iCalendar file\n"
    "\n"
    "Exit status: 0 converted, 3 some items failed, 1 cancelled (Ctrl-C), 2 error.\n";

struct Arguments {
  std::vector<std::string> files;
  std::string format;
  std::string out;
  std::string encoding;
  bool mergeContacts = false;
  bool mergeCalendar = false;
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
    } else {
      return "unknown argument: " + arg;
    }
  }
  if (parsed.help) return std::string();
  if (parsed.files.empty()) return "no file to convert (--convert FILE...)";
  if (parsed.format.empty()) return "no output format (--format apple|entourage|eml|mbox)";
  if (parsed.out.empty()) return "no output folder (--out DIR)";
  return std::string();
}

int FormatIndex(const std::string& name) {
  if (name == "apple") return OutputFormatAppleMailArchive;
  if (name == "entourage") return OutputFormatEntourageArchive;
  if (name == "eml") return OutputFormatEML;
  if (name == "mbox") return OutputFormatMbox;
  return -1;
}

class ConsoleHost : public ExportRunHost {
 public:
  explicit ConsoleHost(std::FILE* err) : err_(err) {}
  void ReportRootFailure(const std::string& root) override {
    std::fprintf(err_,
                 "An error occurred.\nFailed to save converted data at following path:\n\n%s\n\nThis may happen if "
                 "you do not have permission to save in this location.\n",
                 root.c_str());
  }

 private:
  std::FILE* err_;
};

}  // namespace

void TuneMemoryForConversion() {
  // Messages with attachments need buffers of a few MB each: keep them in the heap.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

bool IsHeadlessInvocation(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--convert" || a == "--help" || a == "-h"; });
}

int RunHeadless(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const char* program = "pst-converter";
  Arguments parsed;
  const std::string problem = Parse(args, parsed);
  if (parsed.help && problem.empty()) {
    std::fprintf(out, kUsage, program);
    return kExitSuccess;
  }
  if (!problem.empty()) {
    std::fprintf(err, "%s: %s\n", program, problem.c_str());
    std::fprintf(err, kUsage, program);
    return kExitError;
  }
  const int formatIndex = FormatIndex(parsed.format);
  if (formatIndex < 0) {
    std::fprintf(err, "%s: unknown output format \"%s\" (apple, entourage, eml or mbox)\n", program,
                 parsed.format.c_str());
    return kExitError;
  }
  if (!ExportRun::IsFormatAvailable(formatIndex)) {
    std::fprintf(err, "%s: the output format \"%s\" is not available in this version yet\n", program,
                 parsed.format.c_str());
    return kExitError;
  }
  std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> encoding;
  if (!parsed.encoding.empty()) {
    char* end = nullptr;
    const long page = std::strtol(parsed.encoding.c_str(), &end, 10);
    if (end && *end == '\0' && !parsed.encoding.empty()) encoding = FindEncodingByCodePage(page);
    if (!encoding || !encoding->IsSupported()) {
      std::fprintf(err, "%s: unknown or unsupported code page \"%s\"\n", program, parsed.encoding.c_str());
      return kExitError;
    }
  }

  TuneMemoryForConversion();
  auto presenter = std::make_shared<ConsoleProgressPresenter>(err, isatty(fileno(err)) != 0);
  ConsoleProgressPresenter::InstallInterruptHandler(presenter.get());

  bool openFailed = false;
  std::vector<std::shared_ptr<PSTAssetStore>> stores;
  ExportOptions options;
  options.destination = parsed.out;
  options.outputFormatIndex = formatIndex;
  options.mergeContacts = parsed.mergeContacts;
  options.mergeCalendar = parsed.mergeCalendar;
  for (const auto& file : parsed.files) {
    std::error_code ec;
    const bool duplicate = std::any_of(stores.begin(), stores.end(), [&](const auto& s) {
      return fs::equivalent(s->GetPath(), file, ec);
    });
    if (duplicate) continue;  // the same file opened twice shows once
    auto store = std::make_shared<PSTAssetStore>(file, ToWString(fs::path(file).filename().string()), nullptr, 0,
                                                 std::string());
    std::int32_t opened = store->Open(presenter, presenter, nullptr, false, false, nullptr, nullptr);
    if (opened == 0 && encoding && !store->IsUnicodeStore()) {
      // As the encoding menu does: reopen the ANSI file with the chosen code page.
      store->Close(nullptr, nullptr);
      store->SetDefaultEncoding(encoding);
      opened = store->Open(presenter, presenter, nullptr, false, true, nullptr, nullptr);
    }
    if (opened == 1) {
      store->Close(nullptr, nullptr);
      for (auto& s : stores) s->Close(nullptr, nullptr);
      presenter->Finish();
      std::fprintf(err, "Cancelled.\n");
      return kExitCancelled;
    }
    if (opened != 0) {
      store->Close(nullptr, nullptr);
      std::fprintf(err, "Failed to open %s: not a readable Outlook data file.\n", file.c_str());
      openFailed = true;
      continue;
    }
    stores.push_back(store);
    for (const auto& folder : SelectAllFolders(store->GetRootFolder(0))) options.folders.push_back(folder);
  }

  int exitStatus = kExitError;
  if (!stores.empty() || !openFailed) {
    ExportRun run(options, presenter, std::make_shared<ConsoleHost>(err));
    const ExportOutcome outcome = run.Run();
    presenter->Finish();
    if (outcome.rootCreated) {
      std::fprintf(out, "Converted data: %s\n", outcome.outputRoot.c_str());
      std::fprintf(out, "Conversion report: %s\n", outcome.logPath.c_str());
    }
    switch (outcome.status) {
      case ExportSuccess: exitStatus = kExitSuccess; break;
      case ExportCancelled: exitStatus = kExitCancelled; break;
      case ExportCompletedWithFailures: exitStatus = kExitItemsFailed; break;
      default: exitStatus = kExitError; break;
    }
    if (openFailed && exitStatus != kExitCancelled) exitStatus = kExitError;
  }
  for (auto& store : stores) store->Close(nullptr, nullptr);
  ConsoleProgressPresenter::UninstallInterruptHandler();
  return exitStatus;
}

}  // namespace OrvaneConverter
