#ifndef QUORVANTA_FRAMEWORK_PACKET_TYPE_H_
#define QUORVANTA_FRAMEWORK_PACKET_TYPE_H_

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "quorvanta/framework/collection.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_set.h"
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
  // which other type contracts it accepts.
  struct SpecialType {
    const char* name;
    AcceptsTypeFn accept_fn;
  };

  // The accept function of the any-type special type: accepts every type.
  static absl::Status AcceptAnyType(const TypeSpec& type);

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
  // types. Any type, an exact type and a same-as chain ending in either are
  // decided inline; everything else, and every failure, by the full routine.
  absl::Status Validate(const Packet& packet) const {
    if (ABSL_PREDICT_TRUE(AcceptsFast(packet))) return absl::OkStatus();
    return ValidateFully(packet);
  }

  // The inline decision of Validate() made once for a contract that no
  // longer changes (a stream's type during a run): the same-as chain is
  // followed when the check is made, not at every packet. Made by
  // MakeSettledCheck(); a default one decides nothing inline.
  class SettledCheck {
   public:
    SettledCheck() = default;

   private:
    friend class PacketType;
    enum class Kind : unsigned char { kFullRoutine, kAny, kExact };

    // The contract the check was made from.
    const PacketType* owner_ = nullptr;
    Kind kind_ = Kind::kFullRoutine;
    TypeId type_id_ = TypeId::Of<void>();
  };

  // The check of this contract as it is now. It decides nothing inline when
  // inline validation is off, or when the chain ends in anything but any
  // type or an exact type.
  SettledCheck MakeSettledCheck() const;

  // Validate() with the chain followed by `check` beforehand: the same
  // result, as long as this contract and every entry of its chain are as
  // they were when `check` was made from it. A check made from another
  // contract decides nothing inline.
  absl::Status Validate(const Packet& packet, const SettledCheck& check) const {
    if (ABSL_PREDICT_TRUE(AcceptsBySettledCheck(packet, check))) {
      return absl::OkStatus();
    }
    return ValidateFully(packet);
  }
  // Whether Validate(packet, check) decides inline that `packet` is accepted;
  // false when the full routine decides.
  bool AcceptsBySettledCheck(const Packet& packet,
                             const SettledCheck& check) const {
    if (check.owner_ != this || packet.IsEmpty()) return false;
    return check.kind_ == SettledCheck::Kind::kAny ||
           (check.kind_ == SettledCheck::Kind::kExact &&
            packet_internal::GetHolder(packet)->GetTypeId() == check.type_id_);
  }

  // Whether Validate() decides the common cases inline (the default); returns
  // the previous setting. For tests of the full routine; call only while no
  // thread validates.
  static bool SetInlineValidationForTesting(bool enabled);

  // Whether a stream of this type can be connected to one of `other`'s type.
  bool IsConsistentWith(const PacketType& other) const;

  // "OneOf<" + the names of `types` joined by ", " + ">".
  static std::string TypeNameForOneOf(absl::Span<const TypeId> types);

 private:
  // True when `packet` surely satisfies the contract; false when the full
  // routine has to decide.
  bool AcceptsFast(const Packet& packet) const {
    if (!inline_validation_.load(std::memory_order_relaxed) ||
        packet.IsEmpty()) {
      return false;
    }
    // Connected streams link their types into same-as chains (an output
    // same as its input, which is the same as the upstream output, ...).
    const TypeSpec* spec = &type_spec_;
    while (const SameAs* same_as = std::get_if<SameAs>(spec)) {
      spec = &same_as->other->type_spec_;
    }
    if (const TypeId* exact = std::get_if<TypeId>(spec)) {
      return packet_internal::GetHolder(packet)->GetTypeId() == *exact;
    }
    if (const SpecialType* special = std::get_if<SpecialType>(spec)) {
      return special->accept_fn == &AcceptAnyType;
    }
    return false;
  }
  absl::Status ValidateFully(const Packet& packet) const;

  static std::atomic<bool> inline_validation_;

  TypeSpec type_spec_;
  bool optional_ = false;
};

// The error handler of PacketTypeSet. A lookup of an undeclared tag or index
// gets a scratch PacketType instead of ending the process, so a contract may
// go on setting types; the undeclared uses are reported later by
// ValidatePacketTypeSet().
class PacketTypeSetErrorHandler {
 public:
  PacketTypeSetErrorHandler() = default;
  PacketTypeSetErrorHandler(const PacketTypeSetErrorHandler&) = delete;
  PacketTypeSetErrorHandler& operator=(const PacketTypeSetErrorHandler&) =
      delete;
  PacketTypeSetErrorHandler(PacketTypeSetErrorHandler&&) = default;
  PacketTypeSetErrorHandler& operator=(PacketTypeSetErrorHandler&&) = default;

  // The scratch entry for (`tag`, `index`); the same one on every request.
  // Fatal after ErrorMessages() was called.
  PacketType& GetFallback(absl::string_view tag, int index);
  const PacketType& GetFallback(absl::string_view tag, int index) const;

  // Whether any fallback was requested.
  bool HasError() const { return missing_ != nullptr; }

  // One "Failed to get tag ..." text per scratch entry that was not marked
  // optional, in key order. REQUIRES: HasError().
  const std::vector<std::string>& ErrorMessages() const;

 private:
  struct Missing {
    // Keyed by tag + ":" + index; std::map keeps the entries' addresses
    // stable while more are added.
    std::map<std::string, PacketType> entries;
    std::vector<std::string> errors;
    bool initialized_errors = false;
  };
  PacketType& Fallback(absl::string_view tag, int index) const;

  mutable std::unique_ptr<Missing> missing_;
};

using PacketTypeSet =
    internal::Collection<PacketType, internal::CollectionStorage::kStoreValue,
                         PacketTypeSetErrorHandler>;

// OK when every entry of `types` is initialised and the contract asked for
// no undeclared entry; otherwise InvalidArgument listing every problem.
absl::Status ValidatePacketTypeSet(const PacketTypeSet& types);

// OK when `packets` has the tag map of `types` and each packet satisfies the
// type with the same id; otherwise the combined failures.
absl::Status ValidatePacketSet(const PacketTypeSet& types,
                               const PacketSet& packets);

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_PACKET_TYPE_H_
