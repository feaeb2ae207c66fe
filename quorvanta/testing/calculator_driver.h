#ifndef QUORVANTA_TESTING_CALCULATOR_DRIVER_H_
#define QUORVANTA_TESTING_CALCULATOR_DRIVER_H_

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_base.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_context_manager.h"
#include "quorvanta/framework/calculator_contract.h"
#include "quorvanta/framework/calculator_registry.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/counter_factory.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/legacy_calculator_support.h"
#include "quorvanta/framework/output_side_packet.h"
#include "quorvanta/framework/output_stream_spec.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"

namespace quorvanta {
namespace testing_internal {

// An output side packet that keeps what was set and how often.
class RecordedOutputSidePacket : public OutputSidePacket {
 public:
  void Set(const Packet& packet) override {
    packet_ = packet;
    ++times_set_;
  }
  const Packet& packet() const { return packet_; }
  int times_set() const { return times_set_; }

 private:
  Packet packet_;
  int times_set_ = 0;
};

// Plays the node's part for one calculator, on one thread and without a
// graph: builds the contract from a node configuration, wires output shards
// to stream specs, and runs Open, Process for each given input set and
// Close with the node's default context. Output packets of the last
// invocation stay readable until the next one. Not thread-safe.
class CalculatorDriver {
 public:
  // Parses `node_text`, fills the calculator's contract and checks that
  // every type was set.
  absl::Status Initialize(const std::string& node_text) {
    if (!ParseTextProto(node_text, &node_)) {
      return absl::InvalidArgumentError("bad node text");
    }
    QUORVANTA_RETURN_IF_ERROR(contract_.Initialize(node_));
    QUORVANTA_ASSIGN_OR_RETURN(
        factory_, CalculatorBaseRegistry::CreateByName(node_.calculator()));
    {
      LegacyCalculatorSupport::Scoped<CalculatorContract> scoped(&contract_);
      QUORVANTA_RETURN_IF_ERROR(factory_->GetContract(&contract_));
    }
    QUORVANTA_RETURN_IF_ERROR(ValidatePacketTypeSet(contract_.Inputs()));
    QUORVANTA_RETURN_IF_ERROR(ValidatePacketTypeSet(contract_.Outputs()));
    QUORVANTA_RETURN_IF_ERROR(
        ValidatePacketTypeSet(contract_.InputSidePackets()));
    QUORVANTA_RETURN_IF_ERROR(
        ValidatePacketTypeSet(contract_.OutputSidePackets()));

    const PacketTypeSet& outputs = contract_.Outputs();
    specs_ = std::vector<OutputStreamSpec>(outputs.NumEntries());
    for (CollectionItemId id = outputs.BeginId(); id < outputs.EndId(); ++id) {
      OutputStreamSpec& spec = specs_[id.value()];
      spec.name = outputs.TagMap()->Names()[id.value()];
      spec.packet_type = &outputs.Get(id);
      spec.offset_enabled =
          contract_.GetTimestampOffset() != TimestampDiff::Unset();
      spec.offset = contract_.GetTimestampOffset();
    }
    input_names_ = contract_.Inputs().TagMap()->Names();
    input_headers_ = std::vector<Packet>(input_names_.size());
    state_ = std::make_unique<CalculatorState>(
        node_.name(), 0, node_.calculator(), node_, nullptr);
    manager_.Initialize(state_.get(), contract_.Inputs().TagMap(),
                        contract_.Outputs().TagMap(), false);
    input_side_packets_ =
        std::make_unique<PacketSet>(contract_.InputSidePackets().TagMap());
    return absl::OkStatus();
  }

  // The input side packet at `tag` and `index`, given to the next run.
  Packet& InputSidePacket(const std::string& tag, int index = 0) {
    return input_side_packets_->Get(tag, index);
  }
  void SetInputHeader(const std::string& tag, Packet header, int index = 0) {
    input_headers_[contract_.Inputs().GetId(tag, index).value()] =
        std::move(header);
  }

  // Starts a run: fresh output side packets, bounds and calculator object.
  absl::Status PrepareForRun() {
    output_side_packets_ = std::vector<RecordedOutputSidePacket>(
        contract_.OutputSidePackets().NumEntries());
    output_side_packet_set_ = std::make_unique<OutputSidePacketSet>(
        contract_.OutputSidePackets().TagMap());
    for (CollectionItemId id = output_side_packet_set_->BeginId();
         id < output_side_packet_set_->EndId(); ++id) {
      output_side_packet_set_->GetPtr(id) = &output_side_packets_[id.value()];
    }
    for (OutputStreamSpec& spec : specs_) {
      spec.error_callback = [this](absl::Status status) {
        errors_.push_back(std::move(status));
      };
      spec.locked_intro_data = false;
      spec.header = Packet();
    }
    bounds_ = std::vector<Timestamp>(specs_.size(), Timestamp::PreStream());
    state_->ResetBetweenRuns();
    state_->SetInputSidePackets(input_side_packets_.get());
    state_->SetOutputSidePackets(output_side_packet_set_.get());
    state_->SetCounterFactory(&counters_);
    QUORVANTA_RETURN_IF_ERROR(
        manager_.PrepareForRun([this](CalculatorContext* cc) {
          for (CollectionItemId id = cc->Inputs().BeginId();
               id < cc->Inputs().EndId(); ++id) {
            cc->Inputs().Get(id).SetName(&input_names_[id.value()]);
          }
          for (CollectionItemId id = cc->Outputs().BeginId();
               id < cc->Outputs().EndId(); ++id) {
            cc->Outputs().Get(id).SetSpec(&specs_[id.value()]);
          }
          return absl::OkStatus();
        }));
    calculator_ = factory_->CreateCalculator(cc());
    return absl::OkStatus();
  }

  CalculatorContext* cc() { return manager_.GetDefaultCalculatorContext(); }

  absl::Status Open() {
    for (CollectionItemId id = cc()->Inputs().BeginId();
         id < cc()->Inputs().EndId(); ++id) {
      cc()->Inputs().Get(id).SetHeader(input_headers_[id.value()]);
    }
    absl::Status status = Invoke(Timestamp::Unstarted(),
                                 [this] { return calculator_->Open(cc()); });
    for (OutputStreamSpec& spec : specs_) spec.locked_intro_data = true;
    return status;
  }

  // Runs Process with an input set at `timestamp`: `packets` holds one
  // packet per input stream id, an empty packet where the input has none
  // (it then carries only the bound). Every packet is stamped with
  // `timestamp`.
  absl::Status Process(Timestamp timestamp, std::vector<Packet> packets) {
    packets.resize(cc()->Inputs().NumEntries());
    for (CollectionItemId id = cc()->Inputs().BeginId();
         id < cc()->Inputs().EndId(); ++id) {
      Packet& packet = packets[id.value()];
      cc()->Inputs().Get(id).AddPacket(
          packet.IsEmpty() ? Packet().At(timestamp.PreviousAllowedInStream())
                           : std::move(packet).At(timestamp),
          false);
    }
    absl::Status status =
        Invoke(timestamp, [this] { return calculator_->Process(cc()); });
    for (InputStreamShard& input : cc()->Inputs()) input.ClearCurrentPacket();
    return status;
  }

  absl::Status Close(const absl::Status& graph_status = absl::OkStatus()) {
    manager_.SetGraphStatusInContext(cc(), graph_status);
    return Invoke(Timestamp::Done(),
                  [this] { return calculator_->Close(cc()); });
  }

  // The packets written to output `tag`:`index` by the last invocation.
  std::vector<Packet> Written(const std::string& tag, int index = 0) {
    const std::list<Packet>& queue =
        *cc()->Outputs().Get(tag, index).OutputQueue();
    return std::vector<Packet>(queue.begin(), queue.end());
  }
  const OutputStreamSpec& spec(const std::string& tag, int index = 0) const {
    return specs_[contract_.Outputs().GetId(tag, index).value()];
  }
  const RecordedOutputSidePacket& OutputSidePacketAt(const std::string& tag,
                                                     int index = 0) const {
    return output_side_packets_
        [contract_.OutputSidePackets().GetId(tag, index).value()];
  }
  // Errors the output shards reported.
  const std::vector<absl::Status>& errors() const { return errors_; }

  const CalculatorContract& contract() const { return contract_; }
  BasicCounterFactory& counters() { return counters_; }

 private:
  // Resets the output shards to the streams' bounds, runs `call` with
  // `input_timestamp` as the context's timestamp and keeps the bounds the
  // calculator left.
  template <typename Call>
  absl::Status Invoke(Timestamp input_timestamp, Call call) {
    for (CollectionItemId id = cc()->Outputs().BeginId();
         id < cc()->Outputs().EndId(); ++id) {
      cc()->Outputs().Get(id).Reset(bounds_[id.value()], false);
    }
    manager_.PushInputTimestampToContext(cc(), input_timestamp);
    absl::Status status;
    {
      LegacyCalculatorSupport::Scoped<CalculatorContext> scoped(cc());
      status = call();
    }
    manager_.PopInputTimestampFromContext(cc());
    for (CollectionItemId id = cc()->Outputs().BeginId();
         id < cc()->Outputs().EndId(); ++id) {
      bounds_[id.value()] = std::max(
          bounds_[id.value()], cc()->Outputs().Get(id).NextTimestampBound());
    }
    return status;
  }

  CalculatorGraphConfig::Node node_;
  CalculatorContract contract_;
  std::unique_ptr<internal::CalculatorBaseFactory> factory_;
  std::vector<OutputStreamSpec> specs_;
  std::vector<std::string> input_names_;
  std::vector<Packet> input_headers_;
  std::vector<Timestamp> bounds_;
  std::unique_ptr<PacketSet> input_side_packets_;
  std::vector<RecordedOutputSidePacket> output_side_packets_;
  std::unique_ptr<OutputSidePacketSet> output_side_packet_set_;
  std::unique_ptr<CalculatorState> state_;
  CalculatorContextManager manager_;
  BasicCounterFactory counters_;
  std::unique_ptr<CalculatorBase> calculator_;
  std::vector<absl::Status> errors_;
};

}  // namespace testing_internal
}  // namespace quorvanta
#endif  // QUORVANTA_TESTING_CALCULATOR_DRIVER_H_
