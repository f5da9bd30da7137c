#pragma once
// The output formats the front end offers, each described once: what the
// window, the command line and the report call it, what it writes and which
// import guide goes with it.
#include <cstdint>
#include <span>
#include <string>

#include "assets/AssetTypes.h"

namespace OrvaneConverter {

struct OutputFormat {
  // The window's choice; kept in the settings ("OutputFormat"), so it never changes.
  OrvaneMIMEEngineCommon::OutputFormatIndex index;
  const char* word;         // its value of --format
  const char* label;        // its item in the window's output popup
  // The workflow state's "TargetFormatKey", which the report reads back.
  std::int32_t targetFormatKey;
  // The store type its mail is written in; StoreTypeEntourageArchive is the
  // Entourage archive's own provider, every other the general one's.
  OrvaneMIMEEngineCommon::StoreTypeCode storeType;
  const char* guide;        // its import guide document; nullptr: none
  const char* guideTitle;   // the guide's item in the Help menu
  bool mergeOptions;        // the merge options apply (each archive decides for itself)
  // Asset kinds always merged into one file per output folder, and those
  // sent to their store's default folder instead of a mirror of the source.
  std::span<const std::int32_t> alwaysMerged;
  std::span<const std::int32_t> defaultFolderKinds;
  // The folder types whose items it has a place for.
  std::span<const std::int32_t> foldersKept;
};

// mbox's "TargetFormatKey", which every unknown choice gets too.
inline constexpr std::int32_t kOtherTargetFormatKey = 7;

// Every format, in the window's order.
std::span<const OutputFormat> OutputFormats();
// The format of a window choice; nullptr for an unknown one (converted as EML, without a guide).
const OutputFormat* FindOutputFormat(std::int32_t index);
// The format that --format names; nullptr for none.
const OutputFormat* FindOutputFormatNamed(const std::string& word);
// The format whose "TargetFormatKey" this is; nullptr for none.
const OutputFormat* FindOutputFormatByTargetKey(std::int32_t targetFormatKey);
// The --format words joined by `separator`, with `last` before the last one ("a, b or c").
std::string OutputFormatWords(const char* separator, const char* last);

}  // namespace OrvaneConverter
