// Runs the running-sum graph of a configuration file:
//   running_sum GRAPH.pbtxt [COUNT]
// feeds the numbers 1 to COUNT (default 10) into its input stream "numbers",
// starts the sum at the side packet "start" = 100, and prints each packet of
// its output stream "sums" as "TIMESTAMP SUM". Exits with 1 when the graph
// fails.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/numbers.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/graph_output_stream.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"

namespace {

absl::Status RunGraph(const std::string& path, int count) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  quorvanta::CalculatorGraphConfig config;
  if (!file || !quorvanta::ParseTextProto(text.str(), &config)) {
    return absl::InvalidArgumentError("cannot read the graph in " + path);
  }

  quorvanta::CalculatorGraph graph;
  QUORVANTA_RETURN_IF_ERROR(graph.Initialize(config));
  QUORVANTA_RETURN_IF_ERROR(
      graph.ObserveOutputStream("sums", [](const quorvanta::Packet& packet) {
        std::cout << packet.Timestamp().Value() << " " << packet.Get<int64_t>()
                  << "\n";
        return absl::OkStatus();
      }));
  QUORVANTA_RETURN_IF_ERROR(
      graph.StartRun({{"start", quorvanta::MakePacket<int>(100)}}));
  for (int i = 1; i <= count; ++i) {
    QUORVANTA_RETURN_IF_ERROR(graph.AddPacketToInputStream(
        "numbers", quorvanta::MakePacket<int>(i).At(quorvanta::Timestamp(i))));
  }
  QUORVANTA_RETURN_IF_ERROR(graph.CloseInputStream("numbers"));
  return graph.WaitUntilDone();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: running_sum GRAPH.pbtxt [COUNT]\n";
    return 2;
  }
  int count = 10;
  if (argc == 3 && (!absl::SimpleAtoi(argv[2], &count) || count < 0)) {
    std::cerr << "running_sum: COUNT must be a number, not " << argv[2] << "\n";
    return 2;
  }
  const absl::Status status = RunGraph(argv[1], count);
  if (!status.ok()) {
    std::cerr << "running_sum: " << status.message() << "\n";
    return 1;
  }
  return 0;
}
