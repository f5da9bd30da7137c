#pragma once
// VCFAssetFolder: one directory of vCard files seen as a contacts folder. As an
// output folder it appends each contact's vCard to the file named after the
// contact, or, merging, to one file named after the folder; as a source folder
// it counts its .vcf files and hands them out through VCFAssetFolderIterator.
#include <cstdint>
#include <memory>
#include <map>
#include <string>
#include <string_view>

#include "stores/DirectoryAssetFolder.h"
#include "stores/DirectoryFolderIterator.h"
#include "stores/OutputFile.h"

namespace OrvaneMIMEEngineCommon {

class VCFAssetFolder : public DirectoryAssetFolder {
 public:
  // The name is the last element of the location; type 7 until contacts are
  // counted or written. vcardOption goes to every WriteVCard call.
  VCFAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                 std::weak_ptr<IAssetFolderMutable> parent, std::int32_t vcardOption, bool mergeContacts,
                 bool isDefaultFolder);
  ~VCFAssetFolder() override;

  // Counts the files ShouldHandleThisFile takes (names beginning with "." left
  // out); type 2 when there are any. Always 0; a directory that cannot be
  // listed counts what was found before.
  std::int32_t RefreshAssetCount() override;
  // Empty for flags other than 0.
  std::shared_ptr<IAssetIterator> CreateIterator(std::int32_t flags, std::shared_ptr<IProgressPresenter> presenter,
                                                 std::shared_ptr<ICancelable> cancelable,
                                                 std::shared_ptr<ILogger> logger) override;
  // The child of the cleaned name, made with its directory when missing; empty
  // when its place would lie outside the store's root.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, std::int32_t folderType,
                                                         const std::string& id) override;
  // Writes a contact: 0 written, 2 for an asset that is no contact, 3 when the
  // rendering failed or the file could not be written (logged; the file keeps
  // what it held before).
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                          const std::wstring& itemName) override;

  // Merging: closes the merged file, held open for the pass.
  void EndWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                std::shared_ptr<ILogger> logger) override;
  // The items of a file appended to (the merged one, or one named after its
  // contacts) when it was found moved, removed or replaced, once.
  LostItems TakeLostItems() override;
  void CheckWrittenAtEnd() override;
  // Merging: the merged file's items found in place again too.
  std::int64_t TakeItemsFoundAgain() override;

  // Merging: the folder's name, else the item name; then ".vcf".
  virtual std::wstring MapFileName(std::shared_ptr<IAsset> asset);
  // True for a ".vcf" extension in any case.
  bool ShouldHandleThisFile(const std::string& path) override;

  // Merging: the merged file; else the directory.
  std::string GetDataLocation() override;
  // A merged file found lost is not where its items are.
  bool DataLocationInPlace() override;

  std::int32_t GetVCardOption() const { return vcardOption; }
  bool MergesContacts() const { return mergeContacts; }

 protected:
  // True makes every contact a new file: a name MapFileName gives that is
  // taken already raises the count and asks again, instead of appending.
  virtual bool WritesFilePerItem() { return false; }

  std::int32_t vcardOption;
  bool mergeContacts;

 private:
  // Appends a contact to its file, made by this folder the first time.
  OutputFileResult Append(const std::string& path, std::string_view bytes, int* error);

  AppendedFile merged_;
  std::map<std::string, AppendedFile> named_;  // the files named after contacts, by path
  AppendedFile* lastNamed_ = nullptr;          // of named_: the last one written to
};

class VCFAssetFolderIterator : public DirectoryFolderIterator {
 public:
  VCFAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                         std::shared_ptr<ILogger> logger, std::shared_ptr<VCFAssetFolder> folder);

 protected:
  bool Accepts(const std::string& path) override;
  // A VCFContactAsset over the file.
  std::shared_ptr<IAsset> MakeAsset(const std::string& path) override;

 private:
  std::shared_ptr<VCFAssetFolder> vcfFolder_;
};

}  // namespace OrvaneMIMEEngineCommon
