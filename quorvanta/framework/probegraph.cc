// The smallest complete use of the framework: a graph of two pass-through
// nodes from a text configuration, ten string packets pushed into its input
// stream and pulled out of its output stream with a poller, and logged.
// It takes no arguments and reads no files.
#include <map>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/graph_output_stream.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {

// Runs the demo graph once; returns the first error met, or the status of
// the run.
absl::Status PrintHelloWorld() {
  // Two pass-through nodes joined by the stream "out1".
  CalculatorGraphConfig config =
      ParseTextProtoOrDie<CalculatorGraphConfig>(R"pb(
        input_stream: "in"
        output_stream: "out"
        node {
          calculator: "PassThroughCalculator"
          input_stream: "in"
          output_stream: "out1"
        }
        node {
          calculator: "PassThroughCalculator"
          input_stream: "out1"
          output_stream: "out"
        }
      )pb");

  CalculatorGraph graph;
  QUORVANTA_RETURN_IF_ERROR(graph.Initialize(config));
  QUORVANTA_ASSIGN_OR_RETURN(OutputStreamPoller poller,
                             graph.AddOutputStreamPoller("out", false));
  QUORVANTA_RETURN_IF_ERROR(graph.StartRun({}));
  // All ten packets are queued before anything is read: the input stream's
  // default limit of 100 packets is never reached.
  for (int i = 0; i < 10; ++i) {
    QUORVANTA_RETURN_IF_ERROR(graph.AddPacketToInputStream(
        "in", MakePacket<std::string>("Hello World!").At(Timestamp(i))));
  }
  QUORVANTA_RETURN_IF_ERROR(graph.CloseInputStream("in"));

  // Next() returns false once the output stream is done.
  Packet packet;
  while (poller.Next(&packet)) {
    LOG(INFO) << packet.Get<std::string>();
  }
  return graph.WaitUntilDone();
}
}  // namespace quorvanta

int main(int /*argc*/, char** argv) {
  google::InitGoogleLogging(argv[0]);
  CHECK(quorvanta::PrintHelloWorld().ok());
  return 0;
}
