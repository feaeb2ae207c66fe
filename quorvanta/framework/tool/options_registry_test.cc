/*
 * Exercises the descriptor registry through its public lookups and registration. The registry is
 * shared by the whole process and has no reset, so what one test registers remains visible to the
 * others. The tests therefore register what they need themselves, use type names of their own for
 * special cases, and compare descriptor pointers where identity matters.
 */
#include "quorvanta/framework/tool/options_registry.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/tool/testdata/options_test_util.h"

namespace quorvanta {
namespace tool {
namespace {

using WireFormatLite = ProtoUtilLite::WireFormatLite;

// Wraps raw bytes as the message value that Register() expects. The bytes need not be a valid set,
// which lets the tests pass in damaged ones.
FieldData MessageData(const std::string& bytes) {
  FieldData data;
  data.mutable_message_value()->set_type_url(
      ProtoUtilLite::TypeUrl("proto2.FileDescriptorSet"));
  data.mutable_message_value()->set_value(bytes);
  return data;
}

TEST(OptionsRegistryTest, BuiltinDescriptorsDescribeDescriptorMessages) {
  const Descriptor* message =
      OptionsRegistry::GetProtobufDescriptor("proto2.DescriptorProto");
  ASSERT_NE(message, nullptr);
  const FieldDescriptor* nested = message->FindFieldByName("nested_type");
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->number(), 3);
  EXPECT_EQ(nested->type(), WireFormatLite::TYPE_MESSAGE);
  // DescriptorProto nests itself, so following the field must lead back to the same object and not
  // to a second copy.
  EXPECT_EQ(nested->message_type(), message);
  EXPECT_EQ(message->FindFieldByName("no_such_field"), nullptr);

  // The leading dot is deliberate: both spellings have to find the type.
  const Descriptor* field =
      OptionsRegistry::GetProtobufDescriptor(".proto2.FieldDescriptorProto");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->full_name(), "proto2.FieldDescriptorProto");
  EXPECT_EQ(field->FindFieldByName("type")->type(), WireFormatLite::TYPE_ENUM);
  EXPECT_EQ(field->FindFieldByName("extendee")->number(), 2);
  ASSERT_NE(OptionsRegistry::GetProtobufDescriptor("proto2.FileDescriptorSet"),
            nullptr);
  EXPECT_EQ(OptionsRegistry::GetProtobufDescriptor("no.Such"), nullptr);
}

TEST(OptionsRegistryTest, RegistersNestedTypesFieldsAndExtensions) {
  test::RegisterTestDescriptors();
  const Descriptor* node = OptionsRegistry::GetProtobufDescriptor(
      "quorvanta.CalculatorGraphConfig.Node");
  ASSERT_NE(node, nullptr);
  const FieldDescriptor* node_options = node->FindFieldByName("node_options");
  ASSERT_NE(node_options, nullptr);
  EXPECT_EQ(node_options->number(), 8);
  // The stored name has no leading dot, whichever way the descriptor set spells it.
  EXPECT_EQ(node_options->message_type_name(), "google.protobuf.Any");
  EXPECT_EQ(
      node->FindFieldByName("options")->message_type(),
      OptionsRegistry::GetProtobufDescriptor("quorvanta.CalculatorOptions"));

  const Descriptor* limit =
      OptionsRegistry::GetProtobufDescriptor("quorvanta.test.LimitOptions");
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->FindFieldByName("limit")->type(),
            WireFormatLite::TYPE_INT32);
  EXPECT_EQ(limit->FindFieldByName("ratio")->type(),
            WireFormatLite::TYPE_DOUBLE);
  EXPECT_EQ(limit->FindFieldByName("inner")->message_type()->full_name(),
            "quorvanta.test.Inner");

  std::vector<const FieldDescriptor*> extensions;
  OptionsRegistry::FindAllExtensions("quorvanta.CalculatorOptions",
                                     &extensions);
  std::vector<std::string> names;
  for (const FieldDescriptor* e : extensions) {
    // Joins type and number, as in "quorvanta.test.LimitOptions@20000001", so that one comparison
    // checks both.
    names.push_back(e->message_type_name() + "@" + std::to_string(e->number()));
  }
  // A superset match, because further extensions of the same type may be registered in this
  // process.
  EXPECT_THAT(
      names, ::testing::IsSupersetOf({"quorvanta.test.LimitOptions@20000001",
                                      "quorvanta.test.OtherOptions@20000002"}));
}

TEST(OptionsRegistryTest, RegisteringAgainKeepsTheFirstDescriptors) {
  test::RegisterTestDescriptors();
  const Descriptor* before =
      OptionsRegistry::GetProtobufDescriptor("quorvanta.test.LimitOptions");
  std::vector<const FieldDescriptor*> extensions_before;
  // Holds whatever was registered so far; only the comparison with the second list counts.
  OptionsRegistry::FindAllExtensions("quorvanta.QuorvantaOptions",
                                     &extensions_before);
  test::RegisterTestDescriptors();
  EXPECT_EQ(
      OptionsRegistry::GetProtobufDescriptor("quorvanta.test.LimitOptions"),
      before);
  std::vector<const FieldDescriptor*> extensions_after;
  OptionsRegistry::FindAllExtensions("quorvanta.QuorvantaOptions",
                                     &extensions_after);
  // The vectors hold pointers, so this fails if the second registration adds a duplicate, replaces
  // an object or changes the order.
  EXPECT_EQ(extensions_after, extensions_before);
}

TEST(OptionsRegistryTest, UnreadableSetsRegisterNothing) {
  google::protobuf::FileDescriptorSet set;
  auto* file = set.add_file();
  file->set_package("bad");
  file->add_message_type()->set_name("Thing");
  const std::string valid = set.SerializeAsString();
  // The first two inputs begin with a complete file that defines bad.Thing, so they show that a
  // later error also discards what was read before it. The intact set has 16 bytes: a tag, the
  // length 14 and 14 bytes of content. Cutting the last byte leaves 13 where 14 are announced. The
  // zero byte is built with std::string(1, '\0') because appending the literal "\0" would add
  // nothing.
  const std::string kCases[] = {
      valid + "\x0a\xff",            // a second file whose length is cut
      valid + std::string(1, '\0'),  // a zero tag
      valid.substr(0, valid.size() - 1),
  };
  for (const std::string& bytes : kCases) {
    OptionsRegistry::Register(MessageData(bytes));
    EXPECT_EQ(OptionsRegistry::GetProtobufDescriptor("bad.Thing"), nullptr);
  }
  FieldData not_a_message;
  // These bytes would register if given as a message value, so the rejection must come from the
  // kind of the FieldData.
  not_a_message.set_string_value(valid);
  OptionsRegistry::Register(not_a_message);
  EXPECT_EQ(OptionsRegistry::GetProtobufDescriptor("bad.Thing"), nullptr);
}

// With no package the outer type is "BareOptions" and the nested one "BareOptions.Part", with no
// dot in front of either key.
TEST(OptionsRegistryTest, TypesWithoutPackageKeepTheirBareName) {
  google::protobuf::FileDescriptorSet set;
  auto* message = set.add_file()->add_message_type();
  message->set_name("BareOptions");
  message->add_nested_type()->set_name("Part");
  OptionsRegistry::Register(MessageData(set.SerializeAsString()));
  EXPECT_NE(OptionsRegistry::GetProtobufDescriptor("BareOptions"), nullptr);
  EXPECT_NE(OptionsRegistry::GetProtobufDescriptor(".BareOptions.Part"),
            nullptr);
}

// Four readers look up types and extensions while the main thread registers, so unguarded map
// access would have a chance to show, above all under a thread sanitizer.
TEST(OptionsRegistryTest, LookupsRunConcurrentlyWithRegistration) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&stop] {
      while (!stop.load()) {
        const Descriptor* d =
            OptionsRegistry::GetProtobufDescriptor("proto2.DescriptorProto");
        // A failed assertion returns from this lambda only, so it ends one reader and the main
        // thread can still join it.
        ASSERT_NE(d, nullptr);
        std::vector<const FieldDescriptor*> extensions;
        OptionsRegistry::FindAllExtensions("quorvanta.CalculatorOptions",
                                           &extensions);
      }
    });
  }
  for (int i = 0; i < 20; ++i) test::RegisterTestDescriptors();
  // The flag has to be set before the joins, as the readers loop until they see it. The joins in
  // turn must come before `stop` goes out of scope.
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_NE(OptionsRegistry::GetProtobufDescriptor("quorvanta.test.Inner"),
            nullptr);
}

}  // namespace
}  // namespace tool
}  // namespace quorvanta
