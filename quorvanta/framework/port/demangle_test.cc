/*
 * Runs one table of real type names and plain texts through Demangle().
 */
#include "quorvanta/framework/port/demangle.h"

#include <map>
#include <string>
#include <typeinfo>

#include "gtest/gtest.h"

namespace quorvanta {
namespace {

// Sits in the unnamed namespace to show how the demangler spells that scope.
struct LocalType {};

TEST(DemangleTest, DemanglesTypeNamesAndReturnsOtherTextUnchanged) {
  struct Case {
    const char* mangled;
    std::string expected;
  };
  // The std::string row contains libstdc++'s __cxx11 namespace, so it depends on that library's
  // string ABI.
  const Case kCases[] = {
      {typeid(int).name(), "int"},
      {typeid(std::string).name(),
       "std::__cxx11::basic_string<char, "
       "std::char_traits<char>, "
       "std::allocator<char> >"},
      {typeid(LocalType).name(), "quorvanta::(anonymous namespace)::LocalType"},
      {"not a mangled name", "not a mangled name"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mangled);
    EXPECT_EQ(Demangle(c.mangled), c.expected);
  }
}

}  // namespace
}  // namespace quorvanta
