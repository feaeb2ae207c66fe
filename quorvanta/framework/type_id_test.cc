/*
 * Checks that type identities are pairwise distinct, work as keys of an ordered set and carry the
 * demangled type name. The first test compares a table of related types pair by pair. The second
 * pins exact spellings, so its result depends on the platform's demangler and standard library.
 */
#include "quorvanta/framework/type_id.h"

#include <map>
#include <set>
#include <string>

#include "gtest/gtest.h"

namespace quorvanta {
namespace {

struct Base {};
struct Derived : Base {};

TEST(TypeIdTest, EachTypeHasItsOwnIdentity) {
  EXPECT_EQ(TypeIdFor<int>(), TypeIdFor<int>());
  EXPECT_EQ(TypeIdFor<int>().hash_code(), tool::GetTypeHash<int>());
  const TypeId kDistinct[] = {TypeIdFor<int>(),      TypeIdFor<long>(),
                              TypeIdFor<unsigned>(), TypeIdFor<const int>(),
                              TypeIdFor<Base>(),     TypeIdFor<Derived>(),
                              TypeIdFor<int*>()};
  std::set<TypeId> ordered(std::begin(kDistinct), std::end(kDistinct));
  EXPECT_EQ(ordered.size(), std::size(kDistinct));
  for (const TypeId& a : kDistinct) {
    for (const TypeId& b : kDistinct) {
      // Skips the diagonal by address, not by value: comparing values here would silently pass
      // over two different types that share an identity.
      if (&a == &b) continue;
      EXPECT_NE(a, b) << a << " vs " << b;
      EXPECT_NE(a.hash_code(), b.hash_code());
      EXPECT_NE(a < b, b < a);
    }
  }
}

TEST(TypeIdTest, NameIsTheDemangledTypeName) {
  EXPECT_EQ(TypeIdFor<int>().name(), "int");
  EXPECT_EQ(TypeIdFor<Derived>().name(),
            "quorvanta::(anonymous namespace)::Derived");
  EXPECT_EQ((TypeIdFor<std::map<int, char>>().name()),
            "std::map<int, char, std::less<int>, std::allocator<std::pair<int "
            "const, char> > >");
}

}  // namespace
}  // namespace quorvanta
