#ifndef QUORVANTA_FRAMEWORK_CALCULATOR_CONTRACT_OPTIONS_H_
#define QUORVANTA_FRAMEWORK_CALCULATOR_CONTRACT_OPTIONS_H_

#include <map>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/type_id.h"

namespace quorvanta {
namespace internal {
// Typed access to the options of one node configuration, one cached value
// per options type T (a protobuf message with an `ext` extension of
// CalculatorOptions). When the node's `options` field is present the value
// is its extension of type T (a default T when absent); otherwise it starts
// as a default T and every `node_options` entry holding a T replaces it in
// list order, so the last one wins. The node configuration is not owned and
// must outlive the map. Thread-safe.
class NodeOptionsMap {
 public:
  NodeOptionsMap() = default;
  NodeOptionsMap(const NodeOptionsMap&) = delete;
  NodeOptionsMap& operator=(const NodeOptionsMap&) = delete;

  void Initialize(const CalculatorGraphConfig::Node& node) {
    absl::MutexLock lock(&mutex_);
    node_ = &node;
    values_.clear();
  }

  // The options of type T; valid as long as the map.
  template <class T>
  const T& Get() const {
    absl::MutexLock lock(&mutex_);
    std::shared_ptr<const void>& value = values_[TypeIdFor<T>()];
    if (value == nullptr) {
      auto options = std::make_shared<T>();
      if (node_ != nullptr) ReadOptions(*node_, options.get());
      value = std::move(options);
    }
    return *static_cast<const T*>(value.get());
  }

 private:
  template <class T>
  static void ReadOptions(const CalculatorGraphConfig::Node& node, T* result) {
    if (node.has_options()) {
      *result = node.options().GetExtension(T::ext);
      return;
    }
    for (const auto& any : node.node_options()) {
      if (any.template Is<T>()) any.UnpackTo(result);
    }
  }

  mutable absl::Mutex mutex_;
  const CalculatorGraphConfig::Node* node_ ABSL_GUARDED_BY(mutex_) = nullptr;
  mutable std::map<TypeId, std::shared_ptr<const void>> values_
      ABSL_GUARDED_BY(mutex_);
};
}  // namespace internal
}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_CALCULATOR_CONTRACT_OPTIONS_H_
