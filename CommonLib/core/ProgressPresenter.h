#pragma once
// Progress and cancellation, called by the engine and implemented by the front end.
#include <cstdint>
#include <string>

namespace OrvaneMIMEEngineCommon {

class IProgressPresenter {
 public:
  virtual ~IProgressPresenter() = default;
  virtual void ReservedA() {}
  virtual void ReservedB() {}
  // Units of the current part (the item count of the current folder).
  virtual void SetCurrentTotal(std::int64_t total) = 0;
  // Units of the whole work.
  virtual void SetOverallTotal(std::int64_t total) = 0;
  // Units done.
  virtual void Step(std::int64_t units) = 0;
  // Label of the current part.
  virtual void SetCurrentText(const std::wstring& text) = 0;
  virtual void SetOverallFoldersText(const std::wstring& text) = 0;
  // A one-line status message ("Loading Folders ...").
  virtual void PostProgressMessage(const std::wstring& message) = 0;
  // The path of the file or store being worked on.
  virtual void PostFilePath(const std::wstring& path) = 0;
};

class ICancelable {
 public:
  virtual ~ICancelable() = default;
  // True once a stop was asked for.
  virtual bool IsCanceled() = 0;
  virtual void Cancel() = 0;
};

class ICancelableProgressPresenter : public IProgressPresenter, public ICancelable {};

}  // namespace OrvaneMIMEEngineCommon
