#ifndef QUORVANTA_FRAMEWORK_PACKET_GENERATOR_H_
#define QUORVANTA_FRAMEWORK_PACKET_GENERATOR_H_

#include <memory>

#include "absl/status/status.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/registration.h"
#include "quorvanta/framework/packet_generator.pb.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/packet_type.h"

namespace quorvanta {

// The base of packet generators: components that compute output side
// packets from input side packets once, before the calculators of a run (or,
// when an input is produced by a calculator, as a node of the run). A
// generator class derives from PacketGenerator and provides two static
// functions:
//
//   // Declares the types of the input and output side packets.
//   static absl::Status FillExpectations(
//       const PacketGeneratorOptions& extendable_options,
//       PacketTypeSet* input_side_packets, PacketTypeSet* output_side_packets);
//   // Computes every output side packet from the input side packets.
//   static absl::Status Generate(
//       const PacketGeneratorOptions& extendable_options,
//       const PacketSet& input_side_packets, PacketSet* output_side_packets);
//
// and is made available by name with QUORVANTA_REGISTER_PACKET_GENERATOR.
// Generators are never instantiated; both functions may run concurrently
// for different graphs and must not keep state between calls.
class PacketGenerator {
 public:
  PacketGenerator(const PacketGenerator&) = delete;
  PacketGenerator& operator=(const PacketGenerator&) = delete;

 protected:
  PacketGenerator() = default;
  ~PacketGenerator() = default;
};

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

// The static access of generator class T (see PacketGenerator).
template <class T>
class StaticAccessToGeneratorTyped : public StaticAccessToGenerator {
 public:
  absl::Status FillExpectations(const PacketGeneratorOptions& options,
                                PacketTypeSet* input_side_packets,
                                PacketTypeSet* output_side_packets) override {
    return T::FillExpectations(options, input_side_packets,
                               output_side_packets);
  }

  absl::Status Generate(const PacketGeneratorOptions& options,
                        const PacketSet& input_side_packets,
                        PacketSet* output_side_packets) override {
    return T::Generate(options, input_side_packets, output_side_packets);
  }
};

}  // namespace internal
}  // namespace quorvanta

// Makes generator class `name` available by name when the program or library
// that contains the line is loaded; the registration is never undone. Use it
// at namespace scope with the class name as it is written there (an
// unqualified name is registered as it is; a name qualified with a leading
// "::" is registered with its namespaces).
//   QUORVANTA_REGISTER_PACKET_GENERATOR(MyGenerator);
#define QUORVANTA_REGISTER_PACKET_GENERATOR(name)                              \
  QUORVANTA_STATIC_REGISTRATION(                                               \
      ::quorvanta::PacketGeneratorRegistry, #name, [] {                        \
        return std::unique_ptr<                                                \
            ::quorvanta::internal::StaticAccessToGenerator>(                   \
            std::make_unique<                                                  \
                ::quorvanta::internal::StaticAccessToGeneratorTyped<name>>()); \
      })

#endif  // QUORVANTA_FRAMEWORK_PACKET_GENERATOR_H_
