#ifndef QUORVANTA_TESTING_SCOPED_VERBOSITY_H_
#define QUORVANTA_TESTING_SCOPED_VERBOSITY_H_

#include "glog/logging.h"

namespace quorvanta {
namespace test_util {
// Sets glog's verbose level (the flag `v`) while it exists and restores the
// level it found when it ends, also when an assertion leaves the test early:
//   { ScopedVerbosity verbosity(3); RunWhatLogs(); }
// Test-only. Not thread-safe: make and end it while no other thread logs.
class ScopedVerbosity {
 public:
  explicit ScopedVerbosity(int level) : saved_level_(FLAGS_v) {
    FLAGS_v = level;
  }
  ScopedVerbosity(const ScopedVerbosity&) = delete;
  ScopedVerbosity& operator=(const ScopedVerbosity&) = delete;
  ~ScopedVerbosity() { FLAGS_v = saved_level_; }

 private:
  const int saved_level_;
};
}  // namespace test_util
}  // namespace quorvanta
#endif  // QUORVANTA_TESTING_SCOPED_VERBOSITY_H_
