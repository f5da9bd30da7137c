#include "app/ModuleLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include "core/Bundle.h"

namespace OrvaneConverter {

void* FindModuleSymbol(const char* module, const char* symbol, std::string* error) {
  void* handle = nullptr;
  bool beside = false;
  const std::string exeDir = OrvaneMIMEEngineCommon::GetExecutableDirectory();
  if (!exeDir.empty()) {
    for (const std::string& path : {exeDir + "/" + module, exeDir + "/../lib/pst-converter/" + module}) {
      if (::access(path.c_str(), F_OK) != 0) continue;
      beside = true;
      handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      break;
    }
  }
  if (!beside) handle = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
  void* found = handle ? ::dlsym(handle, symbol) : nullptr;
  if (!found && error) {
    const char* message = ::dlerror();
    *error = message ? message : std::string(module) + ": not found";
  }
  return found;
}

}  // namespace OrvaneConverter
