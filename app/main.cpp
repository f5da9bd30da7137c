// The application's executable. The desktop window comes with the front end;
// until then it runs the headless conversion only.
#include <cstdio>
#include <string>
#include <vector>

#include "app/HeadlessConvert.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    OrvaneConverter::RunHeadless({"--help"}, stderr, stderr);
    return OrvaneConverter::kExitError;
  }
  return OrvaneConverter::RunHeadless(args, stdout, stderr);
}
