#pragma once
// The conversion log ("Detailed Conversion Report.txt"): UTF-8 with a byte-order mark, CR LF line
// ends, an optional "%F %r\t" local time stamp before each line. Each line, or group of lines logged
// together, reaches the file with one write, so it is complete on disk whenever the program stops.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/OVDataStream.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/OutputFileHandle.h"

namespace OrvaneMIMEEngineCommon {

// Whether a log line tells an error: it begins with "ERROR", with an output
// failure's "Error while " or with the words for an exception that cost an item.
bool IsErrorLine(const std::wstring& text);
// Whether a log line tells a warning: it begins with "WARNING".
bool IsWarningLine(const std::wstring& text);

class ILogger {
 public:
  virtual ~ILogger() = default;
  // One line to the in-memory report text, the file, or both.
  virtual void Log(const std::wstring& message, bool toMemory, bool toFile) = 0;
  struct Line {
    std::wstring text;
    bool toMemory;
    bool toFile;
  };
  // Lines logged together, in order, as Log would log them one by one.
  virtual void LogLines(const std::vector<Line>& lines) {
    for (const Line& line : lines) Log(line.text, line.toMemory, line.toFile);
  }
  // One zstd frame of the file's bytes, positioned at its end (seek to 0 to read); an empty
  // stream (no frame at all) when the file cannot be read.
  virtual std::shared_ptr<OVContainerData<std::vector<unsigned char>>> GetCompressedLog() = 0;
  virtual std::string GetLogFilePath() = 0;
  // The file's text from about count bytes before its end, starting at a line beginning.
  virtual std::wstring GetLogTail(std::uint64_t count) = 0;
  // How many lines logged so far tell an error (IsErrorLine), to the report or the file.
  virtual std::int64_t ErrorLines() { return 0; }
  // How many lines logged so far tell a warning (IsWarningLine), to the report or the file.
  virtual std::int64_t WarningLines() { return 0; }
};

class OrvaneLogger : public ILogger {
 public:
  // Creates the file with its mark when missing, and puts the mark in front of an existing file
  // that lacks it. sizeLimit <= 0 means no limit; otherwise a file grown past 1.2 x the limit is
  // cut to its last sizeLimit bytes (from a line start) before the next line is written. The
  // file is opened once and held: lines never go to another file put under its name meanwhile.
  // With `folder`, the file and its copies are reached through that held folder (OpenOutputFile).
  OrvaneLogger(std::string path, bool timeStamps, std::int64_t sizeLimit,
               std::shared_ptr<OVFileSystem::OutputAnchor> folder = nullptr);
  ~OrvaneLogger() override;
  OrvaneLogger(const OrvaneLogger&) = delete;
  OrvaneLogger& operator=(const OrvaneLogger&) = delete;

  // A logger on a new file made by an exclusive create: a log that exists already (another
  // run's) is never shared. Throws std::system_error when the file exists or cannot be made.
  static std::shared_ptr<OrvaneLogger> CreateNew(const std::string& path,
                                                 std::shared_ptr<OVFileSystem::OutputAnchor> folder = nullptr);

  void Log(const std::wstring& message, bool toMemory, bool toFile) override;
  // One write for the whole group: a group is on disk whole or not at all.
  void LogLines(const std::vector<Line>& lines) override;
  std::shared_ptr<OVContainerData<std::vector<unsigned char>>> GetCompressedLog() override;
  std::string GetLogFilePath() override { return path_; }
  std::wstring GetLogTail(std::uint64_t count) override;
  std::int64_t ErrorLines() override;
  std::int64_t WarningLines() override;

  // The text of every line logged with toMemory, each followed by "\r\n"; line ends
  // inside a logged text come out as "\r\n" too, here and in the file.
  std::wstring GetReportText();

  // The lines that could not be written, with the first cause ("3 lines could not
  // be written (No space left on device)"); empty when every line reached the file.
  // Where the file is now is for its reader to look at when it reads.
  std::wstring GetLossText();
  // What tells the file the lines go to from one put at its name later, kept after the logger
  // closes it (OutputAnchor::Reaches); with `hold`, the file is held open with it, so that its
  // removal can be told (EntryIdentity::Removed). Unknown when none is open.
  OVFileSystem::EntryIdentity FileIdentity(bool hold = false);

 private:
  struct CreateOnly {};
  OrvaneLogger(CreateOnly, std::string path, std::shared_ptr<OVFileSystem::OutputAnchor> folder);

  // Cuts the file when it grew past the limit.
  void TrimLocked();
  // Replaces the log by the mark and its bytes from `from` on; keeps the old file when it fails.
  void ReplaceWithMarkedCopyLocked(std::int64_t from);
  bool ReadLocked(std::int64_t from, std::string& bytes);
  void CloseLocked();
  // Keeps room reserved on disk past the file's end.
  void ReserveLocked();
  // Appends one line to the report text and, with toFile, to `bytes`.
  void AddLineLocked(const std::wstring& message, bool toMemory, bool toFile, std::string& bytes);
  void WriteLocked(const std::string& bytes, std::int64_t lines);

  std::mutex mutex_;
  std::wstring report_;
  std::string path_;
  std::shared_ptr<OVFileSystem::OutputAnchor> folder_;  // the log's folder, held while file_ is
  bool timeStamps_ = false;
  std::int64_t sizeLimit_ = 0;
  OutputFileHandle file_;            // the log, held from construction on
  std::int64_t size_ = 0;            // of file_'s file: only this logger writes it
  std::int64_t reservedTo_ = 0;      // file_'s file has room on disk up to here
  std::int64_t lostLines_ = 0;       // lines for the file that did not reach it
  int lostError_ = 0;                // why the first of them did not
  std::int64_t errorLines_ = 0;      // lines logged that tell an error
  std::int64_t warningLines_ = 0;    // lines logged that tell a warning
};

}  // namespace OrvaneMIMEEngineCommon
