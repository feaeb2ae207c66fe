#ifndef QUORVANTA_FRAMEWORK_TOOL_TESTDATA_OPTIONS_TEST_UTIL_H_
#define QUORVANTA_FRAMEWORK_TOOL_TESTDATA_OPTIONS_TEST_UTIL_H_

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/tool/field_data.pb.h"
#include "quorvanta/framework/tool/options_registry.h"
#include "quorvanta/framework/tool/proto_util_lite.h"
#include "quorvanta/framework/tool/testdata/options_test.pb.h"

namespace quorvanta {
namespace tool {
namespace test {

// The serialized FileDescriptorSet of the graph configuration and the test
// option messages, as OptionsRegistry::Register() takes it.
inline FieldData TestDescriptorSet() {
  google::protobuf::FileDescriptorSet set;
  for (const google::protobuf::FileDescriptor* file :
       {CalculatorGraphConfig::descriptor()->file(),
        CalculatorOptions::descriptor()->file(),
        QuorvantaOptions::descriptor()->file(),
        quorvanta::test::LimitOptions::descriptor()->file()}) {
    file->CopyTo(set.add_file());
  }
  FieldData data;
  data.mutable_message_value()->set_type_url(
      ProtoUtilLite::TypeUrl("proto2.FileDescriptorSet"));
  set.SerializeToString(data.mutable_message_value()->mutable_value());
  return data;
}

// Registers TestDescriptorSet(); registering again changes nothing.
inline void RegisterTestDescriptors() {
  OptionsRegistry::Register(TestDescriptorSet());
}

}  // namespace test
}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_TESTDATA_OPTIONS_TEST_UTIL_H_
