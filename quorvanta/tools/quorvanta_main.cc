// The quorvanta command: validates, inspects, draws and runs graphs.
//   quorvanta SUBCOMMAND [ARGUMENTS...]
// Exit codes: 0 success, 1 a failure of the graph (a file that cannot be
// read or parsed, a graph that does not validate or whose run fails), 2 a
// usage error.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator_profile.pb.h"
#include "quorvanta/framework/validated_graph_config.h"
#include "quorvanta/tools/dot_writer.h"
#include "quorvanta/tools/graph_file_set.h"
#include "quorvanta/tools/graph_runner.h"
#include "quorvanta/tools/registry_inspector.h"
#include "quorvanta/tools/trace_json_writer.h"

namespace quorvanta {
namespace tools {
namespace {

constexpr int kSuccess = 0;
constexpr int kGraphFailure = 1;
constexpr int kUsageError = 2;

// Main appends this to the help of each subcommand except trace-json, which does not read the
// registries.
constexpr char kLoadHelp[] =
    "  --load LIBRARY      loads the shared library file LIBRARY first, so\n"
    "                      that the calculators and subgraphs it registers\n"
    "                      are known (any number; not for trace-json)\n";

// One row of the command table. run gets the arguments after the subcommand name, with the --load
// options already taken out by Main, and returns the process exit code. The strings are literals,
// so nothing here owns memory.
struct Subcommand {
  const char* name;
  const char* synopsis;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
};

int Validate(const std::vector<std::string>& args);
int Inspect(const std::vector<std::string>& args);
int Dot(const std::vector<std::string>& args);
int Run(const std::vector<std::string>& args);
int TraceJson(const std::vector<std::string>& args);

// The table is built on the first call and never freed, so pointers into it, such as those
// FindSubcommand returns, hold until the process ends. Its order is the order PrintUsage shows.
const std::vector<Subcommand>& Subcommands() {
  static const auto* const subcommands = new std::vector<Subcommand>{
      {"validate", "validate GRAPH.pbtxt [SUBGRAPH.pbtxt...]",
       "Parses the graph configuration (protobuf text format), expands its\n"
       "subgraphs and templates, and validates it. Further files define\n"
       "subgraphs (configurations or templates with a type) the graph may\n"
       "use. Prints a one-line summary of nodes, streams and side packets,\n"
       "or what is wrong: FILE:LINE:COLUMN of a parse error, the node,\n"
       "stream or tag of a validation error.\n",
       Validate},
      {"inspect", "inspect [NAME]",
       "Without NAME, lists what is registered: calculators, subgraphs,\n"
       "input and output stream handlers, executors, packet generators and\n"
       "status handlers. With NAME, tells what is known about it; for a\n"
       "calculator, the tags and types of its contract as far as they can be\n"
       "taken from a node without streams.\n",
       Inspect},
      {"dot", "dot GRAPH.pbtxt [SUBGRAPH.pbtxt...]",
       "Writes the expanded graph in the Graphviz DOT language to standard\n"
       "output: nodes by name and calculator, streams as labelled edges,\n"
       "back edges dashed, side packets dotted, graph inputs and outputs as\n"
       "house shapes. Draw it with: quorvanta dot g.pbtxt | dot -Tsvg\n",
       Dot},
      {"run",
       "run GRAPH.pbtxt [SUBGRAPH.pbtxt...] [--feed STREAM=N]... "
       "[--side NAME=VALUE]... [--print STREAM]... [--trace-json FILE] "
       "[--profile]",
       "Runs the graph once.\n"
       "  --feed STREAM=N     adds N int packets 0..N-1 at timestamps 0..N-1\n"
       "                      to graph input stream STREAM; every graph input\n"
       "                      stream is closed after the feeding\n"
       "  --side NAME=VALUE   gives side packet NAME; VALUE is taken as the\n"
       "                      first of int, int64, double, float, bool and\n"
       "                      string that every use of NAME accepts\n"
       "  --print STREAM      prints each packet of STREAM as\n"
       "                      \"STREAM TIMESTAMP VALUE\" on standard output\n"
       "  --profile           prints a table of per-calculator runtimes\n"
       "  --trace-json FILE   writes the run's trace to FILE as Chrome\n"
       "                      trace-event JSON\n"
       "On a terminal, standard error shows a progress line (packets per\n"
       "second) while a run lasts more than a second.\n",
       Run},
      {"trace-json", "trace-json TRACE_LOG.binarypb... [--output FILE]",
       "Converts trace log files (serialized GraphProfile messages, as the\n"
       "profiler writes them) to Chrome trace-event JSON on standard output\n"
       "or FILE: a track per node and thread, complete events for Open,\n"
       "Process and Close, flow events for packets passed between nodes.\n",
       TraceJson},
  };
  return *subcommands;
}

const Subcommand* FindSubcommand(const std::string& name) {
  for (const Subcommand& subcommand : Subcommands()) {
    if (name == subcommand.name) return &subcommand;
  }
  return nullptr;
}

void PrintUsage(std::ostream& out) {
  out << "usage: quorvanta SUBCOMMAND [ARGUMENTS...]\n\nSubcommands:\n";
  for (const Subcommand& subcommand : Subcommands()) {
    out << "  quorvanta " << subcommand.synopsis << "\n";
  }
  out << "\nvalidate, inspect, dot and run take --load LIBRARY to know the "
         "calculators\nand subgraphs of a shared library of one's own.\n"
         "\n'quorvanta SUBCOMMAND --help' describes one. Exit codes: 0 "
         "success, 1 failure of the graph, 2 usage error.\n";
}

int UsageError(const std::string& subcommand, const std::string& message) {
  std::cerr << "quorvanta " << subcommand << ": " << message << "\n";
  const Subcommand* found = FindSubcommand(subcommand);
  // Main also passes "help", which has no row in the table; the synopsis line is then left out.
  if (found != nullptr) {
    std::cerr << "usage: quorvanta " << found->synopsis << "\n";
  }
  return kUsageError;
}

// Positional arguments of a subcommand that takes no options; an argument
// that starts with "-" is a usage error.
bool Positional(const std::string& subcommand,
                const std::vector<std::string>& args,
                std::vector<std::string>* positional, int* exit_code) {
  // Stops at the first option, with the message already printed and *exit_code set. On success
  // *exit_code is left alone, so callers initialise it.
  for (const std::string& arg : args) {
    // A lone "-" and an empty argument both pass as positional.
    if (absl::StartsWith(arg, "-") && arg != "-") {
      *exit_code = UsageError(subcommand, absl::StrCat("unknown option ", arg));
      return false;
    }
    positional->push_back(arg);
  }
  return true;
}

// Loads and validates the files; prints the error and returns false on
// failure.
bool LoadAndValidate(const std::vector<std::string>& paths,
                     ValidatedGraphConfig* validated) {
  // Validate works on what Load has read, so it runs only after Load succeeded, and the one
  // message printed belongs to the first step that failed.
  GraphFileSet files;
  absl::Status status = files.Load(paths);
  if (status.ok()) status = files.Validate(validated);
  if (!status.ok()) {
    std::cerr << status.message() << "\n";
    return false;
  }
  return true;
}

std::string Count(size_t n, const char* singular, const char* plural) {
  return absl::StrCat(n, " ", n == 1 ? singular : plural);
}

int Validate(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  int exit_code = kSuccess;
  if (!Positional("validate", args, &paths, &exit_code)) return exit_code;
  if (paths.empty()) return UsageError("validate", "no graph file given");
  ValidatedGraphConfig validated;
  if (!LoadAndValidate(paths, &validated)) return kGraphFailure;
  // Names are gathered in a set because one side packet can turn up in several infos, for instance
  // as an output and as an input. Infos named a, a and b count as 2 side packets.
  std::set<std::string> side_packets;
  for (const EdgeInfo& edge : validated.InputSidePacketInfos()) {
    side_packets.insert(edge.name);
  }
  for (const EdgeInfo& edge : validated.OutputSidePacketInfos()) {
    side_packets.insert(edge.name);
  }
  const CalculatorGraphConfig& config = validated.Config();
  std::cout << paths[0]
            << ": valid: " << Count(config.node_size(), "node", "nodes") << ", "
            << Count(validated.OutputStreamInfos().size(), "stream", "streams")
            << ", " << Count(side_packets.size(), "side packet", "side packets")
            << " (" << config.input_stream_size() << " graph input, "
            << config.output_stream_size() << " graph output)\n";
  return kSuccess;
}

int Inspect(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  int exit_code = kSuccess;
  if (!Positional("inspect", args, &names, &exit_code)) return exit_code;
  if (names.size() > 1) return UsageError("inspect", "at most one NAME");
  if (names.empty()) {
    std::cout << RegistryInspector::ListAll();
    return kSuccess;
  }
  absl::StatusOr<std::string> description =
      RegistryInspector::Describe(names[0]);
  // A NAME that no registry holds gives exit code 1, not 2: the command line itself was well
  // formed.
  if (!description.ok()) {
    std::cerr << "quorvanta inspect: " << description.status().message()
              << "\n";
    return kGraphFailure;
  }
  std::cout << *description;
  return kSuccess;
}

int Dot(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  int exit_code = kSuccess;
  if (!Positional("dot", args, &paths, &exit_code)) return exit_code;
  if (paths.empty()) return UsageError("dot", "no graph file given");
  ValidatedGraphConfig validated;
  if (!LoadAndValidate(paths, &validated)) return kGraphFailure;
  std::cout << DotWriter::Write(validated);
  return kSuccess;
}

// Splits "NAME=VALUE"; false when there is no "=" or NAME is empty.
bool SplitAssignment(const std::string& text, std::string* name,
                     std::string* value) {
  // The first "=" splits, so a value may hold more of them: "a=b=c" gives name "a" and value
  // "b=c". "a=" succeeds with an empty value. On false both outputs keep what they had.
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  *name = text.substr(0, equals);
  *value = text.substr(equals + 1);
  return true;
}

// Takes the value of option `arg` at args[*i]: "--opt=VALUE" or "--opt
// VALUE". False when `arg` is not `option`.
bool OptionValue(const std::vector<std::string>& args,
                 const std::string& option, size_t* i, std::string* value,
                 bool* missing) {
  // On success *i is left on the last argument used, and the caller's own ++i steps past it. With
  // args {"--feed", "in=3", "g.pbtxt"} and *i at 0, value becomes "in=3", *i becomes 1 and the
  // caller's loop goes on at 2.
  const std::string& arg = args[*i];
  if (arg == option) {
    // The option is there but its value is not. Returning true with *missing set lets the caller
    // report that option's own error; false would send it on to the "unknown option" branch.
    if (*i + 1 >= args.size()) {
      *missing = true;
      return true;
    }
    *value = args[++*i];
    return true;
  }
  // The "=" is part of the match, so "--feeds" is not taken for "--feed". The value after it may
  // be empty, as in "--print=", and callers that need text check for that.
  if (absl::StartsWith(arg, option + "=")) {
    *value = arg.substr(option.size() + 1);
    return true;
  }
  return false;
}

// Works in a fixed order: the whole command line is parsed, the files are loaded, profiler
// settings are put in if needed, and the graph is validated and then run. A failure keeps the
// later steps from running.
int Run(const std::vector<std::string>& args) {
  GraphRunner::Options options;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    bool missing = false;
    std::string name, text;
    if (OptionValue(args, "--feed", &i, &value, &missing)) {
      int64_t count = 0;
      // The tests run left to right, so text is parsed only after the split has filled it. "in=5"
      // asks for 5 packets and "in=0" for none; "in=x", "in=" and "in=-1" are usage errors.
      if (missing || !SplitAssignment(value, &name, &text) ||
          !absl::SimpleAtoi(text, &count) || count < 0) {
        return UsageError("run", "--feed needs STREAM=N with N >= 0");
      }
      options.feeds.emplace_back(name, count);
    } else if (OptionValue(args, "--side", &i, &value, &missing)) {
      // Only the form is checked here; the value stays text because its type depends on how the
      // graph uses NAME. An empty value, as in "--side NAME=", is accepted.
      if (missing || !SplitAssignment(value, &name, &text)) {
        return UsageError("run", "--side needs NAME=VALUE");
      }
      options.side_packets.emplace_back(name, text);
    } else if (OptionValue(args, "--print", &i, &value, &missing)) {
      if (missing || value.empty()) {
        return UsageError("run", "--print needs a STREAM");
      }
      options.prints.push_back(value);
    } else if (OptionValue(args, "--trace-json", &i, &value, &missing)) {
      if (missing || value.empty()) {
        return UsageError("run", "--trace-json needs a FILE");
      }
      // A repeated --trace-json replaces the earlier file, whereas --feed, --side and --print add
      // up in the order given.
      options.trace_json_path = value;
    } else if (args[i] == "--profile") {
      options.profile = true;
    } else if (absl::StartsWith(args[i], "-")) {
      return UsageError("run", absl::StrCat("unknown option ", args[i]));
    } else {
      paths.push_back(args[i]);
    }
  }
  if (paths.empty()) return UsageError("run", "no graph file given");
  // Progress is turned on only when standard error is a terminal, so redirected error output does
  // not get the progress line.
  if (isatty(STDERR_FILENO)) options.progress = &std::cerr;

  GraphFileSet files;
  absl::Status status = files.Load(paths);
  // The settings go into the loaded files before Validate, because the validated config is made
  // from them. The callback holds options by reference, so this also has to come before options is
  // moved into the runner.
  if (status.ok() && (options.profile || !options.trace_json_path.empty())) {
    status = files.SetProfilerSettings([&options](CalculatorGraphConfig* c) {
      GraphRunner::ProfilerSettingsFor(options, c);
    });
  }
  auto validated = std::make_unique<ValidatedGraphConfig>();
  if (status.ok()) status = files.Validate(validated.get());
  if (!status.ok()) {
    std::cerr << status.message() << "\n";
    return kGraphFailure;
  }
  GraphRunner runner(std::move(options), &std::cout);
  status = runner.Run(std::move(validated));
  // Flushed before the error is written, so packets already printed appear ahead of the message
  // when both streams go to one place.
  std::cout.flush();
  if (!status.ok()) {
    std::cerr << paths[0] << ": " << status.message() << "\n";
    return kGraphFailure;
  }
  return kSuccess;
}

int TraceJson(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  std::string output;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    bool missing = false;
    if (OptionValue(args, "--output", &i, &value, &missing)) {
      if (missing || value.empty()) {
        return UsageError("trace-json", "--output needs a FILE");
      }
      output = value;
    } else if (absl::StartsWith(args[i], "-")) {
      return UsageError("trace-json", absl::StrCat("unknown option ", args[i]));
    } else {
      paths.push_back(args[i]);
    }
  }
  if (paths.empty()) return UsageError("trace-json", "no trace log file given");
  GraphProfile profile;
  // One unreadable or malformed log ends the command before the output file is opened, so an
  // existing FILE is then left as it was.
  for (const std::string& path : paths) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    if (file) buffer << file.rdbuf();
    GraphProfile part;
    if (!file || file.bad()) {
      std::cerr << path << ": cannot read the file\n";
      return kGraphFailure;
    }
    // A file is a concatenation of serialized profiles, which parses as
    // their merge.
    if (!part.ParseFromString(buffer.str())) {
      std::cerr << path << ": not a trace log file (serialized GraphProfile)\n";
      return kGraphFailure;
    }
    // Merging appends repeated fields in the order of the paths; a singular scalar field set in
    // several logs takes the value of the last.
    profile.MergeFrom(part);
  }
  const std::string json = TraceJsonWriter::Write(profile);
  if (output.empty()) {
    std::cout << json;
    return kSuccess;
  }
  std::ofstream file(output, std::ios::trunc);
  file << json;
  // close() writes out what is still buffered, so a failure such as a full disk shows in the
  // stream state tested next. The same test covers a file that could not be opened.
  file.close();
  if (!file) {
    std::cerr << output << ": cannot write the file\n";
    return kGraphFailure;
  }
  return kSuccess;
}

// Settles help requests first, then looks up the subcommand, loads libraries, and hands over last.
// Libraries have to be loaded before the subcommand runs, or the names they register would be
// unknown to it.
int Main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(std::cerr);
    return kUsageError;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    if (name == "help" && argc > 2) {
      const Subcommand* subcommand = FindSubcommand(argv[2]);
      if (subcommand == nullptr) {
        return UsageError("help", absl::StrCat("unknown subcommand ", argv[2]));
      }
      std::cout << "usage: quorvanta " << subcommand->synopsis << "\n\n"
                << subcommand->help
                << (std::string(subcommand->name) == "trace-json" ? ""
                                                                  : kLoadHelp);
      return kSuccess;
    }
    PrintUsage(std::cout);
    return kSuccess;
  }
  const Subcommand* subcommand = FindSubcommand(name);
  if (subcommand == nullptr) {
    std::cerr << "quorvanta: unknown subcommand " << name << "\n";
    PrintUsage(std::cerr);
    return kUsageError;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  // Help anywhere in the arguments wins, even where an option's value would stand, and it is
  // answered before a library is loaded or a file opened.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << "usage: quorvanta " << subcommand->synopsis << "\n\n"
                << subcommand->help
                << (std::string(subcommand->name) == "trace-json" ? ""
                                                                  : kLoadHelp);
      return kSuccess;
    }
  }
  // --load LIBRARY, taken by every subcommand that reads registries.
  std::vector<std::string> rest;
  // Arguments that do not belong to --load go to rest in their order. With {"g.pbtxt", "--load",
  // "my.so"} the call at i = 1 takes "my.so" and leaves i at 2, so rest is {"g.pbtxt"} and
  // "./my.so" is loaded.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string library;
    bool missing = false;
    // For trace-json the name test short-circuits, so --load stays in rest and TraceJson rejects
    // it as an unknown option.
    if (name == "trace-json" ||
        !OptionValue(args, "--load", &i, &library, &missing)) {
      rest.push_back(args[i]);
      continue;
    }
    if (missing || library.empty()) {
      return UsageError(name, "--load needs a LIBRARY file");
    }
    // A bare name would be searched for in the loader's paths; only the
    // file named is meant.
    if (library.find('/') == std::string::npos) library = "./" + library;
    // RTLD_NOW resolves undefined symbols at once, so a library that lacks one fails here and not
    // in the middle of a run. RTLD_GLOBAL lets libraries loaded later use its symbols, so the
    // order of --load options can matter. The handle is not kept and the library is never closed,
    // so the code it registers stays mapped.
    if (dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      std::cerr << "quorvanta " << name << ": cannot load " << library << ": "
                << dlerror() << "\n";
      return kGraphFailure;
    }
  }
  return subcommand->run(rest);
}

}  // namespace
}  // namespace tools
}  // namespace quorvanta

// The flags are set before InitGoogleLogging so that they hold from the start: INFO messages are
// dropped and the rest go to standard error, not to log files. Standard output stays free for the
// subcommand's results.
int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_WARNING;
  google::InitGoogleLogging(argv[0]);
  return quorvanta::tools::Main(argc, argv);
}
