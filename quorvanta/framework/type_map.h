#ifndef QUORVANTA_FRAMEWORK_TYPE_MAP_H_
#define QUORVANTA_FRAMEWORK_TYPE_MAP_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/type_id.h"

namespace quorvanta {

namespace packet_internal {
class HolderBase;
}  // namespace packet_internal

// What the type registry knows about one registered payload type.
struct QuorvantaTypeData {
  using SerializeFn = std::function<absl::Status(
      const packet_internal::HolderBase& holder, std::string* output)>;
  using DeserializeFn = std::function<absl::Status(
      const std::string& encoding,
      std::unique_ptr<packet_internal::HolderBase>* holder)>;

  // tool::GetTypeHash<T>() of the registered type.
  size_t type_id = 0;
  // The registered name, for example "::quorvanta::Timestamp".
  std::string type_string;
  // Optional; stored, never called by the framework itself.
  SerializeFn serialize_fn;
  DeserializeFn deserialize_fn;
};

namespace type_map_internal {

// A process-wide map from `KeyType` to the QuorvantaTypeData registered under
// it, together with the site ("file:lineN") of the registration. `MapName`
// makes each map a distinct singleton. Written only by ValueInserter objects
// during static initialisation (under the map's mutex); read without a lock.
template <typename MapName, typename KeyType>
class StaticMap {
 public:
  StaticMap(const StaticMap&) = delete;
  StaticMap& operator=(const StaticMap&) = delete;

  // The data registered under `key`, or null. Takes no lock: every
  // registration happens during static initialisation, before any lookup.
  static const QuorvantaTypeData* GetValue(const KeyType& key)
      ABSL_NO_THREAD_SAFETY_ANALYSIS;

  // Registers `value` under `key` when constructed. Re-registering a key with
  // inconsistent type ids or type strings, or redefining serialization
  // functions, is fatal; other re-registrations are kept or replaced with a
  // warning.
  class ValueInserter {
   public:
    ValueInserter(const char* file_and_line, const KeyType& key,
                  const QuorvantaTypeData& value);
  };

 protected:
  StaticMap() = default;

 private:
  // Created on first use and never destroyed.
  static StaticMap* GetMap();

  quorvanta::Mutex mutex_;
  // key -> (registration site, data).
  std::map<KeyType, std::pair<std::string, QuorvantaTypeData>> internal_map_
      ABSL_GUARDED_BY(mutex_);
};

}  // namespace type_map_internal

// The registry of types by TypeId::hash_code().
class PacketTypeIdToQuorvantaTypeData
    : public type_map_internal::StaticMap<PacketTypeIdToQuorvantaTypeData,
                                          size_t> {};
// The registry of types by registered type string.
class PacketTypeStringToQuorvantaTypeData
    : public type_map_internal::StaticMap<PacketTypeStringToQuorvantaTypeData,
                                          std::string> {};

namespace type_map_internal {
// Both maps are instantiated once, in the library, so that every module of
// the process shares the same two singletons.
extern template class StaticMap<PacketTypeIdToQuorvantaTypeData, size_t>;
extern template class StaticMap<PacketTypeStringToQuorvantaTypeData,
                                std::string>;
}  // namespace type_map_internal

// The registered type string of `type_id`, or null when it is not registered.
const std::string* QuorvantaTypeStringFromTypeId(TypeId type_id);

template <typename T>
const std::string* QuorvantaTypeString() {
  return QuorvantaTypeStringFromTypeId(TypeIdFor<T>());
}

// The registered type string when there is one, else the demangled platform
// name. Every type-mismatch message names types this way.
std::string QuorvantaTypeStringOrDemangled(TypeId type_id);

template <typename T>
std::string QuorvantaTypeStringOrDemangled() {
  return QuorvantaTypeStringOrDemangled(TypeIdFor<T>());
}

namespace type_map_internal {
// Registers T under `type_string` in both maps.
template <typename T>
struct TypeRegistration {
  TypeRegistration(const char* file_and_line, const char* type_string,
                   QuorvantaTypeData::SerializeFn serialize_fn,
                   QuorvantaTypeData::DeserializeFn deserialize_fn) {
    QuorvantaTypeData data;
    data.type_id = tool::GetTypeHash<T>();
    data.type_string = type_string;
    data.serialize_fn = std::move(serialize_fn);
    data.deserialize_fn = std::move(deserialize_fn);
    PacketTypeIdToQuorvantaTypeData::ValueInserter by_id(file_and_line,
                                                         data.type_id, data);
    PacketTypeStringToQuorvantaTypeData::ValueInserter by_string(
        file_and_line, data.type_string, data);
  }
};
}  // namespace type_map_internal

#define QUORVANTA_TYPE_MAP_STRINGIFY_(x) #x
#define QUORVANTA_TYPE_MAP_STRINGIFY(x) QUORVANTA_TYPE_MAP_STRINGIFY_(x)
#define QUORVANTA_TYPE_MAP_CONCAT_(a, b) a##b
#define QUORVANTA_TYPE_MAP_CONCAT(a, b) QUORVANTA_TYPE_MAP_CONCAT_(a, b)

// Registers `type` under the string `type_name` in both type maps at load
// time. `serialize_fn` and `deserialize_fn` are both given or both nullptr.
// A type whose name contains a comma is registered through an alias.
// Use at namespace scope in a .cc file.
#define QUORVANTA_REGISTER_TYPE(type, type_name, serialize_fn, deserialize_fn) \
  static ::quorvanta::type_map_internal::TypeRegistration<type>                \
  QUORVANTA_TYPE_MAP_CONCAT(quorvanta_type_registration_, __COUNTER__)(        \
      __FILE__ ":line" QUORVANTA_TYPE_MAP_STRINGIFY(__LINE__), type_name,      \
      serialize_fn, deserialize_fn)

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TYPE_MAP_H_
