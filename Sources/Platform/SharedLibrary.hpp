// A system library loaded the first time a program needs it rather than at
// its start, so a program that never takes that road never maps it (nor what
// it pulls in). Its calls are bound by name into typed pointers.
#pragma once
#include <dlfcn.h>

namespace platform {

// The library by its versioned name ("libcurl.so.4"); null when it is not
// installed. It stays loaded for the rest of the program.
inline void* openSharedLibrary(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// Points `call` at `name` in `library` (or in a library it depends on);
// false when there is no such symbol.
template <class Call>
bool bindSharedCall(void* library, const char* name, Call& call) {
  call = reinterpret_cast<Call>(::dlsym(library, name));
  return call != nullptr;
}

}  // namespace platform
