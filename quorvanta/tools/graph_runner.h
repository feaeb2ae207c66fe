#ifndef QUORVANTA_TOOLS_GRAPH_RUNNER_H_
#define QUORVANTA_TOOLS_GRAPH_RUNNER_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {
namespace tools {

// Runs one graph for the `run` subcommand: feeds graph input streams with
// int packets, gives side packets from text, prints the packets of chosen
// streams, and afterwards prints the profile table and writes the trace as
// Chrome trace-event JSON when asked to. Owned by the command; Run() is
// called once, from one thread (the graph's threads call the printing
// callbacks, which take the runner's lock).
class GraphRunner {
 public:
  struct Options {
    // (graph input stream, N): packets 0..N-1 at timestamps 0..N-1.
    std::vector<std::pair<std::string, int64_t>> feeds;
    // (side packet, text): the text as the first of int, int64, double,
    // float, bool and string that every use of the side packet accepts.
    std::vector<std::pair<std::string, std::string>> side_packets;
    // Streams whose packets are printed, one "STREAM TIMESTAMP VALUE" line
    // each.
    std::vector<std::string> prints;
    // When not empty, the file that receives the trace JSON.
    std::string trace_json_path;
    // Print the per-calculator profile table after the run.
    bool profile = false;
    // Show a progress line (packets per second) on `progress` while running.
    std::ostream* progress = nullptr;
  };

  GraphRunner(Options options, std::ostream* out)
      : options_(std::move(options)), out_(out) {}

  // Runs `validated`, whose configuration must already carry the profiler
  // settings the options need (see ProfilerSettingsFor). Returns the first
  // error: a side packet text no use accepts, a stream that cannot be fed
  // or printed, the graph's own errors, or a trace file that cannot be
  // written.
  absl::Status Run(std::unique_ptr<ValidatedGraphConfig> validated);

  // Sets in `config` what profiling and tracing the options need.
  static void ProfilerSettingsFor(const Options& options,
                                  CalculatorGraphConfig* config);

  // The text of a packet's payload for printing: numbers, bools and strings
  // as such, any other type as "[TYPE]".
  static std::string PayloadText(const Packet& packet);

  // The packet for side packet `name` from `text`, as described in Options.
  static absl::StatusOr<Packet> SidePacketFromText(
      const ValidatedGraphConfig& validated, const std::string& name,
      const std::string& text);

 private:
  Options options_;
  std::ostream* out_;
};

}  // namespace tools
}  // namespace quorvanta

#endif  // QUORVANTA_TOOLS_GRAPH_RUNNER_H_
