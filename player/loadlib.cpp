#include "loadlib.h"

#include <dlfcn.h>

#include <QtGlobal>

const char* const kEngineLibraryName = "libcorvano64.so";

LoadLib::LoadLib(const char* name) {
  lib_handle = dlopen(name, RTLD_NOW);
  if (!lib_handle) {
    const char* why = dlerror();
    qDebug("%s.%d %s", __func__, __LINE__, why ? why : name);
  }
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
