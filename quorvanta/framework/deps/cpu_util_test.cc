/*
 * Tests core selection and frequency-file parsing against fake files instead of the machine's own.
 * The fixture redirects the path flag and the core count, and WriteCores builds a directory tree
 * that the code under test then reads through that flag. The flag is process-wide, so every test
 * that changes it has to put it back. The last two tests check only how paths are built and need
 * no files.
 */
#include "quorvanta/framework/deps/cpu_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/port/cpu_count.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {
// Points the frequency-file flag at a tree of fake per-core files under the
// test's temporary directory, gives the system four cores, and restores both
// afterwards.
class CoreFrequencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_flag_ = absl::GetFlag(FLAGS_system_cpu_max_freq_file);
    internal::SetSystemCpuCountForTesting(kCores);
  }
  void TearDown() override {
    absl::SetFlag(&FLAGS_system_cpu_max_freq_file, saved_flag_);
    internal::SetSystemCpuCountForTesting(0);
    for (const std::string& path : created_) std::remove(path.c_str());
    // rmdir removes only empty directories, so the files go first and the directories follow in
    // reverse order of creation, each core's directory before its root.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) rmdir(it->c_str());
  }

  // Makes a new empty tree, points the flag at it and writes one file per
  // entry of `contents` for cores 0, 1, ...; a missing entry leaves that core
  // without a file.
  void WriteCores(const std::vector<std::optional<std::string>>& contents) {
    // dirs_ grows with every directory made, so repeated calls within one test get distinct names:
    // the first root ends in 0, and after it and four core directories the next ends in 5. The
    // process id keeps parallel test processes apart.
    root_ = absl::StrCat(::testing::TempDir(), "/cpu_freq_", getpid(), "_",
                         dirs_.size());
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0) << root_;
    // Recorded as soon as it exists, so TearDown removes it even if a later assertion ends this
    // function early.
    dirs_.push_back(root_);
    absl::SetFlag(&FLAGS_system_cpu_max_freq_file,
                  absl::StrCat(root_, "/cpu$0/cpuinfo_max_freq"));
    for (size_t core = 0; core < contents.size(); ++core) {
      // Cores beyond the end of contents have no file either, so a two-entry list leaves cores 2
      // and 3 unreadable.
      if (!contents[core].has_value()) continue;
      const std::string dir = absl::StrCat(root_, "/cpu", core);
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
      dirs_.push_back(dir);
      const std::string path = dir + "/cpuinfo_max_freq";
      std::FILE* file = std::fopen(path.c_str(), "w");
      ASSERT_NE(file, nullptr) << path;
      std::fputs(contents[core]->c_str(), file);
      std::fclose(file);
      created_.push_back(path);
    }
  }

  static constexpr int kCores = 4;
  std::string root_;

 private:
  std::string saved_flag_;
  std::vector<std::string> dirs_;
  std::vector<std::string> created_;
};

TEST_F(CoreFrequencyTest, SelectsTheCoresAtEitherFrequencyEdge) {
  ASSERT_EQ(NumCPUCores(), kCores);
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> files;
    std::set<int> lower;
    std::set<int> higher;
  };
  // Core ids are positions in the file list. In "mixed order" the lowest value, 1000000, belongs
  // to core 3 alone, and 2400000 is shared by cores 0 and 2. With one readable core, the selection
  // would hold every readable core, so both results are empty. The padded " 2400000 " still
  // parses, as SimpleAtoi ignores surrounding whitespace.
  const std::vector<Case> kCases = {
      {"two clusters",
       {"1800000\n", "1800000\n", "2400000\n", "2400000\n"},
       {0, 1},
       {2, 3}},
      {"mixed order",
       {"2400000", "1800000", "2400000", "1000000"},
       {3},
       {0, 2}},
      {"all equal", {"1800000", "1800000", "1800000", "1800000"}, {}, {}},
      {"unparsable core left out",
       {"1800000", "fast", "2400000", "2400000"},
       {0},
       {2, 3}},
      {"missing core left out",
       {"1800000", std::nullopt, " 2400000 \n", "1800000"},
       {0, 3},
       {2}},
      {"one readable core", {std::nullopt, "1800000"}, {}, {}},
      {"no files", {}, {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Earlier trees stay on disk until TearDown, but the flag names only the newest one, so cases
    // do not mix.
    WriteCores(c.files);
    EXPECT_EQ(InferLowerCoreIds(), c.lower);
    EXPECT_EQ(InferHigherCoreIds(), c.higher);
  }
}

TEST_F(CoreFrequencyTest, FlagWithoutCoreNumberSelectsNothing) {
  WriteCores({"1800000", "2400000"});
  // This names a file that exists, so the error can come only from the absent "$0", not from a
  // failed open.
  const std::string pattern = root_ + "/cpu0/cpuinfo_max_freq";
  absl::SetFlag(&FLAGS_system_cpu_max_freq_file, pattern);
  EXPECT_THAT(internal::CoreMaxFrequencyPath(1),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "Invalid frequency file: " + pattern));
  // The path error repeats for each core, which leaves no readable cores; selection turns that
  // into an empty set rather than an error.
  EXPECT_EQ(InferLowerCoreIds(), std::set<int>());
  EXPECT_EQ(InferHigherCoreIds(), std::set<int>());
}

TEST_F(CoreFrequencyTest, ReadingReportsMissingAndMalformedFiles) {
  // One core per outcome: a valid number, text, no file, and a 23-digit number that exceeds the
  // 64-bit range and so fails to parse instead of wrapping.
  WriteCores(
      {"1800000\n", "not a number\n", std::nullopt, "12345678901234567890123"});
  ASSERT_OK_AND_ASSIGN(const uint64_t frequency,
                       internal::ReadCoreMaxFrequency(0));
  EXPECT_EQ(frequency, 1800000);
  // The message holds the line without its newline, which is stripped before parsing.
  EXPECT_THAT(internal::ReadCoreMaxFrequency(1),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "Invalid frequency: not a number"));
  EXPECT_THAT(internal::ReadCoreMaxFrequency(2),
              StatusIs(absl::StatusCode::kNotFound,
                       "Couldn't read " + root_ + "/cpu2/cpuinfo_max_freq"));
  EXPECT_THAT(internal::ReadCoreMaxFrequency(3),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "Invalid frequency: 12345678901234567890123"));
}

TEST(CoreFrequencyPathTest, OnlyTheCoreNumberIsReplaced) {
  const std::string saved = absl::GetFlag(FLAGS_system_cpu_max_freq_file);
  // Both "$0" occurrences become 12, while "$1" and "$$" must pass through untouched.
  absl::SetFlag(&FLAGS_system_cpu_max_freq_file, "/x/$1/cpu$0/$0/$$");
  ASSERT_OK_AND_ASSIGN(const std::string path,
                       internal::CoreMaxFrequencyPath(12));
  EXPECT_EQ(path, "/x/$1/cpu12/12/$$");
  // No fixture restores the flag here, and the next test expects its default value.
  absl::SetFlag(&FLAGS_system_cpu_max_freq_file, saved);
}

TEST(CoreFrequencyPathTest, DefaultPatternIsTheKernelsFile) {
  ASSERT_OK_AND_ASSIGN(const std::string path,
                       internal::CoreMaxFrequencyPath(3));
  EXPECT_EQ(path, "/sys/devices/system/cpu/cpu3/cpufreq/cpuinfo_max_freq");
}
}  // namespace
}  // namespace quorvanta
