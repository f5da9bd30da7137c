// Speed of RTF to HTML over the native RTF bodies of the fixtures (those that
// are neither encapsulated HTML nor encapsulated text), one thread, warm.
//
//   bench_rtf [--all] [--dump DIR]
// Prints MB/s of RTF read. --all times every RTF body instead of only the
// native ones; --dump writes each native body's RTF and HTML into DIR (for
// looking at them in a browser).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../mime/RtfFixtureBodies.h"
#include "mime/RTFToHTML.h"

namespace {

std::filesystem::path fixtures_dir() {
  if (const char* env = std::getenv("ORV_FIXTURES_DIR")) return env;
  return ORV_FIXTURES_DIR;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  bool all = false;
  std::filesystem::path dump;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--all")) all = true;
    else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) dump = argv[++i];
  }
  auto bodies = rtffixtures::CollectRtfBodies(fixtures_dir());
  std::vector<rtffixtures::RtfBody> timed;
  for (auto& body : bodies)
    if (all || body.native) timed.push_back(std::move(body));
  if (timed.empty()) {
    std::printf("no RTF bodies found under %s\n", fixtures_dir().string().c_str());
    return 1;
  }

  if (!dump.empty()) {
    std::filesystem::create_directories(dump);
    for (const auto& body : timed) {
      std::vector<std::uint8_t> html;
      OrvaneMIMEEngineCommon::ConvertRTFToHTML(body.rtf, html);
      write_file(dump / (body.where + ".rtf"), body.rtf);
      write_file(dump / (body.where + ".html"), html);
    }
  }

  std::uint64_t bytesPerRound = 0;
  for (const auto& body : timed) bytesPerRound += body.rtf.size();
  using clock = std::chrono::steady_clock;
  std::vector<std::uint8_t> html;
  for (const auto& body : timed) OrvaneMIMEEngineCommon::ConvertRTFToHTML(body.rtf, html);  // warm
  std::uint64_t rounds = 0, htmlBytes = 0;
  const auto start = clock::now();
  double seconds = 0;
  do {
    for (const auto& body : timed) {
      OrvaneMIMEEngineCommon::ConvertRTFToHTML(body.rtf, html);
      htmlBytes += html.size();
    }
    ++rounds;
    seconds = std::chrono::duration<double>(clock::now() - start).count();
  } while (seconds < 2.0);
  std::printf("%zu %s RTF bodies, %.1f KB per round: %.1f MB/s of RTF, %.1f MB/s of HTML (%llu rounds)\n",
              timed.size(), all ? "" : "native", bytesPerRound / 1e3, double(bytesPerRound) * rounds / seconds / 1e6,
              htmlBytes / seconds / 1e6, static_cast<unsigned long long>(rounds));
  return 0;
}
