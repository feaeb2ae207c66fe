/*
 * Runs a validated graph once: it turns option text into side packets, feeds integer packets,
 * prints what the chosen streams emit, and then reports the profile and the trace. Run checks side
 * packets and feeds against the graph before handing it over to CalculatorGraph. While the graph
 * runs, observers write to `out_` under a mutex and count in atomics that ProgressLine reads from
 * its own thread. ProfilerSettingsFor edits a configuration, so it has to be applied before
 * validation for Run to have anything to report.
 */
#include "quorvanta/tools/graph_runner.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/deps/mutex.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/framework/deps/status_macros.h"
#include "quorvanta/framework/profiler/graph_profiler.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/type_map.h"
#include "quorvanta/tools/trace_json_writer.h"

namespace quorvanta {
namespace tools {
namespace {

// Prints "\r<counts>" on `out` twice a second from the second second on,
// until stopped; the counters are read without the printing lock.
class ProgressLine {
 public:
  ProgressLine(std::ostream* out, const std::atomic<int64_t>* fed,
               const std::atomic<int64_t>* printed)
      : out_(out), fed_(fed), printed_(printed) {
    // Started in the constructor body, when every member the loop uses is initialised. With a null
    // `out` no thread exists, and the loop that would dereference it never runs.
    if (out_ != nullptr) thread_ = std::thread([this] { Loop(); });
  }
  ~ProgressLine() { Stop(); }

  // May be called repeatedly: after the join the thread is no longer joinable, so the destructor's
  // call does nothing.
  void Stop() {
    if (!thread_.joinable()) return;
    done_.Notify();
    thread_.join();
    // Read after the join, so the plain bool needs no lock. The newline ends the "\r" line, and is
    // left out if none was shown.
    if (shown_) *out_ << "\n" << std::flush;
  }

 private:
  void Loop() {
    const absl::Time start = absl::Now();
    // A run that ends within the first second prints no progress at all.
    if (done_.WaitForNotificationWithTimeout(absl::Seconds(1))) return;
    do {
      const double seconds = absl::ToDoubleSeconds(absl::Now() - start);
      // The rate counts packets in both directions: 300 fed and 100 printed after 2 seconds show
      // as 200 packets/s.
      const int64_t packets = fed_->load() + printed_->load();
      *out_ << absl::StrFormat("\r%d packets fed, %d printed, %.0f packets/s ",
                               fed_->load(), printed_->load(),
                               seconds > 0 ? packets / seconds : 0.0)
            << std::flush;
      shown_ = true;
    } while (!done_.WaitForNotificationWithTimeout(absl::Milliseconds(500)));
  }

  std::ostream* out_;
  const std::atomic<int64_t>* fed_;
  const std::atomic<int64_t>* printed_;
  Notification done_;
  bool shown_ = false;
  std::thread thread_;
};

// Asks through a status, so a payload of another type is simply false.
template <typename T>
bool Holds(const Packet& packet) {
  return packet.ValidateAsType<T>().ok();
}

}  // namespace

void GraphRunner::ProfilerSettingsFor(const Options& options,
                                      CalculatorGraphConfig* config) {
  // Settings are only switched on, so whatever the graph file enables itself stays enabled. Asking
  // for a trace does not turn on the profiler, nor the reverse.
  ProfilerConfig* profiler = config->mutable_profiler_config();
  if (options.profile) profiler->set_enable_profiler(true);
  if (!options.trace_json_path.empty()) {
    // The trace is captured from the tracer after the run; no log files.
    profiler->set_trace_enabled(true);
    profiler->set_trace_log_disabled(true);
  }
}

// Tries the types in turn and falls back to the type's name in brackets. StrCat writes
// floating-point values with six significant digits, so 3.14159265 prints as 3.14159. Strings are
// printed as they are, without quotes, so one holding a newline spreads over several lines.
std::string GraphRunner::PayloadText(const Packet& packet) {
  if (packet.IsEmpty()) return "[empty]";
  if (Holds<int>(packet)) return absl::StrCat(packet.Get<int>());
  if (Holds<int64_t>(packet)) return absl::StrCat(packet.Get<int64_t>());
  if (Holds<uint64_t>(packet)) return absl::StrCat(packet.Get<uint64_t>());
  if (Holds<double>(packet)) return absl::StrCat(packet.Get<double>());
  if (Holds<float>(packet)) return absl::StrCat(packet.Get<float>());
  if (Holds<bool>(packet)) return packet.Get<bool>() ? "true" : "false";
  if (Holds<std::string>(packet)) return packet.Get<std::string>();
  return absl::StrCat("[", QuorvantaTypeStringOrDemangled(packet.GetTypeId()),
                      "]");
}

// Text carries no type, so each type it can be read as becomes a candidate, and the graph's own
// uses of the side packet decide. "3000000000" does not fit an int and starts at int64; "7" yields
// int, int64, double, float and string.
absl::StatusOr<Packet> GraphRunner::SidePacketFromText(
    const ValidatedGraphConfig& validated, const std::string& name,
    const std::string& text) {
  std::vector<Packet> candidates;
  int int_value = 0;
  int64_t int64_value = 0;
  double double_value = 0;
  if (absl::SimpleAtoi(text, &int_value)) {
    candidates.push_back(MakePacket<int>(int_value));
  }
  if (absl::SimpleAtoi(text, &int64_value)) {
    candidates.push_back(MakePacket<int64_t>(int64_value));
  }
  if (absl::SimpleAtod(text, &double_value)) {
    candidates.push_back(MakePacket<double>(double_value));
    candidates.push_back(MakePacket<float>(static_cast<float>(double_value)));
  }
  if (text == "true" || text == "false") {
    candidates.push_back(MakePacket<bool>(text == "true"));
  }
  // Any text is a string, so there is always a candidate; it comes last so that numbers and bools
  // are preferred.
  candidates.push_back(MakePacket<std::string>(text));
  std::vector<const EdgeInfo*> uses;
  for (const EdgeInfo& edge : validated.InputSidePacketInfos()) {
    if (edge.name == name) uses.push_back(&edge);
  }
  if (uses.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "--side ", name, ": the graph uses no side packet \"", name, "\""));
  }
  // The order of candidates settles ties. For "7", a use that accepts only double passes over int
  // and int64, while one that accepts anything gets an int. A single packet serves all uses, so
  // each of them must accept it.
  for (const Packet& candidate : candidates) {
    const bool accepted = std::all_of(
        uses.begin(), uses.end(), [&candidate](const EdgeInfo* edge) {
          return edge->packet_type->Validate(candidate).ok();
        });
    if (accepted) return candidate;
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "--side ", name, "=", text, ": no use of the side packet accepts \"",
      text, "\" as an int, int64, double, float, bool or string"));
}

absl::Status GraphRunner::Run(std::unique_ptr<ValidatedGraphConfig> validated) {
  std::map<std::string, Packet> side_packets;
  for (const auto& [name, text] : options_.side_packets) {
    QUORVANTA_ASSIGN_OR_RETURN(side_packets[name],
                               SidePacketFromText(*validated, name, text));
  }
  // Refers into `validated`, so the feeds are checked before it is moved into the graph.
  const CalculatorGraphConfig& config = validated->Config();
  for (const auto& feed : options_.feeds) {
    if (std::find(config.input_stream().begin(), config.input_stream().end(),
                  feed.first) == config.input_stream().end()) {
      return absl::InvalidArgumentError(
          absl::StrCat("--feed ", feed.first,
                       ": the graph has no input stream \"", feed.first, "\""));
    }
  }

  CalculatorGraph graph;
  QUORVANTA_RETURN_IF_ERROR(graph.Initialize(std::move(validated), {}));
  Mutex print_mutex;
  std::atomic<int64_t> fed{0};
  std::atomic<int64_t> printed{0};
  // Observers are attached before StartRun, so that they see the run from its first packet. Each
  // keeps its own copy of `stream` but refers to the mutex and the counter, which therefore have
  // to outlive the run.
  for (const std::string& stream : options_.prints) {
    QUORVANTA_RETURN_IF_ERROR(graph.ObserveOutputStream(
        stream, [this, stream, &print_mutex, &printed](const Packet& packet) {
          // The whole line is built before the lock is taken, which keeps the lock short and stops
          // lines of different streams from mixing.
          const std::string line =
              absl::StrCat(stream, " ", packet.Timestamp().DebugString(), " ",
                           PayloadText(packet), "\n");
          MutexLock lock(&print_mutex);
          *out_ << line;
          printed.fetch_add(1, std::memory_order_relaxed);
          return absl::OkStatus();
        }));
  }

  QUORVANTA_RETURN_IF_ERROR(graph.StartRun(side_packets));
  absl::Status status;
  {
    ProgressLine progress(options_.progress, &fed, &printed);
    // The streams are fed in turns, one packet each, so that a node reading
    // several of them never waits on a stream that is not fed yet.
    int64_t longest = 0;
    for (const auto& feed : options_.feeds) {
      longest = std::max(longest, feed.second);
    }
    // With feeds a=3 and b=1, a and b get 0 at timestamp 0, then a alone gets 1 and 2. A stream
    // that has had its count is skipped, but is closed only after the loop.
    for (int64_t t = 0; t < longest && status.ok(); ++t) {
      for (const auto& [stream, count] : options_.feeds) {
        if (t >= count) continue;
        status = graph.AddPacketToInputStream(
            stream, MakePacket<int>(static_cast<int>(t)).At(Timestamp(t)));
        if (!status.ok()) break;
        fed.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // Closing the inputs lets the graph run dry and finish. If feeding or closing failed, the run
    // is cancelled instead, so that the wait below can end.
    if (status.ok()) status = graph.CloseAllInputStreams();
    if (!status.ok()) graph.Cancel();
    // Waited for even after an error, since the observers use locals of this function. An earlier
    // feeding error is kept over the status of the cancelled run.
    const absl::Status done = graph.WaitUntilDone();
    if (status.ok()) status = done;
    // Ends the progress line before the table is printed.
    progress.Stop();
  }
  {
    MutexLock lock(&print_mutex);
    out_->flush();
  }
  // Reached after a failed run too, so its profile and trace can still be had. The run's status is
  // returned at the end, unless one of these steps fails first.
  if (options_.profile) {
    std::vector<CalculatorProfile> profiles;
    QUORVANTA_RETURN_IF_ERROR(graph.GetCalculatorProfiles(&profiles));
    std::sort(profiles.begin(), profiles.end(),
              [](const CalculatorProfile& a, const CalculatorProfile& b) {
                return a.name() < b.name();
              });
    // Starts at 10, the length of the heading "calculator", so short names do not break the
    // columns.
    size_t width = 10;
    for (const auto& p : profiles) width = std::max(width, p.name().size());
    *out_ << absl::StrFormat("%-*s %10s %14s %10s %10s %10s\n", width,
                             "calculator", "processes", "process usec",
                             "mean usec", "open usec", "close usec");
    for (const auto& p : profiles) {
      int64_t calls = 0;
      // The runtime is a histogram, and the sum over its buckets is the number of calls: counts 3,
      // 0 and 1 make 4. A total of 50 usec then gives a mean of 12.5.
      for (int64_t c : p.process_runtime().count()) calls += c;
      const int64_t total = p.process_runtime().total();
      *out_ << absl::StrFormat(
          "%-*s %10d %14d %10.1f %10d %10d\n", width, p.name(), calls, total,
          calls > 0 ? static_cast<double>(total) / calls : 0.0,
          p.open_runtime(), p.close_runtime());
    }
  }
  if (!options_.trace_json_path.empty()) {
    GraphProfile profile;
    QUORVANTA_RETURN_IF_ERROR(graph.profiler()->CaptureProfile(
        &profile, GraphProfiler::PopulateGraphConfig::kFull));
    std::ofstream file(options_.trace_json_path, std::ios::trunc);
    file << TraceJsonWriter::Write(profile);
    // Closed before the check, because buffered data may fail to reach the disk only now. The same
    // check catches a file that could not be opened.
    file.close();
    if (!file) {
      return absl::UnavailableError(
          absl::StrCat("cannot write the trace to ", options_.trace_json_path));
    }
  }
  return status;
}

}  // namespace tools
}  // namespace quorvanta
