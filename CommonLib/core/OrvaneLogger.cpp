#include "core/OrvaneLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/ErrorOutput.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/TextConversion.h"
#include "core/UUIDString.h"
#include "core/ZStdFilters.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

bool IsErrorLine(const std::wstring& text) {
  // Every line logged passes here: most are told by their first character alone.
  if (text.empty() || (text.front() != L'E' && text.front() != L'U')) return false;
  using namespace std::string_view_literals;
  for (const std::wstring_view start : {L"ERROR"sv, L"Error while "sv, L"Exception occurred during conversion"sv,
                                        L"Unknown error occurred during conversion"sv})
    if (std::wstring_view(text).substr(0, start.size()) == start) return true;
  return false;
}

bool IsWarningLine(const std::wstring& text) {
  return !text.empty() && text.front() == L'W' && std::wstring_view(text).starts_with(L"WARNING");
}

namespace {

// A log names the user's files and folders: never readable by others, whatever the umask.
constexpr unsigned kLogMode = 0660;

const unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};

const std::string_view kMarkText(reinterpret_cast<const char*>(kMark), sizeof kMark);

constexpr std::int64_t kReserve = 64 * 1024;
// A line's bytes beyond its text: its time stamp and its end.
constexpr std::size_t kLineRoom = 40;
// Free space under which a closed log gives back the room it held.
constexpr double kGiveBackBelow = 1024.0 * kReserve;

// Every CR, LF or CR LF inside a text as CR LF.
std::wstring WithCRLFLineEnds(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c != L'\r' && c != L'\n') {
      out += c;
      continue;
    }
    out += L"\r\n";
    if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
  }
  return out;
}

std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, "%F %r\t", &local);
  return std::string(buffer, n);
}

}  // namespace

OrvaneLogger::OrvaneLogger(std::string path, bool timeStamps, std::int64_t sizeLimit,
                           std::shared_ptr<OVFileSystem::OutputAnchor> folder)
    : path_(std::move(path)), folder_(std::move(folder)), timeStamps_(timeStamps), sizeLimit_(sizeLimit) {
  // Made new, or an existing file checked as every output file is (OpenOutputFile): a
  // regular file with one name, reached through no link below the output folder.
  struct stat st {};
  const bool made = file_.Create(folder_.get(), path_, O_RDWR | O_APPEND, &st, kLogMode);
  if (!made && file_.Error() == EEXIST) file_.OpenExisting(folder_.get(), path_, O_RDWR | O_APPEND, &st);
  if (!file_.IsOpen()) {
    lostError_ = file_.Error();
    return;
  }
  size_ = st.st_size;
  unsigned char head[sizeof kMark] = {};
  if (!made && ::pread(file_.Descriptor(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
      std::equal(head, head + sizeof head, kMark))
    return;
  if (made) {
    if (file_.WriteAll(kMarkText)) size_ = sizeof kMark;
    return;
  }
  ReplaceWithMarkedCopyLocked(0);
}

OrvaneLogger::OrvaneLogger(CreateOnly, std::string path, std::shared_ptr<OVFileSystem::OutputAnchor> folder)
    : path_(std::move(path)), folder_(std::move(folder)) {
  // Through the output's anchor, as every output file: a folder swapped for a link is refused.
  if (!file_.Create(folder_.get(), path_, O_RDWR | O_APPEND, nullptr, kLogMode))
    throw std::system_error(file_.Error(), output_category(), "cannot create log " + path_);
  if (!file_.WriteAll(kMarkText)) {
    const int saved = file_.Error();
    CloseLocked();
    throw std::system_error(saved, output_category(), "cannot write log " + path_);
  }
  size_ = sizeof kMark;
}

std::shared_ptr<OrvaneLogger> OrvaneLogger::CreateNew(const std::string& path,
                                                      std::shared_ptr<OVFileSystem::OutputAnchor> folder) {
  return std::shared_ptr<OrvaneLogger>(new OrvaneLogger(CreateOnly{}, path, std::move(folder)));
}

OrvaneLogger::~OrvaneLogger() { CloseLocked(); }

void OrvaneLogger::CloseLocked() {
  if (!file_.IsOpen()) return;
  // The room held past the end is given back where the disk is short of space.
  // Elsewhere the log keeps it (64 KB at most): freeing blocks can cost more than
  // converting a small file, as a disk mounted to discard freed blocks does so
  // at once.
  struct stat st {};
  struct statvfs disk {};
  if (reservedTo_ > 0 && ::fstat(file_.Descriptor(), &st) == 0 && st.st_size < reservedTo_ &&
      (::fstatvfs(file_.Descriptor(), &disk) != 0 ||
       static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) < kGiveBackBelow))
    [[maybe_unused]] const int rc = ::ftruncate(file_.Descriptor(), st.st_size);
  file_.Close();
  reservedTo_ = 0;
}

void OrvaneLogger::ReserveLocked() {
  // Room past the end, held without growing the file: when the output fills
  // the disk, the log still has space for the cause and the run's last lines.
  if (!file_.IsOpen() || reservedTo_ - size_ >= kReserve / 2) return;
  if (::fallocate(file_.Descriptor(), FALLOC_FL_KEEP_SIZE, 0, size_ + kReserve) == 0) reservedTo_ = size_ + kReserve;
}

bool OrvaneLogger::ReadLocked(std::int64_t from, std::string& bytes) {
  bytes.clear();
  if (!file_.IsOpen()) return false;
  char buffer[65536];
  for (off_t at = static_cast<off_t>(from);;) {
    const ssize_t n = ::pread(file_.Descriptor(), buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// The copy is made beside the log, so the final rename stays on one file system and is atomic:
// the log is either the old file or the whole new one, never lost. The copy, made new by this
// logger, is the file it holds from then on.
void OrvaneLogger::ReplaceWithMarkedCopyLocked(std::int64_t from) {
  std::string rest;
  if (!ReadLocked(from, rest)) return;
  fs::path target(path_);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string temp = (dir / ("." + target.filename().string() + "." + GenerateUUIDString() + ".tmp")).string();
  OutputFileHandle copy;
  if (!copy.Create(folder_.get(), temp, O_RDWR | O_APPEND, nullptr, kLogMode)) return;
  if (!copy.WriteAll(kMarkText) || !copy.WriteAll(rest) ||
      OVFileSystem::RenameOutputFile(folder_.get(), temp, path_) != 0) {
    copy.Abandon();  // only our copy; the log stays as it was
    return;
  }
  CloseLocked();
  file_ = std::move(copy);
  size_ = static_cast<std::int64_t>(sizeof kMark + rest.size());
}

void OrvaneLogger::TrimLocked() {
  if (sizeLimit_ <= 0 || !file_.IsOpen()) return;
  if (static_cast<double>(size_) <= 1.2 * static_cast<double>(sizeLimit_)) return;
  // From the first line that begins in the last sizeLimit bytes.
  char buffer[4096];
  std::int64_t at = size_ - sizeLimit_;
  for (bool found = false; !found && at < size_;) {
    const ssize_t n = ::pread(file_.Descriptor(), buffer, sizeof buffer, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
    found = newline != nullptr;
    at += found ? newline - buffer + 1 : n;
  }
  ReplaceWithMarkedCopyLocked(at);
}
void OrvaneLogger::AddLineLocked(const std::wstring& message, bool toMemory, bool toFile, std::string& bytes) {
  if ((toMemory || toFile) && IsErrorLine(message)) ++errorLines_;
  if ((toMemory || toFile) && IsWarningLine(message)) ++warningLines_;
  const std::string stamp = timeStamps_ ? TimeStamp() : std::string();
  // A text that carries line ends of its own (a summary line ends in "\n")
  // still gives lines that all end in CR LF.
  std::wstring normalised;
  // Two vector scans (find_first_of looks each character up in the set with a call of its own).
  if (std::wmemchr(message.data(), L'\n', message.size()) || std::wmemchr(message.data(), L'\r', message.size()))
    normalised = WithCRLFLineEnds(message);
  const std::wstring& text = normalised.empty() ? message : normalised;
  if (toMemory) {
    if (timeStamps_) report_ += UTF8ToWString(stamp);
    report_ += text;
    report_ += L"\r\n";
  }
  if (toFile) {
    bytes += stamp;
    if (!text.empty()) bytes += WStringToUTF8(text);
    bytes += "\r\n";
  }
}

void OrvaneLogger::WriteLocked(const std::string& bytes, std::int64_t lines) {
  if (lines == 0) return;
  int error = lostError_;
  if (file_.IsOpen()) {
    ReserveLocked();
    if (file_.WriteAll(bytes)) {
      size_ += static_cast<std::int64_t>(bytes.size());
      return;
    }
    error = file_.Error();
    // No part of a line stays: the next one starts where this one would have.
    file_.CutBack(static_cast<std::uint64_t>(size_));
  }
  if (lostLines_ == 0 || lostError_ == 0) lostError_ = error;
  lostLines_ += lines;
}

void OrvaneLogger::Log(const std::wstring& message, bool toMemory, bool toFile) {
  std::lock_guard<std::mutex> lock(mutex_);
  TrimLocked();
  std::string bytes;
  if (toFile) bytes.reserve(message.size() + kLineRoom);
  AddLineLocked(message, toMemory, toFile, bytes);
  WriteLocked(bytes, toFile ? 1 : 0);
}

void OrvaneLogger::LogLines(const std::vector<Line>& lines) {
  if (lines.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  TrimLocked();
  std::string bytes;
  std::size_t room = 0;
  for (const Line& line : lines) room += line.toFile ? line.text.size() + kLineRoom : 0;
  bytes.reserve(room);  // one allocation for the group, as a rule (text beyond ASCII takes more)
  std::int64_t toFile = 0;
  for (const Line& line : lines) {
    AddLineLocked(line.text, line.toMemory, line.toFile, bytes);
    toFile += line.toFile ? 1 : 0;
  }
  WriteLocked(bytes, toFile);
}

std::shared_ptr<OVContainerData<std::vector<unsigned char>>> OrvaneLogger::GetCompressedLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto bytes = std::make_shared<std::vector<unsigned char>>();
  auto result = std::make_shared<OVContainerData<std::vector<unsigned char>>>(bytes);
  // An unreadable log gives no data at all: an empty frame would pass for an empty log.
  std::string text;
  if (!ReadLocked(0, text)) {
    ErrorPrintf("ERROR: OVFileData - fopen failed to open file - %s\n", path_.c_str());
    return result;
  }
  try {
    auto plain = std::make_shared<OVVectorData>(std::make_shared<std::vector<unsigned char>>(text.begin(), text.end()));
    auto filter = std::make_shared<ZStdCompressionFilter>(plain);
    if (!CopyDataStream(filter, result)) {
      bytes->clear();
      result->Seek(0, kSeekBegin);
    }
  } catch (const std::exception& e) {
    ErrorPrintf("ERROR: OrvaneLogger - cannot compress log %s - %s\n", path_.c_str(), e.what());
    bytes->clear();
    result->Seek(0, kSeekBegin);
  }
  return result;
}

std::int64_t OrvaneLogger::ErrorLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return errorLines_;
}

std::int64_t OrvaneLogger::WarningLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return warningLines_;
}

std::wstring OrvaneLogger::GetLogTail(std::uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_.IsOpen()) return std::wstring();
  const std::uint64_t size = static_cast<std::uint64_t>(size_);
  std::uint64_t start = count <= size ? size - count : 0;
  if (start <= sizeof kMark) start = 0;  // from the start: skip the mark only, the first line is a real one
  std::string bytes;
  if (!ReadLocked(static_cast<std::int64_t>(start), bytes)) return std::wstring();
  std::size_t skip = 0;
  if (start > 0) {
    const std::size_t newline = bytes.find('\n');
    skip = newline == std::string::npos ? bytes.size() : newline + 1;
  } else if (bytes.compare(0, sizeof kMark, reinterpret_cast<const char*>(kMark), sizeof kMark) == 0) {
    skip = sizeof kMark;
  }
  return UTF8ToWString(bytes.substr(skip));
}

std::wstring OrvaneLogger::GetReportText() {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_;
}

std::wstring OrvaneLogger::GetLossText() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::wstring text;
  if (lostLines_ > 0) {
    text = std::to_wstring(lostLines_) + (lostLines_ == 1 ? L" line" : L" lines") + L" could not be written";
    if (lostError_ != 0) text += L" (" + UTF8ToWString(FileErrorText(lostError_)) + L")";
  }
  return text;
}

OVFileSystem::EntryIdentity OrvaneLogger::FileIdentity(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.IsOpen() ? OVFileSystem::EntryIdentity::Of(file_.Descriptor(), hold) : OVFileSystem::EntryIdentity();
}

}  // namespace OrvaneMIMEEngineCommon
