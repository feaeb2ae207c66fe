#ifndef QUORVANTA_FRAMEWORK_PACKET_TYPE_H_
#define QUORVANTA_FRAMEWORK_PACKET_TYPE_H_

#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/type_id.h"
#include "quorvanta/framework/type_map.h"

namespace quorvanta {

// The type contract of one input stream, output stream or side packet: an
// exact type, one of several types, any type, no packets at all, or the same
// type as another declared entry, plus whether the entry may be left
// unconnected.
//
// A same-as entry points to another PacketType that it does not own; that
// entry must outlive every use of the pointing one. Built on one thread while
// a contract is filled, then only read (reads are thread-safe).
class PacketType {
 public:
  // A list of allowed types, with an optional registered name for the set.
  struct MultiType {
    std::vector<TypeId> types;
    const std::string* registered_type_name = nullptr;
  };
  // Refers to the root of another PacketType's same-as chain.
  struct SameAs {
    const PacketType* other;
  };
  struct SpecialType;
  // What an entry allows. std::monostate means the entry was never set.
  using TypeSpec =
      std::variant<std::monostate, TypeId, MultiType, SameAs, SpecialType>;
  using AcceptsTypeFn = absl::Status (*)(const TypeSpec& type);
  // "[Any Type]" or "[No Type]": a display name and the function deciding
  // which other specifications it accepts.
  struct SpecialType {
    const char* name;
    AcceptsTypeFn accept_fn;
  };

  // An entry that was never set: not initialised, and IsNone().
  PacketType() = default;
  // Not copyable: other entries may hold same-as pointers to this one.
  PacketType(const PacketType&) = delete;
  PacketType& operator=(const PacketType&) = delete;

  // Exactly the type T.
  template <typename T>
  PacketType& Set() {
    type_spec_ = TypeIdFor<T>();
    return *this;
  }
  // Exactly the type `type_id`.
  PacketType& SetType(TypeId type_id);
  // Any one of the types T..., e.g. SetOneOf<int, float>().
  template <typename... T>
  PacketType& SetOneOf() {
    return SetOneOf({TypeIdFor<T>()...});
  }
  // Any one of `types`; `registered_type_name`, when not null, names the set
  // and must outlive this entry.
  PacketType& SetOneOf(absl::Span<const TypeId> types,
                       const std::string* registered_type_name = nullptr);
  // Any type.
  PacketType& SetAny();
  // No packets at all.
  PacketType& SetNone();
  // The same type as the root of `other`'s same-as chain. When that root is
  // this entry itself, the entry becomes any type, so no cycle can form.
  // REQUIRES: `other` is not null and outlives this entry.
  PacketType& SetSameAs(const PacketType* other);
  // Marks the entry optional (it may be left unconnected).
  PacketType& Optional();

  bool IsInitialized() const;
  bool IsAny() const;
  // True for the no-type special type and for an entry that was never set.
  bool IsNone() const;
  bool IsOneOf() const;
  bool IsExactType() const;
  bool IsOptional() const { return optional_; }

  // Follows same-as links to the first entry that is not same-as (this entry
  // when it is not same-as).
  const PacketType* GetSameAs() const;
  PacketType* GetSameAs();
  // The direct same-as target, or null when this entry is not same-as.
  const PacketType* SameAsPtr() const;

  // The registered type string of the allowed type, or null.
  const std::string* RegisteredTypeName() const;
  // A readable name of what is allowed, for messages.
  std::string DebugTypeName() const;

  // OK when `packet` satisfies this contract; otherwise an error naming both
  // types.
  absl::Status Validate(const Packet& packet) const;

  // Whether a stream of this type can be connected to one of `other`'s type.
  bool IsConsistentWith(const PacketType& other) const;

  // "OneOf<" + the names of `types` joined by ", " + ">".
  static std::string TypeNameForOneOf(absl::Span<const TypeId> types);

 private:
  TypeSpec type_spec_;
  bool optional_ = false;
};

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_PACKET_TYPE_H_
