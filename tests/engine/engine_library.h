// Loads the engine exactly as a host does: dlopen by file name (the test
// carries an RPATH of $ORIGIN, so the library beside it is found), one
// lookup of corvano_get_handle, then calls through the table only.
#ifndef TESTS_ENGINE_LIBRARY_H
#define TESTS_ENGINE_LIBRARY_H

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "corvanoapi.h"

class EngineLibrary {
 public:
  EngineLibrary() {
    lib_ = dlopen("libcorvano64.so", RTLD_NOW);
    if (!lib_) return;
    get_handle_ = reinterpret_cast<corvano_get_handle_fn>(dlsym(lib_, "corvano_get_handle"));
    if (get_handle_) table_ = get_handle_();
  }
  ~EngineLibrary() {
    if (lib_) dlclose(lib_);
  }
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;

  void* lib() const { return lib_; }
  const corvano_t* table() const { return table_; }
  corvano_get_handle_fn get_handle() const { return get_handle_; }
  template <typename F>
  F symbol(const char* name) const {
    return lib_ ? reinterpret_cast<F>(dlsym(lib_, name)) : nullptr;
  }

 private:
  void* lib_ = nullptr;
  corvano_get_handle_fn get_handle_ = nullptr;
  const corvano_t* table_ = nullptr;
};

// A setup for an instance without a window: nothing to render into.
inline corvano_setup_t headless_setup() {
  corvano_setup_t s{};
  return s;
}

#endif
