/*
 * Exercises the text-format parsing helpers on graph configurations: extensions, Any expansion,
 * rejected input, the bounds of the view, a print-and-parse round trip and the variant that ends
 * the process. Successful parses are checked through the generated accessors, and for extensions
 * also through the wire bytes and the descriptor pool. Failed parses are checked through the text
 * the protobuf library logs, which a scoped capture object collects by replacing the library's
 * process-wide log handler.
 */
#include "quorvanta/framework/port/parse_text_proto.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/any.pb.h"
#include "google/protobuf/stubs/logging.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "quorvanta/calculators/internal/callback_packet_calculator.pb.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.pb.h"
#include "quorvanta/framework/thread_pool_executor.pb.h"
#include "quorvanta/framework/tool/calculator_graph_template.pb.h"

namespace quorvanta {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::testing::HasSubstr;

// Collects what the protobuf library logs while it is alive.
class ProtobufLogCapture {
 public:
  // Empties the shared lines before installing the handler, so Text() shows only what this
  // instance caught. Since the lines are shared by all instances, two captures must not overlap:
  // the second would wipe the first one's text.
  ProtobufLogCapture() {
    Lines().clear();
    previous_ = google::protobuf::SetLogHandler(&Record);
  }
  // Puts back the handler that was active before, so later tests log as usual.
  ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }

  // Joins the messages in the order they were logged, each ended by a newline; with nothing logged
  // the result is empty.
  std::string Text() const {
    std::string text;
    for (const std::string& line : Lines()) text += line + "\n";
    return text;
  }

 private:
  // The lines are static because a log handler is a plain function pointer and carries no object
  // to write to. The vector is allocated on first use and never deleted, so it stays valid even
  // for a message logged during process exit.
  static std::vector<std::string>& Lines() {
    static auto* lines = new std::vector<std::string>();
    return *lines;
  }
  // Keeps the message alone; level, file name and line number are dropped, so expectations can
  // match only the message text.
  static void Record(google::protobuf::LogLevel, const char*, int,
                     const std::string& message) {
    Lines().push_back(message);
  }

  google::protobuf::LogHandler* previous_;
};

TEST(ParseTextProtoTest, ExecutorOptionsExtensionResolvesToItsNumber) {
  CalculatorGraphConfig config;
  ASSERT_TRUE(ParseTextProto(R"pb(
                               executor {
                                 name: "pool"
                                 type: "ThreadPoolExecutor"
                                 options {
                                   [quorvanta.ThreadPoolExecutorOptions.ext] {
                                     num_threads: 4
                                     require_processor_performance: HIGH
                                   }
                                 }
                               }
                             )pb",
                             &config));
  // The size is asserted before executor(0) is read, because indexing a repeated field past its
  // end is invalid.
  ASSERT_EQ(config.executor_size(), 1);
  const QuorvantaOptions& options = config.executor(0).options();
  ASSERT_TRUE(options.HasExtension(ThreadPoolExecutorOptions::ext));
  const ThreadPoolExecutorOptions& pool =
      options.GetExtension(ThreadPoolExecutorOptions::ext);
  EXPECT_EQ(pool.num_threads(), 4);
  EXPECT_EQ(pool.require_processor_performance(),
            ThreadPoolExecutorOptions::HIGH);

  // On the wire the options hold exactly one length-delimited field 157116819.
  const std::string bytes = options.SerializeAsString();
  google::protobuf::io::CodedInputStream input(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // A wire tag is the field number shifted left by 3, with the wire type in the low three bits.
  // Here 157116819 * 8 + 2 = 1256934554, which splits back into field 157116819 and type 2.
  const uint32_t tag = input.ReadTag();
  EXPECT_EQ(tag >> 3, 157116819u);
  EXPECT_EQ(tag & 7, 2u);
}

TEST(ParseTextProtoTest, EveryOptionExtensionHasItsNumberAndContainer) {
  struct Case {
    const char* extension;
    int number;
    const char* container;
  };
  const Case kCases[] = {
      {"quorvanta.DefaultInputStreamHandlerOptions.ext", 164312821,
       "quorvanta.QuorvantaOptions"},
      {"quorvanta.ThreadPoolExecutorOptions.ext", 157116819,
       "quorvanta.QuorvantaOptions"},
      {"quorvanta.CallbackPacketCalculatorOptions.ext", 245965803,
       "quorvanta.CalculatorOptions"},
      {"quorvanta.PacketGeneratorWrapperCalculatorOptions.ext", 381945445,
       "quorvanta.CalculatorOptions"},
      {"quorvanta.TemplateSubgraphOptions.ext", 172998261,
       "quorvanta.CalculatorOptions"},
  };
  // Referencing the generated classes links their descriptors in.
  (void)CallbackPacketCalculatorOptions::descriptor();
  (void)TemplateSubgraphOptions::descriptor();
  (void)DefaultInputStreamHandlerOptions::descriptor();
  const google::protobuf::DescriptorPool* pool =
      google::protobuf::DescriptorPool::generated_pool();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.extension);
    const google::protobuf::FieldDescriptor* field =
        pool->FindExtensionByName(c.extension);
    // Fatal rather than an expectation, since the checks below dereference the field.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->containing_type()->full_name(), c.container);
    // Each extension is declared inside the very message it carries, which is why its full name is
    // that message's name followed by ".ext".
    EXPECT_EQ(field->message_type()->full_name(),
              field->extension_scope()->full_name());
  }
}

TEST(ParseTextProtoTest, AnyExpansionPacksTheMessageWithItsTypeUrl) {
  CalculatorGraphConfig config;
  ASSERT_TRUE(ParseTextProto(
      R"pb(
        node {
          calculator: "PassThroughCalculator"
          node_options {
            [type.googleapis.com/quorvanta.DefaultInputStreamHandlerOptions] {
              batch_size: 7
            }
          }
        }
        graph_options {
          [type.googleapis.com/quorvanta.ThreadPoolExecutorOptions] {
            thread_name_prefix: "worker"
          }
        }
      )pb",
      &config));
  ASSERT_EQ(config.node_size(), 1);
  ASSERT_EQ(config.node(0).node_options_size(), 1);
  const google::protobuf::Any& any = config.node(0).node_options(0);
  EXPECT_EQ(any.type_url(),
            "type.googleapis.com/quorvanta.DefaultInputStreamHandlerOptions");
  DefaultInputStreamHandlerOptions handler_options;
  // UnpackTo fails when the type URL names another message, so this checks the stored type as well
  // as the bytes.
  ASSERT_TRUE(any.UnpackTo(&handler_options));
  EXPECT_EQ(handler_options.batch_size(), 7);

  ASSERT_EQ(config.graph_options_size(), 1);
  ThreadPoolExecutorOptions pool_options;
  ASSERT_TRUE(config.graph_options(0).UnpackTo(&pool_options));
  EXPECT_EQ(pool_options.thread_name_prefix(), "worker");
}

TEST(ParseTextProtoTest, BadTextFailsAndLogsTheParserError) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case kCases[] = {
      {"node { calculatr: \"A\" }", "calculatr"},
      {"num_threads: \"four\"", "1:14: Expected integer"},
      {"executor { options { [quorvanta.NoSuchOptions.ext] { } } }",
       "quorvanta.NoSuchOptions.ext"},
      {"graph_options { [type.googleapis.com/quorvanta.NoSuchType] { } }",
       "quorvanta.NoSuchType"},
      {"node { calculator: \"A\" ", "Expected identifier"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Created anew for each case and before the parse, so a message from an earlier case cannot
    // satisfy this one.
    ProtobufLogCapture log;
    CalculatorGraphConfig config;
    EXPECT_FALSE(ParseTextProto(c.text, &config));
    EXPECT_THAT(log.Text(), HasSubstr(c.logged));
  }
}

TEST(ParseTextProtoTest, ReadsOnlyTheBytesOfTheView) {
  const std::string buffer = "input_stream: \"in\" }}} not text";
  CalculatorGraphConfig config;
  // The first 19 characters are the field, its quoted value and the space after it. A parser that
  // read on to the end of the buffer would meet the braces and fail.
  ASSERT_TRUE(ParseTextProto(absl::string_view(buffer).substr(0, 19), &config));
  ASSERT_EQ(config.input_stream_size(), 1);
  EXPECT_EQ(config.input_stream(0), "in");
  // With 21 characters the view takes in two of the closing braces, which shows that the text
  // behind the first view really is invalid.
  EXPECT_FALSE(
      ParseTextProto(absl::string_view(buffer).substr(0, 21), &config));
}

TEST(ParseTextProtoTest, ConfigurationWrittenAsTextParsesBackEqual) {
  CalculatorGraphConfig config;
  config.set_package("a.b");
  config.set_max_queue_size(3);
  config.set_report_deadlock(true);
  config.add_input_stream("in");
  config.add_output_stream("OUT:0:out");
  CalculatorGraphConfig::Node* node = config.add_node();
  node->set_calculator("PassThroughCalculator");
  node->add_input_stream("in");
  node->add_output_stream("out");
  // From here on, extensions are set in three kinds of options: the stream handler's, the node's
  // and the executor's.
  node->mutable_input_stream_handler()->set_input_stream_handler("Custom");
  node->mutable_input_stream_handler()
      ->mutable_options()
      ->MutableExtension(DefaultInputStreamHandlerOptions::ext)
      ->set_batch_size(5);
  InputStreamInfo* info = node->add_input_stream_info();
  info->set_tag_index(":0");
  info->set_back_edge(true);
  node->mutable_options()
      ->MutableExtension(CallbackPacketCalculatorOptions::ext)
      ->set_type(CallbackPacketCalculatorOptions::POST_STREAM_PACKET);
  ThreadPoolExecutorOptions packed;
  packed.set_num_threads(2);
  node->add_node_options()->PackFrom(packed);
  ExecutorConfig* executor = config.add_executor();
  executor->set_type("ThreadPoolExecutor");
  // A negative value, so that the sign has to survive printing and parsing too.
  executor->mutable_options()
      ->MutableExtension(ThreadPoolExecutorOptions::ext)
      ->set_nice_priority_level(-2);
  config.mutable_profiler_config()->add_trace_event_types_disabled(
      GraphTrace::PROCESS);
  config.mutable_profiler_config()->set_calculator_filter("node_.*");

  // Written with Any values expanded, so that parsing back goes through the
  // bracketed Any syntax.
  google::protobuf::TextFormat::Printer printer;
  printer.SetExpandAny(true);
  std::string text;
  ASSERT_TRUE(printer.PrintToString(config, &text));
  // Confirms that the printer really wrote both bracketed forms; otherwise the round trip could
  // pass without parsing them.
  EXPECT_THAT(text, HasSubstr("[type.googleapis.com/"
                              "quorvanta.ThreadPoolExecutorOptions]"));
  EXPECT_THAT(text, HasSubstr("[quorvanta.ThreadPoolExecutorOptions.ext]"));
  CalculatorGraphConfig parsed;
  ASSERT_TRUE(ParseTextProto(text, &parsed));
  // Compares field by field, and prints the text on a mismatch.
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, config)) << text;
}

TEST(ParseTextProtoTest, OrDieReturnsTheParsedMessage) {
  const auto config = ParseTextProtoOrDie<CalculatorGraphConfig>(
      "input_stream: \"in\" node { calculator: \"PassThroughCalculator\" }");
  EXPECT_EQ(config.input_stream(0), "in");
  EXPECT_EQ(config.node(0).calculator(), "PassThroughCalculator");
}

TEST(ParseTextProtoDeathTest, OrDieEndsTheProcessOnBadText) {
  // The statement runs in a child process, so the abort does not end the test run. The pattern
  // leaves the line number open but fixes the file name and the checked expression, so renaming
  // the argument or the local result in the header breaks it.
  EXPECT_DEATH(ParseTextProtoOrDie<CalculatorGraphConfig>("no_such_field: 1"),
               "parse_text_proto.h:[0-9]+\\] Check failed: "
               "ParseTextProto\\(input, &result\\) ");
}

}  // namespace
}  // namespace quorvanta
