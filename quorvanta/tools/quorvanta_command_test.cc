// Runs the quorvanta command as a user would, through a shell, and checks its
// exit codes and what it prints.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator_profile.pb.h"

namespace quorvanta {
namespace tools {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a finished shell command leaves behind. An exit_code of -1 means that the shell did not
// exit normally, which no expected code in the tests equals.
struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads in binary mode so that bytes are compared unchanged. A file that cannot be opened gives an
// empty string, the same as an empty file, so a caller that needs to know whether the file exists
// must check something else.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}

// Makes `text` a single word for a POSIX shell. Inside single quotes no character but the quote
// itself is special, so just that one needs handling: close the quotes, add an escaped quote, open
// them again. For example it's becomes 'it'\''s', and an empty text becomes '', which still counts
// as an argument.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs `command` (a shell command line) with its output in files.
Result RunShell(const std::string& command) {
  // Numbers the calls within this process, while the process id keeps processes apart. With
  // process id 71 the second call writes quorvanta_command_71_2.out and
  // quorvanta_command_71_2.err. The counter has no lock, so call this from one thread.
  static int calls = 0;
  const std::string stem = absl::StrCat(
      ::testing::TempDir(), "/quorvanta_command_", getpid(), "_", ++calls);
  // The parentheses make the redirections cover a whole pipeline or && list; without them they
  // would bind to its last command and the rest would write to the test's own output. Standard
  // input is /dev/null, so a command that reads it gets end of file instead of waiting.
  const int status =
      std::system(absl::StrCat("( ", command, " ) >", stem, ".out 2>", stem,
                               ".err </dev/null")
                      .c_str());
  Result result;
  // std::system returns a wait status, not an exit code, and WEXITSTATUS has a meaning only when
  // WIFEXITED holds. For a pipeline the code is that of its last command.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // std::system has waited for the shell by now, so both files are complete.
  result.out = ReadFile(stem + ".out");
  result.err = ReadFile(stem + ".err");
  return result;
}

// Runs the command with `args` as its argument list. Each argument is quoted by itself, so spaces,
// quotes and empty strings arrive as given. Each call starts a new process, so nothing one call
// loads or registers carries over to the next.
Result Quorvanta(const std::vector<std::string>& args) {
  std::string command = ShellQuote(QUORVANTA_COMMAND);
  for (const std::string& arg : args)
    absl::StrAppend(&command, " ", ShellQuote(arg));
  return RunShell(command);
}

// Builds the path without looking at the file, so it also serves for files that are meant to be
// absent. Tests put the same string in the expected messages, so the command has to print paths
// just as it was given them.
std::string TestData(const std::string& name) {
  return absl::StrCat(QUORVANTA_TESTDATA_DIR, "/", name);
}

std::string Example(const std::string& name) {
  return absl::StrCat(QUORVANTA_EXAMPLES_DIR, "/", name);
}

// A file name of this process's own, so that tests may run in parallel.
std::string TempFile(const std::string& name) {
  // With process id 71, chain.dot becomes 71_chain.dot in the temporary directory. Tests in one
  // process share the prefix, so each must choose names no other test here uses.
  return absl::StrCat(::testing::TempDir(), "/", getpid(), "_", name);
}

// One command line and what it should lead to. An empty substring is found in any text, so an
// empty `out` or `err` leaves that stream unchecked.
struct UsageCase {
  std::vector<std::string> args;
  int exit_code;
  std::string out;  // a substring of standard output
  std::string err;  // a substring of standard error
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in failure
// messages, so it must stay in the namespace of UsageCase. The arguments are joined without
// quotes, for reading and not for pasting into a shell.
void PrintTo(const UsageCase& c, std::ostream* os) {
  *os << "quorvanta " << absl::StrJoin(c.args, " ");
}

class QuorvantaCommandUsageTest : public ::testing::TestWithParam<UsageCase> {};

// Standard error is added to a failed exit code check, because it usually tells why the command
// stopped.
TEST_P(QuorvantaCommandUsageTest, ExitCodeAndMessage) {
  const UsageCase& c = GetParam();
  const Result result = Quorvanta(c.args);
  EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
  EXPECT_THAT(result.out, HasSubstr(c.out));
  EXPECT_THAT(result.err, HasSubstr(c.err));
}

// Help requests exit with 0 and write to standard output; wrong command lines exit with 2 and
// write to standard error. The cases naming g.pbtxt or t.binarypb expect 2, not the 1 that an
// unreadable file gives, so arguments have to be checked before files are read. For --feed, "in"
// lacks the number and "in=-1" has one below 0; for --side, "=1" lacks the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuorvantaCommandUsageTest,
    ::testing::Values(
        UsageCase{{}, 2, "", "usage: quorvanta SUBCOMMAND [ARGUMENTS...]"},
        UsageCase{{"--help"}, 0, "quorvanta run GRAPH.pbtxt", ""},
        UsageCase{{"help", "dot"}, 0, "usage: quorvanta dot GRAPH.pbtxt", ""},
        UsageCase{
            {"frobnicate"}, 2, "", "quorvanta: unknown subcommand frobnicate"},
        UsageCase{{"validate", "--help"}, 0, "usage: quorvanta validate", ""},
        UsageCase{
            {"inspect", "--help"}, 0, "usage: quorvanta inspect [NAME]", ""},
        UsageCase{{"dot", "-h"}, 0, "Graphviz DOT", ""},
        UsageCase{{"run", "--help"}, 0, "--feed STREAM=N", ""},
        UsageCase{
            {"trace-json", "--help"}, 0, "usage: quorvanta trace-json", ""},
        UsageCase{
            {"validate"}, 2, "", "quorvanta validate: no graph file given"},
        UsageCase{{"dot"}, 2, "", "quorvanta dot: no graph file given"},
        UsageCase{{"validate", "--strict", "g.pbtxt"},
                  2,
                  "",
                  "quorvanta validate: unknown option --strict"},
        UsageCase{{"inspect", "A", "B"},
                  2,
                  "",
                  "quorvanta inspect: at most one NAME"},
        UsageCase{{"run", "g.pbtxt", "--feed", "in"},
                  2,
                  "",
                  "quorvanta run: --feed needs STREAM=N with N >= 0"},
        UsageCase{
            {"run", "g.pbtxt", "--feed=in=-1"}, 2, "", "--feed needs STREAM=N"},
        UsageCase{{"run", "g.pbtxt", "--side", "=1"},
                  2,
                  "",
                  "--side needs NAME=VALUE"},
        UsageCase{
            {"run", "g.pbtxt", "--print"}, 2, "", "--print needs a STREAM"},
        UsageCase{
            {"run", "--profile"}, 2, "", "quorvanta run: no graph file given"},
        UsageCase{{"trace-json"}, 2, "", "no trace log file given"},
        UsageCase{{"trace-json", "t.binarypb", "--output"},
                  2,
                  "",
                  "--output needs a FILE"}));

// Unlike in UsageCase, both outputs are compared whole, so one additional line fails the case. The
// lines in `err_lines` carry no newline of their own.
struct ValidateCase {
  std::vector<std::string> files;
  int exit_code;
  std::string out;                     // the whole standard output
  std::vector<std::string> err_lines;  // the whole standard error, by line
};

void PrintTo(const ValidateCase& c, std::ostream* os) {
  *os << "quorvanta validate " << absl::StrJoin(c.files, " ");
}

class QuorvantaCommandValidateTest
    : public ::testing::TestWithParam<ValidateCase> {};

// Passes the files in the order of the case, which matters: the first is the graph that gets
// validated and reported, and the later ones supply subgraphs it may use.
TEST_P(QuorvantaCommandValidateTest, ReportsTheGraphOrWhatIsWrong) {
  const ValidateCase& c = GetParam();
  std::vector<std::string> args = {"validate"};
  args.insert(args.end(), c.files.begin(), c.files.end());
  const Result result = Quorvanta(args);
  EXPECT_EQ(result.exit_code, c.exit_code);
  EXPECT_EQ(result.out, c.out);
  // Each expected line ends with a newline, the last one too: lines a and b give "a\nb\n". No
  // lines must give an empty string, since joining nothing and adding the newline would expect one
  // blank line.
  EXPECT_EQ(result.err,
            c.err_lines.empty() ? "" : absl::StrJoin(c.err_lines, "\n") + "\n");
}

// Problems in a graph or its files exit with 1, as opposed to 2 for a wrong command line. The
// pass_through_chain graph appears with and without the file that defines PassThroughPair: with it
// the graph is valid, alone its node "pair" names something unregistered. In the untyped_subgraph
// case the message starts with the path of the second file, so errors must name the file at fault
// and not simply the first one.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuorvantaCommandValidateTest,
    ::testing::Values(
        ValidateCase{{Example("graphs/pass_through_chain.pbtxt"),
                      Example("graphs/pass_through_pair.pbtxt")},
                     0,
                     Example("graphs/pass_through_chain.pbtxt") +
                         ": valid: 4 nodes, 5 streams, 2 side packets (1 graph "
                         "input, 1 graph output)\n",
                     {}},
        ValidateCase{{TestData("back_edge.pbtxt")},
                     0,
                     TestData("back_edge.pbtxt") +
                         ": valid: 1 node, 3 streams, 0 side packets (1 graph "
                         "input, 1 graph output)\n",
                     {}},
        ValidateCase{
            {TestData("uses_template.pbtxt"), TestData("pair_template.pbtxt")},
            0,
            TestData("uses_template.pbtxt") +
                ": valid: 2 nodes, 3 streams, 0 side packets (1 graph "
                "input, 1 graph output)\n",
            {}},
        ValidateCase{{TestData("pair_template.pbtxt")},
                     0,
                     TestData("pair_template.pbtxt") +
                         ": valid: 2 nodes, 3 streams, 0 side packets (1 graph "
                         "input, 1 graph output)\n",
                     {}},
        ValidateCase{{TestData("parse_error.pbtxt")},
                     1,
                     "",
                     {TestData("parse_error.pbtxt") +
                      ":5:17: Expected \":\", found \"\"out\"\"."}},
        ValidateCase{{TestData("unknown_calculator.pbtxt")},
                     1,
                     "",
                     {TestData("unknown_calculator.pbtxt") +
                          ": ValidatedGraphConfig Initialization failed.",
                      "No registered object with name: NoSuchCalculator; "
                      "Unable to find Calculator \"NoSuchCalculator\"",
                      TestData("unknown_calculator.pbtxt") +
                          ":2: node \"mystery\": no calculator or subgraph "
                          "\"NoSuchCalculator\" is registered"}},
        ValidateCase{{TestData("unproduced_stream.pbtxt")},
                     1,
                     "",
                     {TestData("unproduced_stream.pbtxt") +
                      ": Input Stream \"nowhere\" for node with sorted index 0 "
                      "name reader does not have a corresponding output "
                      "stream."}},
        ValidateCase{{TestData("mismatched_tags.pbtxt")},
                     1,
                     "",
                     {TestData("mismatched_tags.pbtxt") +
                          ": ValidatedGraphConfig Initialization failed.",
                      "PassThroughCalculator: Input and output streams to "
                      "PassThroughCalculator must use matching tags and "
                      "indexes.",
                      TestData("mismatched_tags.pbtxt") +
                          ":2: node \"tagged\" (PassThroughCalculator): Input "
                          "and output streams to PassThroughCalculator must "
                          "use matching tags and indexes."}},
        ValidateCase{{Example("graphs/pass_through_chain.pbtxt")},
                     1,
                     "",
                     {Example("graphs/pass_through_chain.pbtxt") +
                          ": ValidatedGraphConfig Initialization failed.",
                      "No registered object with name: PassThroughPair; "
                      "Unable to find Calculator \"PassThroughPair\"",
                      Example("graphs/pass_through_chain.pbtxt") +
                          ":21: node \"pair\": no calculator or subgraph "
                          "\"PassThroughPair\" is registered"}},
        ValidateCase{{Example("graphs/pass_through_chain.pbtxt"),
                      TestData("untyped_subgraph.pbtxt")},
                     1,
                     "",
                     {TestData("untyped_subgraph.pbtxt") +
                      ": a subgraph file needs a type, the name nodes use for "
                      "it"}},
        ValidateCase{
            {TestData("no_such_file.pbtxt")},
            1,
            "",
            {TestData("no_such_file.pbtxt") + ": cannot read the file"}}));

// The newlines around the expected names anchor them to whole lines, so a longer name that merely
// contains one does not match. The handler and executor sections are pinned to a count of 1, so
// linking another of those into the command means changing this test; the calculator, subgraph,
// generator and status handler counts are left open.
TEST(QuorvantaCommandTest, InspectListsEveryRegistry) {
  const Result result = Quorvanta({"inspect"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(
      result.out,
      AllOf(
          StartsWith("Calculators ("), HasSubstr("\n  PassThroughCalculator\n"),
          HasSubstr("\nSubgraphs ("),
          HasSubstr(
              "\nInput stream handlers (1):\n  DefaultInputStreamHandler\n"),
          HasSubstr(
              "\nOutput stream handlers (1):\n  InOrderOutputStreamHandler\n"),
          HasSubstr("\nExecutors (1):\n  ThreadPoolExecutor\n"),
          HasSubstr("\nPacket generators ("),
          HasSubstr("\nStatus handlers (")));
  // Names registered in namespace quorvanta appear once, by their short name.
  EXPECT_THAT(result.out,
              ::testing::Not(HasSubstr("quorvanta::PassThroughCalculator")));
}

TEST(QuorvantaCommandTest, InspectDescribesACalculatorAndAHandler) {
  Result result = Quorvanta({"inspect", "PassThroughCalculator"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The contract is queried for a node that has no streams or side packets, which is why each list
  // reads "none" although the calculator passes streams through in real graphs.
  EXPECT_EQ(result.out,
            "PassThroughCalculator: calculator\n"
            "  contract of the node without streams or side packets: OK\n"
            "  input streams: none\n"
            "  output streams: none\n"
            "  input side packets: none\n"
            "  output side packets: none\n");
  // Anything that is not a calculator has no contract to show here, so one line with its kind is
  // the whole output.
  result = Quorvanta({"inspect", "ThreadPoolExecutor"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "ThreadPoolExecutor: executor\n");
  // An unknown name is a failed lookup and not a usage error, hence 1 and not 2.
  result = Quorvanta({"inspect", "NoSuchThing"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "quorvanta inspect: \"NoSuchThing\" is not registered\n");
}

TEST(QuorvantaCommandTest, LoadMakesALibrarysCalculatorsKnown) {
  const std::string graph = TestData("loaded_calculator.pbtxt");
  // The run without the library comes first as a control: it shows that the calculator is not
  // built into the command, so the successes below are due to --load.
  Result result = Quorvanta({"validate", graph});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr(":4: node \"double\": no calculator or "
                                    "subgraph \"LoadedDoublingCalculator\" is "
                                    "registered"));
  // The calls that follow place --load before the file, join it to its value with "=", and put it
  // after the graph, so that both spellings and different positions are covered.
  result = Quorvanta({"validate", "--load", QUORVANTA_TEST_CALCULATORS, graph});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The std::string is needed because "+" cannot join two string literals.
  result =
      Quorvanta({"inspect", "--load=" + std::string(QUORVANTA_TEST_CALCULATORS),
                 "LoadedDoublingCalculator"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("    IN:0  int\n"));
  result = Quorvanta({"run", graph, "--load", QUORVANTA_TEST_CALCULATORS,
                      "--feed", "in=3", "--print", "out"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The feed in=3 sends 0, 1 and 2 at timestamps 0, 1 and 2. The calculator doubles the value and
  // keeps the timestamp, so the last line is "out 2 4".
  EXPECT_EQ(result.out, "out 0 0\nout 1 2\nout 2 4\n");
  result = Quorvanta({"inspect", "--load", TestData("no_such_library.so")});
  EXPECT_EQ(result.exit_code, 1);
  // Just the start is compared, because the reason after the path is left free.
  EXPECT_THAT(result.err, StartsWith("quorvanta inspect: cannot load " +
                                     TestData("no_such_library.so") + ": "));
  // Here --load is the last argument and has no value, which is a usage error with code 2; the
  // library that could not be loaded above gave 1.
  result = Quorvanta({"dot", graph, "--load"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("--load needs a LIBRARY file"));
}

// Needs Graphviz's dot on the PATH. Having the real program parse the output catches syntax errors
// that substring checks would miss.
TEST(QuorvantaCommandTest, DotOutputIsAcceptedByGraphviz) {
  const std::string dot = TempFile("chain.dot");
  // tee keeps a copy of the DOT text for the checks below while Graphviz reads the same bytes. The
  // drawing is thrown away, and "drawn" is printed only if dot succeeds.
  const Result result = RunShell(absl::StrCat(
      ShellQuote(QUORVANTA_COMMAND), " dot ",
      ShellQuote(Example("graphs/pass_through_chain.pbtxt")), " ",
      ShellQuote(Example("graphs/pass_through_pair.pbtxt")), " | tee ",
      ShellQuote(dot), " | dot -Tsvg -o /dev/null && echo drawn"));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "drawn\n");
  // Standard error gathers the messages of all programs in the pipeline, so this also rules out
  // Graphviz warnings that leave the exit code at 0.
  EXPECT_EQ(result.err, "");
  const std::string text = ReadFile(dot);
  // The first and last matchers together show that the text is not cut short. The doubled
  // backslash in the label stands for a backslash and an n in the file, which Graphviz draws as a
  // line break.
  EXPECT_THAT(text,
              AllOf(StartsWith("digraph quorvanta {\n"),
                    HasSubstr("label=\"first\\nPassThroughCalculator\""),
                    HasSubstr("label=\"input: numbers\""),
                    HasSubstr("label=\"output: copies\""),
                    HasSubstr("label=\"side packet: label\""),
                    HasSubstr("graph_input_0 -> node_0 [label=\"numbers\"]"),
                    HasSubstr("-> graph_output_0 [label=\"copies\"]"),
                    EndsWith("}\n")));
}

// The graph's one node feeds itself, so the edge runs from node_0 to node_0. In Graphviz
// constraint=false keeps an edge from influencing the ranking of nodes, so a back edge does not
// disturb the layout of the forward ones.
TEST(QuorvantaCommandTest, DotDrawsBackEdgesDashedAndGraphvizAcceptsThem) {
  const std::string dot = TempFile("back_edge.dot");
  const Result result =
      RunShell(absl::StrCat(ShellQuote(QUORVANTA_COMMAND), " dot ",
                            ShellQuote(TestData("back_edge.pbtxt")), " | tee ",
                            ShellQuote(dot), " | dot -Tplain"));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(ReadFile(dot),
              HasSubstr("node_0 -> node_0 [label=\"1:loop\", style=dashed, "
                        "constraint=false];"));
  // Graphviz's plain format opens with a line starting "graph ", so this shows that a layout was
  // really produced.
  EXPECT_THAT(result.out, StartsWith("graph "));
}

TEST(QuorvantaCommandTest, DotOfAnInvalidGraphFails) {
  const Result result = Quorvanta({"dot", TestData("parse_error.pbtxt")});
  EXPECT_EQ(result.exit_code, 1);
  // Nothing may reach standard output before the graph is known to be valid, or a pipe would
  // receive half a drawing.
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("parse_error.pbtxt:5:17: "));
}

TEST(QuorvantaCommandTest, RunOfATenNodeChainPrintsEveryPacketInOrder) {
  const Result result = Quorvanta(
      {"run", TestData("chain10.pbtxt"), "--feed", "in=200", "--print", "out"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Packet i has value i and timestamp i, so the lines run from "out 0 0" to "out 199 199".
  // Comparing the whole text catches lost, repeated and reordered packets alike.
  std::string expected;
  for (int i = 0; i < 200; ++i)
    absl::StrAppend(&expected, "out ", i, " ", i, "\n");
  EXPECT_EQ(result.out, expected);
  // Standard error is no terminal here: no progress line.
  EXPECT_EQ(result.err, "");
}

TEST(QuorvantaCommandTest, RunGivesSidePacketsAndPrintsTheProfile) {
  const Result result =
      Quorvanta({"run", Example("graphs/pass_through_chain.pbtxt"),
                 Example("graphs/pass_through_pair.pbtxt"), "--feed=numbers=3",
                 "--side=label=hello", "--print=copies", "--profile"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The output ends with a newline, so the split yields a last empty element. That makes nine:
  // three printed packets, the table's header, one row for each of the four nodes, and the empty
  // element.
  const std::vector<std::string> lines = absl::StrSplit(result.out, '\n');
  // ASSERT and not EXPECT, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(lines.size(), 9u) << result.out;
  EXPECT_EQ(lines[0], "copies 0 0");
  EXPECT_EQ(lines[2], "copies 2 2");
  EXPECT_THAT(lines[3], AllOf(StartsWith("calculator "), HasSubstr("processes"),
                              HasSubstr("mean usec")));
  EXPECT_THAT(lines[4], StartsWith("first "));
  EXPECT_THAT(lines[5], StartsWith("last "));
  // Nodes from an expanded subgraph are listed under the name of the node that used it, here
  // "pair", followed by two underscores.
  EXPECT_THAT(lines[6], StartsWith("pair__PassThroughCalculator_1 "));
  // Three packets were fed. The spaces on both sides keep the match from being satisfied by part
  // of a number such as 13 or 30.
  EXPECT_THAT(lines[4], HasSubstr(" 3 "));
  EXPECT_EQ(lines[8], "");
}

// These command lines are well formed and fail only against the graph, so they exit with 1. The
// messages name both the graph file and the option with its value, which a user with several
// --feed or --side options needs.
TEST(QuorvantaCommandTest, RunFailures) {
  Result result =
      Quorvanta({"run", TestData("chain10.pbtxt"), "--feed", "nope=1"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            TestData("chain10.pbtxt") +
                ": --feed nope: the graph has no input stream \"nope\"\n");
  result = Quorvanta({"run", TestData("chain10.pbtxt"), "--side", "x=1"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            TestData("chain10.pbtxt") +
                ": --side x: the graph uses no side packet \"x\"\n");
  result = Quorvanta({"run", TestData("unknown_calculator.pbtxt")});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("node \"mystery\""));
}

// Checks `json` with the trace checker; returns its summary line.
std::string CheckTraceJson(const std::string& path, const std::string& names) {
  // `names` is left unquoted on purpose of the call: the shell splits "Open Process Close" into
  // three arguments for the checker. Names passed here must therefore hold no characters special
  // to the shell.
  const Result check = RunShell(
      absl::StrCat("python3 ", ShellQuote(TestData("check_trace_json.py")), " ",
                   ShellQuote(path), " ", names));
  // GoogleTest's ASSERT macros cannot be used in a function that returns a value. After a failure
  // the caller goes on and compares whatever was printed.
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  return check.out;
}

TEST(QuorvantaCommandTest, RunWritesATraceWhoseEventsNestPerTrack) {
  const std::string json = TempFile("chain10.json");
  const Result result = Quorvanta({"run", TestData("chain10.pbtxt"), "--feed",
                                   "in=50", "--trace-json", json});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Without --print nothing goes to standard output; the trace is written to its file alone.
  EXPECT_EQ(result.out, "");
  const std::string summary =
      CheckTraceJson(json, "Process AddPacketToInputStream");
  EXPECT_THAT(summary, HasSubstr(" flows"));
  // The closing quote after step1 matters, since step10 would otherwise satisfy that check too.
  // First and last node together stand for the whole chain.
  EXPECT_THAT(ReadFile(json), AllOf(HasSubstr("\"name\":\"step1\""),
                                    HasSubstr("\"name\":\"step10\"")));
}

TEST(QuorvantaCommandTest, TraceJsonConvertsConcatenatedTraceLogs) {
  // Two writes of one file, as the profiler appends them.
  GraphProfile first;
  GraphTrace* trace = first.add_graph_trace();
  trace->set_base_time(1000);
  // An event's node_id is an index into these names: source is 0 and sink is 1. The second profile
  // has no calculator names, so its events for node 1 depend on the ones given here.
  trace->add_calculator_name("source");
  trace->add_calculator_name("sink");
  trace->add_stream_name("");
  // The second stream name, so "numbers" has the stream_id 1 used by the output and input traces
  // below.
  trace->add_stream_name("numbers");
  auto* open = trace->add_calculator_trace();
  open->set_node_id(0);
  open->set_event_type(GraphTrace::OPEN);
  open->set_start_time(0);
  open->set_finish_time(10);
  open->set_thread_id(1);
  // Sent by source during its Open, on stream 1 at timestamp 0. Stream and timestamp are what the
  // later input trace shares with this one, and so what ties the two ends of a flow together.
  auto* output = open->add_output_trace();
  output->set_stream_id(1);
  output->set_packet_timestamp(0);
  GraphProfile second;
  // From here `trace` points into `second`; `first` is complete. Each profile owns its own traces,
  // so both must live until they are serialized.
  trace = second.add_graph_trace();
  trace->set_base_time(1000);
  trace->add_stream_name("");
  trace->add_stream_name("numbers");
  auto* process = trace->add_calculator_trace();
  process->set_node_id(1);
  process->set_event_type(GraphTrace::PROCESS);
  process->set_input_timestamp(0);
  process->set_start_time(20);
  process->set_finish_time(30);
  process->set_thread_id(2);
  auto* input = process->add_input_trace();
  input->set_stream_id(1);
  input->set_packet_timestamp(0);
  // The packet's journey from 5 to 20 becomes the flow: it starts inside source's Open, which
  // spans 0 to 10, and ends where sink's Process begins, at 20. The checks on the JSON look for
  // these two times.
  input->set_start_time(5);
  input->set_finish_time(20);
  auto* close = trace->add_calculator_trace();
  close->set_node_id(1);
  close->set_event_type(GraphTrace::CLOSE);
  close->set_start_time(40);
  close->set_finish_time(41);
  close->set_thread_id(2);
  // An output on stream 0 that no input trace takes up, so it must not add a flow to the expected
  // count of 1.
  close->add_output_trace()->set_stream_id(0);
  const std::string log = TempFile("trace_0.binarypb");
  {
    // The braces close the stream, which flushes it, before the command opens the file.
    std::ofstream file(log, std::ios::binary | std::ios::trunc);
    // Serialized protobuf messages written one after the other parse as a single message whose
    // repeated fields are appended, so the reader gets one profile with two graph traces.
    file << first.SerializeAsString() << second.SerializeAsString();
  }
  const std::string json = TempFile("trace_0.json");
  const Result result = Quorvanta({"trace-json", log, "--output", json});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The events are Open, Process and Close. Source ran on thread 1 and sink on thread 2, which
  // gives two tracks, and the one packet received gives one flow.
  EXPECT_EQ(CheckTraceJson(json, "Open Process Close"),
            "3 complete events on 2 tracks, 1 flows\n");
  const std::string text = ReadFile(json);
  // In the JSON a node's pid is its node_id plus 1, so source is 1 and sink is 2, while tid is the
  // thread_id. Times are expected relative to the shared base time: 5, not 1005.
  EXPECT_THAT(text,
              AllOf(HasSubstr("{\"name\":\"process_name\",\"ph\":\"M\","
                              "\"pid\":1,\"args\":{\"name\":\"source\"}}"),
                    HasSubstr("\"ph\":\"s\",\"id\":1,\"ts\":5,\"pid\":1,"
                              "\"tid\":1,\"args\":{\"stream\":\"numbers\""),
                    HasSubstr("\"ph\":\"f\",\"bp\":\"e\",\"id\":1,\"ts\":20,"
                              "\"pid\":2,\"tid\":2")));
  // The same on standard output.
  const Result to_stdout = Quorvanta({"trace-json", log});
  EXPECT_EQ(to_stdout.exit_code, 0);
  // The text must be identical with and without --output, byte for byte.
  EXPECT_EQ(to_stdout.out, text);
}

TEST(QuorvantaCommandTest, TraceJsonConvertsTheLogFilesOfATracedRun) {
  // A prefix and not a file name: the log read below is this text followed by "0.binarypb".
  const std::string prefix = TempFile("traced_run_");
  const std::string graph = TempFile("traced.pbtxt");
  {
    std::ofstream file(graph, std::ios::trunc);
    file << "input_stream: \"in\"\n"
         << "profiler_config { trace_enabled: true trace_log_path: \"" << prefix
         << "\" }\n"
         << "node { name: \"a\" calculator: \"PassThroughCalculator\" "
            "input_stream: \"in\" output_stream: \"mid\" }\n"
         << "node { name: \"b\" calculator: \"PassThroughCalculator\" "
            "input_stream: \"mid\" output_stream: \"out\" }\n";
  }
  // Logs are appended to, so one left by an earlier process with the same id would add its events
  // and upset the exact counts below. When there is no such file the call fails, which does no
  // harm.
  std::remove((prefix + "0.binarypb").c_str());
  // No --trace-json here: tracing is switched on by the graph's own profiler_config, so the log
  // file is the run's only trace output.
  Result result = Quorvanta({"run", graph, "--feed", "in=20"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string json = TempFile("traced_run.json");
  result = Quorvanta({"trace-json", prefix + "0.binarypb", "--output", json});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // 20 graph input adds and 20 calls of each node, with a flow into each
  // call. The calls of a node may run on several threads, each a track.
  EXPECT_THAT(CheckTraceJson(json, "Process AddPacketToInputStream"),
              ::testing::MatchesRegex(
                  "60 complete events on [0-9]+ tracks, 40 flows\n"));
}

// Tells apart a file that can be read but does not parse as a GraphProfile and one that cannot be
// read at all. Both exit with 1, so the exact messages are what distinguishes them.
TEST(QuorvantaCommandTest, TraceJsonRefusesWhatIsNoTraceLog) {
  Result result = Quorvanta({"trace-json", TestData("chain10.pbtxt")});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            TestData("chain10.pbtxt") +
                ": not a trace log file (serialized GraphProfile)\n");
  result = Quorvanta({"trace-json", TestData("no_such.binarypb")});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            TestData("no_such.binarypb") + ": cannot read the file\n");
}

}  // namespace
}  // namespace tools
}  // namespace quorvanta
