#include "framework/lazy_library.h"

#include <dlfcn.h>

namespace tovra::lazy {

Result<void*> open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle) return handle;
  const char* why = ::dlerror();
  return std::unexpected(std::string(soname) + " could not be loaded: " + (why ? why : "unknown error"));
}

void* Binder::find(const char* name) {
  // dlsym looks in the library and the libraries it depends on.
  void* symbol = ::dlsym(handle_, name);
  if (!symbol && missing_.empty()) missing_ = name;
  return symbol;
}

}  // namespace tovra::lazy
