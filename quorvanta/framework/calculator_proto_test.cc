// Reading absent fields of the configuration messages: the proto2 messages
// give their declared defaults, the proto3 graph configuration gives zero
// values.

#include <string>

#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.pb.h"
#include "quorvanta/framework/tool/field_data.pb.h"

namespace quorvanta {
namespace {

TEST(CalculatorProtoTest, AbsentFieldsReadAsTheirDefaults) {
  CalculatorGraphConfig config;
  ASSERT_TRUE(ParseTextProto(R"pb(
                               node { calculator: "PassThroughCalculator" }
                             )pb",
                             &config));
  const CalculatorGraphConfig::Node& node = config.node(0);
  // Reading through an absent message field goes to its default instance, so the handler name is
  // available while has_input_stream_handler() stays false. Code that must know whether a handler
  // was really chosen has to test presence, not compare names.
  EXPECT_FALSE(node.has_input_stream_handler());
  EXPECT_EQ(node.input_stream_handler().input_stream_handler(),
            "DefaultInputStreamHandler");
  EXPECT_FALSE(node.has_output_stream_handler());
  EXPECT_EQ(node.output_stream_handler().output_stream_handler(),
            "InOrderOutputStreamHandler");
  EXPECT_EQ(config.max_queue_size(), 0);
  EXPECT_EQ(config.num_threads(), 0);
  EXPECT_EQ(node.max_in_flight(), 0);

  // A handler config given without a name still names the default handler.
  ASSERT_TRUE(ParseTextProto(R"pb(
                               node { input_stream_handler { options {} } }
                             )pb",
                             &config));
  // Fetched from the config again because the second parse rewrote it; the earlier `node`
  // reference is not used past that point.
  EXPECT_EQ(config.node(0).input_stream_handler().input_stream_handler(),
            "DefaultInputStreamHandler");

  const DefaultInputStreamHandlerOptions handler_options;
  // A default of 1 is not the same as a stored 1: the getter returns the value although the field
  // is unset.
  EXPECT_FALSE(handler_options.has_batch_size());
  EXPECT_EQ(handler_options.batch_size(), 1);

  const TimeHistogram histogram;
  EXPECT_EQ(histogram.total(), 0);
  // One million microseconds, so an unset interval is one second long.
  EXPECT_EQ(histogram.interval_size_usec(), 1000000);
  EXPECT_EQ(histogram.num_intervals(), 1);
}

TEST(CalculatorProtoTest, Proto3FieldsWithZeroValuesAreNotWritten) {
  CalculatorGraphConfig config;
  // These fields do not track presence, so assigning the zero value is the same as never setting
  // them.
  config.set_num_threads(0);
  config.set_package("");
  // Calling mutable_profiler_config() is enough to make the submessage present, even though the
  // value set inside it is false.
  config.mutable_profiler_config()->set_enable_profiler(false);
  // Only the (empty) profiler_config message itself is written.
  EXPECT_EQ(config.SerializeAsString(), std::string("\x92\x01\x00", 3));
}

// Field numbers and types are part of the serialized format, so changing one would make data
// written earlier unreadable or wrongly read. This table makes such a change fail a test.
TEST(CalculatorProtoTest, FieldNumbersAndTypes) {
  using google::protobuf::FieldDescriptor;
  struct Case {
    const google::protobuf::Descriptor* message;
    const char* field;
    int number;
    // Similar integer types are not interchangeable: -1 is written as 1 in a sint32 field but as
    // ten bytes in an int32 field. Note that the field named int32_value is a sint32.
    FieldDescriptor::Type type;
  };
  const Case kCases[] = {
      {CalculatorGraphConfig::descriptor(), "options", 1001,
       FieldDescriptor::TYPE_MESSAGE},
      {CalculatorGraphConfig::descriptor(), "graph_options", 1002,
       FieldDescriptor::TYPE_MESSAGE},
      {CalculatorGraphConfig::descriptor(), "report_deadlock", 21,
       FieldDescriptor::TYPE_BOOL},
      {CalculatorGraphConfig::descriptor(), "output_side_packet", 17,
       FieldDescriptor::TYPE_STRING},
      {CalculatorGraphConfig::Node::descriptor(), "external_input", 1005,
       FieldDescriptor::TYPE_STRING},
      {CalculatorGraphConfig::Node::descriptor(), "option_value", 17,
       FieldDescriptor::TYPE_STRING},
      {ProfilerConfig::descriptor(), "calculator_filter", 18,
       FieldDescriptor::TYPE_STRING},
      {ProfilerConfig::descriptor(), "trace_log_interval_count", 14,
       FieldDescriptor::TYPE_INT32},
      {FieldData::descriptor(), "int32_value", 1, FieldDescriptor::TYPE_SINT32},
      {FieldData::descriptor(), "enum_value", 8, FieldDescriptor::TYPE_SINT32},
      {FieldData::descriptor(), "uint64_value", 4,
       FieldDescriptor::TYPE_UINT64},
      {GraphTrace::CalculatorTrace::descriptor(), "thread_id", 8,
       FieldDescriptor::TYPE_INT32},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message->full_name() + "." + c.field);
    const FieldDescriptor* field = c.message->FindFieldByName(c.field);
    // FindFieldByName gives null for a renamed or removed field. The assertion ends the whole test
    // before the pointer is used, so later rows are not checked.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->type(), c.type);
  }
}

}  // namespace
}  // namespace quorvanta
