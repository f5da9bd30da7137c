// pst_store_dump [--cp N] [--folders-only] file.pst ...
// Prints each file's folder tree (path, name, type, count) and, per item, its
// kind, size, item name and display text, as PSTAssetStore sees them. Run with
// TZ=UTC LANG=C.UTF-8 for the text the golden files hold.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "PSTStoreDump.h"

int main(int argc, char** argv) {
  std::int64_t codePage = 0;
  bool items = true;
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cp") == 0 && i + 1 < argc) {
      codePage = std::strtoll(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--folders-only") == 0) {
      items = false;
    } else {
      if (files++) std::cout << "\n";
      std::cout << "== " << argv[i] << "\n" << orvtest::DumpPSTStore(argv[i], codePage, items);
    }
  }
  if (files == 0) {
    std::fprintf(stderr, "usage: pst_store_dump [--cp N] [--folders-only] file.pst ...\n");
    return 2;
  }
  return 0;
}
