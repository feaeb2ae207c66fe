#ifndef QUORVANTA_FRAMEWORK_STREAM_HANDLER_TEST_MIRROR_H_
#define QUORVANTA_FRAMEWORK_STREAM_HANDLER_TEST_MIRROR_H_

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_join.h"
#include "glog/logging.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/quorvanta_options.pb.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {
namespace testing_internal {

// Test-only: a downstream input stream "in" behind a DefaultInputStreamHandler
// without a node, to be added as a mirror of an output stream. It records
// whether packets arrived by copy or by move, and every error.
// Thread-safety: the recordings are guarded; Drain() must not run
// concurrently with deliveries.
class TestMirror : public DefaultInputStreamHandler {
 public:
  TestMirror()
      : DefaultInputStreamHandler(
            tool::TagMap::Create(std::vector<std::string>{"in"}).value(),
            nullptr, QuorvantaOptions(), false) {
    any_type_.SetAny();
    CHECK(stream_.Initialize("in", &any_type_, false).ok());
    CHECK(InitializeInputStreamManagers(&stream_).ok());
    PrepareForRun([] {},
                  [this] {
                    if (on_notification_) on_notification_();
                  },
                  nullptr,
                  [this](absl::Status status) {
                    quorvanta::MutexLock lock(&mutex_);
                    errors_.push_back(std::move(status));
                  });
  }

  // Runs `callback` on the delivering thread whenever the stream's readiness
  // may have changed (a first packet queued, or the bound of an empty stream
  // raised). Set it before anything is delivered.
  void SetNotificationCallback(std::function<void()> callback) {
    on_notification_ = std::move(callback);
  }

  void AddPackets(CollectionItemId id,
                  const std::list<Packet>& packets) override {
    Record("copy");
    DefaultInputStreamHandler::AddPackets(id, packets);
  }
  void MovePackets(CollectionItemId id, std::list<Packet>* packets) override {
    Record("move");
    DefaultInputStreamHandler::MovePackets(id, packets);
  }

  // Pops everything queued and describes it with the bound: "10 12 <20".
  std::string Drain() {
    std::vector<std::string> parts;
    bool is_empty = false;
    Timestamp front = stream_.MinTimestampOrBound(&is_empty);
    while (!is_empty) {
      int dropped = 0;
      bool done = false;
      parts.push_back(stream_.PopPacketAtTimestamp(front, &dropped, &done)
                          .Timestamp()
                          .DebugString());
      front = stream_.MinTimestampOrBound(&is_empty);
    }
    parts.push_back("<" + front.DebugString());
    return absl::StrJoin(parts, " ");
  }

  InputStreamManager* stream() { return &stream_; }
  std::vector<std::string> deliveries() {
    quorvanta::MutexLock lock(&mutex_);
    return deliveries_;
  }
  std::vector<absl::Status> errors() {
    quorvanta::MutexLock lock(&mutex_);
    return errors_;
  }

 private:
  void Record(const char* how) {
    quorvanta::MutexLock lock(&mutex_);
    deliveries_.push_back(how);
  }

  PacketType any_type_;
  InputStreamManager stream_;
  std::function<void()> on_notification_;
  quorvanta::Mutex mutex_;
  std::vector<std::string> deliveries_ ABSL_GUARDED_BY(mutex_);
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace testing_internal
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_STREAM_HANDLER_TEST_MIRROR_H_
