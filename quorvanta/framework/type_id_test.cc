#include "quorvanta/framework/type_id.h"

#include <map>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/field_data.pb.h"
#include "quorvanta/framework/tool/options_field_util.h"
#include "quorvanta/framework/type_map.h"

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

// This test links the shared library as every user does: an id computed
// here must equal the one computed inside the library for the same type.
TEST(TypeIdTest, IdsAgreeAcrossTheLibraryBoundary) {
  // A packet whose holder the library created.
  FieldData data;
  data.set_int64_value(42);
  absl::StatusOr<Packet> packet = tool::options_field_util::AsPacket(data);
  ASSERT_TRUE(packet.ok()) << packet.status();
  EXPECT_EQ(packet->GetTypeId(), TypeIdFor<int64_t>());
  EXPECT_EQ(packet->Get<int64_t>(), 42);
  // A type the library registers, looked up by the id computed here.
  const std::string* name =
      QuorvantaTypeStringFromTypeId(TypeIdFor<Timestamp>());
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name, "::quorvanta::Timestamp");
}

}  // namespace
}  // namespace quorvanta
