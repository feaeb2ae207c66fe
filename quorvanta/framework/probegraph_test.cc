// Runs the demo program as a user would and checks what it logs.
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quorvanta {
namespace {

TEST(ProbegraphGraphTest, LogsTenHelloWorldLinesAndExitsWithZero) {
  const std::string command =
      absl::StrCat("GLOG_logtostderr=1 '", QUORVANTA_PROBEGRAPH_PATH, "' 2>&1");
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t read = 0;
  while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, read);
  }
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;

  std::vector<std::string> hello_lines;
  for (absl::string_view line : absl::StrSplit(output, '\n')) {
    if (absl::StrContains(line, "Hello World!")) {
      hello_lines.emplace_back(line);
    }
  }
  ASSERT_EQ(hello_lines.size(), 10u) << output;
  for (const std::string& line : hello_lines) {
    // An INFO line of the demo's source, holding exactly the payload.
    EXPECT_EQ(line[0], 'I') << line;
    EXPECT_TRUE(absl::StrContains(line, "probegraph.cc:57] Hello World!"))
        << line;
    EXPECT_TRUE(absl::EndsWith(line, "] Hello World!")) << line;
  }
}

}  // namespace
}  // namespace quorvanta
