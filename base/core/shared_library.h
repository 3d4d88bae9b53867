// Shared libraries that the programs open on first use instead of at start
// (dlopen), so that a command that never downloads, mails or queries a node
// maps neither the library nor the dozens it brings with it.
#pragma once

#include <string>

#include "base/core/error.h"
#include "base/core/result.h"

namespace traskel::base::core {

class SharedLibrary {
 public:
  // Opens `soname` for the rest of the process (it is never closed), or
  // says why it can't: "cannot load <what>: <the loader's reason>".
  static Result<SharedLibrary> Open(const char* soname, std::string what);

  // Resolves the function `name` into `fn`; an error names the library and
  // the missing function.
  template <class Fn>
  Error Bind(Fn& fn, const char* name) const {
    void* symbol = Symbol(name);
    if (symbol == nullptr) return Errorf("cannot load {}: no {}", what_, name);
    fn = reinterpret_cast<Fn>(symbol);
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string what) : handle_(handle), what_(std::move(what)) {}
  void* Symbol(const char* name) const;

  void* handle_;
  std::string what_;
};

}  // namespace traskel::base::core
