/*
 * Implements the type contracts of streams and side packets and the checks of whole sets of them.
 * A contract is one variant value that the setters replace as a whole, while the optional mark is
 * kept apart from it. Same-as entries hold pointers that are followed to a root when the contract
 * is read, so a change to a root shows through every entry linked to it. The inline checks accept
 * the common cases, and ValidateFully() decides the rest and words the errors. The set-level
 * functions collect every problem before they report.
 */
#include "quorvanta/framework/packet_type.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/tool/status_util.h"

namespace quorvanta {
namespace {

// The accept function doubles as the identity of a special type: comparisons go by this pointer,
// here and in the inline check of the class, and not by the display name.
constexpr PacketType::AcceptsTypeFn AcceptAny = &PacketType::AcceptAnyType;

// The argument is either another contract or the type of a packet wrapped as an exact type. A
// wrapped packet type is not a SpecialType, so every packet is refused, while a no-type or
// any-type contract is accepted as a peer.
absl::Status AcceptNone(const PacketType::TypeSpec& type) {
  const auto* special = std::get_if<PacketType::SpecialType>(&type);
  if (special != nullptr &&
      (special->accept_fn == AcceptNone || special->accept_fn == AcceptAny)) {
    return absl::OkStatus();
  }
  return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
         << "No packets are allowed for type: [No Type]";
}

constexpr PacketType::SpecialType kAnyType = {"[Any Type]", AcceptAny};
constexpr PacketType::SpecialType kNoType = {"[No Type]", AcceptNone};

// The types an exact or one-of contract allows; empty for the others.
absl::Span<const TypeId> TypeList(const PacketType::TypeSpec& type) {
  if (const auto* exact = std::get_if<TypeId>(&type)) {
    // The span points into the variant itself, so it is valid only while `type` is alive and
    // unchanged.
    return absl::Span<const TypeId>(exact, 1);
  }
  if (const auto* multi = std::get_if<PacketType::MultiType>(&type)) {
    return multi->types;
  }
  return {};
}

bool IsSpecialWith(const PacketType::TypeSpec& type,
                   PacketType::AcceptsTypeFn accept_fn) {
  const auto* special = std::get_if<PacketType::SpecialType>(&type);
  return special != nullptr && special->accept_fn == accept_fn;
}

}  // namespace

PacketType& PacketType::SetType(TypeId type_id) {
  type_spec_ = type_id;
  return *this;
}

// The type ids are copied, so the caller's array may go away after the call. The registered name
// is kept as a bare pointer.
PacketType& PacketType::SetOneOf(absl::Span<const TypeId> types,
                                 const std::string* registered_type_name) {
  type_spec_ = MultiType{std::vector<TypeId>(types.begin(), types.end()),
                         registered_type_name};
  return *this;
}

PacketType& PacketType::SetAny() {
  type_spec_ = kAnyType;
  return *this;
}

// Unlike an entry that was never set, this one counts as initialised, although IsNone() is true
// for both.
PacketType& PacketType::SetNone() {
  type_spec_ = kNoType;
  return *this;
}

PacketType& PacketType::SetSameAs(const PacketType* other) {
  CHECK(other != nullptr);
  // The link goes to the root as it is now, which keeps chains short. They still grow when a root
  // is itself linked later: with a -> b, calling b.SetSameAs(&c) gives a -> b -> c.
  const PacketType* root = other->GetSameAs();
  if (root == this) {
    // Pointing at ourselves would make a cycle; "same as myself" accepts
    // whatever the entry is connected to.
    type_spec_ = kAnyType;
  } else {
    type_spec_ = SameAs{root};
  }
  return *this;
}

PacketType& PacketType::Optional() {
  optional_ = true;
  return *this;
}

bool PacketType::IsInitialized() const {
  return !std::holds_alternative<std::monostate>(type_spec_);
}

// This and the other kind queries look at the entry's own value and do not follow links: an entry
// that is same-as an any-type root returns false here. Call them on GetSameAs() to ask about the
// root.
bool PacketType::IsAny() const { return IsSpecialWith(type_spec_, AcceptAny); }

bool PacketType::IsNone() const {
  return !IsInitialized() || IsSpecialWith(type_spec_, AcceptNone);
}

bool PacketType::IsOneOf() const {
  return std::holds_alternative<MultiType>(type_spec_);
}

bool PacketType::IsExactType() const {
  return std::holds_alternative<TypeId>(type_spec_);
}

const PacketType* PacketType::GetSameAs() const {
  const PacketType* type = this;
  // The loop ends because SetSameAs() links only to a root other than the entry itself, so no
  // chain leads back to its start.
  while (const auto* same_as = std::get_if<SameAs>(&type->type_spec_)) {
    type = same_as->other;
  }
  return type;
}

PacketType* PacketType::GetSameAs() {
  // The chain only ever links entries that their owners can modify.
  return const_cast<PacketType*>(
      static_cast<const PacketType*>(this)->GetSameAs());
}

const PacketType* PacketType::SameAsPtr() const {
  const auto* same_as = std::get_if<SameAs>(&type_spec_);
  return same_as == nullptr ? nullptr : same_as->other;
}

const std::string* PacketType::RegisteredTypeName() const {
  // Goes one link at a time until the root answers. Any type, no type and an unset root have no
  // registered name and give null.
  if (const auto* same_as = std::get_if<SameAs>(&type_spec_)) {
    return same_as->other->RegisteredTypeName();
  }
  if (const auto* exact = std::get_if<TypeId>(&type_spec_)) {
    return QuorvantaTypeStringFromTypeId(*exact);
  }
  if (const auto* multi = std::get_if<MultiType>(&type_spec_)) {
    return multi->registered_type_name;
  }
  return nullptr;
}

std::string PacketType::DebugTypeName() const {
  // The name comes from the root directly, so a chain of several links still shows a single "[Same
  // Type As ...]" around it.
  if (std::holds_alternative<SameAs>(type_spec_)) {
    return absl::StrCat("[Same Type As ", GetSameAs()->DebugTypeName(), "]");
  }
  if (const auto* special = std::get_if<SpecialType>(&type_spec_)) {
    return special->name;
  }
  if (const auto* exact = std::get_if<TypeId>(&type_spec_)) {
    return QuorvantaTypeStringOrDemangled(*exact);
  }
  if (const auto* multi = std::get_if<MultiType>(&type_spec_)) {
    return TypeNameForOneOf(multi->types);
  }
  return "[Undefined Type]";
}

std::string PacketType::TypeNameForOneOf(absl::Span<const TypeId> types) {
  return absl::StrCat("OneOf<",
                      absl::StrJoin(types, ", ",
                                    [](std::string* out, TypeId type) {
                                      absl::StrAppend(
                                          out,
                                          QuorvantaTypeStringOrDemangled(type));
                                    }),
                      ">");
}

// Constant-initialised, so the value is in place before any dynamic initialiser, in whatever
// source file, calls the setter.
std::atomic<bool> PacketType::inline_validation_{true};

bool PacketType::SetInlineValidationForTesting(bool enabled) {
  // The exchange hands back the old value, which lets a caller restore it afterwards.
  return inline_validation_.exchange(enabled);
}

// Does the chain walk of the inline check once and stores its outcome. The result is a snapshot:
// it has to be made again after a change to this entry or to one further along its chain.
PacketType::SettledCheck PacketType::MakeSettledCheck() const {
  SettledCheck check;
  // The flag is read here and not again when the check is used, so a check made while inline
  // validation was on keeps deciding inline after it is turned off.
  if (!inline_validation_.load(std::memory_order_relaxed)) return check;
  const TypeSpec* spec = &type_spec_;
  while (const SameAs* same_as = std::get_if<SameAs>(spec)) {
    spec = &same_as->other->type_spec_;
  }
  if (const TypeId* exact = std::get_if<TypeId>(spec)) {
    check.kind_ = SettledCheck::Kind::kExact;
    check.type_id_ = *exact;
  } else if (const SpecialType* special = std::get_if<SpecialType>(spec)) {
    // The no-type contract leaves the check at its default, so its packets reach the full routine,
    // which words the refusal.
    if (special->accept_fn != &AcceptAnyType) return check;
    check.kind_ = SettledCheck::Kind::kAny;
  } else {
    return check;
  }
  // Set only once a kind is decided. With the owner still null the check matches no contract and
  // the full routine takes over.
  check.owner_ = this;
  return check;
}

absl::Status PacketType::AcceptAnyType(const TypeSpec&) {
  return absl::OkStatus();
}

// The order of the tests matters, as each one narrows what the later ones can meet. It decides
// every case alone and gives the same verdict as the inline checks, which only ever accept.
absl::Status PacketType::ValidateFully(const Packet& packet) const {
  if (!IsInitialized()) {
    return absl::InvalidArgumentError(
        "Uninitialized PacketType was used for validation.");
  }
  if (std::holds_alternative<SameAs>(type_spec_)) {
    // An unset root is reported by this second call, since the linked entry itself counts as
    // initialised.
    return GetSameAs()->ValidateFully(packet);
  }
  // Must come before the test for empty packets: with an exact type the packet's own validation
  // words the error for an empty packet too.
  if (const auto* exact = std::get_if<TypeId>(&type_spec_)) {
    return packet.ValidateAsType(*exact);
  }
  if (packet.IsEmpty()) {
    return InvalidArgumentErrorBuilder(QUORVANTA_LOC)
           << "Empty packets are not allowed for type: " << DebugTypeName();
  }
  if (const auto* multi = std::get_if<MultiType>(&type_spec_)) {
    const TypeId stored = packet.GetTypeId();
    for (const TypeId& allowed : multi->types) {
      if (allowed == stored) return absl::OkStatus();
    }
    return absl::InvalidArgumentError(absl::StrCat(
        "The Packet stores \"", packet.DebugTypeName(), "\", but one of ",
        absl::StrJoin(multi->types, ", ",
                      [](std::string* out, TypeId type) {
                        absl::StrAppend(out, "\"",
                                        QuorvantaTypeStringOrDemangled(type),
                                        "\"");
                      }),
        " was requested."));
  }
  // Unset, same-as, exact and one-of contracts have all returned above, so the variant holds a
  // SpecialType and std::get cannot throw.
  const auto& special = std::get<SpecialType>(type_spec_);
  return special.accept_fn(TypeSpec(packet.GetTypeId()));
}

bool PacketType::IsConsistentWith(const PacketType& other) const {
  const TypeSpec& mine = GetSameAs()->type_spec_;
  const TypeSpec& theirs = other.GetSameAs()->type_spec_;
  const absl::Span<const TypeId> my_types = TypeList(mine);
  const absl::Span<const TypeId> their_types = TypeList(theirs);
  // With types listed on both sides one common type is enough: int or float against float is
  // consistent, int against float is not.
  if (!my_types.empty() && !their_types.empty()) {
    for (const TypeId& a : my_types) {
      for (const TypeId& b : their_types) {
        if (a == b) return true;
      }
    }
    return false;
  }
  // At least one side lists no types here. A special type on this side decides first, and the
  // other side's is asked only when this side has none.
  if (const auto* special = std::get_if<SpecialType>(&mine)) {
    return special->accept_fn(theirs).ok();
  }
  if (const auto* special = std::get_if<SpecialType>(&theirs)) {
    return special->accept_fn(mine).ok();
  }
  // Neither side is special, as with an unset contract against int or against another unset one.
  return false;
}

PacketType& PacketTypeSetErrorHandler::GetFallback(absl::string_view tag,
                                                   int index) {
  return Fallback(tag, index);
}

const PacketType& PacketTypeSetErrorHandler::GetFallback(absl::string_view tag,
                                                         int index) const {
  return Fallback(tag, index);
}

PacketType& PacketTypeSetErrorHandler::Fallback(absl::string_view tag,
                                                int index) const {
  // Created on the first undeclared lookup, even a const one, because HasError() reads the mere
  // presence of this object.
  if (missing_ == nullptr) missing_ = std::make_unique<Missing>();
  // Once the messages are built, a new entry would be missing from them, so every further lookup
  // is fatal, even for a known key.
  CHECK(!missing_->initialized_errors);
  return missing_->entries[absl::StrCat(tag, ":", index)];
}

const std::vector<std::string>& PacketTypeSetErrorHandler::ErrorMessages()
    const {
  CHECK(missing_) << "ErrorMessages() can only be called if errors have "
                     "occurred.  Call HasError() before calling this "
                     "function.";
  // The texts are built once. Keys sort as strings, so "OUT:10" comes before "OUT:2".
  if (!missing_->initialized_errors) {
    for (const auto& [key, type] : missing_->entries) {
      if (type.IsOptional()) continue;
      // The tag never contains ':', so the last ':' starts the index.
      const size_t colon = key.rfind(':');
      missing_->errors.push_back(absl::StrCat("Failed to get tag \"",
                                              key.substr(0, colon), "\" index ",
                                              key.substr(colon + 1)));
    }
    missing_->initialized_errors = true;
  }
  return missing_->errors;
}

absl::Status ValidatePacketTypeSet(const PacketTypeSet& types) {
  std::vector<std::string> errors;
  if (types.GetErrorHandler().HasError()) {
    // Building the messages closes the handler, so a later lookup of an undeclared entry in
    // `types` is fatal. With no errors so far the handler is left open.
    errors = types.GetErrorHandler().ErrorMessages();
  }
  for (CollectionItemId id = types.BeginId(); id < types.EndId(); ++id) {
    if (!types.Get(id).IsInitialized()) {
      const auto tag_index = types.TagAndIndexFromId(id);
      errors.push_back(absl::StrCat("Tag \"", tag_index.first, "\" index ",
                                    tag_index.second, " was not expected."));
    }
  }
  if (errors.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "ValidatePacketTypeSet failed:\n", absl::StrJoin(errors, "\n")));
}

absl::Status ValidatePacketSet(const PacketTypeSet& types,
                               const PacketSet& packets) {
  // Equal tag maps make an id mean the same entry in both sets, which the loop below relies on
  // when it uses one id for both.
  if (!types.TagMap()->SameAs(*packets.TagMap())) {
    return absl::InvalidArgumentError(
        absl::StrCat("TagMaps do not match.  PacketTypeSet TagMap:\n",
                     types.TagMap()->DebugString(), "\n\nPacketSet TagMap:\n",
                     packets.TagMap()->DebugString()));
  }
  std::vector<absl::Status> failures;
  for (CollectionItemId id = types.BeginId(); id < types.EndId(); ++id) {
    // The optional mark plays no part here: an empty packet fails even for an optional entry.
    absl::Status status = types.Get(id).Validate(packets.Get(id));
    if (!status.ok()) {
      const auto tag_index = types.TagAndIndexFromId(id);
      failures.push_back(tool::AddStatusPrefix(
          absl::StrCat("Packet \"", types.TagMap()->Names()[id.value()],
                       "\" with tag \"", tag_index.first, "\" and index ",
                       tag_index.second, " failed validation.  "),
          status));
    }
  }
  if (failures.empty()) return absl::OkStatus();
  return tool::CombinedStatus("ValidatePacketSet failed:", failures);
}

}  // namespace quorvanta
