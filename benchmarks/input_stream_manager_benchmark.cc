// Measures an input stream's queue: one packet added and then selected per
// iteration, as a node with one input consumes its stream.

#include <cstdint>
#include <list>

#include "benchmark/benchmark.h"
#include "benchmarks/allocation_counter.h"
#include "glog/logging.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/input_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
namespace {

void BM_AddAndPopOnePacket(benchmark::State& state) {
  PacketType any_type;
  any_type.SetAny();
  InputStreamManager manager;
  CHECK(manager.Initialize("in", &any_type, false).ok());
  // The payload is made once; each iteration stamps a new handle to it.
  const Packet payload = MakePacket<int64_t>(7);
  std::list<Packet> packets = {payload};
  int64_t t = 0;
  const int64_t start = benchmarks::NumAllocations();
  for (auto _ : state) {
    packets.front() = payload.At(Timestamp(t));
    bool notify = false;
    CHECK(manager.AddPackets(packets, &notify).ok());
    int num_packets_dropped = 0;
    bool stream_is_done = false;
    Packet popped = manager.PopPacketAtTimestamp(
        Timestamp(t), &num_packets_dropped, &stream_is_done);
    benchmark::DoNotOptimize(popped);
    ++t;
  }
  benchmarks::ReportAllocations(state, start);
}
BENCHMARK(BM_AddAndPopOnePacket);

// As above, but the packet is selected by the queue head straight into an
// input shard, as the default input stream handler schedules a node with
// one input stream, and the shard is cleared as after the invocation.
void BM_AddAndPopQueueHeadIntoShard(benchmark::State& state) {
  PacketType any_type;
  any_type.SetAny();
  InputStreamManager manager;
  CHECK(manager.Initialize("in", &any_type, false).ok());
  InputStreamShard shard;
  const Packet payload = MakePacket<int64_t>(7);
  std::list<Packet> packets = {payload};
  int64_t t = 0;
  const int64_t start = benchmarks::NumAllocations();
  for (auto _ : state) {
    packets.front() = payload.At(Timestamp(t));
    bool notify = false;
    CHECK(manager.MovePackets(&packets, &notify).ok());
    Timestamp timestamp;
    CHECK(manager.PopQueueHeadAtItsTimestamp(&timestamp, &shard));
    benchmark::DoNotOptimize(shard.Value());
    shard.ClearCurrentPacket();
    ++t;
  }
  benchmarks::ReportAllocations(state, start);
}
BENCHMARK(BM_AddAndPopQueueHeadIntoShard);

}  // namespace
}  // namespace quorvanta
