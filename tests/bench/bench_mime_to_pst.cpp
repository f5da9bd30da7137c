// Imports an mbox into a new personal-folder file and prints throughput.
// The mbox holds N messages (default 5000) made from the e-mails of the fixtures
// as the MIME converter renders them, with numbered subjects; each entry becomes
// an MBOXEmailAsset added to the new file's Inbox between BeginWrite and EndWrite.
// Afterwards readpst (when installed) exports the file and its messages are counted.
// Usage: bench_mime_to_pst [messages] [work folder]
//        bench_mime_to_pst --attachment MB [work folder]
// The second form writes work/message.eml, one e-mail with an attachment of MB megabytes
// ("attachment.bin", pseudo-random bytes, base64), the same bytes to work/attachment.bin
// for checking an export byte for byte, and imports the message, parsed from its file,
// into work/bench.pst; the peak RSS printed is the import's (the bench holds no copy).
// 100 MB: 0.8-0.9 s (0.45 s of user CPU), peak RSS 15 MB; when the part was held whole
// on its way (decoded bytes, property value, data-tree blocks) 2.0 s (1.1 s) and 218 MB.
// Each mbox entry is read just before it is added and freed after, so the run holds
// one message at a time: holding all of them (about 1 GB at 50,000) made malloc's
// work in parsing and copying grow with the run.
// Figures: 5000 messages (101 MB of mbox) 1010-1180/s (21-25 MB/s, 3.8-4.1 s of user
// CPU, peak RSS 197 MB, file 208 MB), readpst finds 5000; before the table writes
// touched only what changes, 5 messages/s (759 s of user CPU) and a 391 MB file.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/OVDataStream.h"
#include "core/OVGMimeStream.h"
#include "mime/MIMEUtils.h"
#include "pstwrite/GMimeToPSTMessageConverter.h"
#include "stores/mbox/MBOXEmailAsset.h"

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

void Collect(const std::shared_ptr<IAssetFolder>& folder, std::vector<std::string>& out) {
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  for (it->Start(); it->HasMore(); it->Increment()) {
    auto email = std::dynamic_pointer_cast<IEmailAsset>(it->Current()->GetAsset());
    if (!email) continue;
    std::string text;
    if (email->WriteMIMEToDataStream(std::make_shared<OVStringData>(&text)) && !text.empty()) out.push_back(text);
  }
  for (const auto& child : folder->GetSubFolders()) Collect(child, out);
}

// The message with its Subject line replaced (or added) by a numbered one, LF line ends.
std::string Numbered(const std::string& eml, std::size_t n) {
  std::string text;
  for (char c : eml)
    if (c != '\r') text += c;
  const std::string subject = "Subject: Bench message " + std::to_string(n) + "\n";
  const auto headerEnd = text.find("\n\n");
  auto pos = text.find("\nSubject:");
  if (pos != std::string::npos && pos < headerEnd) {
    auto end = text.find('\n', pos + 1);
    while (end + 1 < text.size() && (text[end + 1] == ' ' || text[end + 1] == '\t')) end = text.find('\n', end + 1);
    text.replace(pos + 1, end - pos, subject);
  } else {
    text.insert(0, subject);
  }
  return text;
}

// mboxrd quoting: one '>' before every line that is ">*From ".
std::string Quoted(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    std::size_t k = start;
    while (k < text.size() && text[k] == '>') ++k;
    if (text.compare(k, 5, "From ") == 0) out += '>';
    out.append(text, start, end - start + 1);
    start = end + 1;
  }
  return out;
}

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double ThreadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Reads mbox entries one at a time: the lines after each "From " line, as the importer takes them.
class EntryReader {
 public:
  explicit EntryReader(const fs::path& mbox) : in_(mbox, std::ios::binary) {
    while (std::getline(in_, line_) && line_.rfind("From ", 0) != 0) {
    }
  }
  // The next entry into `entry`; false at the end.
  bool Next(std::vector<unsigned char>& entry) {
    if (!in_) return false;
    entry.clear();
    while (std::getline(in_, line_) && line_.rfind("From ", 0) != 0) {
      entry.insert(entry.end(), line_.begin(), line_.end());
      entry.push_back('\n');
    }
    return true;
  }

 private:
  std::ifstream in_;
  std::string line_;
};

// Adds `count` entries from `reader` to the Inbox of a new file; returns how many were written.
std::size_t Import(const fs::path& target, std::size_t count, EntryReader& reader) {
  auto store = std::make_shared<PSTAssetStore>(target.string(), L"Bench", nullptr, 0, "");
  if (store->Open({.writable = true}) != StoreOpenResult::Loaded) {
    std::fprintf(stderr, "cannot create %s\n", target.string().c_str());
    std::exit(1);
  }
  auto inbox = store->GetDefaultFolderMutable(AssetKindEmail, true);
  inbox->BeginWrite(nullptr, nullptr, nullptr);
  std::size_t written = 0;
  // CPU per message for each tenth of the run: a cost that grows with the folder shows as a rising column.
  const std::size_t slice = std::max<std::size_t>(500, count / 10);
  double sliceStart = ThreadCPUSeconds();
  std::vector<unsigned char> entry;
  double reading = 0, sliceReading = 0;  // CPU of reading the input, left out of the per-tenth figures
  for (std::size_t i = 0; i < count; ++i) {
    const double readStart = ThreadCPUSeconds();
    const bool more = reader.Next(entry);
    sliceReading += ThreadCPUSeconds() - readStart;
    if (!more) {
      std::fprintf(stderr, "input ended after %zu of %zu messages\n", i, count);
      std::exit(1);
    }
    if (inbox->AddAsset(std::make_shared<MBOXEmailAsset>(entry), nullptr, nullptr, nullptr, L"").status == 0)
      ++written;
    entry = {};
    if ((i + 1) % slice == 0 || i + 1 == count) {
      const double now = ThreadCPUSeconds();
      const std::size_t n = (i + 1) % slice == 0 ? slice : (i + 1) % slice;
      std::printf("  messages %zu-%zu: %.3f ms CPU per message, live heap %.1f MB\n", i + 1 - n + 1, i + 1,
                  (now - sliceStart - sliceReading) * 1e3 / n, mallinfo2().uordblks / 1e6);
      sliceStart = now;
      reading += sliceReading;
      sliceReading = 0;
    }
  }
  const double endStart = ThreadCPUSeconds();
  inbox->EndWrite(nullptr, nullptr, nullptr);
  std::printf("  EndWrite: %.3f s CPU\n", ThreadCPUSeconds() - endStart);
  std::printf("  reading the input: %.3f ms CPU per message\n", reading * 1e3 / static_cast<double>(count ? count : 1));
  store->Close(nullptr, nullptr);
  return written;
}

// An e-mail parsed from its file as GMime streams it: the parts stay in the file, so
// what an import holds is the writer's own.
class FileEmailAsset : public EmailAssetBase {
 public:
  explicit FileEmailAsset(const fs::path& path) {
    EnsureGMimeInitialized();
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::unique_ptr<GMimeStream, c_free<g_object_unref>> stream(g_mime_stream_fs_new(fd));
    std::unique_ptr<GMimeParser, c_free<g_object_unref>> parser(g_mime_parser_new_with_stream(stream.get()));
    message_.reset(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
  }
  std::int32_t GetAssetType() override { return AssetKindEmail; }
  std::int64_t GetSize() override { return 0; }
  bool WriteMIME(std::ostream&) override { return false; }
  bool WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut>) override { return false; }
  bool CopyToPSTMessage(pstdb::pst& file, std::shared_ptr<pstdb::message> message) override {
    if (!message_) return false;
    try {
      GMimeToPSTMessageConverter converter(file);
      return converter.Convert(message_.get(), message, true) == 0;
    } catch (...) {
      return false;
    }
  }

 private:
  std::unique_ptr<GMimeMessage, c_free<g_object_unref>> message_;
};

int WriteLargeAttachment(std::size_t megabytes, const fs::path& work) {
  // The message file, written piece by piece: the bench holds no whole copy either.
  {
    std::ofstream data(work / "attachment.bin", std::ios::binary);
    std::ofstream mime(work / "message.eml", std::ios::binary);
    mime << "From: Bench Sender <sender@example.com>\n"
            "To: Bench Receiver <receiver@example.com>\n"
            "Subject: One large attachment\n"
            "Date: Sat, 1 Jan 2000 00:00:00 +0000\n"
            "Message-ID: <large-attachment@example.com>\n"
            "MIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=\"bench-boundary\"\n\n"
            "--bench-boundary\n"
            "Content-Type: text/plain; charset=utf-8\n\n"
            "The attachment holds "
         << megabytes
         << " MB.\n\n"
            "--bench-boundary\n"
            "Content-Type: application/octet-stream; name=\"attachment.bin\"\n"
            "Content-Transfer-Encoding: base64\n"
            "Content-Disposition: attachment; filename=\"attachment.bin\"\n\n";
    std::uint64_t x = 0x9E3779B97F4A7C15ull;  // xorshift: incompressible, the same every run
    std::vector<unsigned char> piece(57 * 16384);  // whole base64 lines
    for (std::size_t left = megabytes << 20; left > 0;) {
      piece.resize(std::min(piece.capacity(), left));
      for (auto& b : piece) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<unsigned char>(x >> 24);
      }
      data.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
      WriteBase64Lines(piece.data(), piece.size(), mime, "\n");
      left -= piece.size();
      if (left > 0) mime << "\n";
    }
    mime << "\n--bench-boundary--\n";
  }

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const fs::path target = work / "bench.pst";
  auto store = std::make_shared<PSTAssetStore>(target.string(), L"Bench", nullptr, 0, "");
  if (store->Open({.writable = true}) != StoreOpenResult::Loaded) {
    std::fprintf(stderr, "cannot create %s\n", target.string().c_str());
    return 1;
  }
  auto inbox = store->GetDefaultFolderMutable(AssetKindEmail, true);
  inbox->BeginWrite(nullptr, nullptr, nullptr);
  const bool written =
      inbox->AddAsset(std::make_shared<FileEmailAsset>(work / "message.eml"), nullptr, nullptr, nullptr, L"").status == 0;
  inbox->EndWrite(nullptr, nullptr, nullptr);
  store->Close(nullptr, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("one message with a %zu MB attachment written in %.2f s (CPU user %.2f s, system %.2f s), file %.1f MB, "
              "peak RSS %.0f MB\n",
              megabytes, seconds, Seconds(ru.ru_utime) - Seconds(before.ru_utime),
              Seconds(ru.ru_stime) - Seconds(before.ru_stime), fs::file_size(target) / 1e6, ru.ru_maxrss / 1024.0);
  return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool attachment = argc > 1 && std::string(argv[1]) == "--attachment";
  const int at = attachment ? 2 : 1;
  const std::size_t count = argc > at ? std::strtoull(argv[at], nullptr, 10) : (attachment ? 100 : 5000);
  const fs::path work = argc > at + 1 ? fs::path(argv[at + 1]) : fs::temp_directory_path() / "bench_mime_to_pst";
  fs::remove_all(work);
  fs::create_directories(work);
  if (attachment) return WriteLargeAttachment(count, work);

  std::vector<std::string> samples;
  for (const char* name : {"simple.pst", "attachAndInline.pst", "msgInMsg.pst", "testPST_variousBodyTypes.pst",
                           "Hello CJK.pst", "200 recipients.pst", "unicodeAttachmentFilename.pst"}) {
    auto store = std::make_shared<PSTAssetStore>((fs::path(ORV_FIXTURES_DIR) / name).string(), L"", nullptr, 0, "");
    if (store->Open({}) != StoreOpenResult::Loaded) continue;
    Collect(store->GetRootFolder(0), samples);
  }
  if (samples.empty()) {
    std::fprintf(stderr, "no fixture e-mails found in %s\n", ORV_FIXTURES_DIR);
    return 1;
  }

  // The mbox file, then its entries as the importer reads them.
  const fs::path mbox = work / "bench.mbox";
  {
    std::ofstream out(mbox, std::ios::binary);
    for (std::size_t i = 0; i < count; ++i)
      out << "From bench@example.com Sat Jan  1 00:00:00 2000\n" << Quoted(Numbered(samples[i % samples.size()], i + 1)) << "\n";
  }
  const std::uint64_t inputBytes = fs::file_size(mbox);

  const fs::path target = work / "bench.pst";
  // Other work on the machine stretches the wall time; the CPU time of the import is its own.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  EntryReader reader(mbox);
  const std::size_t written = Import(target, count, reader);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("messages %zu of %zu in %.2f s: %.0f messages/s, %.1f MB/s of mbox, file %.1f MB, peak RSS %.0f MB, "
              "CPU user %.2f s system %.2f s\n",
              written, count, seconds, written / seconds, inputBytes / 1e6 / seconds,
              fs::file_size(target) / 1e6, ru.ru_maxrss / 1024.0, Seconds(ru.ru_utime) - Seconds(before.ru_utime),
              Seconds(ru.ru_stime) - Seconds(before.ru_stime));
  std::printf("CPU (user + system) per message: %.3f ms\n",
              (Seconds(ru.ru_utime) - Seconds(before.ru_utime) + Seconds(ru.ru_stime) - Seconds(before.ru_stime)) *
                  1e3 / static_cast<double>(written ? written : 1));

  if (std::system("command -v readpst >/dev/null 2>&1") == 0) {
    const fs::path exported = work / "readpst";
    fs::create_directories(exported);
    const std::string command = "readpst -q -D -o '" + exported.string() + "' '" + target.string() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    std::size_t found = 0;
    for (const auto& f : fs::recursive_directory_iterator(exported)) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path(), std::ios::binary);
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("From ", 0) == 0) ++found;
    }
    std::printf("readpst: exit %d, %zu messages\n", status, found);
  }
  return written == count ? 0 : 1;
}
