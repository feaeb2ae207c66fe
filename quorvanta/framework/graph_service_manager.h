#ifndef QUORVANTA_FRAMEWORK_GRAPH_SERVICE_MANAGER_H_
#define QUORVANTA_FRAMEWORK_GRAPH_SERVICE_MANAGER_H_

#include <map>
#include <string>

#include "absl/status/status.h"
#include "quorvanta/framework/graph_service.h"
#include "quorvanta/framework/packet.h"

namespace quorvanta {
// Service packets by service key. The graph keeps one for the whole graph
// and each node's CalculatorState one for the services it asked for. Not
// thread-safe: written before a run and only read while it lasts.
class GraphServiceManager {
 public:
  using ServiceMap = std::map<std::string, Packet>;

  // Stores `packet` for `service`, replacing an earlier one. Always OK.
  absl::Status SetServicePacket(const GraphServiceBase& service, Packet packet);
  // The packet stored for `service`, or an empty packet.
  Packet GetServicePacket(const GraphServiceBase& service) const;
  const ServiceMap& ServicePackets() const { return service_packets_; }

 private:
  ServiceMap service_packets_;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_GRAPH_SERVICE_MANAGER_H_
