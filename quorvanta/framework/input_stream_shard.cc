/*
 * Returns the borrowed stream name, or one shared empty string while no name is set.
 */
#include "quorvanta/framework/input_stream_shard.h"

namespace quorvanta {
InputStreamShard::~InputStreamShard() = default;

const std::string& InputStreamShard::Name() const {
  // Never deleted, so references to it stay valid even during static destruction.
  static const std::string* const kNoName = new std::string();
  return name_ != nullptr ? *name_ : *kNoName;
}

}  // namespace quorvanta
