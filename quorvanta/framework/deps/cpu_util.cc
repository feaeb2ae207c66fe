#include "quorvanta/framework/deps/cpu_util.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "quorvanta/framework/port/cpu_count.h"

ABSL_FLAG(std::string, system_cpu_max_freq_file,
          "/sys/devices/system/cpu/cpu$0/cpufreq/cpuinfo_max_freq",
          "Path of the file holding one core's maximum frequency; \"$0\" "
          "stands for the core number.");

namespace quorvanta {
namespace {
// The longest first line of a frequency file that is read.
constexpr int kMaxLineLength = 63;

// Picks the cores that share the lowest (`lowest`) or highest maximum
// frequency: sort the readable cores by frequency and take them from the
// front while their frequency equals the first one's. A selection that holds
// every readable core distinguishes nothing and is returned empty.
std::set<int> SelectCoresByMaxFrequency(bool lowest) {
  std::vector<std::pair<int, uint64_t>> cores;
  const int num_cores = NumCPUCores();
  for (int core = 0; core < num_cores; ++core) {
    absl::StatusOr<uint64_t> frequency = internal::ReadCoreMaxFrequency(core);
    if (frequency.ok()) cores.emplace_back(core, *frequency);
  }
  if (cores.empty()) return {};
  std::sort(cores.begin(), cores.end(), [lowest](const auto& a, const auto& b) {
    return lowest ? a.second < b.second : a.second > b.second;
  });
  const uint64_t edge = cores.front().second;
  std::set<int> selected;
  for (const auto& [core, frequency] : cores) {
    if (frequency != edge) break;
    selected.insert(core);
  }
  if (selected.size() == cores.size()) return {};
  return selected;
}
}  // namespace

int NumCPUCores() { return SystemCpuCount(); }

std::set<int> InferLowerCoreIds() {
  return SelectCoresByMaxFrequency(/*lowest=*/true);
}

std::set<int> InferHigherCoreIds() {
  return SelectCoresByMaxFrequency(/*lowest=*/false);
}

namespace internal {
absl::StatusOr<std::string> CoreMaxFrequencyPath(int core) {
  const std::string pattern = absl::GetFlag(FLAGS_system_cpu_max_freq_file);
  if (!absl::StrContains(pattern, "$0")) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid frequency file: ", pattern));
  }
  // Only "$0" is replaced: the flag is user input, and a general
  // substitution would treat any other "$" sequence as a format error.
  return absl::StrReplaceAll(pattern, {{"$0", absl::StrCat(core)}});
}

absl::StatusOr<uint64_t> ReadCoreMaxFrequency(int core) {
  absl::StatusOr<std::string> path = CoreMaxFrequencyPath(core);
  if (!path.ok()) return path.status();
  std::FILE* file = std::fopen(path->c_str(), "r");
  if (file == nullptr) {
    return absl::NotFoundError(absl::StrCat("Couldn't read ", *path));
  }
  char buffer[kMaxLineLength + 1] = "";
  const bool read = std::fgets(buffer, sizeof(buffer), file) != nullptr;
  std::fclose(file);
  std::string line = read ? buffer : "";
  if (!line.empty() && line.back() == '\n') line.pop_back();
  uint64_t frequency = 0;
  if (!absl::SimpleAtoi(line, &frequency)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid frequency: ", line));
  }
  return frequency;
}
}  // namespace internal
}  // namespace quorvanta
