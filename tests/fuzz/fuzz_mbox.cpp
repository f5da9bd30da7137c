// mbox reading and writing over arbitrary bytes: the line reader must give
// back the input with every terminator made one LF; an entry written with
// mboxrd quoting has no line that would split it and copies back out to the
// input with CR LF line ends; and the same bytes read as a mailbox file give
// entries without separator lines whose assets render without trouble.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/OVDataStream.h"
#include "stores/mbox/MBOXAssetFolder.h"
#include "stores/mbox/MBOXEmailAsset.h"
#include "stores/MBOXEntryWriter.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

using Bytes = std::vector<unsigned char>;

std::shared_ptr<OVContainerData<Bytes>> Memory(const Bytes& bytes) {
  return std::make_shared<OVContainerData<Bytes>>(std::make_shared<Bytes>(bytes));
}

// CR LF, CR and LF all become LF.
std::string OneTerminator(const std::uint8_t* data, std::size_t size, const char* newline) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\r') {
      out += newline;
      if (i + 1 < size && data[i + 1] == '\n') ++i;
    } else if (data[i] == '\n') {
      out += newline;
    } else {
      out += static_cast<char>(data[i]);
    }
  }
  return out;
}

void CheckLineReader(const std::uint8_t* data, std::size_t size) {
  OVLineReader reader(Memory(Bytes(data, data + size)));
  std::string joined;
  bool first = true;
  for (;;) {
    auto sink = std::make_shared<OVContainerData<Bytes>>(std::make_shared<Bytes>());
    if (!reader.ReadLine(*sink)) break;
    if (!first) joined += '\n';
    first = false;
    joined.append(sink->GetContainer()->begin(), sink->GetContainer()->end());
  }
  std::string want = OneTerminator(data, size, "\n");
  if (!want.empty() && want.back() == '\n') want.pop_back();
  if (joined != want) std::abort();
}

void CheckEntryRoundTrip(const std::uint8_t* data, std::size_t size) {
  std::ostringstream out;
  WriteMBOXEntry(Memory(Bytes(data, data + size)), nullptr, out);
  const std::string entry = out.str();
  // No line of the entry may be taken for a separator.
  for (std::size_t start = 0; start < entry.size();) {
    if (entry.compare(start, 5, "From ") == 0) std::abort();
    const std::size_t end = entry.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (entry.rfind("Received: (Synthesized", 0) == 0) return;
  auto message = std::make_shared<OVContainerData<Bytes>>(std::make_shared<Bytes>());
  if (!WriteMBOXEntryAsMessage(reinterpret_cast<const unsigned char*>(entry.data()), entry.size(), message))
    std::abort();
  const Bytes& back = *message->GetContainer();
  std::string want = OneTerminator(data, size, "\r\n");
  if (size > 0 && data[size - 1] != '\n' && data[size - 1] != '\r') want += "\r\n";
  if (std::string(back.begin(), back.end()) != want) std::abort();
}

void CheckMailbox(const std::uint8_t* data, std::size_t size) {
  char path[] = "/tmp/fuzz_mbox_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    ::unlink(path);
    return;
  }
  ::close(fd);
  {
    auto folder = std::make_shared<MBOXAssetFolder>(path, L"", false, std::weak_ptr<IAssetStoreMutable>(),
                                                    std::weak_ptr<IAssetFolderMutable>(), false);
    auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
    it->Start();
    for (int guard = 0; it->HasMore() && guard < 10000; ++guard, it->Increment()) {
      auto asset = std::dynamic_pointer_cast<MBOXEmailAsset>(it->Current()->GetAsset());
      if (!asset) std::abort();
      const Bytes& bytes = asset->GetBytes();
      if (bytes.size() >= 5 && std::memcmp(bytes.data(), "From ", 5) == 0) std::abort();
      std::ostringstream copy;
      asset->WriteMIME(copy);
      asset->WriteMIMEToDataStream(std::make_shared<OVContainerData<Bytes>>(std::make_shared<Bytes>()));
      asset->GetDisplayText();
    }
  }
  ::unlink(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckLineReader(data, size);
  CheckEntryRoundTrip(data, size);
  CheckMailbox(data, size);
  return 0;
}
