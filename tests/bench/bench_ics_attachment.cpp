// Peak memory of writing a calendar item with a large attachment: makes two
// personal-folder files with our PST writer, one appointment each, carrying an
// attachment of the given size and of one byte (the baseline), converts each
// with the converter program given and prints the peak resident memory of
// each run and their difference.
// Usage: bench_ics_attachment <pst-converter> [megabytes=64] [format=eml]
// With BENCH_KEEP set the files and outputs are kept (the folder is printed).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/AssetTypes.h"
#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetStore.h"
#include "pim/PIMPropertySupport.h"
#include "pstdb/ltp/pst.h"
#include "pstwrite/PSTMessageCopy.h"

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, std::size_t size) {
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, "");
  if (store->Open({.writable = true}) != StoreOpenResult::Loaded) throw std::runtime_error("open");
  auto file = store->GetPSTFile();
  const std::uint32_t start =
      (static_cast<std::uint32_t>(MapNamedPropById(file->store_name_id_map(), pstdb::psetid_appointment, 0x820D, true))
       << 16) | 0x0040;
  auto calendar = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetDefaultFolderMutable(AssetKindCalendarEvent, true));
  auto event = calendar->CreatePSTMessage(calendar->GetPSTFolder(), L"IPM.Appointment");
  auto& bag = event->get_property_bag();
  bag.write_wstring_prop(pstdb::tag_subject, L"Meeting with a large attachment");
  bag.write_u64_prop(start, 1577872800ULL * 10000000ULL + 116444736000000000ULL);
  EnsureAttachmentTable(*event);
  std::uint32_t id = 0;
  pstdb::property_bag attachment = CreateAttachment(*event, id);
  attachment.write_inline_prop(pstdb::tag_attach_method, 1);
  attachment.write_wstring_prop(pstdb::tag_attach_long_filename, L"large.bin");
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  attachment.write_binary_prop(pstdb::tag_attach_data_bin, data);
  attachment.save();
  MessageSave(event);
  calendar->EndWrite(nullptr, nullptr, nullptr);
  store->CommitWrites(nullptr);
  store->Close(nullptr, nullptr);
}

// Peak resident memory of one conversion in MiB, or -1 when it failed.
double Convert(const std::string& converter, const fs::path& file, const std::string& format, const fs::path& out) {
  const std::string f = file.string(), o = out.string();
  std::vector<char*> args = {const_cast<char*>(converter.c_str()), const_cast<char*>("--convert"),
                             const_cast<char*>(f.c_str()),        const_cast<char*>("--format"),
                             const_cast<char*>(format.c_str()),   const_cast<char*>("--out"),
                             const_cast<char*>(o.c_str()),        nullptr};
  // Its console output is not the figure.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, converter.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (spawned != 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <pst-converter> [megabytes=64] [format=eml]\n", argv[0]);
    return 2;
  }
  const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  const std::string format = argc > 3 ? argv[3] : "eml";
  const fs::path dir = fs::temp_directory_path() / ("bench_ics_attachment." + std::to_string(::getpid()));
  fs::create_directories(dir);
  double peak[2] = {0, 0};
  const std::size_t sizes[2] = {1, megabytes << 20};
  for (int i = 0; i < 2; ++i) {
    const fs::path file = dir / ("event" + std::to_string(i) + ".pst");
    // Written by a child: a spawned process's peak counts the pages of its
    // parent at the spawn, which stays small so.
    const pid_t writer = ::fork();
    if (writer == 0) {
      try {
        WriteFile(file, sizes[i]);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot write %s: %s\n", file.c_str(), e.what());
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    if (writer < 0 || ::waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return 1;
    peak[i] = Convert(argv[1], file, format, dir / ("out" + std::to_string(i)));
    std::printf("attachment %10zu bytes: peak resident %8.1f MiB\n", sizes[i], peak[i]);
  }
  std::printf("above the baseline: %.1f MiB for a %zu MiB attachment (%.2fx)\n", peak[1] - peak[0], megabytes,
              (peak[1] - peak[0]) / static_cast<double>(megabytes));
  if (std::getenv("BENCH_KEEP"))
    std::printf("kept in %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  return peak[0] < 0 || peak[1] < 0 ? 1 : 0;
}
