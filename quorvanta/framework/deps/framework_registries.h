#ifndef QUORVANTA_FRAMEWORK_DEPS_FRAMEWORK_REGISTRIES_H_
#define QUORVANTA_FRAMEWORK_DEPS_FRAMEWORK_REGISTRIES_H_

// The process-wide registries through which configurations name components.
// Each is filled by static registration (QUORVANTA_STATIC_REGISTRATION) in
// the files that define the components; the component types are only
// declared here.

#include <memory>

#include "absl/status/statusor.h"
#include "quorvanta/framework/deps/registration.h"
#include "quorvanta/framework/quorvanta_options.pb.h"

namespace quorvanta {

class CalculatorContextManager;
class Executor;
class InputStreamHandler;
class OutputStreamHandler;
class Subgraph;

namespace internal {
class CalculatorBaseFactory;
class StaticAccessToGenerator;
class StaticAccessToStatusHandler;
}  // namespace internal

namespace packet_internal {
class HolderBase;
}  // namespace packet_internal

namespace tool {
class TagMap;
}  // namespace tool

// Calculators by name, e.g. "PassThroughCalculator".
using CalculatorBaseRegistry =
    GlobalFactoryRegistry<std::unique_ptr<internal::CalculatorBaseFactory>>;

// Input stream handlers by name, e.g. "DefaultInputStreamHandler". The
// factory takes the node's input tag map, its context manager, the handler's
// options and whether the node may run invocations in parallel.
using InputStreamHandlerRegistry = GlobalFactoryRegistry<
    std::unique_ptr<InputStreamHandler>, std::shared_ptr<tool::TagMap>,
    CalculatorContextManager*, const QuorvantaOptions&, bool>;

// Output stream handlers by name, e.g. "InOrderOutputStreamHandler"; the
// factory takes the node's output tag map and otherwise the arguments of the
// input stream handler factory.
using OutputStreamHandlerRegistry = GlobalFactoryRegistry<
    std::unique_ptr<OutputStreamHandler>, std::shared_ptr<tool::TagMap>,
    CalculatorContextManager*, const QuorvantaOptions&, bool>;

// Executor types by name, e.g. "ThreadPoolExecutor". The factory gets the
// executor's options; the caller owns the executor it returns.
using ExecutorRegistry =
    GlobalFactoryRegistry<absl::StatusOr<Executor*>, const QuorvantaOptions&>;

// Packet generators by name.
using PacketGeneratorRegistry =
    GlobalFactoryRegistry<std::unique_ptr<internal::StaticAccessToGenerator>>;

// Status handlers by name.
using StatusHandlerRegistry = GlobalFactoryRegistry<
    std::unique_ptr<internal::StaticAccessToStatusHandler>>;

// Subgraphs by name.
using SubgraphRegistry = GlobalFactoryRegistry<std::unique_ptr<Subgraph>>;

namespace packet_internal {
// Holders of protobuf messages by message type name; used to make a
// packet from a type name and serialized bytes.
using MessageHolderRegistry =
    GlobalFactoryRegistry<std::unique_ptr<HolderBase>>;
}  // namespace packet_internal

}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_DEPS_FRAMEWORK_REGISTRIES_H_
