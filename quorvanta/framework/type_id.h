#ifndef QUORVANTA_FRAMEWORK_TYPE_ID_H_
#define QUORVANTA_FRAMEWORK_TYPE_ID_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <typeinfo>
#include <utility>

#include "quorvanta/framework/port/demangle.h"

namespace quorvanta {

// The identity of a payload type: one word, the address of a per-type
// constant. Every type T has exactly one TypeId value
// in the process (cv-qualified types are distinct types). Ordering and hashes
// are not stable across runs. A plain value; thread-safe.
class TypeId {
 public:
  template <typename T>
  static constexpr TypeId Of() {
    return TypeId(&Tag<T>::get_type_info);
  }

  // The word itself.
  size_t hash_code() const { return reinterpret_cast<uintptr_t>(tag_); }
  // The demangled platform name of the type, for example "int".
  std::string name() const { return Demangle((*tag_)().name()); }

  constexpr bool operator==(TypeId other) const { return tag_ == other.tag_; }
  constexpr bool operator!=(TypeId other) const { return tag_ != other.tag_; }
  // Orders by the word as an unsigned address.
  bool operator<(TypeId other) const { return hash_code() < other.hash_code(); }

  template <typename H>
  friend H AbslHashValue(H h, TypeId type_id) {
    return H::combine(std::move(h), type_id.hash_code());
  }

 private:
  using TypeInfoGetter = const std::type_info& (*)();

  template <typename T>
  static const std::type_info& GetTypeInfo() {
    return typeid(T);
  }

  // The library binds calls to its own functions locally, so a function's
  // address may differ between the library and its users; a variable's
  // address is one per process.
  template <typename T>
  struct Tag {
    static constexpr TypeInfoGetter get_type_info = &GetTypeInfo<T>;
  };

  explicit constexpr TypeId(const TypeInfoGetter* tag) : tag_(tag) {}

  const TypeInfoGetter* tag_;
};

// The TypeId of T.
template <typename T>
constexpr TypeId TypeIdFor() {
  return TypeId::Of<T>();
}

inline std::ostream& operator<<(std::ostream& os, TypeId type_id) {
  return os << type_id.name();
}

namespace tool {
// The key of T in the type registry: TypeIdFor<T>().hash_code().
template <typename T>
size_t GetTypeHash() {
  return TypeIdFor<T>().hash_code();
}
}  // namespace tool

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_TYPE_ID_H_
