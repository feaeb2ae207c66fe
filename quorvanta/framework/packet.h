#ifndef QUORVANTA_FRAMEWORK_PACKET_H_
#define QUORVANTA_FRAMEWORK_PACKET_H_

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "google/protobuf/message_lite.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/type_id.h"
#include "quorvanta/framework/type_map.h"

namespace quorvanta {

class Packet;

namespace packet_internal {

template <typename T>
class Holder;

// The owner of one immutable payload of a type known only at run time. Shared
// by the packets that carry the payload; destroyed with the last of them.
class HolderBase {
 public:
  HolderBase() = default;
  HolderBase(const HolderBase&) = delete;
  HolderBase& operator=(const HolderBase&) = delete;
  virtual ~HolderBase();

  // QuorvantaTypeStringOrDemangled() of the payload type.
  virtual std::string DebugTypeName() const = 0;
  // The registered type string of the payload type, or "" when unregistered.
  virtual std::string RegisteredTypeName() const = 0;
  virtual TypeId GetTypeId() const = 0;
  // The payload as a protobuf message, or null when it is not one.
  virtual const google::protobuf::MessageLite* GetProtoMessageLite() const = 0;
  // The addresses of the elements of a payload that is a vector of protobuf
  // messages, in order; InvalidArgument for any other payload.
  virtual absl::StatusOr<std::vector<const google::protobuf::MessageLite*>>
  GetVectorOfProtoMessageLite() const = 0;
  // Whether the payload is owned by something outside this holder.
  virtual bool HasForeignOwner() const { return false; }
  // The address of the payload; the identity of a packet's data.
  virtual const void* PayloadAddress() const = 0;

  template <typename T>
  bool PayloadIsOfType() const {
    return GetTypeId() == TypeIdFor<T>();
  }
  // This holder as a Holder<T> when the payload is of type T, else null.
  template <typename T>
  const Holder<T>* As() const {
    return PayloadIsOfType<T>() ? static_cast<const Holder<T>*>(this) : nullptr;
  }
};

template <typename T>
struct IsVectorOfProtoMessages : std::false_type {};
template <typename M, typename A>
struct IsVectorOfProtoMessages<std::vector<M, A>>
    : std::is_base_of<google::protobuf::MessageLite, M> {};

// Owns a heap-allocated constant T (array types are deleted with delete[]).
template <typename T>
class Holder : public HolderBase {
 public:
  // Takes ownership of `ptr`. REQUIRES: `ptr` != null.
  explicit Holder(const T* ptr) : ptr_(ptr) {}
  ~Holder() override {
    if constexpr (std::is_array_v<T>) {
      delete[] reinterpret_cast<const std::remove_extent_t<T>*>(ptr_);
    } else {
      delete ptr_;
    }
  }

  const T* data() const { return ptr_; }

  std::string DebugTypeName() const override {
    return QuorvantaTypeStringOrDemangled<T>();
  }
  std::string RegisteredTypeName() const override {
    const std::string* type_string = QuorvantaTypeString<T>();
    return type_string == nullptr ? std::string() : *type_string;
  }
  TypeId GetTypeId() const override { return TypeIdFor<T>(); }
  const google::protobuf::MessageLite* GetProtoMessageLite() const override {
    if constexpr (std::is_base_of_v<google::protobuf::MessageLite, T>) {
      return ptr_;
    } else {
      return nullptr;
    }
  }
  absl::StatusOr<std::vector<const google::protobuf::MessageLite*>>
  GetVectorOfProtoMessageLite() const override {
    if constexpr (IsVectorOfProtoMessages<T>::value) {
      std::vector<const google::protobuf::MessageLite*> messages;
      messages.reserve(ptr_->size());
      for (const auto& message : *ptr_) messages.push_back(&message);
      return messages;
    } else {
      return absl::InvalidArgumentError(absl::StrCat(
          "The Packet stores \"", TypeIdFor<T>().name(),
          "\"which is not convertible to vector<proto_ns::MessageLite*>."));
    }
  }
  const void* PayloadAddress() const override { return ptr_; }

 private:
  const T* const ptr_;
};

// Packets around an existing holder; the first two take ownership of it.
Packet Create(HolderBase* holder);
Packet Create(HolderBase* holder, Timestamp timestamp);
Packet Create(std::shared_ptr<HolderBase> holder, Timestamp timestamp);
// The holder of `packet`, or null when it is empty.
inline const HolderBase* GetHolder(const Packet& packet);
// The address of the payload of `holder`, or null for a null holder.
const void* GetPacketDataId(const HolderBase* holder);

// Ends the process: "Packet::Get() failed: " and why `packet` cannot be read
// as `type_id`.
[[noreturn]] void FailGet(const Packet& packet, TypeId type_id);

// Decides whether the VLOG(4) lines of packet copies and moves may log, with
// one shared check instead of one per line: glog's site entry for this file,
// whose level is the verbose level glog applies to it (--v, or --vmodule for
// "packet"). Until glog has filled the entry in, its level is a value above
// every verbose level, so the check takes CopyLoggingSlow(), which asks glog.
// The lines themselves keep their own checks.
extern google::SiteFlag copy_logging_site;
// The out-of-line part of CopyLoggingOn(): whether VLOG(4) is on here.
bool CopyLoggingSlow();
inline bool CopyLoggingOn() {
  // The entry's pointer is written by glog under its own lock and read here
  // without one, as glog's own sites do; the level is a plain int.
  const google::int32* level =
      __atomic_load_n(&copy_logging_site.level, __ATOMIC_RELAXED);
  if (ABSL_PREDICT_TRUE(__atomic_load_n(level, __ATOMIC_RELAXED) < 4)) {
    return false;
  }
  return CopyLoggingSlow();
}

}  // namespace packet_internal

// A shared, immutable, type-erased payload with a Timestamp. Copying a packet
// shares the payload (one atomic reference-count increment), never copies it;
// the payload is destroyed when the last packet holding it goes away.
// Packets may be copied, read and destroyed concurrently from any thread; a
// single Packet object is not synchronised for concurrent assignment.
class Packet {
 public:
  // An empty packet with timestamp Unset().
  Packet() = default;

  Packet(const Packet& packet)
      : holder_(packet.holder_), timestamp_(packet.timestamp_) {
    if (ABSL_PREDICT_FALSE(packet_internal::CopyLoggingOn())) {
      VLOG(4) << "Using copy constructor of " << packet.DebugString();
    }
  }
  Packet& operator=(const Packet& packet) {
    if (ABSL_PREDICT_FALSE(packet_internal::CopyLoggingOn())) {
      VLOG(4) << "Using copy assignment operator of " << packet.DebugString();
    }
    if (this != &packet) {
      holder_ = packet.holder_;
      timestamp_ = packet.timestamp_;
    }
    return *this;
  }
  // Moves leave `packet` empty with timestamp Unset().
  // The members are taken over first and the line logs the new packet, which
  // reads as the old one did: a new holder needs no release of an old one.
  Packet(Packet&& packet) noexcept
      : holder_(std::move(packet.holder_)), timestamp_(packet.timestamp_) {
    packet.timestamp_ = ::quorvanta::Timestamp::Unset();
    if (ABSL_PREDICT_FALSE(packet_internal::CopyLoggingOn())) {
      VLOG(4) << "Using move constructor of " << DebugString();
    }
  }
  Packet& operator=(Packet&& packet) noexcept {
    if (ABSL_PREDICT_FALSE(packet_internal::CopyLoggingOn())) {
      VLOG(4) << "Using move assignment operator of " << packet.DebugString();
    }
    if (this != &packet) {
      holder_ = std::move(packet.holder_);
      timestamp_ = packet.timestamp_;
      packet.timestamp_ = ::quorvanta::Timestamp::Unset();
    }
    return *this;
  }

  // A packet sharing this payload, at `timestamp`. On an expiring packet the
  // timestamp is set in place and the packet is moved into the result.
  Packet At(::quorvanta::Timestamp timestamp) const& {
    Packet result(*this);
    result.timestamp_ = timestamp;
    return result;
  }
  Packet At(::quorvanta::Timestamp timestamp) && {
    timestamp_ = timestamp;
    return std::move(*this);
  }

  ::quorvanta::Timestamp Timestamp() const { return timestamp_; }
  bool IsEmpty() const { return holder_ == nullptr; }

  // The payload. REQUIRES: the packet holds a T (exactly T: no conversion
  // between types, nor from a subclass); otherwise fatal. Call
  // ValidateAsType<T>() first when the type depends on outside data.
  template <typename T>
  const T& Get() const {
    const packet_internal::Holder<T>* holder =
        holder_ == nullptr ? nullptr : holder_->As<T>();
    if (holder == nullptr) packet_internal::FailGet(*this, TypeIdFor<T>());
    return *holder->data();
  }

  // OK when the packet holds a T. Internal error for an empty packet,
  // InvalidArgument naming both types for another payload type.
  template <typename T>
  absl::Status ValidateAsType() const {
    return ValidateAsType(TypeIdFor<T>());
  }
  absl::Status ValidateAsType(TypeId type_id) const;

  // The payload's TypeId. REQUIRES: !IsEmpty(); otherwise fatal.
  TypeId GetTypeId() const;

  // The payload as a protobuf message. REQUIRES: the packet holds a protobuf
  // message; otherwise fatal.
  const google::protobuf::MessageLite& GetProtoMessageLite() const;
  // OK when the payload is a protobuf message; Internal error when empty,
  // InvalidArgument otherwise.
  absl::Status ValidateAsProtoMessageLite() const;
  // The element addresses of a payload that is a vector of protobuf messages.
  // Internal error when empty, InvalidArgument for another payload.
  absl::StatusOr<std::vector<const google::protobuf::MessageLite*>>
  GetVectorOfProtoMessageLitePtrs() const;

  // The registered type string of the payload, "" when it is unregistered or
  // the packet is empty.
  std::string RegisteredTypeName() const;
  // The payload's type name for messages; "{empty}" for an empty packet.
  std::string DebugTypeName() const;
  // "quorvanta::Packet with timestamp: <t> and type: <type>", or
  // "... and no data" for an empty packet.
  std::string DebugString() const;

 private:
  friend Packet packet_internal::Create(packet_internal::HolderBase* holder);
  friend Packet packet_internal::Create(packet_internal::HolderBase* holder,
                                        ::quorvanta::Timestamp timestamp);
  friend Packet packet_internal::Create(
      std::shared_ptr<packet_internal::HolderBase> holder,
      ::quorvanta::Timestamp timestamp);
  friend const packet_internal::HolderBase* packet_internal::GetHolder(
      const Packet& packet);

  std::shared_ptr<packet_internal::HolderBase> holder_;
  ::quorvanta::Timestamp timestamp_;
};

namespace packet_internal {
inline const HolderBase* GetHolder(const Packet& packet) {
  return packet.holder_.get();
}
}  // namespace packet_internal

static_assert(sizeof(Packet) ==
                  sizeof(std::shared_ptr<void>) + sizeof(Timestamp),
              "a Packet is a shared pointer and a timestamp");

// Takes ownership of the heap object `ptr` and returns a packet holding it,
// with timestamp Unset(). REQUIRES: `ptr` != null; otherwise fatal.
template <typename T>
Packet Adopt(const T* ptr) {
  CHECK(ptr != nullptr);
  return packet_internal::Create(new packet_internal::Holder<T>(ptr));
}

// A packet holding a new T constructed from `args`. For an array type
// T = U[N] the elements are initialised from `args` as by `new U[N]{args...}`.
template <typename T, typename... Args>
Packet MakePacket(Args&&... args) {
  if constexpr (std::is_array_v<T>) {
    static_assert(std::extent_v<T> > 0, "MakePacket needs a bounded array");
    using Element = std::remove_extent_t<T>;
    const Element* elements =
        new Element[std::extent_v<T>]{std::forward<Args>(args)...};
    return Adopt(reinterpret_cast<const T*>(elements));
  } else {
    return Adopt(new T(std::forward<Args>(args)...));
  }
}

std::ostream& operator<<(std::ostream& os, const Packet& packet);

}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_PACKET_H_
