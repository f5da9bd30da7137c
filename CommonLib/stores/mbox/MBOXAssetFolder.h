#pragma once
// MBOXAssetFolder: one mailbox of the mbox outputs, either a package (a
// directory Name.mbox holding the message file "mbox", the Apple Mail archive)
// or a plain file Name.mbox. E-mails are appended as mbox entries; other kinds
// go to the store's default folder for their kind. Its item count is the size
// of the message file in bytes. MBOXAssetFolderIterator reads it back entry by
// entry.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "assets/AssetFolderBase.h"
#include "stores/OutputFile.h"

namespace OrvaneMIMEEngineCommon {

class OVLineReader;

class MBOXAssetFolder : public AssetFolderBase {
 public:
  // An empty name takes the stem of the location's last element. Type 4 with
  // a live parent, 9 without.
  MBOXAssetFolder(const std::string& location, const std::wstring& name, bool package,
                  std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent,
                  bool isDefaultFolder);
  ~MBOXAssetFolder() override;

  // The message file's size in bytes when it is a file; the count is left
  // alone otherwise. Always 0.
  std::int32_t RefreshAssetCount() override;
  // Empty for flags other than 0.
  std::shared_ptr<IAssetIterator> CreateIterator(std::int32_t flags, std::shared_ptr<IProgressPresenter> presenter,
                                                 std::shared_ptr<ICancelable> cancelable,
                                                 std::shared_ptr<ILogger> logger) override;
  // The child of the cleaned name, made when missing with its directories and
  // an empty message file; empty when its place would lie outside the store.
  std::shared_ptr<IAssetFolderMutable> CreateAssetFolder(const std::wstring& name, std::int32_t folderType,
                                                         const std::string& id) override;
  bool BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                  std::shared_ptr<ILogger> logger) override;
  void EndWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                std::shared_ptr<ILogger> logger) override;
  // An e-mail is streamed to the end of the message file in large writes: 0
  // written; 3 when it could not be rendered or written (the file is cut back
  // to its length before the entry). Other kinds go to the
  // store's default folder for their kind, 3 when there is none.
  AddAssetResult AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable> cancelable,
                          const std::wstring& itemName) override;

  // The child at `location` + ".mbox": a package when the store is an Apple
  // Mail archive (type 1), a plain file otherwise.
  virtual std::shared_ptr<MBOXAssetFolder> MakeChildFolder(const std::string& location, const std::wstring& name,
                                                           std::weak_ptr<IAssetStoreMutable> store,
                                                           std::weak_ptr<IAssetFolderMutable> parent,
                                                           bool isDefaultFolder);
  // Throws std::runtime_error: mailboxes have no file per item.
  virtual std::wstring MapFileName(std::shared_ptr<IAsset> asset);
  // True for a ".mbox" extension in any case.
  virtual bool ShouldHandleThisFile(const std::string& path);

  // Opens the message file for appending (creating its directory the first
  // time) unless it is open: the file first opened, never another put under
  // its name nor one made anew after it was removed. Logs "Error while
  // opening file: " + path and the cause when it cannot, and puts that
  // failure in `failure` when given.
  bool OpenForAppend(std::shared_ptr<ILogger> logger, AddAssetResult* failure = nullptr);
  const std::string& GetDataFilePath() const { return dataFilePath; }
  // The package, else the message file.
  std::string GetDataLocation() override;
  // A message file found lost is not where its messages are.
  bool DataLocationInPlace() override;
  // The messages of the message file when it was found moved, removed or
  // replaced, once.
  LostItems TakeLostItems() override;
  std::int64_t TakeItemsFoundAgain() override;
  void CheckWrittenAtEnd() override;

 protected:
  // Closes the append descriptor, checking the file still has its name;
  // false when it was lost or the close reported an error.
  bool CloseAppend();
  // Ends a pass of writes: closes the message file, logging a failed close
  // ("Error while writing file: ") and a message file left empty although
  // messages were given to it (all failed: "Mailbox file left empty, none of
  // its messages could be written: " + path). The empty file is kept, as a
  // folder without messages keeps its own.
  void EndAppendPass(const std::shared_ptr<ILogger>& logger);
  // The descriptor of the message file while it is open and still in place
  // (AppendedFile::Check), else -1 (a file found lost is closed).
  int HeldDataFileInPlace();

  std::string dataFilePath;

 private:
  bool package_;
  AppendedFile file_;      // the message file, open for appending during a pass
  std::int64_t size_ = 0;  // of the message file, while it is open
  std::int64_t failedInPass_ = 0;  // messages that failed since the last EndAppendPass
  // The folder its children go in, once made, or why it could not be.
  std::string childrenFolder_;
  int childrenFolderError_ = 0;
  // Where children go (`base`), made new on the first call where it is a folder of its own
  // beside the mailbox; 0, or why it could not be made.
  int ChildrenFolder(std::string& base);
  // CreateAssetFolder's part: the mailbox, and its folder, made new.
  std::shared_ptr<IAssetFolderMutable> CreateNewMailbox(const std::wstring& requestedName, std::int32_t requestedType,
                                                        const std::string& id);
};

class MBOXAssetFolderIterator : public IAssetIterator {
 public:
  MBOXAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ICancelable> cancelable,
                          std::shared_ptr<ILogger> logger, std::shared_ptr<MBOXAssetFolder> folder);
  virtual ~MBOXAssetFolderIterator();

  // The first call moves to the first entry; always 0.
  std::int32_t Start() override;
  std::int32_t NoOp() override { return 0; }
  // The entry as an MBOXEmailAsset weighing its bytes; status 2 past the end.
  std::shared_ptr<IAssetQueryResult> Current() override;
  void Increment() override;
  bool IsPositioned() override { return positioned_; }
  // The folder's count: bytes, not messages.
  std::int32_t GetCount(std::int64_t& count) override;
  // Why the mailbox's file could not be opened (an errno or a code of
  // FileErrorText, logged); 0 when it was, or when there is none yet.
  int ReadError() const { return readError_; }

 private:
  std::shared_ptr<IProgressPresenter> presenter_;
  std::shared_ptr<ICancelable> cancelable_;
  std::shared_ptr<ILogger> logger_;
  std::shared_ptr<MBOXAssetFolder> folder_;
  std::shared_ptr<OVLineReader> reader_;
  bool readerOpen_ = false;
  std::vector<unsigned char> entry_;
  bool positioned_ = false;
  bool started_ = false;
  bool exhausted_ = false;
  int readError_ = 0;
};

}  // namespace OrvaneMIMEEngineCommon
