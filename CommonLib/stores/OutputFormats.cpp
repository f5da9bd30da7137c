/*
 * The table of output formats, one constant row each, and the lookups and help texts read from it.
 * Every lookup walks the rows in table order through FindFormat and answers the first row whose
 * field matches, or nullptr, so a word or key shared by two rows would only ever find the earlier
 * one. OutputFormatWords and OutputFormatHelp also follow table order, so the order of kFormats is
 * the order the user sees in the popup, in --format and in --help.
 */
#include "stores/OutputFormats.h"

#include <algorithm>
#include <sstream>

#include "stores/entourage/MSEOutputFormat.h"
#include "stores/eml/EMLOutputFormat.h"
#include "stores/mbox/MBOXOutputFormat.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// An Apple Mail archive puts contacts, events and tasks in one file each, in
// the Contacts, Calendar, Tasks and Notes folders beside the mailboxes.
constexpr std::int32_t kAppleMerged[] = {AssetKindContact, AssetKindCalendarEvent, AssetKindTask};
// Given to the Apple row only as defaultFolderKinds: items of these kinds go to their store's
// default folder rather than a mirror of their source folder. Rows that set no span keep the empty
// default.
constexpr std::int32_t kAppleDefaultFolders[] = {AssetKindCalendarEvent, AssetKindContact, AssetKindTask,
                                                 AssetKindNote};
// Every folder type, shared by three rows as foldersKept; Entourage gets its narrower list below.
constexpr std::int32_t kEveryFolderType[] = {FolderTypeMail, FolderTypeContacts, FolderTypeCalendar, FolderTypeTasks,
                                             FolderTypeNotes};
// An Entourage archive holds mail, contacts and calendars.
constexpr std::int32_t kEntourageFolderTypes[] = {FolderTypeMail, FolderTypeContacts, FolderTypeCalendar};

// In the order of their indexes: the output popup lists them so.
constexpr OutputFormat kFormats[] = {
    {.index = OutputFormatAppleMailArchive,
     .word = "apple",
     .label = "Apple Mail Mailbox Archive",
     .help = "Apple Mail mailbox archive",
     .targetFormatKey = 2,
     .storeType = StoreTypeAppleMailArchive,
     .makeProvider = MakeAppleMailArchiveOutputProvider,
     .guide = "Apple Import Guide.pdf",
     .guideTitle = "Apple Mail Import Guide",
     .guideOrder = 0,
     .mergeOptions = false,
     .mergeNote = "Apple Mail archives always merge contacts and calendars",
     .alwaysMerged = kAppleMerged,
     .defaultFolderKinds = kAppleDefaultFolders,
     .foldersKept = kEveryFolderType,
     .countsBytes = true},
    {.index = OutputFormatEntourageArchive,
     .word = "entourage",
     .label = "Entourage / Outlook for Mac Archive",
     .help = "Entourage / Outlook for Mac archive",
     .targetFormatKey = 13,
     .storeType = StoreTypeEntourageArchive,
     .makeProvider = MakeEntourageOutputProvider,
     .guide = "Outlook Import Guide.pdf",
     .guideTitle = "Outlook for Mac Import Guide",
     .guideOrder = 2,
     .mergeOptions = false,
     .mergeNote = "Entourage archives do not use these options",
     .foldersKept = kEntourageFolderTypes,
     .countsBytes = true},
    {.index = OutputFormatEML,
     .word = "eml",
     .label = "EML Files",
     .help = "EML files",
     .targetFormatKey = 6,
     .storeType = StoreTypeEML,
     .makeProvider = MakeEMLOutputProvider,
     .guide = "Thunderbird Import Guide EML.pdf",
     .guideTitle = "Thunderbird Import Guide",
     .guideOrder = 1,
     .foldersKept = kEveryFolderType},
    {.index = OutputFormatMbox,
     .word = "mbox",
     .label = "MBOX Mailboxes",
     .help = "mbox mailboxes",
     .targetFormatKey = kOtherTargetFormatKey,
     .storeType = StoreTypeMbox,
     .makeProvider = MakeMBOXOutputProvider,
     .foldersKept = kEveryFolderType,
     .countsBytes = true},
};

// Linear search over the static table; a found pointer points into static storage, so it stays
// valid for the whole run.
template <class Match>
const OutputFormat* FindFormat(Match match) {
  const auto found = std::find_if(std::begin(kFormats), std::end(kFormats), match);
  return found == std::end(kFormats) ? nullptr : found;
}

}  // namespace

std::span<const OutputFormat> OutputFormats() { return kFormats; }

const OutputFormat* FindOutputFormat(std::int32_t index) {
  return FindFormat([&](const OutputFormat& format) { return format.index == index; });
}

const OutputFormat* FindOutputFormatNamed(const std::string& word) {
  return FindFormat([&](const OutputFormat& format) { return word == format.word; });
}

const OutputFormat* FindOutputFormatByTargetKey(std::int32_t targetFormatKey) {
  return FindFormat([&](const OutputFormat& format) { return format.targetFormatKey == targetFormatKey; });
}

const OutputFormat* FindOutputFormatByStoreType(std::int32_t storeType) {
  return FindFormat([&](const OutputFormat& format) { return format.storeType == storeType; });
}

std::string OutputFormatWords(const char* separator, const char* last) {
  std::string words;
  for (std::size_t i = 0; i < std::size(kFormats); ++i) {
    // Every word but the first is preceded by `separator`, except the final one, which gets
    // `last`. With the four rows and (", ", " or ") this gives "apple, entourage, eml or mbox"; a
    // table of one row gives its word alone.
    if (i > 0) words += i + 1 == std::size(kFormats) ? last : separator;
    words += kFormats[i].word;
  }
  return words;
}

std::string OutputFormatHelp(std::size_t indent, std::size_t width) {
  std::string text;
  std::size_t column = indent;  // the first line starts where the caller's text left it
  for (std::size_t i = 0; i < std::size(kFormats); ++i) {
    // Each row becomes "word (help)" plus a comma for all but the last row, then is split on
    // blanks, so help texts wrap word by word.
    std::istringstream words(std::string(kFormats[i].word) + " (" + kFormats[i].help + ")" +
                             (i + 1 < std::size(kFormats) ? "," : ""));
    for (std::string word; words >> word;) {
      const bool first = text.empty();
      // Greedy wrapping: a word moves to a new indented line when a blank plus the word would pass
      // `width`. For example, with indent 10, width 30, column 25 and "mailboxes" (9 letters), 25
      // + 1 + 9 = 35 > 30, so it starts a new line at column 10 and leaves it at 19. The first
      // word is never wrapped, and a word longer than width minus indent still overruns on its own
      // line.
      if (!first && column + 1 + word.size() > width) {
        text += '\n' + std::string(indent, ' ');
        column = indent;
      } else if (!first) {
        text += ' ';
        ++column;
      }
      text += word;
      column += word.size();
    }
  }
  return text;
}

}  // namespace OrvaneMIMEEngineCommon
