#pragma once
// The output formats, each described once, by one row: the export run makes
// a format's provider from it, the window's menus and the command line offer
// the format by it, and the report and the folder tree read it back.
#include <cstdint>
#include <span>
#include <string>

#include "assets/AssetTypes.h"
#include "assets/IOutputStoreProvider.h"

namespace OrvaneMIMEEngineCommon {

struct OutputFormat {
  // The window's choice and its place in the output popup; kept in the
  // settings ("OutputFormat"), so it never changes.
  OutputFormatIndex index;
  const char* word;   // its value of --format
  const char* label;  // its item in the window's output popup
  const char* help;   // what --help calls it
  // The workflow state's "TargetFormatKey", which the report reads back.
  std::int32_t targetFormatKey;
  // The type of the store its mail is written in.
  StoreTypeCode storeType;
  // Makes the provider of one source store's output (from the format's own folder).
  OutputProviderMaker makeProvider;
  bool available = true;  // false: offered, but refused as not available yet
  const char* guide = nullptr;       // its import guide document; nullptr: none
  const char* guideTitle = nullptr;  // the guide's item in the Help menu
  int guideOrder = 0;                // the item's place among the Help menu's guides
  bool mergeOptions = true;          // the merge options apply
  const char* mergeNote = nullptr;   // otherwise, why not (the options' tooltip)
  // Asset kinds always merged into one file per output folder, and those
  // sent to their store's default folder instead of a mirror of the source.
  std::span<const std::int32_t> alwaysMerged = {};
  std::span<const std::int32_t> defaultFolderKinds = {};
  // The folder types whose items it has a place for.
  std::span<const std::int32_t> foldersKept = {};
  // Its store's folders count their content in bytes, not items (mailbox files).
  bool countsBytes = false;
};

// mbox's "TargetFormatKey", which every unknown choice gets too.
inline constexpr std::int32_t kOtherTargetFormatKey = 7;

// Every format, in the order of their indexes.
std::span<const OutputFormat> OutputFormats();
// The format of a window choice; nullptr for an unknown one (converted as EML, without a guide).
const OutputFormat* FindOutputFormat(std::int32_t index);
// The format that --format names; nullptr for none.
const OutputFormat* FindOutputFormatNamed(const std::string& word);
// The format whose "TargetFormatKey" this is; nullptr for none.
const OutputFormat* FindOutputFormatByTargetKey(std::int32_t targetFormatKey);
// The format whose mail is written in stores of this type; nullptr for none.
const OutputFormat* FindOutputFormatByStoreType(std::int32_t storeType);
// The --format words joined by `separator`, with `last` before the last one ("a, b or c").
std::string OutputFormatWords(const char* separator, const char* last);
// "word (help), word (help), ..." broken into lines no longer than `width`,
// every line after the first indented by `indent` blanks.
std::string OutputFormatHelp(std::size_t indent, std::size_t width);

}  // namespace OrvaneMIMEEngineCommon
