/*
 * A directory folder of notes. Its iterator reads the .txt files in it as TextNoteAssets. When
 * writing, it puts each note in a file of its own, or with mergeNotes appends every note to one
 * file named after the folder. That merged file (merged_) is opened at BeginWrite or at the first
 * note, closed at EndWrite, checked at CheckWrittenAtEnd, and its losses feed TakeLostItems and
 * DataLocationInPlace. folderType starts as a sub-folder and becomes notes once a note is counted
 * or written.
 */
#include "stores/notes/TextNoteAssetFolder.h"

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "stores/OutputFile.h"
#include "stores/notes/TextNoteAsset.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

TextNoteAssetFolder::TextNoteAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                                         std::weak_ptr<IAssetFolderMutable> parent, bool mergeNotes,
                                         bool isDefaultFolder)
    : DirectoryAssetFolder(std::wstring(), location, std::move(store), std::move(parent), isDefaultFolder),
      mergeNotes(mergeNotes) {
  folderType = FolderTypeSubFolder;
}

TextNoteAssetFolder::~TextNoteAssetFolder() = default;

std::int32_t TextNoteAssetFolder::RefreshAssetCount() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  CountHandledFiles(".");
  if (assetCount > 0) folderType = FolderTypeNotes;
  return 0;
}

std::shared_ptr<IAssetIterator> TextNoteAssetFolder::CreateIterator(std::int32_t flags,
                                                                    std::shared_ptr<IProgressPresenter> presenter,
                                                                    std::shared_ptr<ICancelable> cancelable,
                                                                    std::shared_ptr<ILogger> logger) {
  // Only flags 0 gets an iterator; any other value gives nullptr.
  if (flags != 0) return nullptr;
  return std::make_shared<TextNoteAssetFolderIterator>(
      std::move(presenter), std::move(cancelable), std::move(logger),
      std::static_pointer_cast<TextNoteAssetFolder>(shared_from_this()));
}

std::shared_ptr<IAssetFolderMutable> TextNoteAssetFolder::CreateAssetFolder(const std::wstring& name,
    std::int32_t folderType, const std::string& id) {
  return CreateChildFolder(name, folderType, id, [&](const std::string& childLocation) {
    // A child shares the store and the merge setting, and is never a default folder.
    return std::make_shared<TextNoteAssetFolder>(childLocation, store, SelfAsParent(), mergeNotes, false);
  });
}

bool TextNoteAssetFolder::BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder,
                                     std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) {
  if (!AssetFolderBase::BeginWrite(sourceFolder, presenter, logger)) return false;
  if (mergeNotes && !location.empty()) {
    const std::string planned = FilePathIn(MapFileName(nullptr) + L".txt");
    int cause = 0;
    // A failed open is reported but does not fail BeginWrite. AddAsset tries the open again for
    // each note.
    if (!OpenAppendedFile(planned, merged_, kNoteFileMark, 0, &cause))
      ReportOutputFileFailure(logger, OutputFileResult::OpenFailed, MergedFileAt(planned), cause);
  }
  return true;
}

void TextNoteAssetFolder::EndWrite(std::shared_ptr<IAssetFolder> sourceFolder,
                                   std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) {
  // A failed close, or a file lost, is told by the driver with the items it costs.
  merged_.Close();
  DirectoryAssetFolder::EndWrite(std::move(sourceFolder), std::move(presenter), std::move(logger));
}

void TextNoteAssetFolder::CheckWrittenAtEnd() {
  {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    merged_.CheckAtEnd();
  }
  DirectoryAssetFolder::CheckWrittenAtEnd();
}

LostItems TextNoteAssetFolder::TakeLostItems() {
  // The merged file's losses come first. The base's losses are taken only when the merged file
  // lost none.
  if (LostItems lost = merged_.TakeLost(); lost.Any()) return lost;
  return DirectoryAssetFolder::TakeLostItems();
}

AddAssetResult TextNoteAssetFolder::AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter>,
                                             std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable>,
                                             const std::wstring&) {
  auto note = std::dynamic_pointer_cast<INoteAsset>(asset);
  // Anything that is not a note is skipped with a reason and writes nothing.
  if (!note) return {AddAssetSkipped, std::string(), L"a notes folder holds only notes."};
  ItemNumber number(*this, !mergeNotes && !location.empty());
  std::ostringstream text;
  // The note is rendered into memory before any file is touched. A false result and a throw both
  // end in a rendering failure, with no output written.
  try {
    if (!note->WriteText(text)) return RenderingFailure("Note", nullptr);
  } catch (...) {
    return RenderingFailure("Note");
  }

  // With an empty location neither branch below runs, so the note is reported as an open failure
  // at that location.
  OutputFileResult written = OutputFileResult::OpenFailed;
  std::string path = location;
  int cause = 0;
  if (!location.empty() && mergeNotes) {
    const std::string planned = FilePathIn(MapFileName(asset) + L".txt");
    // Without a BeginWrite the first note makes the file, mark included; made new
    // where the store was, never one found under its name.
    const bool opened = OpenAppendedFile(planned, merged_, kNoteFileMark, 0, &cause);
    path = MergedFileAt(planned);
    if (!opened) {
      written = OutputFileResult::OpenFailed;
    } else {
      StreamedOutputFile item;
      // The header, text and trailer go in as one item. A failed write abandons that item rather
      // than closing it.
      written = item.Append(merged_, &cause);
      if (written == OutputFileResult::Written) {
        if (item.Write(kMergedNoteHeader + std::move(text).str() + kMergedNoteTrailer)) {
          written = item.Close(&cause);
        } else {
          cause = item.Error();
          item.Abandon();
          written = OutputFileResult::WriteFailed;
        }
      }
    }
  } else if (!location.empty()) {
    const std::string bytes = kNoteFileMark + std::move(text).str();
    const fs::path planned(PlannedOutputPath(location, MapFileName(asset), L"txt"));
    path = planned.string();
    // A new file for every note: a name taken moves on to the next free one.
    MakeUnderFreeName(planned.parent_path().string(), planned.stem().string(), ".txt",
                      [&](const std::string& candidate) {
                        path = candidate;
                        written = CreateNewOutputFile(OutputFolder(), candidate, bytes, &cause);
                        if (written == OutputFileResult::Written) return 0;
                        // Returning 0 stops the search with success, EEXIST moves on to the next
                        // free name, and EIO stops the search.
                        return written == OutputFileResult::Exists ? EEXIST : EIO;  // any other cause ends the search
                      });
  }
  if (written != OutputFileResult::Written) {
    // A search that ends on a name that is still taken is reported as an open failure.
    if (written == OutputFileResult::Exists) written = OutputFileResult::OpenFailed;
    // The cause goes to the driver too: a full disk ends the run.
    return ReportOutputFileFailure(logger, written, path, cause);
  }
  // The counters move only after a successful write. ItemFileWritten applies only when each note
  // has its own file.
  ++assetCount;
  number.Written();
  if (!mergeNotes) ItemFileWritten();
  folderType = FolderTypeNotes;
  return {AddAssetWritten, std::string()};
}

std::wstring TextNoteAssetFolder::MapFileName(std::shared_ptr<IAsset> asset) {
  // In merge mode, or with no asset, the name is the folder's own name. Otherwise it is the item
  // name, "_" and NextItemNumber(), so "Shopping" with 3 gives "Shopping_3".
  if (mergeNotes || !asset) return GetName(true);
  return asset->GetItemName() + L"_" + Int64ToWString(NextItemNumber());
}

std::string TextNoteAssetFolder::GetDataLocation() {
  // In merge mode the data location is the merged file, not the directory.
  return mergeNotes ? MergedFileAt(FilePathIn(MapFileName(nullptr) + L".txt")) : DirectoryAssetFolder::GetDataLocation();
}

bool TextNoteAssetFolder::DataLocationInPlace() {
  return !(mergeNotes && merged_.Lost()) && DirectoryAssetFolder::DataLocationInPlace();
}

// The match ignores case, so "a.TXT" is accepted.
bool TextNoteAssetFolder::ShouldHandleThisFile(const std::string& path) {
  return HasExtensionIgnoringCase(path, ".txt");
}

TextNoteAssetFolderIterator::TextNoteAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter,
                                                         std::shared_ptr<ICancelable> cancelable,
                                                         std::shared_ptr<ILogger> logger,
                                                         std::shared_ptr<TextNoteAssetFolder> folder)
    : DirectoryFolderIterator(std::move(presenter), std::move(cancelable), std::move(logger), folder),
      noteFolder_(std::move(folder)) {}

bool TextNoteAssetFolderIterator::Accepts(const std::string& path) { return noteFolder_->ShouldHandleThisFile(path); }

std::shared_ptr<IAsset> TextNoteAssetFolderIterator::MakeAsset(const std::string& path) {
  // Each accepted path is read in full here, since TextNoteAsset reads its file when it is built.
  return std::make_shared<TextNoteAsset>(path);
}

}  // namespace OrvaneMIMEEngineCommon
