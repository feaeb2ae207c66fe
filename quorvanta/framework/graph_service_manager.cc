/*
 * Keeps one packet per service key, compared by text, so descriptors with equal keys share an
 * entry.
 */
#include "quorvanta/framework/graph_service_manager.h"

#include <utility>

namespace quorvanta {
absl::Status GraphServiceManager::SetServicePacket(
    const GraphServiceBase& service, Packet packet) {
  service_packets_[service.key] = std::move(packet);
  return absl::OkStatus();
}

Packet GraphServiceManager::GetServicePacket(
    const GraphServiceBase& service) const {
  auto it = service_packets_.find(service.key);
  // Looks up with find, so a miss adds no entry.
  if (it == service_packets_.end()) return Packet();
  return it->second;
}
}  // namespace quorvanta
