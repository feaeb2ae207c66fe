#ifndef QUORVANTA_FRAMEWORK_PACKET_GENERATOR_H_
#define QUORVANTA_FRAMEWORK_PACKET_GENERATOR_H_

#include "absl/status/status.h"
#include "quorvanta/framework/packet_generator.pb.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/packet_type.h"

namespace quorvanta {
namespace internal {

// What the packet generator registry (PacketGeneratorRegistry) makes for a
// registered generator name: access to the generator's two operations.
class StaticAccessToGenerator {
 public:
  virtual ~StaticAccessToGenerator() = default;

  // Declares the types of the generator's input and output side packets.
  virtual absl::Status FillExpectations(const PacketGeneratorOptions& options,
                                        PacketTypeSet* input_side_packets,
                                        PacketTypeSet* output_side_packets) = 0;

  // Computes the output side packets from the input side packets.
  virtual absl::Status Generate(const PacketGeneratorOptions& options,
                                const PacketSet& input_side_packets,
                                PacketSet* output_side_packets) = 0;
};

}  // namespace internal
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_PACKET_GENERATOR_H_
