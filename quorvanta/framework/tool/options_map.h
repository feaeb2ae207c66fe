#ifndef QUORVANTA_FRAMEWORK_TOOL_OPTIONS_MAP_H_
#define QUORVANTA_FRAMEWORK_TOOL_OPTIONS_MAP_H_

#include <memory>
#include <type_traits>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "glog/logging.h"
#include "google/protobuf/any.pb.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_options.pb.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/type_id.h"

namespace quorvanta {
namespace tool {

namespace options_map_internal {
// Whether T declares an extension `ext` of CalculatorOptions.
template <typename T, typename = void>
struct HasCalculatorOptionsExtension : std::false_type {};
template <typename T>
struct HasCalculatorOptionsExtension<
    T, std::void_t<decltype(std::declval<const CalculatorOptions&>()
                                .GetExtension(T::ext))>> : std::true_type {};
}  // namespace options_map_internal

// The options of type T (a protobuf message) of a node. When the node's
// `options` field is present, they are its extension of type T, or a default
// T when it has none. Otherwise every `node_options` entry holding a T is
// read in list order, each replacing the previous one, so the last wins; an
// entry that does not parse is logged and skipped.
template <typename T>
T GetOptionsFromNode(const CalculatorGraphConfig::Node& node) {
  T result;
  if (node.has_options()) {
    if constexpr (options_map_internal::HasCalculatorOptionsExtension<
                      T>::value) {
      if (node.options().HasExtension(T::ext)) {
        result = node.options().GetExtension(T::ext);
      }
    }
    return result;
  }
  for (const google::protobuf::Any& any : node.node_options()) {
    if (!any.Is<T>()) continue;
    T value;
    if (any.UnpackTo(&value)) {
      result = std::move(value);
    } else {
      LOG(ERROR) << "Cannot parse the options " << any.type_url()
                 << " of node \"" << node.name() << "\"";
    }
  }
  return result;
}

// Whether the node carries options of type T, by extension or as an Any.
template <typename T>
bool NodeHasOptions(const CalculatorGraphConfig::Node& node) {
  if (node.has_options()) {
    if constexpr (options_map_internal::HasCalculatorOptionsExtension<
                      T>::value) {
      return node.options().HasExtension(T::ext);
    }
    return false;
  }
  for (const google::protobuf::Any& any : node.node_options()) {
    if (any.Is<T>()) return true;
  }
  return false;
}

// Typed access to the options of one node configuration, read by
// GetOptionsFromNode() once per options type and cached. The node
// configuration is not owned and must outlive the map.
// Thread-safe: Get() may be called concurrently; references it returns stay
// valid as long as the map.
class OptionsMap {
 public:
  OptionsMap() = default;
  // A copy reads the same node configuration; it reads its values anew.
  OptionsMap(const OptionsMap& other) { *this = other; }
  OptionsMap& operator=(const OptionsMap& other) {
    if (this == &other) return *this;
    const CalculatorGraphConfig::Node* node_config = other.node_config();
    quorvanta::MutexLock lock(&mutex_);
    node_config_ = node_config;
    options_.clear();
    return *this;
  }

  // Reads options from `node_config` from now on. Cached values are
  // dropped: references from earlier Get() calls become invalid.
  OptionsMap& Initialize(const CalculatorGraphConfig::Node& node_config) {
    quorvanta::MutexLock lock(&mutex_);
    node_config_ = &node_config;
    options_.clear();
    return *this;
  }

  // The node's options of type T; a default T when it has none or the map
  // was not initialized.
  template <typename T>
  const T& Get() const {
    quorvanta::MutexLock lock(&mutex_);
    return *GetLocked<T>();
  }

  // The node configuration, or null before Initialize().
  const CalculatorGraphConfig::Node* node_config() const {
    quorvanta::MutexLock lock(&mutex_);
    return node_config_;
  }

  // Whether the node carries options of type T.
  template <typename T>
  bool Has() const {
    quorvanta::MutexLock lock(&mutex_);
    return node_config_ != nullptr && NodeHasOptions<T>(*node_config_);
  }

 protected:
  template <typename T>
  T* GetLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    std::shared_ptr<void>& slot = options_[TypeIdFor<T>()];
    if (slot == nullptr) {
      slot = std::make_shared<T>(
          node_config_ == nullptr ? T() : GetOptionsFromNode<T>(*node_config_));
    }
    return static_cast<T*>(slot.get());
  }

  mutable quorvanta::Mutex mutex_;
  const CalculatorGraphConfig::Node* node_config_ ABSL_GUARDED_BY(mutex_) =
      nullptr;
  // One value per options type; values are never removed while the map
  // reads the same node, so references to them stay valid.
  mutable absl::flat_hash_map<TypeId, std::shared_ptr<void>> options_
      ABSL_GUARDED_BY(mutex_);
};

// An OptionsMap whose cached values may be replaced or edited.
class MutableOptionsMap : public OptionsMap {
 public:
  MutableOptionsMap& Initialize(
      const CalculatorGraphConfig::Node& node_config) {
    OptionsMap::Initialize(node_config);
    return *this;
  }

  // Replaces the cached options of type T; references from Get() see it.
  template <typename T>
  void Set(const T& value) {
    quorvanta::MutexLock lock(&mutex_);
    *GetLocked<T>() = value;
  }

  // The cached options of type T, for editing. Not synchronised with
  // readers of the same value.
  template <typename T>
  T* GetMutable() {
    quorvanta::MutexLock lock(&mutex_);
    return GetLocked<T>();
  }
};

}  // namespace tool
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TOOL_OPTIONS_MAP_H_
