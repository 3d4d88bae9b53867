/*
 * Opens libraries with every undefined symbol resolved at once, so a missing dependency shows up
 * as an error here and not at a later call.
 */
#include "base/core/shared_library.h"

#include <dlfcn.h>

namespace traskel::base::core {

Result<SharedLibrary> SharedLibrary::Open(const char* soname, std::string what) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Errorf("cannot load {}: {}", what, ::dlerror());
  return SharedLibrary(handle, std::move(what));
}

void* SharedLibrary::Symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace traskel::base::core
