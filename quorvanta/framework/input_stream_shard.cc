#include "quorvanta/framework/input_stream_shard.h"

#include <utility>

#include "glog/logging.h"

namespace quorvanta {
InputStreamShard::~InputStreamShard() = default;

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

}  // namespace quorvanta
