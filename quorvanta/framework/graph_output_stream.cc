/*
 * Takes packets out of a graph's output streams and brings them to the application. The common
 * base attaches an input stream to the producer's manager as a mirror; packets collect there until
 * they are taken. An observer pushes them into a callback from Notify(), while a poller lets the
 * application pull them with Next(), which blocks until Notify() or NotifyError() wakes it.
 * Observers rely on an atomic request count to keep one delivery loop at a time, pollers on a
 * mutex and a condition variable. Initialize() must succeed before PrepareForRun().
 */
#include "quorvanta/framework/graph_output_stream.h"

#include <atomic>
#include <utility>
#include <vector>

#include "absl/strings/substitute.h"
#include "glog/logging.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/deps/ret_check.h"
#include "quorvanta/framework/deps/status_macros.h"

namespace quorvanta {
namespace internal {
namespace {
std::string DroppedPacketsMessage(int num_packets_dropped,
                                  const std::string& stream_name) {
  return absl::Substitute("Dropped $0 packet(s) on input stream \"$1\".",
                          num_packets_dropped, stream_name);
}

// Whether an observer takes each packet with one call of its queue (the
// head, or the bound when the queue is empty) instead of a look at the
// queue followed by the selection of the timestamp seen.
std::atomic<bool> observer_one_call_path{true};
}  // namespace

GraphOutputStream::~GraphOutputStream() = default;

GraphOutputStream::GraphOutputStreamHandler::GraphOutputStreamHandler(
    std::shared_ptr<tool::TagMap> tag_map, const QuorvantaOptions& options)
    : InputStreamHandler(std::move(tag_map), nullptr, options, false) {}

// Notify() and Next() read the input stream directly, so the usual steps of asking for readiness
// and filling an input set do not apply to this handler.
InputStreamHandler::NodeReadiness
GraphOutputStream::GraphOutputStreamHandler::GetNodeReadiness(
    Timestamp* /*min_stream_timestamp*/) {
  LOG(FATAL) << "GraphOutputStreamHandler::GetNodeReadiness should never be "
                "invoked.";
  return NodeReadiness::kNotReady;
}

void GraphOutputStream::GraphOutputStreamHandler::FillInputSet(
    Timestamp /*input_timestamp*/, InputStreamShardSet* /*input_set*/) {
  LOG(FATAL) << "GraphOutputStreamHandler::FillInputSet should never be "
                "invoked.";
}

absl::Status GraphOutputStream::Initialize(
    const std::string& stream_name, const PacketType* packet_type,
    OutputStreamManager* output_stream_manager, bool observe_timestamp_bounds) {
  RET_CHECK(output_stream_manager);
  // The map holds just this one stream, which is why a single input stream manager is enough for
  // the handler and BeginId() is the id of the mirror.
  QUORVANTA_ASSIGN_OR_RETURN(
      std::shared_ptr<tool::TagMap> tag_map,
      tool::TagMap::Create(std::vector<std::string>{stream_name}));
  input_stream_handler_ =
      std::make_unique<GraphOutputStreamHandler>(tag_map, QuorvantaOptions());
  input_stream_handler_->SetProcessTimestampBounds(observe_timestamp_bounds);
  input_stream_ = std::make_unique<InputStreamManager>();
  QUORVANTA_RETURN_IF_ERROR(
      input_stream_->Initialize(stream_name, packet_type, false));
  QUORVANTA_RETURN_IF_ERROR(
      input_stream_handler_->InitializeInputStreamManagers(
          input_stream_.get()));
  // Done last, so that a failure in an earlier step leaves the manager without a pointer to a
  // half-built handler. The manager gets a raw pointer, so the handler must live as long as
  // packets can be delivered to it.
  output_stream_manager->AddMirror(input_stream_handler_.get(),
                                   tag_map->BeginId());
  return absl::OkStatus();
}

void GraphOutputStream::PrepareForRun(
    std::function<void()> notification_callback,
    std::function<void(absl::Status)> error_callback) {
  CHECK(input_stream_handler_) << "GraphOutputStream is not initialized.";
  // Nothing is delivered between runs: a delivery stopped by a callback
  // error in the previous run starts afresh, and bounds of the new run are
  // reported from the start. The store publishes the reset timestamp to the
  // next delivering thread.
  last_processed_ts_ = Timestamp::Unstarted();
  notify_requests_.store(0, std::memory_order_release);
  input_stream_handler_->PrepareForRun([] {}, std::move(notification_callback),
                                       nullptr, std::move(error_callback));
}

OutputStreamObserver::~OutputStreamObserver() = default;

absl::Status OutputStreamObserver::Initialize(
    const std::string& stream_name, const PacketType* packet_type,
    std::function<absl::Status(const Packet&)> packet_callback,
    OutputStreamManager* output_stream_manager, bool observe_timestamp_bounds) {
  RET_CHECK(output_stream_manager);
  // Stored before the base class attaches the mirror, so the callback is in place before anything
  // can arrive.
  packet_callback_ = std::move(packet_callback);
  observe_timestamp_bounds_ = observe_timestamp_bounds;
  return GraphOutputStream::Initialize(stream_name, packet_type,
                                       output_stream_manager,
                                       observe_timestamp_bounds);
}

// Delivers everything in the queue, on the thread that raised the request count from 0. Other
// threads only add to the count and return, so the callback never runs twice at once. Example: A
// raises the count to 1 and delivers; B raises it to 2 and returns; A's exchange expects 1, finds
// 2 and makes A look again; the next exchange takes 2 back to 0 and A leaves.
absl::Status OutputStreamObserver::Notify() {
  // A delivery loop already running answers this notification too. A
  // callback error leaves the count above 0 for the rest of the run, which
  // stops delivery.
  if (notify_requests_.fetch_add(1, std::memory_order_acq_rel) != 0) {
    return absl::OkStatus();
  }
  int64_t requests = 1;
  // Read once, so a loop keeps to one path even if the setting changes while it runs.
  const bool one_call = observer_one_call_path.load(std::memory_order_relaxed);
  while (true) {
    bool empty = false;
    Timestamp min_timestamp;
    Packet packet;
    if (one_call) {
      // An empty queue is seen without its lock (after the last packet
      // delivered, as a rule); otherwise the head at its own timestamp, which
      // drops nothing, or the bound.
      if (input_stream_->EmptyAtBound(&min_timestamp)) {
        empty = true;
      } else {
        bool stream_is_done = false;
        // The look without the lock may be out of date, so this call can still find the queue
        // empty; the timestamp it stores is then the bound.
        empty = !input_stream_->PopQueueHeadAtItsTimestamp(
            &min_timestamp, &packet, &stream_is_done);
      }
    } else {
      min_timestamp = input_stream_->MinTimestampOrBound(&empty);
    }
    if (empty) {
      if (observe_timestamp_bounds_ && min_timestamp < Timestamp::Done()) {
        // A bound of 21 means that nothing more comes before 21, so 20 is reported as settled.
        // PostStream is reported as itself, and the condition above keeps Done from being reported
        // at all.
        const Timestamp settled = min_timestamp == Timestamp::PostStream()
                                      ? Timestamp::PostStream()
                                      : min_timestamp.PreviousAllowedInStream();
        // Right after a packet at 20 the bound is 21 and the settled time 20, which the packet
        // already announced, so no empty packet follows. If the bound later rises to 31, one at 30
        // is sent.
        if (last_processed_ts_ < settled) {
          QUORVANTA_RETURN_IF_ERROR(packet_callback_(Packet().At(settled)));
          last_processed_ts_ = settled;
        }
      }
      // A producer adds before it notifies: a notification made since
      // `requests` was read (before the look above) fails the exchange and
      // makes the loop look again.
      if (notify_requests_.compare_exchange_strong(requests, 0,
                                                   std::memory_order_acq_rel)) {
        return absl::OkStatus();
      }
      // The failed exchange has stored the current count in `requests`, so the next attempt covers
      // the notifications that came in meanwhile.
      continue;
    }
    if (!one_call) {
      int num_packets_dropped = 0;
      bool stream_is_done = false;
      packet = input_stream_->PopPacketAtTimestamp(
          min_timestamp, &num_packets_dropped, &stream_is_done);
      // Popping at the timestamp of the head leaves no earlier packet to drop, so any other count
      // means the queue changed between the look and the pop.
      RET_CHECK_EQ(num_packets_dropped, 0)
          << DroppedPacketsMessage(num_packets_dropped, input_stream_->Name());
    }
    QUORVANTA_RETURN_IF_ERROR(packet_callback_(packet));
    // Set only after the callback has succeeded; later bounds are compared with it.
    last_processed_ts_ = packet.Timestamp();
  }
}

// Returns the former setting so that a test can restore it.
bool OutputStreamObserver::SetOneCallPathForTesting(bool enabled) {
  return observer_one_call_path.exchange(enabled);
}

OutputStreamPollerImpl::~OutputStreamPollerImpl() = default;

absl::Status OutputStreamPollerImpl::Initialize(
    const std::string& stream_name, const PacketType* packet_type,
    std::function<void(InputStreamManager*, bool*)> queue_size_callback,
    OutputStreamManager* output_stream_manager, bool observe_timestamp_bounds) {
  QUORVANTA_RETURN_IF_ERROR(GraphOutputStream::Initialize(
      stream_name, packet_type, output_stream_manager,
      observe_timestamp_bounds));
  // Needs the handler that the base class has just created. One callback serves both changes, a
  // queue becoming full and a queue no longer being full.
  input_stream_handler_->SetQueueSizeCallbacks(queue_size_callback,
                                               queue_size_callback);
  return absl::OkStatus();
}

void OutputStreamPollerImpl::PrepareForRun(
    std::function<void()> notification_callback,
    std::function<void(absl::Status)> error_callback) {
  GraphOutputStream::PrepareForRun(std::move(notification_callback),
                                   std::move(error_callback));
  // Next() reads these two fields under the same mutex. Clearing the error flag lets Next() wait
  // again after a run that failed.
  quorvanta::MutexLock lock(&mutex_);
  graph_has_error_ = false;
  output_timestamp_ = Timestamp::Min();
}

void OutputStreamPollerImpl::Reset() {
  {
    quorvanta::MutexLock lock(&mutex_);
    graph_has_error_ = false;
    output_timestamp_ = Timestamp::Min();
  }
  // Outside the lock: the dropped packets' payloads are destroyed here.
  input_stream_->PrepareForRun();
}

void OutputStreamPollerImpl::SetMaxQueueSize(int queue_size) {
  CHECK(queue_size >= -1)
      << "Max queue size must be either -1 or non-negative.";
  input_stream_handler_->SetMaxQueueSize(queue_size);
}

int OutputStreamPollerImpl::QueueSize() { return input_stream_->QueueSize(); }

// Signals with the mutex held. Next() looks at the queue and starts to wait under that mutex, so a
// notification cannot slip in between the two and be lost. One waiting thread is woken per call.
absl::Status OutputStreamPollerImpl::Notify() {
  quorvanta::MutexLock lock(&mutex_);
  handler_condvar_.Signal();
  return absl::OkStatus();
}

void OutputStreamPollerImpl::NotifyError() {
  quorvanta::MutexLock lock(&mutex_);
  graph_has_error_ = true;
  handler_condvar_.Signal();
}

// Waits until there is a packet, a new bound to report, an error or the end of the stream. Returns
// true with a packet, which is empty when only the bound moved, and false when nothing more will
// come.
bool OutputStreamPollerImpl::Next(Packet* packet) {
  CHECK(packet);
  bool empty = false;
  Timestamp min_timestamp;
  {
    quorvanta::MutexLock lock(&mutex_);
    while (true) {
      min_timestamp = input_stream_->MinTimestampOrBound(&empty);
      // Compares with the timestamp last given out. After a packet at 20 a bound of 21 brings no
      // news, while a bound of 31 ends the wait and yields an empty packet at 30.
      const bool bound_changed =
          empty && input_stream_handler_->ProcessTimestampBounds() &&
          output_timestamp_ < min_timestamp.PreviousAllowedInStream();
      if (graph_has_error_ || !empty || bound_changed ||
          min_timestamp == Timestamp::Done()) {
        break;
      }
      handler_condvar_.Wait(&mutex_);
    }
    // An error ends the polling only once the queue is empty, so packets that arrived before it
    // are still handed out.
    if (graph_has_error_ && empty) return false;
    output_timestamp_ =
        empty ? min_timestamp.PreviousAllowedInStream() : min_timestamp;
  }
  if (min_timestamp == Timestamp::Done()) return false;
  // With the error and the end of the stream ruled out, an empty queue here means that the bound
  // has moved.
  if (empty) {
    *packet = Packet().At(min_timestamp.PreviousAllowedInStream());
    return true;
  }
  int num_packets_dropped = 0;
  bool stream_is_done = false;
  *packet = input_stream_->PopPacketAtTimestamp(
      min_timestamp, &num_packets_dropped, &stream_is_done);
  // Next() has no status to return, so a dropped packet stops the process here, where the observer
  // returns an error. The check relies on no other thread taking the head between the look and the
  // pop.
  CHECK_EQ(num_packets_dropped, 0)
      << DroppedPacketsMessage(num_packets_dropped, input_stream_->Name());
  return true;
}

}  // namespace internal

OutputStreamPoller::OutputStreamPoller(
    std::shared_ptr<internal::OutputStreamPollerImpl> poller)
    : internal_poller_impl_(std::move(poller)) {}

bool OutputStreamPoller::Next(Packet* packet) {
  CHECK(packet);
  // Locking the weak pointer keeps the poller alive for the whole call, even while Next() blocks.
  // If it is already gone the result is false, the same as at the end of the stream.
  std::shared_ptr<internal::OutputStreamPollerImpl> poller =
      internal_poller_impl_.lock();
  return poller != nullptr && poller->Next(packet);
}

void OutputStreamPoller::Reset() {
  // Does nothing once the poller is gone, and so does SetMaxQueueSize().
  if (auto poller = internal_poller_impl_.lock()) poller->Reset();
}

void OutputStreamPoller::SetMaxQueueSize(int queue_size) {
  if (auto poller = internal_poller_impl_.lock()) {
    poller->SetMaxQueueSize(queue_size);
  }
}

int OutputStreamPoller::QueueSize() {
  auto poller = internal_poller_impl_.lock();
  // A poller that no longer exists counts as an empty queue.
  return poller == nullptr ? 0 : poller->QueueSize();
}

}  // namespace quorvanta
