#pragma once
// Opening the personal-folder files a user names, for the window and the
// command line alike: one store per file, a file already open passed over, a
// file that does not open closed again and told with its cause.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assets/IAssetStore.h"
#include "core/ProgressPresenter.h"
#include "core/TextEncoding.h"

namespace OrvaneConverter {

// A file that did not load, and why ("No such file or directory", "The file
// is empty", ...; empty when nothing said).
struct LoadFailure {
  std::string path;
  std::string cause;
  int error = 0;  // the system's error code behind it, 0 when none
};

using StoreFactory = std::function<std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>(const std::string& path)>;

// The store of a personal-folder file, named after the file; `encoding`
// reads the texts of an ANSI file (empty: the file's own).
std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore> MakeSourceStore(
    const std::string& path, const std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo>& encoding);

// What opening one file came to.
struct SourceOpening {
  enum Result { Opened, AlreadyOpen, Failed, Cancelled };
  Result result = Failed;
  std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore> store;  // when Opened
  LoadFailure failure;                                          // when Failed
};

// Makes the store of `path` with `factory` and opens it, unless one of `open`
// reads the same file. What the factory throws is a failure with its text.
SourceOpening OpenSourceFile(const std::string& path, const StoreFactory& factory,
                             const std::vector<std::shared_ptr<OrvaneMIMEEngineCommon::IAssetStore>>& open,
                             std::shared_ptr<OrvaneMIMEEngineCommon::IProgressPresenter> presenter,
                             std::shared_ptr<OrvaneMIMEEngineCommon::ICancelable> cancelable);

// Whether two stores read the same file in the same way.
bool SameSourceFile(OrvaneMIMEEngineCommon::IAssetStore& a, OrvaneMIMEEngineCommon::IAssetStore& b);

// The alert's message that tells that a file did not load.
inline constexpr char kLoadFailureMessage[] = "Error occurred while loading a PST file";
// Its text: the file and its cause; `supportContact` empty leaves out the
// sentence that names it.
std::string LoadFailureText(const LoadFailure& failure, const std::string& supportContact);

}  // namespace OrvaneConverter
