#include "core/OrvaneLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/ErrorOutput.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "core/UUIDString.h"
#include "core/ZStdFilters.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

const unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};

FilePtr Open(const std::string& path, const char* mode) { return FilePtr(std::fopen(path.c_str(), mode)); }

// Opened as every output file is (OpenOutputFile): below the output folder no link is followed.
FilePtr OpenOutput(const std::string& path, int flags, const char* mode) {
  const int fd = OVFileSystem::OpenOutputFile(path, flags, 0666);
  if (fd < 0) return nullptr;
  FilePtr file(::fdopen(fd, mode));
  if (!file) ::close(fd);
  return file;
}

bool CopyRest(FILE* from, FILE* to) {
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0) {
    if (std::fwrite(buffer, 1, n, to) != n) return false;
  }
  return !std::ferror(from);
}

// Replaces the log by the mark followed by the rest of source (from its current position).
// The copy is made beside the log, so the final rename stays on one file system and is atomic:
// the log is either the old file or the whole new one, never lost.
void ReplaceWithMarkedCopy(const std::string& path, FILE* source) {
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::path temp = dir / ("." + target.filename().string() + "." + GenerateUUIDString() + ".tmp");
  FilePtr copy = OpenOutput(temp.string(), O_WRONLY | O_CREAT | O_EXCL, "wb");
  if (!copy) return;
  bool ok = std::fwrite(kMark, 1, sizeof kMark, copy.get()) == sizeof kMark && CopyRest(source, copy.get());
  ok = std::fflush(copy.get()) == 0 && ok;
  ok = std::fclose(copy.release()) == 0 && ok;
  if (ok) ok = OVFileSystem::RenameOutputFile(temp.string(), target.string()) == 0;
  if (!ok) OVFileSystem::RemoveOutputFile(temp.string());  // only our copy; the log stays as it was
}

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

OrvaneLogger::OrvaneLogger(std::string path, bool timeStamps, std::int64_t sizeLimit)
    : path_(std::move(path)), timeStamps_(timeStamps), sizeLimit_(sizeLimit) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path_, ec))) {
    const int fd = OVFileSystem::OpenOutputFile(path_, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(fd, kMark, sizeof kMark);
      ::close(fd);
    }
    return;
  }
  FilePtr f = OpenOutput(path_, O_RDONLY | O_NONBLOCK, "rb");
  if (!f) return;
  unsigned char head[3] = {0, 0, 0};
  size_t n = std::fread(head, 1, sizeof head, f.get());
  if (n == sizeof head && std::equal(head, head + 3, kMark)) return;
  std::rewind(f.get());
  ReplaceWithMarkedCopy(path_, f.get());
}

std::shared_ptr<OrvaneLogger> OrvaneLogger::CreateNew(const std::string& path) {
  // Through the output's anchor, as every output file: a folder swapped for a link is refused.
  const int fd = OVFileSystem::OpenOutputFile(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create log " + path);
  const bool marked = ::write(fd, kMark, sizeof kMark) == static_cast<ssize_t>(sizeof kMark);
  const int saved = errno;
  ::close(fd);
  if (!marked) throw std::system_error(saved, std::generic_category(), "cannot write log " + path);
  return std::make_shared<OrvaneLogger>(path, false, 0);
}

OrvaneLogger::~OrvaneLogger() { CloseLocked(); }

void OrvaneLogger::CloseLocked() {
  if (fd_ < 0) return;
  // Gives back the room held past the end.
  struct stat st {};
  if (reservedTo_ > 0 && ::fstat(fd_, &st) == 0 && st.st_size < reservedTo_)
    [[maybe_unused]] const int rc = ::ftruncate(fd_, st.st_size);
  ::close(fd_);
  fd_ = -1;
  reservedTo_ = 0;
}

void OrvaneLogger::ReserveLocked(std::int64_t size) {
  // Room past the end, held without growing the file: when the output fills
  // the disk, the log still has space for the cause and the run's last lines.
  constexpr std::int64_t kReserve = 64 * 1024;
  if (fd_ < 0 || reservedTo_ - size >= kReserve / 2) return;
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, size + kReserve) == 0) reservedTo_ = size + kReserve;
}

int OrvaneLogger::AppendFdLocked(std::int64_t& size) {
  // The descriptor stays open between lines; a path that no longer names its file (deleted,
  // replaced by a trim) is opened again, as opening per line would.
  struct stat st {};
  if (fd_ >= 0 && ::stat(path_.c_str(), &st) == 0 && st.st_ino == ino_ && st.st_dev == dev_) {
    size = st.st_size;
    ReserveLocked(size);
    return fd_;
  }
  CloseLocked();
  fd_ = OVFileSystem::OpenOutputFile(path_, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (fd_ < 0) return -1;
  if (::fstat(fd_, &st) != 0) {
    CloseLocked();
    return -1;
  }
  ino_ = st.st_ino;
  dev_ = st.st_dev;
  size = st.st_size;
  ReserveLocked(size);
  return fd_;
}

bool OrvaneLogger::TrimLocked(std::int64_t size) {
  if (sizeLimit_ <= 0) return false;
  if (static_cast<double>(size) <= 1.2 * static_cast<double>(sizeLimit_)) return false;
  FilePtr f = OpenOutput(path_, O_RDONLY | O_NONBLOCK, "rb");
  if (!f) return false;
  if (fseeko(f.get(), static_cast<off_t>(size - sizeLimit_), SEEK_SET) != 0) return false;
  for (int c = std::fgetc(f.get()); c != EOF && c != '\n'; c = std::fgetc(f.get())) {
  }
  ReplaceWithMarkedCopy(path_, f.get());
  return true;
}

void OrvaneLogger::AddLineLocked(const std::wstring& message, bool toMemory, bool toFile, std::string& bytes) {
  const std::string stamp = timeStamps_ ? TimeStamp() : std::string();
  // A text that carries line ends of its own (a summary line ends in "\n")
  // still gives lines that all end in CR LF.
  std::wstring normalised;
  if (message.find_first_of(L"\r\n") != std::wstring::npos) normalised = WithCRLFLineEnds(message);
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

void OrvaneLogger::WriteLocked(int fd, const std::string& bytes) {
  if (fd < 0) return;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void OrvaneLogger::Log(const std::wstring& message, bool toMemory, bool toFile) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t size = 0;
  int fd = AppendFdLocked(size);  // also recreates a deleted log
  if (fd >= 0 && TrimLocked(size)) fd = AppendFdLocked(size);
  std::string bytes;
  AddLineLocked(message, toMemory, toFile, bytes);
  WriteLocked(fd, bytes);
}

void OrvaneLogger::LogLines(const std::vector<Line>& lines) {
  if (lines.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t size = 0;
  int fd = AppendFdLocked(size);
  if (fd >= 0 && TrimLocked(size)) fd = AppendFdLocked(size);
  std::string bytes;
  for (const Line& line : lines) AddLineLocked(line.text, line.toMemory, line.toFile, bytes);
  WriteLocked(fd, bytes);
}

std::shared_ptr<OVContainerData<std::vector<unsigned char>>> OrvaneLogger::GetCompressedLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto bytes = std::make_shared<std::vector<unsigned char>>();
  auto result = std::make_shared<OVContainerData<std::vector<unsigned char>>>(bytes);
  // An unreadable log gives no data at all: an empty frame would pass for an empty log.
  if (!Open(path_, "rb")) {
    ErrorPrintf("ERROR: OVFileData - fopen failed to open file - %s\n", path_.c_str());
    return result;
  }
  try {
    auto file = std::make_shared<OVFileData>(path_, OVFileOpenMode::Update);
    auto filter = std::make_shared<ZStdCompressionFilter>(file);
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

std::wstring OrvaneLogger::GetLogTail(std::uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  FilePtr f = Open(path_, "rb");
  if (!f) return std::wstring();
  if (fseeko(f.get(), 0, SEEK_END) != 0) return std::wstring();
  const off_t size = ftello(f.get());
  if (size < 0) return std::wstring();
  const std::uint64_t usize = static_cast<std::uint64_t>(size);
  const std::uint64_t start = count <= usize ? usize - count : 0;
  if (start <= sizeof kMark) {
    // From the start: skip the mark only, the first line is a real one.
    std::rewind(f.get());
    unsigned char head[3] = {0, 0, 0};
    size_t n = std::fread(head, 1, sizeof head, f.get());
    if (n != sizeof head || !std::equal(head, head + 3, kMark)) std::rewind(f.get());
  } else {
    if (fseeko(f.get(), static_cast<off_t>(start), SEEK_SET) != 0) return std::wstring();
    for (int c = std::fgetc(f.get()); c != EOF && c != '\n'; c = std::fgetc(f.get())) {
    }
  }
  std::string bytes;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) bytes.append(buffer, n);
  return UTF8ToWString(bytes);
}

std::wstring OrvaneLogger::GetReportText() {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_;
}

}  // namespace OrvaneMIMEEngineCommon
