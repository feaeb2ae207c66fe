#include "quorvanta/framework/tool/sink_target_registry.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
namespace tool {
namespace {
using PointerType = SinkTargetRegistry::PointerType;
using Entry = std::pair<std::uintptr_t, int>;

constexpr char kInvalidPointer[] =
    "Stored pointer value in options is invalid.";

ABSL_CONST_INIT quorvanta::Mutex registry_mutex(absl::kConstInit);

// Never destroyed, so that graphs torn down while the process exits can
// still use it.
absl::flat_hash_set<Entry>& Entries()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mutex) {
  static auto* entries = new absl::flat_hash_set<Entry>();
  return *entries;
}

std::uintptr_t AddressOf(const void* target) {
  return reinterpret_cast<std::uintptr_t>(target);
}

// The "%p" text of `target`.
std::string AddressText(const void* target) {
  char buffer[17];
  const int written = std::snprintf(buffer, sizeof(buffer), "%p", target);
  CHECK(written >= 1 && written <= 16)
      << "The address text of a sink target must have 1 to 16 characters.";
  return std::string(buffer, written);
}

// The address written as `text`, when `text` is exactly the "%p" text of
// an address; never looks at what the address points to.
bool ParseAddress(absl::string_view text, std::uintptr_t* address) {
  if (text.empty() || text.size() > 16) return false;
  const std::string terminated(text);
  if (terminated.find('\0') != std::string::npos) return false;
  void* parsed = nullptr;
  int consumed = 0;
  if (std::sscanf(terminated.c_str(), "%p%n", &parsed, &consumed) != 1 ||
      static_cast<size_t>(consumed) != terminated.size()) {
    return false;
  }
  // The canonical form only: no blanks, signs, upper case or extra digits.
  if (AddressText(parsed) != terminated) return false;
  *address = AddressOf(parsed);
  return true;
}

std::string Record(const void* target, PointerType type) {
  CHECK(target != nullptr) << "A sink target must not be null.";
  std::string text = AddressText(target);
  quorvanta::MutexLock lock(&registry_mutex);
  Entries().insert({AddressOf(target), type});
  return text;
}

// Writes `packet` into the target at `address` if it is still recorded
// with `type`. The write happens under the mutex, so Release() waits for
// it.
void WriteToTarget(std::uintptr_t address, PointerType type,
                   const Packet& packet) {
  if (type == CallbackPacketCalculatorOptions::POST_STREAM_PACKET &&
      packet.Timestamp() != Timestamp::PostStream()) {
    return;
  }
  quorvanta::MutexLock lock(&registry_mutex);
  if (!Entries().contains({address, type})) {
    VLOG(1) << "Dropped a packet for a released sink target.";
    return;
  }
  if (type == CallbackPacketCalculatorOptions::VECTOR_PACKET) {
    reinterpret_cast<std::vector<Packet>*>(address)->push_back(packet);
  } else {
    *reinterpret_cast<Packet*>(address) = packet;
  }
}
}  // namespace

std::string SinkTargetRegistry::Register(std::vector<Packet>* target) {
  return Record(target, CallbackPacketCalculatorOptions::VECTOR_PACKET);
}

std::string SinkTargetRegistry::Register(Packet* target) {
  return Record(target, CallbackPacketCalculatorOptions::POST_STREAM_PACKET);
}

void SinkTargetRegistry::Release(const void* target) {
  quorvanta::MutexLock lock(&registry_mutex);
  Entries().erase(
      {AddressOf(target), CallbackPacketCalculatorOptions::VECTOR_PACKET});
  Entries().erase(
      {AddressOf(target), CallbackPacketCalculatorOptions::POST_STREAM_PACKET});
}

bool SinkTargetRegistry::IsRegistered(const void* target, PointerType type) {
  quorvanta::MutexLock lock(&registry_mutex);
  return Entries().contains({AddressOf(target), type});
}

absl::StatusOr<std::function<void(const Packet&)>>
SinkTargetRegistry::MakeCallback(absl::string_view pointer_text,
                                 PointerType type) {
  std::uintptr_t address = 0;
  if (!ParseAddress(pointer_text, &address)) {
    return absl::InvalidArgumentError(kInvalidPointer);
  }
  {
    quorvanta::MutexLock lock(&registry_mutex);
    const bool known =
        Entries().contains(
            {address, CallbackPacketCalculatorOptions::VECTOR_PACKET}) ||
        Entries().contains(
            {address, CallbackPacketCalculatorOptions::POST_STREAM_PACKET});
    if (!known) return absl::InvalidArgumentError(kInvalidPointer);
    if (type != CallbackPacketCalculatorOptions::VECTOR_PACKET &&
        type != CallbackPacketCalculatorOptions::POST_STREAM_PACKET) {
      return absl::InvalidArgumentError("Invalid type to dump into.");
    }
    if (!Entries().contains({address, type})) {
      return absl::InvalidArgumentError(kInvalidPointer);
    }
  }
  return std::function<void(const Packet&)>(
      [address, type](const Packet& packet) {
        WriteToTarget(address, type, packet);
      });
}

}  // namespace tool
}  // namespace quorvanta
