#ifndef QUORVANTA_TOOLS_REGISTRY_INSPECTOR_H_
#define QUORVANTA_TOOLS_REGISTRY_INSPECTOR_H_

#include <string>

#include "absl/status/statusor.h"

namespace quorvanta {
namespace tools {

// Reports what the process-wide registries hold: the calculators, subgraphs,
// input and output stream handlers, executors, packet generators and status
// handlers registered by the libraries loaded. Stateless; safe to call from
// any thread.
class RegistryInspector {
 public:
  // One section per registry, each name on a line of its own. A name that a
  // registration in namespace quorvanta also made available in short form
  // is listed once, by its short name.
  static std::string ListAll();

  // What is known about `name` in each registry that holds it: for a
  // calculator, the tags and types its contract declares for a node without
  // streams, and for the tags it asks for but such a node lacks, the types it
  // gives them once the node has them; for a subgraph, the streams and side
  // packets of its configuration made for an empty node. NotFound when no
  // registry holds the name.
  static absl::StatusOr<std::string> Describe(const std::string& name);
};

}  // namespace tools
}  // namespace quorvanta

#endif  // QUORVANTA_TOOLS_REGISTRY_INSPECTOR_H_
