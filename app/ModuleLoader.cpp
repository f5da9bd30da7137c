#include "app/ModuleLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/Bundle.h"

namespace OrvaneConverter {

namespace {

// The folders the dynamic loader searches for the executable's own libraries
// (its run path, LD_LIBRARY_PATH, the system's). A bare name given to dlopen
// would be searched along the caller's path instead, and the caller is a
// sanitizer's runtime when one intercepts dlopen.
std::vector<std::string> ExecutableSearchPath() {
  std::vector<std::string> dirs;
  void* self = ::dlopen(nullptr, RTLD_LAZY);
  Dl_serinfo size{};
  if (!self || ::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) return dirs;
  std::unique_ptr<Dl_serinfo, decltype(&std::free)> info(static_cast<Dl_serinfo*>(std::malloc(size.dls_size)),
                                                          &std::free);
  if (!info) return dirs;
  *info = size;
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info.get()) != 0 || ::dlinfo(self, RTLD_DI_SERINFO, info.get()) != 0)
    return dirs;
  for (unsigned i = 0; i < info->dls_cnt; ++i) dirs.emplace_back(info->dls_serpath[i].dls_name);
  return dirs;
}

}  // namespace

void* FindModuleSymbol(const char* module, const char* symbol, std::string* error) {
  std::vector<std::string> dirs;
  if (const std::string exeDir = OrvaneMIMEEngineCommon::GetExecutableDirectory(); !exeDir.empty())
    dirs = {exeDir, exeDir + "/../lib/pst-converter"};
  for (std::string& dir : ExecutableSearchPath()) dirs.push_back(std::move(dir));
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + module;
    if (::access(path.c_str(), F_OK) != 0) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* found = handle ? ::dlsym(handle, symbol) : nullptr;
    if (!found && error) {
      const char* message = ::dlerror();
      *error = message ? message : path + ": " + symbol + " not found";
    }
    return found;
  }
  if (error) *error = std::string(module) + ": not found beside the program or on its library path";
  return nullptr;
}

}  // namespace OrvaneConverter
