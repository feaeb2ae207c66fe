#ifndef QUORVANTA_FRAMEWORK_GRAPH_OUTPUT_STREAM_H_
#define QUORVANTA_FRAMEWORK_GRAPH_OUTPUT_STREAM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/input_stream_handler.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/input_stream_shard.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/quorvanta_options.pb.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {
namespace internal {

// The application's end of one output stream of a running graph: a tiny node
// with one input stream. It owns an InputStreamManager (the stream's queue)
// registered as a mirror of the observed OutputStreamManager, and an input
// stream handler whose only job is to report that packets or bounds arrived
// (through the notification callback given for each run). Subclasses decide
// how packets reach the application.
//
// Owned (shared) by the graph; the OutputStreamManager must outlive it.
// Thread-safety: packets arrive on any thread; see the subclasses.
class GraphOutputStream {
 public:
  GraphOutputStream() = default;
  GraphOutputStream(const GraphOutputStream&) = delete;
  GraphOutputStream& operator=(const GraphOutputStream&) = delete;
  virtual ~GraphOutputStream();

  // Builds the one-stream queue for `stream_name` (checked against
  // `packet_type`, which is not owned and must outlive this object) and
  // attaches it to `output_stream_manager`, which must not be null. With
  // `observe_timestamp_bounds`, bound advances are reported too.
  absl::Status Initialize(const std::string& stream_name,
                          const PacketType* packet_type,
                          OutputStreamManager* output_stream_manager,
                          bool observe_timestamp_bounds = false);

  // Reopens the stream for a run. `notification_callback` runs (on the
  // delivering thread) whenever packets or a bound may be deliverable;
  // `error_callback` receives the stream's errors.
  virtual void PrepareForRun(std::function<void()> notification_callback,
                             std::function<void(absl::Status)> error_callback);

  // Hands deliverable packets on, or wakes whoever waits for them.
  virtual absl::Status Notify() = 0;
  // Told that the graph recorded an error in this run.
  virtual void NotifyError() = 0;

  // The stream's queue. Never null after a successful Initialize().
  InputStreamManager* input_stream() { return input_stream_.get(); }

 protected:
  // The handler of the one input stream. It only keeps the stream's
  // bookkeeping, notifications and queue limit; the node-side operations
  // (readiness, input sets) are never used and end the process.
  class GraphOutputStreamHandler : public InputStreamHandler {
   public:
    GraphOutputStreamHandler(std::shared_ptr<tool::TagMap> tag_map,
                             const QuorvantaOptions& options);

   protected:
    NodeReadiness GetNodeReadiness(Timestamp* min_stream_timestamp) override;
    void FillInputSet(Timestamp input_timestamp,
                      InputStreamShardSet* input_set) override;
  };

  bool observe_timestamp_bounds_ = false;
  // Notifications of an observer not yet answered by its delivery loop:
  // the Notify() that raises the count from 0 runs the loop, the others
  // leave their change to it; the loop ends by taking the count back to 0
  // from the value it read before its last look at the queue.
  std::atomic<int64_t> notify_requests_{0};
  // The timestamp of the last packet or bound given to an observer's
  // callback; used only by the delivering thread.
  Timestamp last_processed_ts_ = Timestamp::Unstarted();
  std::unique_ptr<GraphOutputStreamHandler> input_stream_handler_;
  std::unique_ptr<InputStreamManager> input_stream_;
};

// Calls an application callback for every packet of the stream (and, with
// bound observation, an empty packet for every settled bound), in timestamp
// order, on a thread that delivered packets to the stream; one thread at a
// time. A callback error stops delivery for the rest of the run and is
// returned by Notify(). Delivery starts afresh in the next run.
class OutputStreamObserver : public GraphOutputStream {
 public:
  ~OutputStreamObserver() override;

  // As GraphOutputStream::Initialize(); `packet_callback` receives the
  // packets.
  absl::Status Initialize(
      const std::string& stream_name, const PacketType* packet_type,
      std::function<absl::Status(const Packet&)> packet_callback,
      OutputStreamManager* output_stream_manager,
      bool observe_timestamp_bounds = false);

  // Delivers everything that is deliverable. Returns the callback's error,
  // or an Internal error when packets were dropped.
  absl::Status Notify() override;
  // Does nothing: a failed run stops the producers.
  void NotifyError() override {}

  // Whether observers take each packet from their queue with one call and
  // see an empty queue without its lock (the default) or with a look at the
  // queue, under its lock, followed by the selection of the timestamp seen;
  // returns the previous setting. For tests of the general path.
  static bool SetOneCallPathForTesting(bool enabled);

 private:
  std::function<absl::Status(const Packet&)> packet_callback_;
};

// Queues the stream's packets for the application, which takes them one at
// a time with the blocking Next(). A full queue (SetMaxQueueSize) reports
// through the queue-size callback, with which the graph throttles the
// sources feeding the stream.
// Thread-safety: Notify() and NotifyError() come from any thread; one
// application thread calls Next() (each notification wakes one waiter).
class OutputStreamPollerImpl : public GraphOutputStream {
 public:
  ~OutputStreamPollerImpl() override;

  // As GraphOutputStream::Initialize(); `queue_size_callback` runs when the
  // queue becomes full and when it stops being full.
  absl::Status Initialize(
      const std::string& stream_name, const PacketType* packet_type,
      std::function<void(InputStreamManager*, bool*)> queue_size_callback,
      OutputStreamManager* output_stream_manager,
      bool observe_timestamp_bounds = false);

  // The base preparation; also forgets the previous run's error and
  // position.
  void PrepareForRun(std::function<void()> notification_callback,
                     std::function<void(absl::Status)> error_callback) override;
  // Forgets the error and position and empties and reopens the queue.
  void Reset();
  // Limits the queue; -1 means no limit. REQUIRES: `queue_size` >= -1.
  void SetMaxQueueSize(int queue_size);
  // The number of queued packets.
  int QueueSize();

  // Wakes a waiting Next().
  absl::Status Notify() override;
  // Records the graph's error and wakes a waiting Next().
  void NotifyError() override;

  // Blocks until a packet is queued, (with bound observation) the bound
  // advanced, the stream is done or the graph failed. Sets `*packet` to the
  // next packet, or to an empty packet stamped with the settled bound, and
  // returns true; returns false once the stream is done or, after a graph
  // error, once the queue is empty. REQUIRES: `packet` is not null.
  bool Next(Packet* packet);

 private:
  quorvanta::Mutex mutex_;
  quorvanta::CondVar handler_condvar_;
  bool graph_has_error_ ABSL_GUARDED_BY(mutex_) = false;
  // The timestamp up to which output has been handed out.
  Timestamp output_timestamp_ ABSL_GUARDED_BY(mutex_) = Timestamp::Min();
};

}  // namespace internal

// The application's handle to a poller of a graph output stream. It holds
// only a weak reference: once the graph (which owns the poller) is gone,
// Next() returns false. Movable and copyable; copies refer to the same
// poller. Thread-safety as OutputStreamPollerImpl.
class OutputStreamPoller {
 public:
  OutputStreamPoller() = default;
  explicit OutputStreamPoller(
      std::shared_ptr<internal::OutputStreamPollerImpl> poller);

  // The next packet, as OutputStreamPollerImpl::Next(); false when the
  // poller no longer exists. REQUIRES: `packet` is not null.
  bool Next(Packet* packet);
  // Forgets the error and empties the queue; nothing when the poller is
  // gone.
  void Reset();
  // Limits the poller's queue (-1: no limit); nothing when the poller is
  // gone. REQUIRES: `queue_size` >= -1.
  void SetMaxQueueSize(int queue_size);
  // The number of queued packets; 0 when the poller is gone.
  int QueueSize();

 private:
  std::weak_ptr<internal::OutputStreamPollerImpl> internal_poller_impl_;
};

}  // namespace quorvanta
#endif  // QUORVANTA_FRAMEWORK_GRAPH_OUTPUT_STREAM_H_
