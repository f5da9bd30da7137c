// Writes the built-in empty personal-folder file as one zstd frame (level 6):
//   make_pst_template <output.pst.zst>
// Its output is checked in as CommonLib/assets/pst/EmptyPST.pst.zst.
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "assets/pst/EmptyPSTTemplate.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_pst_template <output.pst.zst>\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::filesystem::path scratch = out.string() + ".tmp.pst";
  std::filesystem::remove(scratch);  // left by a run that failed: the generator makes its file new
  try {
    OrvaneMIMEEngineCommon::GenerateEmptyPSTFile(scratch.string());
  } catch (const std::exception& e) {
    std::cerr << "make_pst_template: " << e.what() << "\n";
    return 1;
  }
  std::ifstream in(scratch, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::remove(scratch);
  std::vector<char> frame(ZSTD_compressBound(file.size()));
  const std::size_t n = ZSTD_compress(frame.data(), frame.size(), file.data(), file.size(), 6);
  if (ZSTD_isError(n)) {
    std::cerr << "make_pst_template: " << ZSTD_getErrorName(n) << "\n";
    return 1;
  }
  std::ofstream(out, std::ios::binary).write(frame.data(), static_cast<std::streamsize>(n));
  std::cout << out.string() << ": " << file.size() << " bytes in a frame of " << n << "\n";
  return 0;
}
