#ifndef QUORVANTA_FRAMEWORK_INPUT_STREAM_SHARD_H_
#define QUORVANTA_FRAMEWORK_INPUT_STREAM_SHARD_H_

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "glog/logging.h"
#include "quorvanta/framework/collection.h"
#include "quorvanta/framework/deps/ring_buffer.h"
#include "quorvanta/framework/input_stream.h"
#include "quorvanta/framework/packet.h"

namespace quorvanta {
// The part of one input stream that belongs to one CalculatorContext. The
// input stream handler names the shard and gives it the stream header when
// the context is wired up, fills it with the packets of one invocation
// (normally one) before the invocation and clears the front packet after it.
// Not thread-safe: a shard belongs to one context, which one invocation uses
// at a time.
class InputStreamShard final : public InputStream {
 public:
  InputStreamShard() = default;
  // Out of line, so that the class's virtual table is in the library only.
  ~InputStreamShard() override;

  // The front packet, or an empty packet when the shard holds none.
  const Packet& Value() const override {
    return num_packets_ == 0 ? empty_packet_ : front_;
  }
  Packet& Value() override {
    return num_packets_ == 0 ? empty_packet_ : front_;
  }
  // True when the stream has no more data after the packets in this shard.
  bool IsDone() const override { return is_done_; }
  // The stream name; empty until SetName() is called.
  const std::string& Name() const;

  // `name` is not owned and must outlive the shard (it is the name held by
  // the stream's input stream manager).
  void SetName(const std::string* name) { name_ = name; }
  void SetHeader(const Packet& header) { header_ = header; }

  // Appends `value` and records whether the stream is done after it.
  // REQUIRES: the shard is not done yet, unless `value` is empty.
  void AddPacket(Packet&& value, bool is_done) {
    // A packet after the end of the stream would be silently read as data.
    // Empty packets only carry a bound and are still allowed.
    CHECK(!is_done_ || value.IsEmpty());
    if (num_packets_ == 0) {
      // `front_` is empty while the shard holds no packet.
      front_.~Packet();
      new (&front_) Packet(std::move(value));
    } else {
      later_packets_.push_back(std::move(value));
    }
    ++num_packets_;
    is_done_ = is_done;
  }
  // Removes the front packet, if there is one.
  void ClearCurrentPacket() {
    if (num_packets_ == 0) return;
    --num_packets_;
    if (later_packets_.empty()) {
      front_.~Packet();
      new (&front_) Packet();
      return;
    }
    front_ = std::move(later_packets_.front());
    later_packets_.pop_front();
  }

 private:
  // The front packet while the shard holds one (an invocation's usual single
  // packet needs no ring), and the packets after it in order.
  Packet front_;
  RingBuffer<Packet> later_packets_;
  size_t num_packets_ = 0;
  Packet empty_packet_;
  const std::string* name_ = nullptr;
  bool is_done_ = false;
};

// One input shard per input stream of a node, over the node's input tag map.
using InputStreamShardSet = internal::Collection<InputStreamShard>;
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_INPUT_STREAM_SHARD_H_
