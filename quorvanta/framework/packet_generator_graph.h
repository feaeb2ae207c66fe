#ifndef QUORVANTA_FRAMEWORK_PACKET_GENERATOR_GRAPH_H_
#define QUORVANTA_FRAMEWORK_PACKET_GENERATOR_GRAPH_H_

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {

// Runs the packet generators of a validated graph. Initialize runs once, with
// the side packets given to the graph's initialisation (the base packets):
// every generator that can run from them alone, directly or through other
// such generators, runs there and its outputs join the base packets. The
// remaining (non-base) generators run in RunGraphSetup, before each run, on
// the base packets plus the run's extra side packets; those that still lack
// an input are handed back, to be run as nodes of the run.
//
// Generators of one pass run on the executor given to Initialize,
// concurrently where their inputs allow, or on the calling thread when it is
// null. Owned by the graph. Initialize must be called once, before anything
// else; afterwards the object is only read, so RunGraphSetup may be called
// from several threads at once.
class PacketGeneratorGraph {
 public:
  PacketGeneratorGraph() = default;
  PacketGeneratorGraph(const PacketGeneratorGraph&) = delete;
  PacketGeneratorGraph& operator=(const PacketGeneratorGraph&) = delete;
  virtual ~PacketGeneratorGraph();

  // Stores `validated_graph` and `executor` (neither owned; both must outlive
  // this object; `executor` may be null) and runs every generator that can
  // run from `input_side_packets`. Fails when a given side packet is also
  // produced inside the graph, or when a generator fails (all failures
  // combined under "PacketGeneratorGraph failed.").
  virtual absl::Status Initialize(
      const ValidatedGraphConfig* validated_graph, Executor* executor,
      const std::map<std::string, Packet>& input_side_packets);

  // Sets up a run: *output_side_packets becomes the base packets plus
  // `input_side_packets` plus the outputs of the non-base generators that can
  // run from them; *non_scheduled_generators (may be null) lists, ascending,
  // the generators that still cannot run. Fails when an extra side packet has
  // a base packet's name (AlreadyExists "Side packet "<name>" was defined
  // twice."), is produced inside the graph, when required side packets are
  // missing or mistyped, or when a generator fails; *output_side_packets then
  // holds what was produced before the failure.
  virtual absl::Status RunGraphSetup(
      const std::map<std::string, Packet>& input_side_packets,
      std::map<std::string, Packet>* output_side_packets,
      std::vector<int>* non_scheduled_generators) const;

  // The side packets given to Initialize plus its generators' outputs.
  virtual const std::map<std::string, Packet>& BasePackets() const {
    return base_packets_;
  }

  // The indices, ascending, of the generators (in the validated graph's
  // list) that did not run in Initialize.
  virtual const std::vector<int>& NonBaseGenerators() const {
    return non_base_generators_;
  }

  // Runs one pass over the generators: with `initial`, over all of them;
  // otherwise over the non-base ones. Outputs are added to
  // *output_side_packets, and *non_scheduled_generators receives, ascending,
  // the generators of the pass that could not run.
  absl::Status ExecuteGenerators(
      std::map<std::string, Packet>* output_side_packets,
      std::vector<int>* non_scheduled_generators, bool initial) const;

 private:
  const ValidatedGraphConfig* validated_graph_ = nullptr;
  Executor* executor_ = nullptr;
  std::map<std::string, Packet> base_packets_;
  std::vector<int> non_base_generators_;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_PACKET_GENERATOR_GRAPH_H_
