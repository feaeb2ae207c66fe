/*
 * Implements the parts of Packet that need not be inline: creation from a holder, type and proto
 * checks, descriptions, and the slow path of copy logging. A packet is a timestamp plus a shared
 * holder that knows the payload's type, so the methods deal with a null holder, the empty packet,
 * before they ask the holder anything. Validation methods return a status where GetTypeId() and
 * GetProtoMessageLite() end the process. The registrations at the end give names to the
 * framework's own types.
 */
#include "quorvanta/framework/packet.h"

#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "quorvanta/framework/type_map.h"

namespace quorvanta {
namespace packet_internal {

HolderBase::~HolderBase() = default;

// Takes ownership of `holder`, which must come from `new` and have no other owner, or it would be
// deleted twice. The timestamp keeps its default value.
Packet Create(HolderBase* holder) {
  Packet result;
  result.holder_.reset(holder);
  return result;
}

Packet Create(HolderBase* holder, Timestamp timestamp) {
  Packet result;
  result.holder_.reset(holder);
  result.timestamp_ = timestamp;
  return result;
}

// Joins an existing ownership instead of starting one, so several packets with different
// timestamps can share one payload.
Packet Create(std::shared_ptr<HolderBase> holder, Timestamp timestamp) {
  Packet result;
  result.holder_ = std::move(holder);
  result.timestamp_ = timestamp;
  return result;
}

const void* GetPacketDataId(const HolderBase* holder) {
  return holder == nullptr ? nullptr : holder->PayloadAddress();
}

namespace {
// Above every verbose level: the level of the site entry until glog fills it.
google::int32 unknown_verbose_level = std::numeric_limits<google::int32>::max();
}  // namespace

// Initialization is recognized by the pointer, not by the level: as long as `level` points to the
// sentinel, glog has not filled the entry in.
google::SiteFlag copy_logging_site = {&unknown_verbose_level, nullptr, 0,
                                      nullptr};

bool CopyLoggingSlow() {
  // The pointer is loaded once and atomically, because another thread may be having glog replace
  // it; the comparison and the dereference then use the same pointer. After that the level
  // decides: 3 gives false, 4 gives true.
  const google::int32* level =
      __atomic_load_n(&copy_logging_site.level, __ATOMIC_RELAXED);
  if (level != &unknown_verbose_level) return *level >= 4;
  // What a VLOG_IS_ON(4) site in packet.h does on its first use; glog fills
  // the entry in once it has read its flags.
  return google::InitVLOG3__(&copy_logging_site, &FLAGS_v,
                             "quorvanta/framework/packet.h", 4);
}

// Runs the validation again only to obtain its message, so one function serves both an empty
// packet and a wrong type. Call it only after a type check has failed, since a matching type would
// give an empty message.
void FailGet(const Packet& packet, TypeId type_id) {
  LOG(FATAL) << "Packet::Get() failed: "
             << packet.ValidateAsType(type_id).message();
  std::abort();  // Not reached: a fatal log line ends the process.
}

}  // namespace packet_internal

absl::Status Packet::ValidateAsType(TypeId type_id) const {
  // The codes tell the cases apart: an empty packet is an internal error, a payload of another
  // type an invalid argument.
  if (holder_ == nullptr) {
    return absl::InternalError(absl::StrCat(
        "Expected a Packet of type: ", QuorvantaTypeStringOrDemangled(type_id),
        ", but received an empty Packet."));
  }
  if (holder_->GetTypeId() == type_id) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "The Packet stores \"", holder_->DebugTypeName(), "\", but \"",
      QuorvantaTypeStringOrDemangled(type_id), "\" was requested."));
}

TypeId Packet::GetTypeId() const {
  CHECK(holder_);
  return holder_->GetTypeId();
}

// Both failures are fatal here. ValidateAsProtoMessageLite() tests the same two conditions and
// returns a status, so it suits callers that cannot be sure of the payload.
const google::protobuf::MessageLite& Packet::GetProtoMessageLite() const {
  CHECK(holder_ != nullptr) << "The packet is empty.";
  const google::protobuf::MessageLite* proto = holder_->GetProtoMessageLite();
  CHECK(proto != nullptr) << "The Packet stores '" << holder_->DebugTypeName()
                          << "', it cannot be converted to MessageLite type.";
  return *proto;
}

absl::Status Packet::ValidateAsProtoMessageLite() const {
  if (holder_ == nullptr) return absl::InternalError("Packet is empty.");
  if (holder_->GetProtoMessageLite() != nullptr) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("The Packet stores \"", holder_->DebugTypeName(),
                   "\"which is not convertible to proto_ns::MessageLite."));
}

absl::StatusOr<std::vector<const google::protobuf::MessageLite*>>
Packet::GetVectorOfProtoMessageLitePtrs() const {
  // Only emptiness is decided here; for any other packet the holder's result, value or error, is
  // returned unchanged.
  if (holder_ == nullptr) return absl::InternalError("Packet is empty.");
  return holder_->GetVectorOfProtoMessageLite();
}

std::string Packet::RegisteredTypeName() const {
  // An empty packet gives an empty string, whereas DebugTypeName() gives "{empty}", which is meant
  // for reading.
  return holder_ == nullptr ? std::string() : holder_->RegisteredTypeName();
}

std::string Packet::DebugTypeName() const {
  return holder_ == nullptr ? "{empty}" : holder_->DebugTypeName();
}

std::string Packet::DebugString() const {
  std::string result = absl::StrCat("quorvanta::Packet with timestamp: ",
                                    timestamp_.DebugString());
  if (holder_ == nullptr) {
    absl::StrAppend(&result, " and no data");
  } else {
    absl::StrAppend(&result, " and type: ", holder_->DebugTypeName());
  }
  return result;
}

std::ostream& operator<<(std::ostream& os, const Packet& packet) {
  return os << packet.DebugString();
}

namespace {
// Aliases keep the commas of template arguments out of the macro arguments.
using PacketVector = std::vector<Packet>;
using PacketPair = std::pair<Packet, Packet>;
using PacketMap = std::map<std::string, Packet>;
}  // namespace

QUORVANTA_REGISTER_TYPE(::quorvanta::Packet, "::quorvanta::Packet", nullptr,
                        nullptr);
// The name is passed separately from the type, so the alias is registered under the full spelling
// and not as "PacketVector".
QUORVANTA_REGISTER_TYPE(PacketVector, "::std::vector<::quorvanta::Packet>",
                        nullptr, nullptr);
QUORVANTA_REGISTER_TYPE(::quorvanta::Timestamp, "::quorvanta::Timestamp",
                        nullptr, nullptr);
QUORVANTA_REGISTER_TYPE(PacketPair,
                        "::std::pair<::quorvanta::Packet,::quorvanta::Packet>",
                        nullptr, nullptr);
QUORVANTA_REGISTER_TYPE(PacketMap,
                        "::std::map<std::string,::quorvanta::Packet>", nullptr,
                        nullptr);

}  // namespace quorvanta
