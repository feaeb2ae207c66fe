#ifndef QUORVANTA_FRAMEWORK_PORT_DEMANGLE_H_
#define QUORVANTA_FRAMEWORK_PORT_DEMANGLE_H_

#include <string>

namespace quorvanta {

// Returns the readable form of a mangled type or symbol name, as the
// platform's demangler gives it ("St6vectorIiSaIiEE" becomes
// "std::vector<int, std::allocator<int> >"). When the demangler fails, the
// input is returned unchanged. Thread-safe.
std::string Demangle(const char* mangled);

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_PORT_DEMANGLE_H_
