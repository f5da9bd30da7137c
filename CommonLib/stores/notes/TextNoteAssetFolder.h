#pragma once
// TextNoteAssetFolder: one directory of text files seen as a notes folder. As
// an output folder it writes every note into a new file of its own, beginning
// with a UTF-8 byte-order mark, or, merging, appends it to one file named
// after the folder between a "Note:" header with a rule and four blank lines.
// As a source folder it counts its .txt files and hands them out through
// TextNoteAssetFolderIterator.
#include <cstdint>
#include <memory>
#include <string>

#include "stores/DirectoryAssetFolder.h"
#include "stores/DirectoryFolderIterator.h"
#include "stores/OutputFile.h"

namespace OrvaneMIMEEngineCommon {

// The pieces of a merged notes file.
inline constexpr char kNoteFileMark[] = "\xEF\xBB\xBF";
inline constexpr char kMergedNoteHeader[] = "Note:\r\n==============================================\r\n";
inline constexpr char kMergedNoteTrailer[] = "\r\n\r\n\r\n\r\n";

class TextNoteAssetFolder : public DirectoryAssetFolder {
 public:
  // The name is the last element of the location; type 7 until notes are
  // counted or written.
  TextNoteAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                      std::weak_ptr<IAssetFolderMutable> parent, bool mergeNotes, bool isDefaultFolder);
  ~TextNoteAssetFolder() override;

  // Counts the files ShouldHandleThisFile takes (names beginning with "." left
  // out); type 5 when there are any. Always 0.
  std::int32_t RefreshAssetCount() override;
  // Empty for flags other than 0.
  std::shared_ptr<IAssetIterator> CreateIterator(std::int32_t flags, std::shared_ptr<IProgressPresenter> presenter,
                                                 std::shared_ptr<ICancelable> cancelable,
                                                 std::shared_ptr<ILogger> logger) override;
  // The child of the cleaned name, made with its directory when missing; empty
  // when its place would lie outside the store's root.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, std::int32_t folderType,
                                                         const std::string& id) override;
  // Merging: makes the merged file with its byte-order mark, or opens the one
  // it made again (a failure is logged), held open until EndWrite. True unless
  // the base part answers false.
  bool BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                  std::shared_ptr<ILogger> logger) override;
  // Merging: closes the merged file.
  void EndWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                std::shared_ptr<ILogger> logger) override;
  // Merging: the notes of the merged file when it was found moved, removed or
  // replaced, once.
  LostItems TakeLostItems() override;
  void CheckWrittenAtEnd() override;
  // Writes a note: 0 written, 2 for an asset that is no note, 3 when the
  // rendering failed or the file could not be written (logged; no file or part
  // of a note is left behind).
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                          const std::wstring& itemName) override;

  // Merging: the folder's name; else the item name, "_" and the folder's count
  // plus one. No extension.
  virtual std::wstring MapFileName(std::shared_ptr<IAsset> asset);
  // Merging: the merged file; else the directory.
  std::string GetDataLocation() override;
  // A merged file found lost is not where its items are.
  bool DataLocationInPlace() override;
  // True for a ".txt" extension in any case.
  bool ShouldHandleThisFile(const std::string& path) override;

 protected:
  bool mergeNotes;

 private:
  AppendedFile merged_;
};

class TextNoteAssetFolderIterator : public DirectoryFolderIterator {
 public:
  TextNoteAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                              std::shared_ptr<ILogger> logger, std::shared_ptr<TextNoteAssetFolder> folder);

 protected:
  bool Accepts(const std::string& path) override;
  // A TextNoteAsset over the file.
  std::shared_ptr<IAsset> MakeAsset(const std::string& path) override;

 private:
  std::shared_ptr<TextNoteAssetFolder> noteFolder_;
};

}  // namespace OrvaneMIMEEngineCommon
