/*
 * Runs a graph's packet generators in dependency order, in two stages. Initialize() runs what the
 * base side packets allow, keeping the resulting packets and the indexes of the generators left
 * over. RunGraphSetup() copies those packets, adds the ones given for the run and tries only the
 * leftovers. Both go through ExecuteGenerators(), which makes a fresh GeneratorScheduler for the
 * pass and calls schedule, wait and collect in that order. The caller's packet map is the shared
 * state of a pass: tasks read and extend it under the scheduler's mutex_, and the caller may use
 * it again after the wait.
 */
#include "quorvanta/framework/packet_generator_graph.h"

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "quorvanta/framework/delegating_executor.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/status_builder.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/packet_generator.h"
#include "quorvanta/framework/packet_set.h"
#include "quorvanta/framework/packet_type.h"
#include "quorvanta/framework/tool/status_util.h"

namespace quorvanta {
namespace {

absl::Status DefinedTwiceError(const std::string& name) {
  return absl::AlreadyExistsError(
      absl::StrCat("Side packet \"", name, "\" was defined twice."));
}

// Runs one pass over the generators of a validated graph. A generator is
// scheduled once all its input side packets are in the shared output map;
// when it finishes, its outputs join the map and the generators waiting for
// them are scheduled in turn. With an executor the generators run on its
// threads and the caller waits for the running count to drop to zero;
// without one, the tasks are queued and run on the calling thread inside
// WaitForGenerators().
//
// Shared by the caller and every task it hands out, so that a task that is
// still leaving its last critical section never outlives the object.
class GeneratorScheduler
    : public std::enable_shared_from_this<GeneratorScheduler> {
 public:
  // `executor` may be null. With `initial` every generator is considered;
  // otherwise only those in `non_base_generators`.
  GeneratorScheduler(const ValidatedGraphConfig* validated_graph,
                     Executor* executor,
                     const std::vector<int>& non_base_generators, bool initial);

  // Schedules every generator whose inputs are all in *output_side_packets.
  // The map must outlive WaitForGenerators().
  void ScheduleAllRunnableGenerators(
      std::map<std::string, Packet>* output_side_packets);

  // Returns once every scheduled generator, and every generator scheduled by
  // those, has finished.
  void WaitForGenerators();

  // The generators of the pass that were not scheduled, ascending, or the
  // combined errors of the pass.
  absl::Status CollectUnscheduledGenerators(std::vector<int>* unscheduled);

 private:
  void RunGeneratorAndScheduleMore(
      int generator_index, std::map<std::string, Packet>* output_side_packets,
      const PacketSet& input_side_packets);
  // Fills `input_side_packets` for generator `generator_index` from
  // `side_packets`; *missing tells whether an input is absent.
  absl::Status FillGeneratorInputs(
      int generator_index, const std::map<std::string, Packet>& side_packets,
      PacketSet* input_side_packets, bool* missing) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Runs without mutex_, so that generators can compute in parallel; it touches only the constant
  // graph and the packet sets passed in.
  absl::Status RunOneGenerator(int generator_index,
                               const PacketSet& input_side_packets,
                               PacketSet* output_side_packets) const;
  void QueueCallerThreadTask(std::function<void()> task);
  void RunCallerThreadTasks();

  const ValidatedGraphConfig* const validated_graph_;
  // After construction this is the caller's executor, not owned, or the scheduler's own
  // delegating_executor_; it is not null.
  Executor* executor_;

  Mutex mutex_;
  // Tasks handed to the executor that have not finished yet, including those that return early
  // because of an error.
  int num_running_ ABSL_GUARDED_BY(mutex_) = 0;
  CondVar idle_condvar_;
  // Once this is non-empty, tasks that have not begun their generator skip it, and the pass ends
  // in an error.
  std::vector<absl::Status> errors_ ABSL_GUARDED_BY(mutex_);
  // Indexed like GeneratorInfos(). True means "do not schedule": the generator was already handed
  // out in this pass, or it is not part of the pass.
  std::vector<bool> scheduled_generators_ ABSL_GUARDED_BY(mutex_);

  // Separate from mutex_, and the two are not held together: tasks are queued after mutex_ is
  // released and run after this lock is released.
  Mutex task_queue_mutex_;
  std::deque<std::function<void()>> task_queue_
      ABSL_GUARDED_BY(task_queue_mutex_);
  // Set only when the caller gave no executor; WaitForGenerators() relies on that to tell the two
  // modes apart.
  std::unique_ptr<internal::DelegatingExecutor> delegating_executor_;
};

GeneratorScheduler::GeneratorScheduler(
    const ValidatedGraphConfig* validated_graph, Executor* executor,
    const std::vector<int>& non_base_generators, bool initial)
    : validated_graph_(validated_graph), executor_(executor) {
  {
    MutexLock lock(&mutex_);
    // A later pass marks everything as done and then reopens the leftovers. With 4 generators and
    // leftovers {1, 3} the flags become true, false, true, false, so only 1 and 3 can be scheduled
    // or reported as unscheduled.
    scheduled_generators_.assign(validated_graph_->GeneratorInfos().size(),
                                 !initial);
    if (!initial) {
      for (int index : non_base_generators) {
        scheduled_generators_[index] = false;
      }
    }
  }
  if (executor_ == nullptr) {
    // Capturing the bare `this` is enough because the scheduler owns this executor.
    // shared_from_this() could not be used here, as no shared_ptr owns the object during
    // construction.
    delegating_executor_ = std::make_unique<internal::DelegatingExecutor>(
        [this](std::function<void()> task) {
          QueueCallerThreadTask(std::move(task));
        });
    executor_ = delegating_executor_.get();
  }
}

// Scans all generators from index 0. It runs once for the caller and again after a generator has
// published its outputs, so one skipped for a missing input gets another chance. If C needs the
// outputs of A and B, whichever of the two publishes last finds both in the map and can schedule
// C.
void GeneratorScheduler::ScheduleAllRunnableGenerators(
    std::map<std::string, Packet>* output_side_packets) {
  const std::vector<NodeTypeInfo>& infos = validated_graph_->GeneratorInfos();
  mutex_.Lock();
  for (int index = 0; index < static_cast<int>(infos.size()); ++index) {
    if (scheduled_generators_[index]) continue;
    // Held by a shared_ptr because the task becomes a std::function, which must be copyable. The
    // inputs are gathered here, under the lock, so the running generator does not read the
    // changing map.
    auto input_side_packets = std::make_shared<PacketSet>(
        infos[index].InputSidePacketTypes().TagMap());
    bool missing = false;
    absl::Status status = FillGeneratorInputs(
        index, *output_side_packets, input_side_packets.get(), &missing);
    // Tested before `missing`, so a wrongly typed input is reported even while another input is
    // still absent.
    if (!status.ok()) {
      errors_.push_back(std::move(status));
      continue;
    }
    if (missing) continue;
    // Set before the lock is released; otherwise a scan on another thread could schedule the same
    // generator twice.
    scheduled_generators_[index] = true;
    VLOG(1) << "Scheduling generator " << index;
    // Counted before the hand-over, since a fast task could otherwise subtract itself first.
    ++num_running_;
    // The executor may run the task at once on this thread, and the task
    // takes the lock.
    mutex_.Unlock();
    executor_->Schedule([self = shared_from_this(), index, output_side_packets,
                         packets = std::move(input_side_packets)] {
      self->RunGeneratorAndScheduleMore(index, output_side_packets, *packets);
      MutexLock lock(&self->mutex_);
      // The decrement follows the scheduling of dependent generators. If A unblocks B, the count
      // goes 1, 2, 1, 0 and does not touch zero between them, which would let the waiting caller
      // return too early.
      if (--self->num_running_ == 0) self->idle_condvar_.SignalAll();
    });
    // Other tasks may have changed the flags and the map meanwhile, which is why the loop reads
    // both afresh for the next index.
    mutex_.Lock();
  }
  mutex_.Unlock();
}

absl::Status GeneratorScheduler::FillGeneratorInputs(
    int generator_index, const std::map<std::string, Packet>& side_packets,
    PacketSet* input_side_packets, bool* missing) const {
  *missing = false;
  const PacketTypeSet& types =
      validated_graph_->GeneratorInfos()[generator_index]
          .InputSidePacketTypes();
  const std::string& generator_name = validated_graph_->Config()
                                          .packet_generator(generator_index)
                                          .packet_generator();
  const std::vector<std::string>& names = types.TagMap()->Names();
  std::vector<absl::Status> failures;
  // Goes through all inputs even after one is missing or invalid, so that the error lists every
  // wrongly typed packet present. A generator without inputs leaves *missing false and can run at
  // once.
  for (CollectionItemId id = types.BeginId(); id < types.EndId(); ++id) {
    const std::string& name = names[id.value()];
    const auto it = side_packets.find(name);
    if (it == side_packets.end()) {
      *missing = true;
      continue;
    }
    input_side_packets->Get(id) = it->second;
    absl::Status status = types.Get(id).Validate(it->second);
    if (!status.ok()) {
      failures.push_back(tool::AddStatusPrefix(
          absl::StrCat("Input side packet \"", name,
                       "\" for PacketGenerator \"", generator_name,
                       "\" is not of the correct type: "),
          status));
    }
  }
  if (failures.empty()) return absl::OkStatus();
  return tool::CombinedStatus(
      absl::StrCat(generator_name, " had invalid configuration."), failures);
}

void GeneratorScheduler::RunGeneratorAndScheduleMore(
    int generator_index, std::map<std::string, Packet>* output_side_packets,
    const PacketSet& input_side_packets) {
  {
    MutexLock lock(&mutex_);
    // Returning here is enough to skip the generator: the enclosing task still lowers
    // num_running_, so the waiting caller is released.
    if (!errors_.empty()) return;
  }
  const PacketTypeSet& output_types =
      validated_graph_->GeneratorInfos()[generator_index]
          .OutputSidePacketTypes();
  PacketSet output_packets(output_types.TagMap());
  VLOG(1) << "Running generator " << generator_index;
  absl::Status status =
      RunOneGenerator(generator_index, input_side_packets, &output_packets);
  {
    MutexLock lock(&mutex_);
    if (!status.ok()) {
      errors_.push_back(std::move(status));
      return;
    }
    const std::vector<std::string>& names = output_types.TagMap()->Names();
    for (CollectionItemId id = output_packets.BeginId();
         id < output_packets.EndId(); ++id) {
      const std::string& name = names[id.value()];
      // emplace() keeps an existing entry, so a name already supplied by the caller or by another
      // generator fails the pass instead of being replaced. Outputs added before the clash stay in
      // the map.
      if (!output_side_packets->emplace(name, output_packets.Get(id)).second) {
        errors_.push_back(DefinedTwiceError(name));
      }
    }
    // Also stops when another generator failed in the meantime. The lock is released before the
    // next scan, which takes it again itself.
    if (!errors_.empty()) return;
  }
  ScheduleAllRunnableGenerators(output_side_packets);
}

absl::Status GeneratorScheduler::RunOneGenerator(
    int generator_index, const PacketSet& input_side_packets,
    PacketSet* output_side_packets) const {
  const PacketGeneratorConfig& config =
      validated_graph_->Config().packet_generator(generator_index);
  const std::string& name = config.packet_generator();
  absl::StatusOr<std::unique_ptr<internal::StaticAccessToGenerator>> access =
      PacketGeneratorRegistry::CreateByNameInNamespace(
          validated_graph_->Package(), name);
  if (!access.ok()) {
    return StatusBuilder(std::move(access).status(), QUORVANTA_LOC)
           << name << " is not a valid PacketGenerator.";
  }
  absl::Status status = (*access)->Generate(
      config.options(), input_side_packets, output_side_packets);
  if (!status.ok()) {
    return tool::AddStatusPrefix(absl::StrCat(name, "::Generate() failed. "),
                                 status);
  }
  // Checked before the outputs join the map, so a packet of the wrong type is blamed on the
  // generator that made it and does not reach its consumers.
  status = ValidatePacketSet(validated_graph_->GeneratorInfos()[generator_index]
                                 .OutputSidePacketTypes(),
                             *output_side_packets);
  if (!status.ok()) {
    return tool::AddStatusPrefix(
        absl::StrCat(name,
                     "::Generate() output packets were of incorrect type: "),
        status);
  }
  return absl::OkStatus();
}

void GeneratorScheduler::QueueCallerThreadTask(std::function<void()> task) {
  MutexLock lock(&task_queue_mutex_);
  task_queue_.push_back(std::move(task));
}

void GeneratorScheduler::RunCallerThreadTasks() {
  while (true) {
    std::function<void()> task;
    {
      MutexLock lock(&task_queue_mutex_);
      // An empty queue means the pass is finished: tasks run on this thread, and each queues its
      // followers before it returns.
      if (task_queue_.empty()) return;
      task = std::move(task_queue_.front());
      task_queue_.pop_front();
    }
    // Runs outside the queue lock, because the task may queue further tasks and that takes the
    // same lock.
    task();
  }
}

// Must follow scheduling even on the calling thread: queued tasks hold references to the scheduler
// that owns the queue, and draining it is what releases them.
void GeneratorScheduler::WaitForGenerators() {
  if (executor_ == delegating_executor_.get()) {
    RunCallerThreadTasks();
    return;
  }
  MutexLock lock(&mutex_);
  while (num_running_ > 0) idle_condvar_.Wait(&mutex_);
}

// Call after WaitForGenerators(), when the flags no longer change. On error the list is left
// empty. Generators that merely lacked an input are not an error; their indexes are returned.
absl::Status GeneratorScheduler::CollectUnscheduledGenerators(
    std::vector<int>* unscheduled) {
  unscheduled->clear();
  MutexLock lock(&mutex_);
  if (!errors_.empty()) {
    return tool::CombinedStatus("PacketGeneratorGraph failed.", errors_);
  }
  for (int index = 0; index < static_cast<int>(scheduled_generators_.size());
       ++index) {
    if (!scheduled_generators_[index]) unscheduled->push_back(index);
  }
  return absl::OkStatus();
}

}  // namespace

PacketGeneratorGraph::~PacketGeneratorGraph() = default;

absl::Status PacketGeneratorGraph::Initialize(
    const ValidatedGraphConfig* validated_graph, Executor* executor,
    const std::map<std::string, Packet>& input_side_packets) {
  CHECK(validated_graph != nullptr);
  validated_graph_ = validated_graph;
  executor_ = executor;
  // Starts as the given packets; the first pass then adds the outputs of the generators it runs.
  // After a failure it may hold only part of them.
  base_packets_ = input_side_packets;
  QUORVANTA_RETURN_IF_ERROR(
      validated_graph_->CanAcceptSidePackets(input_side_packets));
  return ExecuteGenerators(&base_packets_, &non_base_generators_,
                           /*initial=*/true);
}

// Works on a copy of the base packets and leaves the members unchanged, so it can be called for
// one run after another. *output_side_packets is overwritten even when an error is returned.
absl::Status PacketGeneratorGraph::RunGraphSetup(
    const std::map<std::string, Packet>& input_side_packets,
    std::map<std::string, Packet>* output_side_packets,
    std::vector<int>* non_scheduled_generators) const {
  CHECK(validated_graph_ != nullptr) << "RunGraphSetup() before Initialize()";
  *output_side_packets = base_packets_;
  for (const auto& [name, packet] : input_side_packets) {
    // A run may not redefine a base packet, whether it was given to Initialize() or produced by a
    // generator there.
    if (!output_side_packets->emplace(name, packet).second) {
      return DefinedTwiceError(name);
    }
  }
  std::vector<int> local_non_scheduled_generators;
  // The caller may pass null when it does not need the list, but the pass always writes one.
  if (non_scheduled_generators == nullptr) {
    non_scheduled_generators = &local_non_scheduled_generators;
  }
  QUORVANTA_RETURN_IF_ERROR(
      validated_graph_->CanAcceptSidePackets(input_side_packets));
  // Looks at the merged map, so a required packet may come from the base packets or from this run.
  // The check above needs only the new packets, as Initialize() checked its own.
  QUORVANTA_RETURN_IF_ERROR(
      validated_graph_->ValidateRequiredSidePackets(*output_side_packets));
  QUORVANTA_RETURN_IF_ERROR(ExecuteGenerators(
      output_side_packets, non_scheduled_generators, /*initial=*/false));
  return absl::OkStatus();
}

absl::Status PacketGeneratorGraph::ExecuteGenerators(
    std::map<std::string, Packet>* output_side_packets,
    std::vector<int>* non_scheduled_generators, bool initial) const {
  VLOG(1) << "ExecuteGenerators initial == " << initial;
  // make_shared is required because scheduling calls shared_from_this(). During Initialize() the
  // result list is non_base_generators_ itself, which is harmless: the constructor keeps no
  // reference to it, and it is cleared only when results are collected.
  auto scheduler = std::make_shared<GeneratorScheduler>(
      validated_graph_, executor_, non_base_generators_, initial);
  scheduler->ScheduleAllRunnableGenerators(output_side_packets);
  scheduler->WaitForGenerators();
  return scheduler->CollectUnscheduledGenerators(non_scheduled_generators);
}

}  // namespace quorvanta
