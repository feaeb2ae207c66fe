/*
 * Passes an error to the stream's callback; a missing callback ends the process.
 */
#include "quorvanta/framework/output_stream_spec.h"

#include "glog/logging.h"

namespace quorvanta {
void OutputStreamSpec::TriggerErrorCallback(const absl::Status& status) const {
  CHECK(error_callback);
  error_callback(status);
}
}  // namespace quorvanta
