#ifndef QUORVANTA_FRAMEWORK_STATUS_HANDLER_H_
#define QUORVANTA_FRAMEWORK_STATUS_HANDLER_H_

#include "absl/status/status.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/quorvanta_options.pb.h"

namespace quorvanta {
namespace internal {

// What the status handler registry (StatusHandlerRegistry) makes for a
// registered status handler name: access to the handler's operations.
class StaticAccessToStatusHandler {
 public:
  virtual ~StaticAccessToStatusHandler() = default;

  // Declares the types of the handler's input side packets.
  virtual absl::Status FillExpectations(const QuorvantaOptions& options,
                                        PacketTypeSet* input_side_packets) = 0;

  // Told the status of a run's preparation, before the run starts.
  virtual absl::Status HandlePreRunStatus(
      const QuorvantaOptions& options, const PacketSet& input_side_packets,
      const absl::Status& pre_run_status) = 0;

  // Told the status of a run, after it has ended.
  virtual absl::Status HandleStatus(const QuorvantaOptions& options,
                                    const PacketSet& input_side_packets,
                                    const absl::Status& run_status) = 0;
};

}  // namespace internal
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_STATUS_HANDLER_H_
