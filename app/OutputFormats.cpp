/*
 * Holds the fixed table of output formats and looks an entry up by index, by command-line word or
 * by target format key. Each lookup is a linear scan that returns the first match, or null when
 * nothing matches. OutputFormatWords joins the words in table order.
 */
#include "app/OutputFormats.h"

#include <algorithm>

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

namespace {

// An Apple Mail archive puts contacts, events and tasks in one file each, in
// the Contacts, Calendar, Tasks and Notes folders beside the mailboxes.
constexpr std::int32_t kAppleMerged[] = {AssetKindContact, AssetKindCalendarEvent, AssetKindTask};
constexpr std::int32_t kAppleDefaultFolders[] = {AssetKindCalendarEvent, AssetKindContact, AssetKindTask,
                                                 AssetKindNote};
constexpr std::int32_t kEveryFolderType[] = {FolderTypeMail, FolderTypeContacts, FolderTypeCalendar, FolderTypeTasks,
                                             FolderTypeNotes};
// An Entourage archive holds mail, contacts and calendars.
constexpr std::int32_t kEntourageFolderTypes[] = {FolderTypeMail, FolderTypeContacts, FolderTypeCalendar};

// MBOX has no guide and uses kOtherTargetFormatKey, the same key that TargetFormatKey answers for
// an unknown index. So looking that key up by target key finds MBOX.
constexpr OutputFormat kFormats[] = {
    {OutputFormatAppleMailArchive, "apple", "Apple Mail Mailbox Archive", 2, StoreTypeAppleMailArchive,
     "Apple Import Guide.pdf", "Apple Mail Import Guide", false, kAppleMerged, kAppleDefaultFolders, kEveryFolderType},
    {OutputFormatEntourageArchive, "entourage", "Entourage / Outlook for Mac Archive", 13, StoreTypeEntourageArchive,
     "Outlook Import Guide.pdf", "Outlook for Mac Import Guide", false, {}, {}, kEntourageFolderTypes},
    {OutputFormatEML, "eml", "EML Files", 6, StoreTypeEML, "Thunderbird Import Guide EML.pdf",
     "Thunderbird Import Guide", true, {}, {}, kEveryFolderType},
    {OutputFormatMbox, "mbox", "MBOX Mailboxes", kOtherTargetFormatKey, StoreTypeMbox, nullptr, nullptr, true, {}, {},
     kEveryFolderType},
};

template <class Match>
const OutputFormat* FindFormat(Match match) {
  const auto found = std::find_if(std::begin(kFormats), std::end(kFormats), match);
  // The result points into the static table and stays valid for the whole program; when nothing
  // matches it is null.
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

std::string OutputFormatWords(const char* separator, const char* last) {
  std::string words;
  for (std::size_t i = 0; i < std::size(kFormats); ++i) {
    // The separator goes before each word but the first, and `last` goes before the final word.
    // With ", " and " or ", the four words give "apple, entourage, eml or mbox".
    if (i > 0) words += i + 1 == std::size(kFormats) ? last : separator;
    words += kFormats[i].word;
  }
  return words;
}

}  // namespace OrvaneConverter
