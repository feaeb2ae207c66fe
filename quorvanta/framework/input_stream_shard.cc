#include "quorvanta/framework/input_stream_shard.h"

#include <utility>

#include "glog/logging.h"

namespace quorvanta {
const Packet& InputStreamShard::Value() const {
  return packet_queue_.empty() ? empty_packet_ : packet_queue_.front();
}

Packet& InputStreamShard::Value() {
  return packet_queue_.empty() ? empty_packet_ : packet_queue_.front();
}

const std::string& InputStreamShard::Name() const {
  static const std::string* const kNoName = new std::string();
  return name_ != nullptr ? *name_ : *kNoName;
}

void InputStreamShard::AddPacket(Packet&& value, bool is_done) {
  // A packet after the end of the stream would be silently read as data.
  // Empty packets only carry a bound and are still allowed.
  CHECK(!is_done_ || value.IsEmpty());
  packet_queue_.push_back(std::move(value));
  is_done_ = is_done;
}

void InputStreamShard::ClearCurrentPacket() {
  if (!packet_queue_.empty()) {
    packet_queue_.pop_front();
  }
}
}  // namespace quorvanta
