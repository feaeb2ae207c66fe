/*
 * Wires one output stream to a number of input streams by hand and drives packets across, one
 * timestamp at a time. StreamHop builds the InputSides first, gives their handlers to the
 * OutputSide as mirrors, and only then prepares the inputs for the run. Each Hop has the
 * OutputSide write and propagate one packet, after which every InputSide schedules and reads
 * exactly one invocation. Setup failures and handler errors end the process, so callers get no
 * status to check.
 */
#include "quorvanta/testing/stream_hop.h"

#include <string>
#include <utility>

#include "absl/status/status.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/input_stream_manager.h"
#include "quorvanta/framework/output_stream_manager.h"
#include "quorvanta/framework/output_stream_shard.h"
#include "quorvanta/framework/stream_handler/default_input_stream_handler.h"
#include "quorvanta/framework/stream_handler/in_order_output_stream_handler.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"

namespace quorvanta {
namespace testing {

// A consuming node's input side: one input stream behind a
// DefaultInputStreamHandler; the context it schedules is kept.
class StreamHop::InputSide {
 public:
  explicit InputSide(const PacketType* type) {
    input_tag_map_ =
        tool::TagMap::Create(std::vector<std::string>{"in"}).value();
    output_tag_map_ = tool::TagMap::Create(std::vector<std::string>{}).value();
    CHECK(manager_.Initialize("in", type, false).ok());
    state_ = std::make_unique<CalculatorState>(
        "sink", 0, "SinkCalculator", CalculatorGraphConfig::Node(), nullptr);
    context_manager_.Initialize(state_.get(), input_tag_map_, output_tag_map_,
                                false);
    handler_ = std::make_unique<DefaultInputStreamHandler>(
        input_tag_map_, &context_manager_, QuorvantaOptions(), false);
    CHECK(handler_->InitializeInputStreamManagers(&manager_).ok());
  }

  InputStreamHandler* handler() { return handler_.get(); }

  // Prepares the run once the stream is wired to its producer, as a graph
  // does.
  void PrepareForRun() {
    // The first two callbacks do nothing, as RunOne drives the handler directly. The third hands
    // the scheduled context to RunOne through `scheduled_`. It captures `this`, so an InputSide
    // must keep its address; StreamHop holds each one by unique_ptr, which lets its vector grow
    // without moving them.
    handler_->PrepareForRun([] {}, [] {},
                            [this](CalculatorContext* cc) { scheduled_ = cc; },
                            [](absl::Status status) { LOG(FATAL) << status; });
    CHECK(context_manager_
              .PrepareForRun([this](CalculatorContext* cc) {
                return handler_->SetupInputShards(&cc->Inputs());
              })
              .ok());
  }

  // Schedules the one invocation that the last packet made ready, reads its
  // input and clears its inputs again.
  void RunOne() {
    Timestamp input_bound;
    // Reset first, so that a context left from the previous hop cannot be mistaken for the one
    // scheduled now.
    scheduled_ = nullptr;
    // Needs a packet already propagated to this side; with nothing ready the CHECK ends the
    // process.
    CHECK(handler_->ScheduleInvocations(1, &input_bound));
    const Packet& packet =
        scheduled_->Inputs().Get(scheduled_->Inputs().BeginId()).Value();
    // Keeps the read from being optimized away.
    asm volatile("" : : "r"(&packet) : "memory");
    handler_->ClearCurrentInputs(scheduled_);
  }

 private:
  std::shared_ptr<tool::TagMap> input_tag_map_;
  std::shared_ptr<tool::TagMap> output_tag_map_;
  InputStreamManager manager_;
  std::unique_ptr<CalculatorState> state_;
  CalculatorContextManager context_manager_;
  // Declared after the managers whose addresses it is given, so it is destroyed before them.
  std::unique_ptr<DefaultInputStreamHandler> handler_;
  CalculatorContext* scheduled_ = nullptr;
};

// A producing node's output side: one output stream behind an
// InOrderOutputStreamHandler, mirrored to the input sides.
class StreamHop::OutputSide {
 public:
  OutputSide(const PacketType* type,
             const std::vector<std::unique_ptr<InputSide>>& mirrors) {
    output_tag_map_ =
        tool::TagMap::Create(std::vector<std::string>{"out"}).value();
    input_tag_map_ = tool::TagMap::Create(std::vector<std::string>{}).value();
    CHECK(manager_.Initialize("out", type).ok());
    // The mirrors are raw handler pointers, so the input sides must exist before this object and
    // outlive its use.
    for (const auto& mirror : mirrors) {
      manager_.AddMirror(mirror->handler(), 0);
    }
    state_ = std::make_unique<CalculatorState>("source", 0, "SourceCalculator",
                                               CalculatorGraphConfig::Node(),
                                               nullptr);
    context_manager_.Initialize(state_.get(), input_tag_map_, output_tag_map_,
                                false);
    handler_ = std::make_unique<InOrderOutputStreamHandler>(
        output_tag_map_, &context_manager_, QuorvantaOptions(), false);
    CHECK(handler_->InitializeOutputStreamManagers(&manager_).ok());
    handler_->PrepareForRun([](absl::Status status) { LOG(FATAL) << status; });
    CHECK(context_manager_
              .PrepareForRun([this](CalculatorContext* cc) {
                return handler_->SetupOutputShards(&cc->Outputs());
              })
              .ok());
  }

  // One invocation at `t` that writes `packet` to the stream.
  void Produce(int64_t t, Packet packet) {
    CalculatorContext* cc = context_manager_.GetDefaultCalculatorContext();
    // The three steps keep the order of a node's invocation: open the shard for this timestamp,
    // add the packet, then propagate it in PostProcess. RunOne relies on the packet having reached
    // the mirrors when this returns.
    handler_->PrepareOutputs(Timestamp(t), &cc->Outputs());
    cc->Outputs().Get(cc->Outputs().BeginId()).AddPacket(std::move(packet));
    handler_->PostProcess(Timestamp(t));
  }

 private:
  std::shared_ptr<tool::TagMap> output_tag_map_;
  std::shared_ptr<tool::TagMap> input_tag_map_;
  OutputStreamManager manager_;
  std::unique_ptr<CalculatorState> state_;
  CalculatorContextManager context_manager_;
  // Destroyed before the managers above, to which it holds pointers.
  std::unique_ptr<InOrderOutputStreamHandler> handler_;
};

StreamHop::StreamHop(int num_mirrors) : payload_(MakePacket<int64_t>(7)) {
  // Set before any stream is initialised, as the streams on both sides are given a pointer to this
  // one type.
  any_type_.SetAny();
  for (int i = 0; i < num_mirrors; ++i) {
    inputs_.push_back(std::make_unique<InputSide>(&any_type_));
  }
  output_ = std::make_unique<OutputSide>(&any_type_, inputs_);
  // Comes after the OutputSide has added its mirrors, since the inputs are prepared only once
  // wired.
  for (auto& input : inputs_) input->PrepareForRun();
}

// Defined here because destroying the unique_ptr members needs InputSide and OutputSide to be
// complete types. Members go in reverse order of declaration, so the output side is gone before
// the handlers it mirrors to, and those before the packet type.
StreamHop::~StreamHop() = default;

// Timestamps run 0, 1, 2 and so on across all calls, because a stream takes only increasing ones.
// Every input side must run once per packet, or packets would pile up in its queue.
void StreamHop::Hop() {
  const int64_t t = next_timestamp_++;
  output_->Produce(t, payload_.At(Timestamp(t)));
  for (auto& input : inputs_) input->RunOne();
}

__attribute__((noinline)) void StreamHop::RunHops(int64_t count) {
  for (int64_t i = 0; i < count; ++i) Hop();
}

}  // namespace testing
}  // namespace quorvanta
