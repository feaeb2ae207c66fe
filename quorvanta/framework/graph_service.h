#ifndef QUORVANTA_FRAMEWORK_GRAPH_SERVICE_H_
#define QUORVANTA_FRAMEWORK_GRAPH_SERVICE_H_

#include <functional>
#include <string>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "quorvanta/framework/packet.h"

namespace quorvanta {
// Describes an object that a graph provides to its calculators, such as a
// shared resource. Each service is one long-lived descriptor object
// (usually a global constant) identified by its key; calculators ask for
// services in their contract and the graph hands each node the packets of
// the services it asked for.
class GraphServiceBase {
 public:
  // `key` must be unique per service and outlive the descriptor.
  explicit GraphServiceBase(const char* key) : key(key) {}
  GraphServiceBase(const GraphServiceBase&) = delete;
  GraphServiceBase& operator=(const GraphServiceBase&) = delete;
  virtual ~GraphServiceBase();

  // Makes the packet used when the graph was not given one for this
  // service; an error when the service cannot be made by default.
  virtual absl::StatusOr<Packet> CreateDefaultObject() const = 0;

  const char* const key;
};

// Whether a GraphService<T> may be created with T's default constructor when
// the graph is not given an object.
enum class GraphServiceDefaultInit {
  kDisallowDefaultInitialization,
  kAllowDefaultInitialization,
};

// A service whose packets hold a T.
template <typename T>
class GraphService : public GraphServiceBase {
 public:
  using type = T;

  explicit GraphService(
      const char* key,
      GraphServiceDefaultInit default_init =
          GraphServiceDefaultInit::kDisallowDefaultInitialization)
      : GraphServiceBase(key), default_init_(default_init) {}

  absl::StatusOr<Packet> CreateDefaultObject() const override {
    if constexpr (std::is_default_constructible_v<T>) {
      if (default_init_ ==
          GraphServiceDefaultInit::kAllowDefaultInitialization) {
        return MakePacket<T>();
      }
    }
    return absl::FailedPreconditionError(absl::StrCat(
        "Service \"", key, "\" does not allow default initialization."));
  }

 private:
  const GraphServiceDefaultInit default_init_;
};

// A calculator's request for a service, recorded in its contract: the
// service and whether the calculator can run without it.
class GraphServiceRequest {
 public:
  explicit GraphServiceRequest(const GraphServiceBase& service)
      : service_(service) {}

  // Marks the request optional: the node runs even when the service is
  // neither provided nor creatable by default.
  GraphServiceRequest& Optional() {
    optional_ = true;
    return *this;
  }
  const GraphServiceBase& Service() const { return service_.get(); }
  bool IsOptional() const { return optional_; }

 private:
  std::reference_wrapper<const GraphServiceBase> service_;
  bool optional_ = false;
};
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_GRAPH_SERVICE_H_
