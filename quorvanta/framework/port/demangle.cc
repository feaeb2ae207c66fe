/*
 * Asks the C++ ABI demangler for the readable name and copies it into a string.
 */
#include "quorvanta/framework/port/demangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>

namespace quorvanta {

std::string Demangle(const char* mangled) {
  int status = -1;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    std::free(demangled);
    return mangled;
  }
  // Copied first, because the demangler's buffer comes from malloc and is released here.
  std::string result(demangled);
  std::free(demangled);
  return result;
}

}  // namespace quorvanta
