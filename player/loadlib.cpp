#include "loadlib.h"

#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <QtGlobal>

const char* const kEngineLibraryName = "libcorvano64.so";

namespace {

// Folder of the running program.
std::string program_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  if (!slash) return {};
  *slash = '\0';
  return path;
}

}  // namespace

LoadLib::LoadLib(const char* name) {
  lib_handle = dlopen(name, RTLD_NOW);
  if (lib_handle) return;
  const char* why = dlerror();
  const std::string first_error = why ? why : name;
  // The same places the RPATH names, by full path: a dlopen that a tool
  // interposes (a sanitizer's runtime) is searched with the tool's RPATH,
  // not the program's.
  if (!strchr(name, '/')) {
    const std::string dir = program_dir();
    for (const std::string& candidate : {dir + "/" + name, dir + "/../lib/" + name}) {
      if (dir.empty()) break;
      lib_handle = dlopen(candidate.c_str(), RTLD_NOW);
      if (lib_handle) return;
    }
  }
  qDebug("%s.%d %s", __func__, __LINE__, first_error.c_str());
}

LoadLib::~LoadLib() {
  if (lib_handle) dlclose(lib_handle);
  lib_handle = nullptr;
}

void* LoadLib::GetApiPtr(const char* name) const {
  if (!lib_handle) return nullptr;
  return dlsym(lib_handle, name);
}

corvano_t* engine_table(const LoadLib* lib) {
  if (!lib || !lib->IsLoaded()) return nullptr;
  auto get_handle = reinterpret_cast<corvano_get_handle_fn>(lib->GetApiPtr("corvano_get_handle"));
  return get_handle ? get_handle() : nullptr;
}
