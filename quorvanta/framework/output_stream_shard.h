#ifndef QUORVANTA_FRAMEWORK_OUTPUT_STREAM_SHARD_H_
#define QUORVANTA_FRAMEWORK_OUTPUT_STREAM_SHARD_H_

#include <atomic>
#include <list>
#include <string>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "quorvanta/framework/collection.h"
#include "quorvanta/framework/output_stream.h"
#include "quorvanta/framework/output_stream_spec.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
// The part of one output stream that belongs to one CalculatorContext: what
// the calculator wrote during one invocation. The output stream manager
// resets the shard before each invocation with the stream's bound and closed
// state, and afterwards the output side drains its queue downstream.
//
// Errors (a packet on a closed stream, an illegal timestamp or bound, a type
// mismatch, a header or offset after Open) are not returned: they go to the
// error callback of the stream's OutputStreamSpec, and the shard stays as it
// was. The shard does not check that timestamps increase; the downstream
// input streams reject a packet that goes back in time.
//
// Not thread-safe: a shard belongs to one context, which one invocation uses
// at a time. The OutputStreamSpec is shared with the other shards of the
// stream.
class OutputStreamShard final : public OutputStream {
 public:
  OutputStreamShard() = default;

  // `output_stream_spec` is not owned and must outlive the shard.
  // REQUIRES: `output_stream_spec` is not null.
  void SetSpec(OutputStreamSpec* output_stream_spec);
  OutputStreamSpec* Spec() const { return output_stream_spec_; }

  // The operations below require an OutputStreamSpec (SetSpec()).
  const std::string& Name() const override;
  void AddPacket(const Packet& packet) override;
  void AddPacket(Packet&& packet) override;
  // Accepts any timestamp allowed in a stream and OneOverPostStream(); a
  // lower bound than before is accepted too.
  void SetNextTimestampBound(Timestamp bound) override;
  Timestamp NextTimestampBound() const override {
    return next_timestamp_bound_;
  }
  void Close() override;
  bool IsClosed() const override { return closed_; }
  // The offset belongs to the stream: it applies to every later invocation.
  void SetOffset(TimestampDiff offset) override;
  bool OffsetEnabled() const override;
  TimestampDiff Offset() const override;
  void SetHeader(const Packet& header) override;
  const Packet& Header() const override;

  // For the output side of the runtime.

  // Whether nothing was queued since the last Reset().
  bool IsEmpty() const { return output_queue_->empty(); }
  // The timestamp of the last queued packet, or Timestamp::Unset().
  Timestamp LastAddedPacketTimestamp() const {
    return output_queue_->empty() ? Timestamp::Unset()
                                  : output_queue_->back().Timestamp();
  }
  // The bound set during this invocation, by a packet or explicitly;
  // Timestamp::Unset() when nothing set it since the last Reset().
  Timestamp UpdatedNextTimestampBound() const {
    return updated_next_timestamp_bound_;
  }
  // The packets added since the last Reset(), in order of addition. The
  // output side moves or copies them downstream and then empties the list
  // with ClearOutputQueue().
  std::list<Packet>* OutputQueue() { return output_queue_; }
  const std::list<Packet>* OutputQueue() const { return output_queue_; }
  // Prepares the shard for an invocation: empties the queue, takes the
  // stream's current bound and closed state and forgets any updated bound.
  void Reset(Timestamp next_timestamp_bound, bool close) {
    ClearOutputQueue();
    next_timestamp_bound_ = next_timestamp_bound;
    updated_next_timestamp_bound_ = Timestamp::Unset();
    closed_ = close;
  }
  // Empties the queue. Its list nodes, holding empty packets, are kept for
  // later packets (up to a few), so that a steady stream allocates none.
  void ClearOutputQueue() {
    if (output_queue_->empty()) return;
    // The usual case: the one packet was moved downstream, and its node
    // becomes the spare one.
    if (spare_node_->empty() && output_queue_->size() == 1 &&
        output_queue_->front().IsEmpty() &&
        single_node_path_.load(std::memory_order_relaxed)) {
      std::swap(output_queue_, spare_node_);
      return;
    }
    ClearNonEmptyOutputQueue();
  }

  // Whether an invocation's first packet takes, and the clearing of a queue
  // of one packet gives back, the single spare node by exchanging two list
  // pointers instead of splicing one node (a library call); returns the
  // previous setting. On by default; off, every node goes through the list
  // of spare nodes. For tests of the general path; call only while no shard
  // is in use.
  static bool SetSingleNodePathForTesting(bool enabled);

 private:
  // The most list nodes kept for reuse, counting the single spare node.
  static constexpr size_t kMaxSpareNodes = 16;

  // Whether `packet` is added as the only packet of the invocation into the
  // single spare node with nothing else to decide: an open stream, a spare
  // node waiting (only while the single-node path is on), a timestamp allowed
  // in a stream, and a type accepted by the settled check of the stream's
  // OutputStreamSpec.
  bool TakesPacketInline(const Packet& packet) const {
    const OutputStreamSpec* spec = output_stream_spec_;
    return !closed_ && output_queue_->empty() && !spare_node_->empty() &&
           packet.Timestamp().IsAllowedInStream() && spec != nullptr &&
           spec->packet_type != nullptr &&
           spec->packet_type->AcceptsBySettledCheck(packet, spec->packet_check);
  }
  // The rest of AddPacket() after TakesPacketInline(), inline.
  template <typename PacketT>
  void AddPacketInline(PacketT&& packet);
  // AddPacket() of every other packet, out of line.
  void AddPacketChecked(const Packet& packet);
  void AddPacketChecked(Packet&& packet);
  // Appends `packet` to the queue, in a spare node when there is one.
  template <typename PacketT>
  void Enqueue(PacketT&& packet);
  // Adding a packet, shared by the copying and the moving form: errors go to
  // the error callback and leave the shard unchanged.
  template <typename PacketT>
  void AddPacketInternal(PacketT&& packet);
  // AddPacket() of a packet that is empty, has a timestamp not allowed in a
  // stream, or goes to a closed stream: sets the bound or reports the error.
  void AddUnusualPacket(const Packet& packet);
  // Reports a packet whose type does not match the stream's.
  void ReportTypeMismatch(absl::Status type_status);
  // The fatal failure of a stream without a packet type.
  [[noreturn]] void DieWithoutPacketType() const;

  const OutputStreamSpec& spec() const {
    if (ABSL_PREDICT_FALSE(output_stream_spec_ == nullptr)) DieWithoutSpec();
    return *output_stream_spec_;
  }
  // The fatal failure of spec(), kept out of line.
  [[noreturn]] static void DieWithoutSpec();
  // ClearOutputQueue() for a queue that is not empty.
  void ClearNonEmptyOutputQueue();
  // ClearOutputQueue() for a queue that holds packets which are not empty or
  // does not fit among the spare nodes.
  void ClearOutputQueueSlow();

  static std::atomic<bool> single_node_path_;

  OutputStreamSpec* output_stream_spec_ = nullptr;
  // The queue and a list of at most one node holding an empty packet, which
  // the usual invocation (writing one packet) takes for its queue and gives
  // back: the two lists trade places.
  std::list<Packet> lists_[2];
  std::list<Packet>* output_queue_ = &lists_[0];
  std::list<Packet>* spare_node_ = &lists_[1];
  // More nodes for the queue, each holding an empty packet.
  std::list<Packet> spare_nodes_;
  bool closed_ = false;
  Timestamp next_timestamp_bound_;
  Timestamp updated_next_timestamp_bound_;
};

// Inline, so that a calculator adds the usual packet without a call.
template <typename PacketT>
ABSL_ATTRIBUTE_ALWAYS_INLINE inline void OutputStreamShard::AddPacketInline(
    PacketT&& packet) {
  const Timestamp timestamp = packet.Timestamp();
  std::swap(output_queue_, spare_node_);
  output_queue_->front() = std::forward<PacketT>(packet);
  next_timestamp_bound_ = timestamp.NextAllowedInStream();
  updated_next_timestamp_bound_ = next_timestamp_bound_;
}

inline void OutputStreamShard::AddPacket(const Packet& packet) {
  if (ABSL_PREDICT_TRUE(TakesPacketInline(packet))) {
    AddPacketInline(packet);
    return;
  }
  AddPacketChecked(packet);
}

inline void OutputStreamShard::AddPacket(Packet&& packet) {
  if (ABSL_PREDICT_TRUE(TakesPacketInline(packet))) {
    AddPacketInline(std::move(packet));
    return;
  }
  AddPacketChecked(std::move(packet));
}

// One output shard per output stream of a node, over the node's output tag
// map.
using OutputStreamShardSet = internal::Collection<OutputStreamShard>;
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_OUTPUT_STREAM_SHARD_H_
