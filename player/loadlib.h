// Owner of one shared library loaded at run time.
#ifndef PLAYER_LOADLIB_H
#define PLAYER_LOADLIB_H

#include "corvanoapi.h"

// File name of the engine library; the loader searches the program's RPATH
// ($ORIGIN, then ../lib beside it) and the system's usual places.
extern const char* const kEngineLibraryName;

class LoadLib {
 public:
  // Loads the named library (a bare file name or a path); failure leaves it
  // unloaded and says why on the debug output.
  explicit LoadLib(const char* name);
  ~LoadLib();
  LoadLib(const LoadLib&) = delete;
  LoadLib& operator=(const LoadLib&) = delete;

  bool IsLoaded() const { return lib_handle != nullptr; }
  // Address of the named export; null when not loaded or not exported.
  void* GetApiPtr(const char* name) const;

 private:
  void* lib_handle = nullptr;
};

// The engine's table from a loaded library: "corvano_get_handle" called
// once; null when the library or the export is missing.
corvano_t* engine_table(const LoadLib* lib);

#endif
