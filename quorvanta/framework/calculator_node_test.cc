/*
 * Tests a calculator node through its whole run cycle, mostly without a real graph. NodeDriver
 * plays graph and scheduler: it builds the stream and side-packet arrays, turns the opens and
 * invocations the nodes ask for into tasks, and reports the end of each invocation back to its
 * node. Small registered calculators supply the behaviour under test and report through
 * process-wide objects (event log, gate, close_entered), which a test has to empty or reset before
 * relying on them. RecordingMirror shows what a consumer of an output stream would have received.
 * A run goes StartRun, WaitUntilIdle, feeding input, FinishRun, and one driver can repeat it.
 */
#include "quorvanta/framework/calculator_node.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/counter_factory.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/framework/deps/thread_pool.h"
#include "quorvanta/framework/graph_service.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/legacy_calculator_support.h"
#include "quorvanta/framework/output_side_packet_impl.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_generator.h"
#include "quorvanta/framework/packet_generator.pb.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/profiler/graph_profiler.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/status_util.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/framework/validated_graph_config.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the test calculators did, in order, as "node:event" lines.
class EventLog {
 public:
  static EventLog& Get() {
    // Allocated once and not deleted, so a calculator closed late, even from a driver's
    // destructor, still finds the log whatever the order of static destruction.
    static EventLog* const log = new EventLog;
    return *log;
  }
  void Add(std::string event) {
    quorvanta::MutexLock lock(&mutex_);
    events_.push_back(std::move(event));
  }
  // Swapping under the lock returns the events so far and empties the log in one step, so an event
  // added at the same moment lands either in this result or in the next. Tests also call it and
  // ignore the result, to drop events that would spoil a later exact comparison.
  std::vector<std::string> Take() {
    quorvanta::MutexLock lock(&mutex_);
    std::vector<std::string> events;
    events.swap(events_);
    return events;
  }

 private:
  quorvanta::Mutex mutex_;
  std::vector<std::string> events_ ABSL_GUARDED_BY(mutex_);
};

void Log(CalculatorContext* cc, const std::string& event) {
  // The node name in front tells apart nodes that share a calculator type: node "pass" logging
  // "process 1" gives "pass:process 1".
  EventLog::Get().Add(absl::StrCat(cc->NodeName(), ":", event));
}

// Forwards its input packet and logs every call.
class NodeTestPassCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    // The input accepts any type, so the output's type is tied to the input's instead of being
    // named here.
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    // The node makes the context current around each call.
    EXPECT_EQ(LegacyCalculatorSupport::Scoped<CalculatorContext>::current(),
              cc);
    Log(cc, "open");
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    EXPECT_EQ(LegacyCalculatorSupport::Scoped<CalculatorContext>::current(),
              cc);
    Log(cc, absl::StrCat("process ", cc->InputTimestamp().DebugString()));
    // The input packet goes out with its own timestamp, so the packet at 2 leaves at 2. The tests
    // read the order of the outputs from these timestamps.
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    Log(cc, "close");
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(NodeTestPassCalculator);

// Forwards its input and fails the way its MODE side packet says: "open",
// "process" (at timestamp 2), "close", "open_stop", "process_stop" (at 2) or
// "close_stop".
class NodeTestFailingCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    cc->InputSidePackets().Tag("MODE").Set<std::string>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    // Kept in a member because Process and Close choose their failure by it too. The node makes a
    // new calculator object for every run, so a mode does not carry over into the next run.
    mode_ = cc->InputSidePackets().Tag("MODE").Get<std::string>();
    if (mode_ == "open") return absl::InvalidArgumentError("bad open");
    if (mode_ == "open_stop") return tool::StatusStop();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    Log(cc, absl::StrCat("process ", cc->InputTimestamp().DebugString()));
    // Only the packet at 2 can fail. A test that feeds 1, 2 and 3 therefore has a good invocation
    // before the failure, and the packet at 3 cannot add a second error of its own.
    if (cc->InputTimestamp() == Timestamp(2)) {
      if (mode_ == "process") return absl::InvalidArgumentError("bad input");
      if (mode_ == "process_stop") return tool::StatusStop();
    }
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    Log(cc, "close");
    if (mode_ == "close") return absl::InvalidArgumentError("bad close");
    if (mode_ == "close_stop") return tool::StatusStop();
    return absl::OkStatus();
  }

 private:
  std::string mode_;
};
QUORVANTA_REGISTER_CALCULATOR(NodeTestFailingCalculator);

// Emits 0, 1 and 2 at those timestamps, then stops.
class NodeTestSourceCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    Log(cc, "process");
    // Tested before anything is emitted: calls one to three send 0, 1 and 2, and the fourth finds
    // count_ at 3 and stops. A full run thus logs four process events for three packets.
    if (count_ == 3) return tool::StatusStop();
    cc->Outputs().Index(0).AddPacket(
        MakePacket<int>(count_).At(Timestamp(count_)));
    ++count_;
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    // The timestamp is logged so that a test can see which input timestamp the context carries
    // during the close; for a source that stopped it is Timestamp::Done().
    Log(cc, absl::StrCat("close ", cc->InputTimestamp().DebugString()));
    return absl::OkStatus();
  }

 private:
  // The next value and timestamp to emit. Each run begins at 0 again because it gets a new
  // calculator object.
  int count_ = 0;
};
QUORVANTA_REGISTER_CALCULATOR(NodeTestSourceCalculator);

// Only side packets: sets OUT to its IN packet in Open.
class NodeTestSideCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->InputSidePackets().Tag("IN").SetAny();
    cc->OutputSidePackets().Tag("OUT").SetSameAs(
        &cc->InputSidePackets().Tag("IN"));
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    Log(cc, "open");
    // Hands on the packet itself, not a copy of its value. The side-packet test relies on this
    // when it compares the address of the value at the end of the chain with the one it put in.
    cc->OutputSidePackets().Tag("OUT").Set(cc->InputSidePackets().Tag("IN"));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // The side-packet test compares the whole event list and expects only "open" entries, so a
    // call to Process on a node without streams would show up there as a failure.
    Log(cc, "process");
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(NodeTestSideCalculator);

// The key of this service is what a test files the service packet under when it calls StartRun(),
// and its text appears in the node's error when a required service was not provided.
const GraphService<int> kNodeTestService("node_test_service");

// A source that asks for kNodeTestService, required or optional.
template <bool kOptional>
class NodeTestServiceCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Index(0).Set<int>();
    // The request is taken by reference, so Optional() changes the contract's own entry. Left
    // untouched, the request stands as required.
    GraphServiceRequest& request = cc->UseService(kNodeTestService);
    if (kOptional) request.Optional();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* /*cc*/) override {
    // Stopping at the first call makes the node close at once, so a test can take Closed() as the
    // sign that the run was prepared and went through.
    return tool::StatusStop();
  }
};
using NodeTestRequiredServiceCalculator = NodeTestServiceCalculator<false>;
using NodeTestOptionalServiceCalculator = NodeTestServiceCalculator<true>;
QUORVANTA_REGISTER_CALCULATOR(NodeTestRequiredServiceCalculator);
QUORVANTA_REGISTER_CALCULATOR(NodeTestOptionalServiceCalculator);

// A generator without inputs and with one int output. It lets a configuration name a packet
// generator, so that a node can be initialized from something other than a calculator.
class NodeTestGenerator : public PacketGenerator {
 public:
  static absl::Status FillExpectations(const PacketGeneratorOptions&,
                                       PacketTypeSet* /*input_side_packets*/,
                                       PacketTypeSet* output_side_packets) {
    output_side_packets->Index(0).Set<int>();
    return absl::OkStatus();
  }
  static absl::Status Generate(const PacketGeneratorOptions&,
                               const PacketSet& /*input_side_packets*/,
                               PacketSet* output_side_packets) {
    output_side_packets->Index(0) = MakePacket<int>(1);
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_PACKET_GENERATOR(NodeTestGenerator);

// Lets a test hold invocations of NodeTestGatedCalculator inside Process and
// see how many are inside at once.
class Gate {
 public:
  static Gate& Get() {
    static Gate* const gate = new Gate;
    return *gate;
  }
  // Forgets releases and finishes as well as the counts: a timestamp released in one round would
  // otherwise let the next round's invocation at that timestamp straight through. Call it only
  // while no invocation is inside, since one leaving afterwards would take inside_ below zero.
  void Reset() {
    quorvanta::MutexLock lock(&mutex_);
    inside_ = 0;
    max_inside_ = 0;
    released_.clear();
    finished_.clear();
  }
  // Called by an invocation at `t`: waits until the test releases `t`.
  void Pass(int64_t t) {
    quorvanta::MutexLock lock(&mutex_);
    ++inside_;
    // Updated under the same lock as the increment, so the peak cannot miss a moment at which
    // invocations overlapped.
    max_inside_ = std::max(max_inside_, inside_);
    const auto released = [this, t]() {
      // The condition is evaluated with the mutex held, but the thread-safety analysis cannot see
      // that inside a lambda. The assertion tells it, so that the guarded members may be read.
      mutex_.AssertReaderHeld();
      return std::find(released_.begin(), released_.end(), t) !=
             released_.end();
    };
    // Waiting gives up the mutex, so that other invocations can enter and the test can call
    // Release(). It is held again on return, so the two updates below appear as one step to the
    // waiting tests.
    mutex_.Await(quorvanta::Condition(&released));
    --inside_;
    // Keeps the order in which invocations got through the gate. The parallel test reads the first
    // entry to show that 3 overtook 1 and 2.
    finished_.push_back(t);
  }
  // Returns once at least `n` invocations are in the gate at the same time. The count falls again
  // as they leave, so this is dependable only while the test holds back enough releases: waiting
  // for 3 after one of three was let go could block for ever.
  void WaitUntilInside(int n) {
    const auto enough = [this, n]() {
      mutex_.AssertReaderHeld();
      return inside_ >= n;
    };
    // The constructor blocks until the condition holds. Nothing is left to do under the lock, so
    // it is dropped at once.
    quorvanta::MutexLock lock(&mutex_, quorvanta::Condition(&enough));
  }
  void Release(int64_t t) {
    quorvanta::MutexLock lock(&mutex_);
    // Entries stay until Reset(), so a release made before its invocation arrives is not lost: the
    // parallel test releases 4 without waiting for that invocation to enter.
    released_.push_back(t);
  }
  // Waits until the invocation at `t` has left Process.
  void WaitUntilFinished(int64_t t) {
    const auto finished = [this, t]() {
      mutex_.AssertReaderHeld();
      return std::find(finished_.begin(), finished_.end(), t) !=
             finished_.end();
    };
    quorvanta::MutexLock lock(&mutex_, quorvanta::Condition(&finished));
  }
  int max_inside() {
    quorvanta::MutexLock lock(&mutex_);
    return max_inside_;
  }
  std::vector<int64_t> finished() {
    quorvanta::MutexLock lock(&mutex_);
    return finished_;
  }

 private:
  quorvanta::Mutex mutex_;
  int inside_ ABSL_GUARDED_BY(mutex_) = 0;
  int max_inside_ ABSL_GUARDED_BY(mutex_) = 0;
  std::vector<int64_t> released_ ABSL_GUARDED_BY(mutex_);
  std::vector<int64_t> finished_ ABSL_GUARDED_BY(mutex_);
};

// Forwards its input once the gate lets the invocation through.
class NodeTestGatedCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // The wait comes before any output is added, so a held invocation keeps its in-flight slot and
    // its timestamp has produced nothing yet.
    Gate::Get().Pass(cc->InputTimestamp().Value());
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(NodeTestGatedCalculator);

// What NodeTestOffsetCalculator signals: its Close has begun.
Notification* close_entered = nullptr;

// Declares output offset 0 and writes nothing: the output side sends bounds
// only. The invocation at 1 waits at the gate; Close signals close_entered.
class NodeTestOffsetCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    // With offset 0 the input bound carries over to the output unchanged: the input bound 10 set
    // by the close test reaches the mirrors as 10.
    cc->SetTimestampOffset(TimestampDiff(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    if (cc->InputTimestamp() == Timestamp(1)) Gate::Get().Pass(1);
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* /*cc*/) override {
    // The pointer is null outside the rounds of the close test, so a close at any other time
    // signals nothing. Within a round the node closes once, which suits a notification made anew
    // for that round.
    if (close_entered != nullptr) close_entered->Notify();
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(NodeTestOffsetCalculator);

// Forwards its input on a stream that declares offset 0, so the output side
// sends packets and bounds.
class NodeTestForwardWithOffsetCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    cc->SetTimestampOffset(TimestampDiff(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }
};
QUORVANTA_REGISTER_CALCULATOR(NodeTestForwardWithOffsetCalculator);

// An input stream of another node, standing in for a consumer of one output
// stream: it records what arrives and every error it reports.
class RecordingMirror : public DefaultInputStreamHandler {
 public:
  RecordingMirror()
      : DefaultInputStreamHandler(
            tool::TagMap::Create(std::vector<std::string>{"in"}).value(),
            nullptr, QuorvantaOptions(), false) {
    // Accepts any packet type, so a mirror can follow whichever stream a test names. The stream is
    // given the address of this member, which is declared before stream_ and therefore destroyed
    // after it.
    any_type_.SetAny();
    CHECK(stream_.Initialize("in", &any_type_, false).ok());
    CHECK(InitializeInputStreamManagers(&stream_).ok());
    // Makes the mirror usable for the first run straight after construction. A test that runs its
    // driver again calls Reset() itself before each further run.
    Reset();
  }

  // Empties the stream for the next run. `on_notify`, when set, runs on the
  // thread that raised the stream's bound or added to an empty queue.
  void Reset(std::function<void(InputStreamManager*)> on_notify = nullptr) {
    // The notification only runs the test's hook and schedules nothing, so packets stay queued in
    // the stream until Drain() pops them.
    PrepareForRun([] {},
                  [this, on_notify]() {
                    // The hook is copied into this callback and stays installed until the next
                    // Reset(), so whatever it captures by reference has to live for the whole run.
                    if (on_notify) on_notify(&stream_);
                  },
                  nullptr,
                  [this](absl::Status status) {
                    // Errors can be reported from a pool thread while the test reads them. Reset()
                    // leaves the list alone, so errors() covers every run since the mirror was
                    // made.
                    quorvanta::MutexLock lock(&mutex_);
                    errors_.push_back(std::move(status));
                  });
  }

  // Pops everything queued and describes it with the bound: "1 2 <3".
  std::string Drain() {
    std::vector<std::string> parts;
    bool is_empty = false;
    // While packets are queued this gives the first one's timestamp; on an empty queue it gives
    // the bound and sets is_empty. With 1 and 2 queued, `front` is 1, then 2, then the bound,
    // which ends the loop and is printed last. Drain once the run has settled, because the reads
    // and pops are separate steps.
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

  std::vector<absl::Status> errors() {
    quorvanta::MutexLock lock(&mutex_);
    return errors_;
  }

 private:
  PacketType any_type_;
  InputStreamManager stream_;
  quorvanta::Mutex mutex_;
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(mutex_);
};

// Plays graph and scheduler for the nodes of one configuration: makes the
// stream and side-packet arrays and one CalculatorNode per calculator, and
// runs every open and invocation the nodes ask for on a thread pool, as the
// scheduler would (in-flight limits, stop handling, end of invocations).
// Graph input streams are fed directly through their output stream managers.
class NodeDriver {
 public:
  // With 0 threads every task runs on the thread that waits in
  // WaitUntilIdle(), one after the other.
  explicit NodeDriver(int num_threads) {
    // Without a pool, tasks collect in inline_tasks_ and nothing runs until WaitUntilIdle(). Tests
    // with 0 threads use this to look at a node between being prepared and being opened.
    if (num_threads > 0) {
      pool_ = std::make_unique<ThreadPool>(num_threads);
      CHECK(pool_->StartWorkers().ok());
    }
  }
  ~NodeDriver() {
    // Tasks hold raw pointers to the driver and its nodes, so they have to finish before either
    // goes away. The cleanup after it also covers a test that left early through a failed
    // assertion; after FinishRun() it is a repeated cleanup of nodes that are already unprepared.
    WaitUntilIdle();
    for (auto& node : nodes_) node->CleanupAfterRun(absl::OkStatus());
  }

  absl::Status Initialize(const std::string& config_text) {
    QUORVANTA_RETURN_IF_ERROR(validated_.Initialize(
        ParseTextProtoOrDie<CalculatorGraphConfig>(config_text)));
    const auto& inputs = validated_.InputStreamInfos();
    // The arrays follow the order of the validated configuration, because each node is given the
    // whole array and finds its own slice by index. A heap array also keeps its elements in place,
    // so nodes can hold pointers into it.
    input_managers_ = std::make_unique<InputStreamManager[]>(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      QUORVANTA_RETURN_IF_ERROR(input_managers_[i].Initialize(
          inputs[i].name, inputs[i].packet_type, inputs[i].back_edge));
    }
    const auto& outputs = validated_.OutputStreamInfos();
    output_managers_ = std::make_unique<OutputStreamManager[]>(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      QUORVANTA_RETURN_IF_ERROR(output_managers_[i].Initialize(
          outputs[i].name, outputs[i].packet_type));
    }
    const auto& side_packets = validated_.OutputSidePacketInfos();
    side_packets_ =
        std::make_unique<OutputSidePacketImpl[]>(side_packets.size());
    for (size_t i = 0; i < side_packets.size(); ++i) {
      QUORVANTA_RETURN_IF_ERROR(side_packets_[i].Initialize(
          side_packets[i].name, side_packets[i].packet_type));
    }
    for (int i = 0; i < static_cast<int>(validated_.CalculatorInfos().size());
         ++i) {
      // Each node has its own allocation: it can be neither copied nor moved, and callbacks and
      // tasks keep its address while the vector grows.
      auto node = std::make_unique<CalculatorNode>();
      int buffer_size_hint = -1;
      // The last argument is the profiling context. It is null here, so these nodes call Process
      // without a profiling scope; the timing test uses a whole graph instead.
      QUORVANTA_RETURN_IF_ERROR(node->Initialize(
          &validated_,
          NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::CALCULATOR, i),
          input_managers_.get(), output_managers_.get(), side_packets_.get(),
          &buffer_size_hint, nullptr));
      nodes_.push_back(std::move(node));
    }
    return absl::OkStatus();
  }

  // Adds a consumer of `stream`. REQUIRES: before the first run.
  RecordingMirror* AddMirror(const std::string& stream) {
    mirrors_.push_back(std::make_unique<RecordingMirror>());
    // Every mirror is a handler of its own with a single stream, hence item 0. The output stream
    // gets a bare pointer; the driver owns the mirror, and its separate allocation keeps the
    // address valid when more mirrors are added.
    Output(stream)->AddMirror(mirrors_.back().get(), CollectionItemId(0));
    return mirrors_.back().get();
  }

  absl::Status StartRun(const std::map<std::string, Packet>& side_packets = {},
                        const std::map<std::string, Packet>& services = {}) {
    {
      // Clears what the run before left behind. A stopping_ still set from then would close the
      // sources of this run instead of running them.
      quorvanta::MutexLock lock(&mutex_);
      errors_.clear();
      stops_ = 0;
      stopping_ = false;
    }
    // Streams, side packets and nodes share one recorder, so errors() holds the errors of the
    // whole run in the order in which they were reported.
    const auto record_error = [this](absl::Status status) {
      RecordError(std::move(status));
    };
    for (size_t i = 0; i < validated_.OutputStreamInfos().size(); ++i) {
      output_managers_[i].PrepareForRun(record_error);
    }
    for (size_t i = 0; i < validated_.OutputSidePacketInfos().size(); ++i) {
      side_packets_[i].PrepareForRun(record_error);
    }
    // Nodes that are ready when prepared get no ready-for-open callback, so they are collected
    // here. They are opened only after every node is prepared, because opening one can send side
    // packets and headers on to nodes further down.
    std::vector<CalculatorNode*> ready;
    for (auto& node_ptr : nodes_) {
      CalculatorNode* node = node_ptr.get();
      QUORVANTA_RETURN_IF_ERROR(node->PrepareForRun(
          side_packets, services, [this, node]() { ScheduleOpen(node); },
          [this, node]() {
            // A source is activated as soon as it has opened, without regard to its source layer.
            // Its first invocation is offered here with the default context; later ones come
            // through the schedule callback when an invocation ends.
            node->ActivateNode();
            Schedule(node, node->GetDefaultCalculatorContext());
          },
          [this, node](CalculatorContext* cc) { Schedule(node, cc); },
          record_error, &counter_factory_));
      if (node->ReadyForOpen()) ready.push_back(node);
    }
    for (const std::string& name : validated_.Config().input_stream()) {
      // Graph input streams have no producing node, so the driver sends their headers itself. A
      // node that reads such a stream becomes ready to open only through this, and since its ready
      // callback may run right here, the loop has to come after the preparation of all nodes.
      Output(name)->PropagateHeader();
      Output(name)->LockIntroData();
    }
    for (CalculatorNode* node : ready) ScheduleOpen(node);
    return absl::OkStatus();
  }

  void AddPacket(const std::string& stream, Packet packet) {
    OutputStreamManager* manager = Output(stream);
    OutputStreamShard shard;
    shard.SetSpec(manager->Spec());
    // Read before the packet is moved away below. The bound is the next timestamp the stream may
    // carry: a packet at 5 gives the bound 6, which tells consumers that nothing more will come at
    // 5.
    const Timestamp bound = packet.Timestamp().NextAllowedInStream();
    shard.AddPacket(std::move(packet));
    manager->PropagateUpdatesToMirrors(bound, &shard);
  }
  void SetBound(const std::string& stream, Timestamp bound) {
    // An empty shard propagates the bound alone, like a producer that has nothing to send but
    // promises no packet before `bound`.
    OutputStreamShard shard;
    shard.SetSpec(Output(stream)->Spec());
    Output(stream)->PropagateUpdatesToMirrors(bound, &shard);
  }
  void CloseInput(const std::string& stream) {
    // The bound Done() tells the consumers that no more input will come, which is what leads a
    // node to its close. Closing the manager afterwards makes IsClosed() true, so FinishRun() does
    // not close the stream again.
    SetBound(stream, Timestamp::Done());
    Output(stream)->Close();
  }

  // Closes the graph input streams, waits for the nodes to settle and
  // cleans them up. Returns the errors of the run.
  std::vector<absl::Status> FinishRun() {
    for (const std::string& name : validated_.Config().input_stream()) {
      if (!Output(name)->IsClosed()) CloseInput(name);
    }
    WaitUntilIdle();
    // Read after the wait because the closes that the ended input sets off may still add errors.
    // The local name hides the method, hence `this->`.
    std::vector<absl::Status> errors = this->errors();
    for (auto& node : nodes_) {
      // Nodes still open at this point are closed by the cleanup, with the run's first error, or
      // OK, as their graph status.
      node->CleanupAfterRun(errors.empty() ? absl::OkStatus() : errors[0]);
    }
    return errors;
  }

  void WaitUntilIdle() {
    // With no pool, the calling thread has to run the tasks itself before it waits, or the count
    // below would never reach 0.
    if (pool_ == nullptr) RunInlineTasks();
    const auto idle = [this]() {
      mutex_.AssertReaderHeld();
      return pending_ == 0;
    };
    quorvanta::MutexLock lock(&mutex_, quorvanta::Condition(&idle));
  }

  CalculatorNode* node(int i) { return nodes_[i].get(); }
  OutputSidePacketImpl* side_packet(const std::string& name) {
    return &side_packets_[validated_.OutputSidePacketIndex(name)];
  }
  const ValidatedGraphConfig& validated() const { return validated_; }
  std::vector<absl::Status> errors() {
    quorvanta::MutexLock lock(&mutex_);
    return errors_;
  }
  // Invocations of non-source nodes that returned tool::StatusStop().
  int stops() {
    quorvanta::MutexLock lock(&mutex_);
    return stops_;
  }

 private:
  OutputStreamManager* Output(const std::string& stream) {
    const int index = validated_.OutputStreamIndex(stream);
    // The index is negative for a name the configuration does not have, so a misspelled stream in
    // a test stops here with its name instead of indexing outside the array.
    CHECK_GE(index, 0) << stream;
    return &output_managers_[index];
  }

  void RecordError(absl::Status status) {
    quorvanta::MutexLock lock(&mutex_);
    errors_.push_back(std::move(status));
  }

  void AddTask(std::function<void()> task) {
    quorvanta::MutexLock lock(&mutex_);
    // A task is counted from here until after it has run. Tasks that it adds are counted before it
    // is uncounted itself, so pending_ cannot touch 0 between an invocation and the ones that
    // follow from it.
    ++pending_;
    if (pool_ == nullptr) {
      inline_tasks_.push_back(std::move(task));
      return;
    }
    pool_->Schedule([this, task = std::move(task)]() {
      task();
      // Taken only after the task is done, because the task itself locks mutex_ when it adds tasks
      // or records errors.
      quorvanta::MutexLock lock(&mutex_);
      --pending_;
    });
  }

  void RunInlineTasks() {
    while (true) {
      std::function<void()> task;
      {
        // The lock covers taking the task, not running it: a task adds tasks and records errors,
        // and both lock mutex_, so running it under the lock would deadlock. Tasks run first in,
        // first out, which gives the tests with 0 threads a fixed order of events.
        quorvanta::MutexLock lock(&mutex_);
        if (inline_tasks_.empty()) return;
        task = std::move(inline_tasks_.front());
        inline_tasks_.pop_front();
      }
      task();
      quorvanta::MutexLock lock(&mutex_);
      --pending_;
    }
  }

  void ScheduleOpen(CalculatorNode* node) {
    AddTask([this, node]() {
      // NodeOpened() follows a successful open only. After a failure the error is recorded and the
      // node is not told to look for input, so packets already waiting start no invocation.
      absl::Status status = node->OpenNode();
      if (status.ok()) {
        node->NodeOpened();
      } else {
        RecordError(std::move(status));
      }
    });
  }

  void Schedule(CalculatorNode* node, CalculatorContext* cc) {
    // A source at its limit is offered again when its invocation ends.
    if (!node->TryToBeginScheduling()) {
      // Only a source may be offered work while its slots are full. A non-source node is expected
      // to ask only when a slot is free, so a refusal there is fatal. When the slot is taken, the
      // matching EndScheduling() comes at the end of the task below.
      CHECK(node->IsSource()) << node->DebugName();
      return;
    }
    AddTask([this, node, cc]() {
      bool stopping;
      {
        // The flag is copied out under the lock and the node is called without it, because closing
        // or processing can schedule more work, which locks mutex_ again.
        quorvanta::MutexLock lock(&mutex_);
        stopping = stopping_;
      }
      // After a non-source node has asked to stop, the next invocation of a source closes it
      // instead of producing more. Other nodes keep processing, so packets already queued still
      // drain.
      absl::Status status = stopping && node->IsSource()
                                ? node->CloseNode(absl::OkStatus(), false)
                                : node->ProcessNode(cc);
      // ProcessNode() turns a source's own stop into a close with an OK result, so a stop status
      // that arrives here has to come from a non-source node. It is counted apart and is not an
      // error of the run.
      if (status == tool::StatusStop()) {
        CHECK(!node->IsSource());
        quorvanta::MutexLock lock(&mutex_);
        ++stops_;
        stopping_ = true;
      } else if (!status.ok()) {
        RecordError(std::move(status));
      }
      // Reached on every path, failures included: it frees the slot taken before the task was
      // added and lets the node look for more work. Without it a node with one slot would run once
      // and then stall.
      node->EndScheduling();
    });
  }

  // Declared first and so destroyed last: the nodes keep a pointer to the configuration, which has
  // to outlive them.
  ValidatedGraphConfig validated_;
  std::unique_ptr<InputStreamManager[]> input_managers_;
  std::unique_ptr<OutputStreamManager[]> output_managers_;
  std::unique_ptr<OutputSidePacketImpl[]> side_packets_;
  std::vector<std::unique_ptr<RecordingMirror>> mirrors_;
  BasicCounterFactory counter_factory_;
  // Declared after the arrays and the configuration the nodes point into, so the nodes are
  // destroyed before them.
  std::vector<std::unique_ptr<CalculatorNode>> nodes_;

  quorvanta::Mutex mutex_;
  // Tasks added but not finished yet, running ones included; 0 means idle.
  int pending_ ABSL_GUARDED_BY(mutex_) = 0;
  int stops_ ABSL_GUARDED_BY(mutex_) = 0;
  // Set when a non-source node returns the stop status, cleared by the next StartRun().
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(mutex_);
  std::deque<std::function<void()>> inline_tasks_ ABSL_GUARDED_BY(mutex_);
  // Declared last: its workers stop before the rest goes away. Null when
  // tasks run inline.
  std::unique_ptr<ThreadPool> pool_;
};

// One non-source node between the graph input "in" and the stream "out". Both count as output
// streams, which is why tests that initialize a node by hand pass one input manager and two output
// managers.
constexpr char kPassConfig[] = R"pb(
  input_stream: "in"
  node {
    calculator: "NodeTestPassCalculator"
    name: "pass"
    input_stream: "in"
    output_stream: "out"
  }
)pb";

TEST(CalculatorNodeTest, OpensProcessesInTimestampOrderAndClosesOnce) {
  NodeDriver driver(0);
  ASSERT_OK(driver.Initialize(kPassConfig));
  RecordingMirror* out = driver.AddMirror("out");
  CalculatorNode* node = driver.node(0);
  EXPECT_EQ(node->DebugName(), "pass");
  EXPECT_EQ(node->Id(), 0);
  EXPECT_FALSE(node->IsSource());
  EXPECT_FALSE(node->Prepared());
  // The log is shared by the whole process, so events of earlier tests are dropped before the
  // exact comparisons below.
  EventLog::Get().Take();

  // The second round shows that cleanup returns the node to a state from which the same object can
  // be prepared, opened and closed again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_OK(driver.StartRun());
    EXPECT_TRUE(node->Prepared());
    // With 0 threads the open task runs only here, so before this call the node is prepared but
    // not opened.
    driver.WaitUntilIdle();
    EXPECT_TRUE(node->Opened());
    // Active() holds only beyond the opened state, which a non-source node leaves by closing and
    // not by activation.
    EXPECT_FALSE(node->Active());
    for (int t = 1; t <= 3; ++t) {
      driver.AddPacket("in", MakePacket<int>(t).At(Timestamp(t)));
    }
    EXPECT_THAT(driver.FinishRun(), IsEmpty());
    EXPECT_THAT(EventLog::Get().Take(),
                ElementsAre("pass:open", "pass:process 1", "pass:process 2",
                            "pass:process 3", "pass:close"));
    EXPECT_EQ(out->Drain(), "1 2 3 <Timestamp::Done()");
    EXPECT_THAT(out->errors(), IsEmpty());
    EXPECT_FALSE(node->Prepared());
    // Drain() removed the packets but not the bound. Without this the stream would still stand at
    // Done() when the second run sends its packets.
    out->Reset();
  }
}

// A graph times each Process of a node, with the invocation's context
// current, only while its profiler records; without profiling nothing is
// recorded and the calculator still runs for every packet.
TEST(CalculatorNodeGraphTest, ProcessIsTimedOnlyWhileTheProfilerRecords) {
  constexpr int kPackets = 5;
  for (const bool profiling : {false, true}) {
    SCOPED_TRACE(profiling);
    CalculatorGraph graph;
    // A whole graph is needed here, since the profiler belongs to the graph and NodeDriver gives
    // its nodes none.
    ASSERT_OK(graph.Initialize(ParseTextProtoOrDie<CalculatorGraphConfig>(
        absl::StrCat(R"pb(
                       input_stream: "in"
                       node {
                         calculator: "NodeTestPassCalculator"
                         name: "timed"
                         input_stream: "in"
                         output_stream: "out"
                       }
                       profiler_config { enable_profiler:)pb",
                     profiling ? "true" : "false", "}"))));
    EventLog::Get().Take();
    ASSERT_OK(graph.StartRun({}));
    for (int t = 1; t <= kPackets; ++t) {
      ASSERT_OK(graph.AddPacketToInputStream(
          "in", MakePacket<int>(t).At(Timestamp(t))));
    }
    ASSERT_OK(graph.CloseAllInputStreams());
    ASSERT_OK(graph.WaitUntilDone());
    EXPECT_THAT(EventLog::Get().Take(),
                ElementsAre("timed:open", "timed:process 1", "timed:process 2",
                            "timed:process 3", "timed:process 4",
                            "timed:process 5", "timed:close"));
    std::vector<CalculatorProfile> profiles;
    ASSERT_OK(graph.profiler()->GetCalculatorProfiles(&profiles));
    int64_t processes = 0;
    for (const CalculatorProfile& profile : profiles) {
      if (profile.name() != "timed") continue;
      // The runtimes are split over several counts, so the counts are added up: five timed calls
      // give 5 however they are spread, and no recording gives 0.
      for (const int64_t count : profile.process_runtime().count()) {
        processes += count;
      }
    }
    EXPECT_EQ(processes, profiling ? kPackets : 0);
  }
}

TEST(CalculatorNodeTest, ReportsEachCalculatorFailureWithTheNodeName) {
  struct Case {
    const char* mode;
    absl::StatusCode code;
    const char* message;
  };
  const Case kCases[] = {
      {"open", absl::StatusCode::kInvalidArgument,
       "Calculator::Open() for node \"fail\" failed: bad open"},
      {"process", absl::StatusCode::kInvalidArgument,
       "Calculator::Process() for node \"fail\" failed: bad input"},
      {"close", absl::StatusCode::kInvalidArgument,
       "Calculator::Close() for node \"fail\" failed: bad close"},
      {"open_stop", absl::StatusCode::kInternal,
       "Open() on node \"fail\" returned tool::StatusStop() which should "
       "only be used to signal that a source node is done producing data."},
      {"close_stop", absl::StatusCode::kInternal,
       "Close() on node \"fail\" returned tool::StatusStop() which should "
       "only be used to signal that a source node is done producing data."},
  };
  // Each case gets a driver of its own, so no state of a failed run reaches the next one.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    NodeDriver driver(0);
    ASSERT_OK(driver.Initialize(R"pb(
      input_stream: "in"
      input_side_packet: "mode"
      node {
        calculator: "NodeTestFailingCalculator"
        name: "fail"
        input_stream: "in"
        output_stream: "out"
        input_side_packet: "MODE:mode"
      }
    )pb"));
    RecordingMirror* out = driver.AddMirror("out");
    ASSERT_OK(driver.StartRun({{"mode", MakePacket<std::string>(c.mode)}}));
    driver.WaitUntilIdle();
    for (int t = 1; t <= 3; ++t) {
      driver.AddPacket("in", MakePacket<int>(t).At(Timestamp(t)));
    }
    driver.WaitUntilIdle();
    const std::vector<absl::Status> errors = driver.FinishRun();
    // Three packets are fed, yet each mode gives exactly one error: a failed open starts no
    // invocation, "process" fails at 2 only, and the close modes fail in the single close.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code(), c.code);
    EXPECT_EQ(errors[0].message(), c.message);
    // Whatever Close returned, the node is closed and so are its outputs.
    if (std::string(c.mode) == "close" || std::string(c.mode) == "close_stop") {
      EXPECT_EQ(out->Drain(), "1 2 3 <Timestamp::Done()");
    }
    EventLog::Get().Take();
  }
}

TEST(CalculatorNodeTest, NonSourceStopStatusIsReturnedFromProcessNode) {
  NodeDriver driver(0);
  ASSERT_OK(driver.Initialize(R"pb(
    input_stream: "in"
    input_side_packet: "mode"
    node {
      calculator: "NodeTestFailingCalculator"
      name: "fail"
      input_stream: "in"
      output_stream: "out"
      input_side_packet: "MODE:mode"
    }
  )pb"));
  ASSERT_OK(
      driver.StartRun({{"mode", MakePacket<std::string>("process_stop")}}));
  driver.WaitUntilIdle();
  // 2 is the timestamp at which the calculator returns the stop status, so this one packet gives
  // exactly one stop.
  driver.AddPacket("in", MakePacket<int>(2).At(Timestamp(2)));
  driver.WaitUntilIdle();
  EXPECT_EQ(driver.stops(), 1);
  // The stop ended the work without an error: the driver counted it above and recorded nothing.
  EXPECT_THAT(driver.FinishRun(), IsEmpty());
  EventLog::Get().Take();
}

TEST(CalculatorNodeTest, SourceStopClosesTheNode) {
  NodeDriver driver(0);
  ASSERT_OK(driver.Initialize(R"pb(
    node {
      calculator: "NodeTestSourceCalculator"
      name: "source"
      output_stream: "out"
      source_layer: 2
    }
  )pb"));
  RecordingMirror* out = driver.AddMirror("out");
  CalculatorNode* node = driver.node(0);
  EXPECT_TRUE(node->IsSource());
  EXPECT_EQ(node->source_layer(), 2);
  EventLog::Get().Take();
  ASSERT_OK(driver.StartRun());
  driver.WaitUntilIdle();
  // Already closed before FinishRun(): the stop returned by Process closes the source, with no
  // request from outside.
  EXPECT_TRUE(node->Closed());
  EXPECT_THAT(driver.FinishRun(), IsEmpty());
  EXPECT_EQ(out->Drain(), "0 1 2 <Timestamp::Done()");
  EXPECT_THAT(EventLog::Get().Take(),
              ElementsAre("source:process", "source:process", "source:process",
                          "source:process", "source:close Timestamp::Done()"));
}

TEST(CalculatorNodeTest, SourceRunsOneInvocationAtATime) {
  NodeDriver driver(0);
  ASSERT_OK(driver.Initialize(R"pb(
    node {
      calculator: "NodeTestSourceCalculator"
      name: "source"
      output_stream: "out"
      max_in_flight: 3
    }
  )pb"));
  RecordingMirror* out = driver.AddMirror("out");
  // The configured limit of 3 does not apply to a source, so one slot is all there is. It is not
  // given back here: the run below can emit packets only because preparing it starts the in-flight
  // count afresh.
  EXPECT_TRUE(driver.node(0)->TryToBeginScheduling());
  EXPECT_FALSE(driver.node(0)->TryToBeginScheduling());
  EventLog::Get().Take();
  ASSERT_OK(driver.StartRun());
  driver.WaitUntilIdle();
  EXPECT_THAT(driver.FinishRun(), IsEmpty());
  EXPECT_EQ(out->Drain(), "0 1 2 <Timestamp::Done()");
  EventLog::Get().Take();
}

TEST(CalculatorNodeTest, MaxInFlightBoundsTheInvocationsBegun) {
  // Pairs of configured and expected limit; a configured 0 counts as 1.
  const std::pair<int, int> kCases[] = {{0, 1}, {1, 1}, {3, 3}};
  for (const auto& [configured, expected] : kCases) {
    SCOPED_TRACE(configured);
    NodeDriver driver(0);
    ASSERT_OK(driver.Initialize(absl::StrCat(
        R"pb(
          input_stream: "in"
          node { calculator: "NodeTestPassCalculator" input_stream: "in"
                 output_stream: "out"
                 max_in_flight:)pb",
        configured, "}")));
    CalculatorNode* node = driver.node(0);
    // Slots are taken without running anything and never returned, so the number of successful
    // attempts is the limit itself.
    int begun = 0;
    while (node->TryToBeginScheduling()) ++begun;
    EXPECT_EQ(begun, expected);
  }
}

TEST(CalculatorNodeTest, GeneratorNodeIsNamedAfterItsIndexAndType) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(ParseTextProtoOrDie<CalculatorGraphConfig>(
      R"pb(
        packet_generator {
          packet_generator: "NodeTestGenerator"
          output_side_packet: "generated"
        }
      )pb")));
  // The configuration has one side packet and no streams; the single stream managers merely give
  // the node arrays to point to.
  OutputSidePacketImpl side_packets[1];
  OutputStreamManager output_managers[1];
  InputStreamManager input_managers[1];
  CalculatorNode node;
  // Starts at -1 so that the 0 expected below proves that Initialize() wrote the hint.
  int buffer_size_hint = -1;
  ASSERT_OK(node.Initialize(
      &validated,
      NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::PACKET_GENERATOR, 0),
      input_managers, output_managers, side_packets, &buffer_size_hint,
      nullptr));
  // A generator has no name of its own here, so the node's name is built from its index, 0, and
  // its type.
  EXPECT_EQ(node.DebugName(), "__pg_0_NodeTestGenerator");
  EXPECT_EQ(node.Id(), 0);
  EXPECT_EQ(buffer_size_hint, 0);
}

TEST(CalculatorNodeTest, InitializeReportsBadArguments) {
  ValidatedGraphConfig validated;
  ASSERT_OK(validated.Initialize(
      ParseTextProtoOrDie<CalculatorGraphConfig>(kPassConfig)));
  InputStreamManager input_managers[1];
  OutputStreamManager output_managers[2];
  const NodeTypeInfo::NodeRef calculator(NodeTypeInfo::NodeType::CALCULATOR, 0);
  int hint = 0;
  {
    // Each case uses a new node, because Initialize() may be called only once, and gets exactly
    // one argument wrong so that the error can be traced to it.
    CalculatorNode node;
    const absl::Status status =
        node.Initialize(&validated, calculator, input_managers, output_managers,
                        nullptr, nullptr, nullptr);
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_THAT(status.message(), HasSubstr("buffer_size_hint is NULL"));
  }
  {
    CalculatorNode node;
    const absl::Status status = node.Initialize(
        &validated,
        NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::GRAPH_INPUT_STREAM, 1),
        input_managers, output_managers, nullptr, &hint, nullptr);
    EXPECT_EQ(status, absl::InvalidArgumentError(
                          "node_ref is not a calculator or packet generator"));
  }
  {
    CalculatorNode node;
    const absl::Status status =
        node.Initialize(&validated, calculator, nullptr, output_managers,
                        nullptr, &hint, nullptr);
    EXPECT_THAT(status.message(), HasSubstr("input_stream_managers is NULL"));
  }
}

TEST(CalculatorNodeTest, UnregisteredStreamHandlersAreNamed) {
  const std::pair<const char*, const char*> kCases[] = {
      {"input_stream_handler { input_stream_handler: 'NoSuchHandler' }",
       "\"NoSuchHandler\" is not a registered input stream handler."},
      {"output_stream_handler { output_stream_handler: 'NoSuchHandler' }",
       "\"NoSuchHandler\" is not a registered output stream handler."},
  };
  for (const auto& [handler, message] : kCases) {
    SCOPED_TRACE(handler);
    ValidatedGraphConfig validated;
    // Validation accepts the unknown handler name. It is found out only when the node creates its
    // handlers, and that error is what the test reads.
    ASSERT_OK(validated.Initialize(ParseTextProtoOrDie<CalculatorGraphConfig>(
        absl::StrCat(R"pb(
                       input_stream: "in"
                       node { calculator: "NodeTestPassCalculator"
                              input_stream: "in"
                              output_stream: "out")pb",
                     handler, "}"))));
    InputStreamManager input_managers[1];
    OutputStreamManager output_managers[2];
    CalculatorNode node;
    int hint = 0;
    const absl::Status status = node.Initialize(
        &validated,
        NodeTypeInfo::NodeRef(NodeTypeInfo::NodeType::CALCULATOR, 0),
        input_managers, output_managers, nullptr, &hint, nullptr);
    EXPECT_THAT(status.message(), HasSubstr(message));
  }
}

TEST(CalculatorNodeTest, RequiredServiceMustBeProvidedOptionalMayBeMissing) {
  struct Case {
    const char* calculator;
    bool provided;
    bool prepares;
  };
  const Case kCases[] = {
      {"NodeTestRequiredServiceCalculator", false, false},
      {"NodeTestRequiredServiceCalculator", true, true},
      {"NodeTestOptionalServiceCalculator", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat(c.calculator, " ", c.provided));
    NodeDriver driver(0);
    ASSERT_OK(driver.Initialize(absl::StrCat(
        "node { calculator: '", c.calculator, "' output_stream: 'out' }")));
    std::map<std::string, Packet> services;
    // Only the presence of the packet under the service's key matters; the calculator does not
    // read the value 5.
    if (c.provided) services[kNodeTestService.key] = MakePacket<int>(5);
    const absl::Status status = driver.StartRun({}, services);
    if (c.prepares) {
      EXPECT_OK(status);
      driver.WaitUntilIdle();
      EXPECT_TRUE(driver.node(0)->Closed());
    } else {
      // StartRun() returns this error directly and it does not go through the error callback,
      // which is why FinishRun() below still reports no errors.
      EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
      EXPECT_THAT(status.message(),
                  HasSubstr("required service 'node_test_service' was not "
                            "provided"));
    }
    EXPECT_THAT(driver.FinishRun(), IsEmpty());
  }
}

TEST(CalculatorNodeTest, SidePacketOnlyNodeIsNotReopenedForTheSameSidePackets) {
  NodeDriver driver(0);
  ASSERT_OK(driver.Initialize(R"pb(
    input_side_packet: "x"
    node {
      calculator: "NodeTestSideCalculator"
      name: "a"
      input_side_packet: "IN:x"
      output_side_packet: "OUT:y"
    }
    node {
      calculator: "NodeTestSideCalculator"
      name: "b"
      input_side_packet: "IN:y"
      output_side_packet: "OUT:z"
    }
  )pb"));
  EventLog::Get().Take();
  const Packet first = MakePacket<int>(7);
  ASSERT_OK(driver.StartRun({{"x", first}}));
  driver.WaitUntilIdle();
  EXPECT_THAT(EventLog::Get().Take(), ElementsAre("a:open", "b:open"));
  // Comparing addresses shows that both nodes handed on the original packet; an equal value in a
  // new packet would not pass.
  EXPECT_EQ(&driver.side_packet("z")->GetPacket().Get<int>(),
            &first.Get<int>());
  EXPECT_THAT(driver.FinishRun(), IsEmpty());

  // The same packet again: neither node is opened, but a re-sends y, which
  // is all b waits for.
  ASSERT_OK(driver.StartRun({{"x", first}}));
  // y has to come from node a, whose open task has not run yet with 0 threads, so b still waits.
  EXPECT_FALSE(driver.node(1)->ReadyForOpen());
  driver.WaitUntilIdle();
  EXPECT_TRUE(driver.node(1)->Opened());
  EXPECT_THAT(EventLog::Get().Take(), IsEmpty());
  EXPECT_THAT(driver.FinishRun(), IsEmpty());

  // An equal value in a new packet is a change.
  const Packet second = MakePacket<int>(7);
  ASSERT_OK(driver.StartRun({{"x", second}}));
  driver.WaitUntilIdle();
  EXPECT_THAT(EventLog::Get().Take(), ElementsAre("a:open", "b:open"));
  EXPECT_EQ(&driver.side_packet("z")->GetPacket().Get<int>(),
            &second.Get<int>());
  EXPECT_THAT(driver.FinishRun(), IsEmpty());
}

TEST(CalculatorNodeTest, CloseNodeTwiceFails) {
  NodeDriver driver(0);
  ASSERT_OK(driver.Initialize(kPassConfig));
  ASSERT_OK(driver.StartRun());
  driver.WaitUntilIdle();
  CalculatorNode* node = driver.node(0);
  // Called directly instead of through an invocation, while the input stream is still open.
  ASSERT_OK(node->CloseNode(absl::OkStatus(), false));
  const absl::Status status = node->CloseNode(absl::OkStatus(), false);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("(status_)!=(kStateClosed)"));
  EXPECT_THAT(status.message(),
              HasSubstr("CloseNode() must only be called once."));
  // Ending the input now must not lead to another close of the node, since its error would have
  // been recorded by the driver.
  EXPECT_THAT(driver.FinishRun(), IsEmpty());
  EventLog::Get().Take();
}

TEST(CalculatorNodeTest, CleanupClosesANodeLeftOpen) {
  NodeDriver driver(0);
  ASSERT_OK(driver.Initialize(kPassConfig));
  RecordingMirror* out = driver.AddMirror("out");
  EventLog::Get().Take();
  ASSERT_OK(driver.StartRun());
  driver.WaitUntilIdle();
  driver.AddPacket("in", MakePacket<int>(1).At(Timestamp(1)));
  driver.WaitUntilIdle();
  // The input was not closed, so the node is still open with 1 processed, and the "close" event
  // expected below can only come from the cleanup.
  driver.node(0)->CleanupAfterRun(absl::CancelledError());
  EXPECT_THAT(EventLog::Get().Take(),
              ElementsAre("pass:open", "pass:process 1", "pass:close"));
  // The run had ended: the mirrors hear only that the stream is done.
  EXPECT_EQ(out->Drain(), "1 <Timestamp::Done()");
  EXPECT_FALSE(driver.node(0)->Prepared());
  // The driver's own input stream is still open; this closes it and cleans the node up again.
  driver.FinishRun();
}

TEST(CalculatorNodeDeathTest, SetExecutorAfterOpenIsFatal) {
  // This style runs the test again from its start in a new process for the fatal statement instead
  // of only forking, which is more dependable when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NodeDriver driver(0);
  ASSERT_OK(driver.Initialize(kPassConfig));
  // Allowed here because no run has opened the node yet; the same call after the open is the fatal
  // one.
  driver.node(0)->SetExecutor("worker");
  EXPECT_EQ(driver.node(0)->Executor(), "worker");
  ASSERT_OK(driver.StartRun());
  driver.WaitUntilIdle();
  EXPECT_DEATH(driver.node(0)->SetExecutor("other"),
               "Check failed: status_ < kStateOpened");
  driver.FinishRun();
  EventLog::Get().Take();
}

TEST(CalculatorNodeDeathTest, EndingAnInvocationThatWasNotBegunIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NodeDriver driver(0);
  ASSERT_OK(driver.Initialize(kPassConfig));
  ASSERT_OK(driver.StartRun());
  driver.WaitUntilIdle();
  // Nothing was fed, so no invocation is counted and the check compares 0 with 0. The expected
  // text ends with the node's name, and the parentheses are escaped because it is a regular
  // expression.
  EXPECT_DEATH(driver.node(0)->EndScheduling(),
               "Check failed: InFlightOf\\(word\\) > 0 \\(0 vs. 0\\) pass");
  driver.FinishRun();
  EventLog::Get().Take();
}

TEST(CalculatorNodeDeathTest, ActivatingANodeThatIsNotOpenIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NodeDriver driver(0);
  ASSERT_OK(driver.Initialize(R"pb(
    node {
      calculator: "NodeTestSourceCalculator"
      name: "unopened"
      output_stream: "out"
    }
  )pb"));
  // The node is initialized but no run was prepared, so it is far from the opened state that
  // activation requires. The expectation looks only for the node's name in the message.
  EXPECT_DEATH(driver.node(0)->ActivateNode(), "unopened");
}

TEST(CalculatorNodeThreadsTest,
     ParallelInvocationsKeepOutputsInTimestampOrder) {
  Gate::Get().Reset();
  // Three invocations block in the gate at once, each on a thread of its own; with fewer threads
  // the wait for three below would not return.
  NodeDriver driver(3);
  ASSERT_OK(driver.Initialize(R"pb(
    input_stream: "in"
    node {
      calculator: "NodeTestGatedCalculator"
      input_stream: "in"
      output_stream: "out"
      max_in_flight: 3
    }
  )pb"));
  RecordingMirror* out = driver.AddMirror("out");
  ASSERT_OK(driver.StartRun());
  driver.WaitUntilIdle();
  for (int t = 1; t <= 4; ++t) {
    driver.AddPacket("in", MakePacket<int>(t).At(Timestamp(t)));
  }
  // Three invocations run at once; the fourth waits for a free slot.
  Gate::Get().WaitUntilInside(3);
  // The latest of the three goes first. Waiting until it is through before releasing 1 fixes the
  // order of finishing, with 3 ahead of 1, so the test does not depend on thread timing.
  Gate::Get().Release(3);
  Gate::Get().WaitUntilFinished(3);
  Gate::Get().Release(1);
  Gate::Get().WaitUntilFinished(1);
  Gate::Get().Release(2);
  Gate::Get().Release(4);
  EXPECT_THAT(driver.FinishRun(), IsEmpty());
  EXPECT_EQ(Gate::Get().max_inside(), 3);
  EXPECT_EQ(Gate::Get().finished()[0], 3);
  // The outputs arrive in timestamp order although 3 went through the gate first, so its packet
  // was held back until 1 and 2 were settled.
  EXPECT_EQ(out->Drain(), "1 2 3 4 <Timestamp::Done()");
  EXPECT_THAT(out->errors(), IsEmpty());
}

// The close invocation of a parallel node can start while the thread that
// finished the last invocation still sends a bound to the mirrors. Each
// round pauses that thread after the first mirror got the bound, lets the
// close begin, and resumes it: every mirror must get the bound before Done()
// and report no error.
TEST(CalculatorNodeConcurrencyTest, CloseWaitsForABoundStillBeingPropagated) {
  constexpr int kMirrors = 8;
  // The close needs a second worker: the first is blocked in the hook of mirror 0 until Close has
  // begun, so a single thread would wait for itself.
  NodeDriver driver(3);
  ASSERT_OK(driver.Initialize(R"pb(
    input_stream: "in"
    node {
      calculator: "NodeTestOffsetCalculator"
      input_stream: "in"
      output_stream: "out"
      max_in_flight: 2
    }
  )pb"));
  std::vector<RecordingMirror*> mirrors;
  for (int i = 0; i < kMirrors; ++i) mirrors.push_back(driver.AddMirror("out"));

  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Gate::Get().Reset();
    Notification bound_seen;
    Notification closing;
    close_entered = &closing;
    // Lets only the first matching notification pause, so bound_seen is notified once per round.
    std::atomic<bool> paused{false};
    mirrors[0]->Reset([&](InputStreamManager* stream) {
      // Only the propagation of the bound 10, not the close's Done().
      if (stream->MinTimestampOrBound(nullptr) != Timestamp(10) ||
          paused.exchange(true)) {
        return;
      }
      // The test thread may now end the input, and this propagating thread stays blocked until the
      // calculator's Close has begun, which holds the race open on purpose.
      bound_seen.Notify();
      closing.WaitForNotification();
    });
    for (int i = 1; i < kMirrors; ++i) mirrors[i]->Reset();

    ASSERT_OK(driver.StartRun());
    driver.WaitUntilIdle();
    driver.AddPacket("in", MakePacket<int>(1).At(Timestamp(1)));
    // The invocation has to be inside the gate before the bound moves, so that the bound is still
    // waiting for it when it is released.
    Gate::Get().WaitUntilInside(1);
    // The input side moves to 10 while the invocation at 1 still runs: the
    // output side propagates 10 once it has finished.
    driver.SetBound("in", Timestamp(10));
    Gate::Get().Release(1);
    bound_seen.WaitForNotification();
    // No invocation is active any more, so this schedules the close.
    driver.CloseInput("in");
    EXPECT_THAT(driver.FinishRun(), IsEmpty());
    for (int i = 0; i < kMirrors; ++i) {
      SCOPED_TRACE(i);
      EXPECT_THAT(mirrors[i]->errors(), IsEmpty());
      // The calculator writes no packets, so nothing but the final bound is left in any mirror.
      EXPECT_EQ(mirrors[i]->Drain(), "<Timestamp::Done()");
    }
    // The notification it points to ends with this round, so the pointer must not be left behind
    // for a later close.
    close_entered = nullptr;
  }
}

// Packets and bare bounds race through a node with four invocations in
// flight on four threads, run after run: every packet arrives once, in
// order, and nothing is reported.
TEST(CalculatorNodeConcurrencyTest, PacketsAndBoundsStayInOrderAcrossRuns) {
  NodeDriver driver(4);
  ASSERT_OK(driver.Initialize(R"pb(
    input_stream: "in"
    node {
      calculator: "NodeTestForwardWithOffsetCalculator"
      input_stream: "in"
      output_stream: "out"
      max_in_flight: 4
    }
  )pb"));
  RecordingMirror* first = driver.AddMirror("out");
  RecordingMirror* second = driver.AddMirror("out");
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    first->Reset();
    second->Reset();
    ASSERT_OK(driver.StartRun());
    driver.WaitUntilIdle();
    std::vector<std::string> expected;
    for (int t = 0; t < 200; t += 4) {
      driver.AddPacket("in", MakePacket<int>(t).At(Timestamp(t)));
      // After the packet at t the bound goes to t + 3, and the next packet comes at t + 4: packet
      // 0, bound 3, packet 4, bound 7. The bounds rise throughout and never pass a packet still to
      // come.
      driver.SetBound("in", Timestamp(t + 3));
      expected.push_back(Timestamp(t).DebugString());
    }
    expected.push_back("<Timestamp::Done()");
    EXPECT_THAT(driver.FinishRun(), IsEmpty());
    for (RecordingMirror* mirror : {first, second}) {
      EXPECT_THAT(mirror->errors(), IsEmpty());
      // Fifty packets, 0 to 196 in steps of 4, then Done(). One string comparison catches a packet
      // that is lost, doubled or out of order, and both mirrors must agree.
      EXPECT_EQ(mirror->Drain(), absl::StrJoin(expected, " "));
    }
  }
}

}  // namespace
}  // namespace quorvanta
