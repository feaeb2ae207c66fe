#ifndef QUORVANTA_TESTING_STREAM_HOP_H_
#define QUORVANTA_TESTING_STREAM_HOP_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"

namespace quorvanta {
namespace testing {

// One hop of a packet between two nodes, without a graph: a packet written
// to an output shard is propagated by an in-order output stream handler to
// `num_mirrors` mirrors (default input stream handlers over their queues), and
// each mirror computes its readiness, fills the input set into its context and
// clears it again, as a node does around Process(). The stream type accepts
// any packet. For benchmarks and budget tests.
//
// Owns its streams and handlers. Not thread-safe.
class StreamHop {
 public:
  explicit StreamHop(int num_mirrors);
  ~StreamHop();
  StreamHop(const StreamHop&) = delete;
  StreamHop& operator=(const StreamHop&) = delete;

  // One hop of a new handle to the same payload, at the next timestamp.
  void Hop();
  // `count` hops. Not inlined, so that a profiler can count its cost alone.
  void RunHops(int64_t count);

 private:
  class InputSide;
  class OutputSide;

  PacketType any_type_;
  std::vector<std::unique_ptr<InputSide>> inputs_;
  std::unique_ptr<OutputSide> output_;
  const Packet payload_;
  int64_t next_timestamp_ = 0;
};

}  // namespace testing
}  // namespace quorvanta

#endif  // QUORVANTA_TESTING_STREAM_HOP_H_
