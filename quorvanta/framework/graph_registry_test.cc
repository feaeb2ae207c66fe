/*
 * Checks how subgraphs are registered, looked up by name and expanded into graph configurations.
 * One-node graphs carry a calculator name that marks their source, so the name read back from
 * CreateByName tells which registration or which node answered. Two small subgraphs build that
 * name from their input: one from the node's name, the other from options read through the
 * context. The last tests use Subgraph and SubgraphContext more directly, for the default
 * GetConfig, for the choice GetOptions makes among several option sources, and for the caching of
 * options.
 */
#include "quorvanta/framework/graph_registry.h"

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/subgraph.h"
#include "quorvanta/framework/thread_pool_executor.pb.h"
#include "quorvanta/framework/tool/calculator_graph_template.pb.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::HasSubstr;

constexpr auto* Node = &ParseTextProtoOrDie<CalculatorGraphConfig::Node>;

// The calculator name need not be registered anywhere, since the tests only read it back from the
// returned configuration.
CalculatorGraphConfig OneNodeGraph(const std::string& calculator) {
  CalculatorGraphConfig config;
  config.add_node()->set_calculator(calculator);
  return config;
}

// Reports the node it was given: its name becomes the inner calculator.
class EchoNodeSubgraph : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& node) override {
    // A node named n7 gives Echo_n7, and a nameless node gives just Echo_.
    return OneNodeGraph(absl::StrCat("Echo_", node.name()));
  }
};
// Registers process-wide under a name in ::quorvanta, which the tests below also reach as plain
// EchoNodeSubgraph from the empty namespace.
QUORVANTA_REGISTER_CLASS(SubgraphRegistry, "::quorvanta::EchoNodeSubgraph",
                         EchoNodeSubgraph);

// Reads its options through the context.
class ContextOptionsSubgraph : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      SubgraphContext* context) override {
    const auto& options = context->Options<TemplateSubgraphOptions>();
    const auto& again = context->Options<TemplateSubgraphOptions>();
    // Compares addresses, not contents: both calls must return the same object, or the error comes
    // back through CreateByName and fails the test.
    if (&options != &again) return absl::InternalError("options not cached");
    // Reading arg(0) needs at least one dict entry, so a node given to this subgraph must carry
    // options that have one.
    return OneNodeGraph(options.dict().arg(0).key());
  }
};

TEST(GraphRegistryTest, FindsLocalThenGlobalSubgraphs) {
  GraphRegistry registry;
  registry.Register("Local", OneNodeGraph("FromLocal"));
  EXPECT_TRUE(registry.IsRegistered("", "Local"));
  EXPECT_TRUE(registry.IsRegistered("", "EchoNodeSubgraph"));
  EXPECT_TRUE(registry.IsRegistered("quorvanta", "EchoNodeSubgraph"));
  EXPECT_FALSE(registry.IsRegistered("", "Missing"));
  // Registrations on one object are not seen by another.
  EXPECT_FALSE(GraphRegistry().IsRegistered("", "Local"));
  EXPECT_TRUE(GraphRegistry::global_graph_registry.IsRegistered(
      "", "EchoNodeSubgraph"));

  ASSERT_OK_AND_ASSIGN(CalculatorGraphConfig config,
                       registry.CreateByName("", "Local"));
  EXPECT_EQ(config.node(0).calculator(), "FromLocal");
}

TEST(GraphRegistryTest, LocalRegistrationsShadowTheFallbackRegistry) {
  // Declared before the registry, and so destroyed after it, because the registry keeps only a
  // pointer to it.
  GraphRegistry::Factories fallback;
  fallback.Register("Shared", []() {
    return std::make_unique<ProtoSubgraph>(OneNodeGraph("FromFallback"));
  });
  GraphRegistry registry(&fallback);
  // A fallback given at construction replaces the process-wide registry instead of adding to it,
  // so the class registered by the macro is out of reach.
  EXPECT_FALSE(registry.IsRegistered("", "EchoNodeSubgraph"));
  ASSERT_OK_AND_ASSIGN(CalculatorGraphConfig config,
                       registry.CreateByName("", "Shared"));
  EXPECT_EQ(config.node(0).calculator(), "FromFallback");
  // Accepted although the fallback already holds the name, since duplicates are judged per object.
  // From here on the local entry answers first.
  registry.Register("Shared", OneNodeGraph("FromLocal"));
  ASSERT_OK_AND_ASSIGN(config, registry.CreateByName("", "Shared"));
  EXPECT_EQ(config.node(0).calculator(), "FromLocal");
}

TEST(GraphRegistryTest, TryRegisterReportsNamesFromConfigurations) {
  GraphRegistry registry;
  ASSERT_OK(registry.TryRegister("::quorvanta::Top", OneNodeGraph("First")));
  CalculatorGraphTemplate templ;
  *templ.mutable_config() = OneNodeGraph("Templated");
  // The name x::A has a qualifier but no leading ::, so it fits neither accepted form.
  EXPECT_THAT(registry.TryRegister("x::A", OneNodeGraph("Bad")),
              StatusIs(absl::StatusCode::kInvalidArgument,
                       "A registered class name must be either fully "
                       "qualified with a leading :: or unqualified, got: "
                       "x::A."));
  // Plain Top clashes with the earlier ::quorvanta::Top, and the message quotes the name as the
  // caller wrote it.
  EXPECT_THAT(registry.TryRegister("Top", templ),
              StatusIs(absl::StatusCode::kAlreadyExists,
                       "Function with name Top already registered."));
  // This factory is never called: its name is refused, and the lookup below still gets the graph
  // registered first.
  EXPECT_THAT(registry.TryRegister(
                  "::quorvanta::Top",
                  []() -> std::unique_ptr<Subgraph> { return nullptr; }),
              StatusIs(absl::StatusCode::kAlreadyExists,
                       "Function with name ::quorvanta::Top already "
                       "registered."));
  EXPECT_FALSE(registry.IsRegistered("", "x::A"));
  absl::StatusOr<CalculatorGraphConfig> config =
      registry.CreateByName("", "Top");
  ASSERT_OK(config.status());
  EXPECT_EQ(config->node(0).calculator(), "First");
}

TEST(GraphRegistryTest, CreateByNameSearchesTheNamespaceAndReportsMisses) {
  GraphRegistry registry;
  registry.Register("::app::vision::Detector", OneNodeGraph("Deep"));
  // The namespace may be written with dots. The name is found one level up from app::vision::sub,
  // in app::vision.
  ASSERT_OK_AND_ASSIGN(CalculatorGraphConfig config,
                       registry.CreateByName("app.vision.sub", "Detector"));
  EXPECT_EQ(config.node(0).calculator(), "Deep");
  EXPECT_THAT(registry.CreateByName("", "Detector"),
              StatusIs(absl::StatusCode::kNotFound,
                       "No registered object with name: Detector"));
  // The message shows the name after its dots have been turned into ::, and without the namespace
  // the search began from.
  EXPECT_THAT(registry.CreateByName("app", "foo.Missing"),
              StatusIs(absl::StatusCode::kNotFound,
                       "No registered object with name: foo::Missing"));
}

TEST(GraphRegistryTest, ContextGivesTheNodeOrAnEmptyOne) {
  GraphRegistry registry;
  ASSERT_OK_AND_ASSIGN(CalculatorGraphConfig config,
                       registry.CreateByName("", "EchoNodeSubgraph"));
  EXPECT_EQ(config.node(0).calculator(), "Echo_");
  CalculatorGraphConfig::Node node = Node(R"pb(name: "n7")pb");
  // The context refers to the caller's node and does not copy it, so the node must stay alive
  // while the context is in use.
  SubgraphContext context(&node, nullptr);
  EXPECT_EQ(context.OriginalNode(), &node);
  ASSERT_OK_AND_ASSIGN(config,
                       registry.CreateByName("", "EchoNodeSubgraph", &context));
  EXPECT_EQ(config.node(0).calculator(), "Echo_n7");
  // A default context still gives a non-null node, so a subgraph can read it without a null check.
  // Zero serialized bytes show that no field is set.
  const SubgraphContext empty;
  ASSERT_NE(empty.OriginalNode(), nullptr);
  EXPECT_EQ(empty.OriginalNode()->ByteSizeLong(), 0u);
}

TEST(GraphRegistryTest, TemplateSubgraphFailsWithTheExpansionError) {
  CalculatorGraphTemplate templ;
  ASSERT_TRUE(ParseTextProto(
      R"pb(
        config { node { calculator: "X" } }
        rule { path: "/1[0]/2[0]" field_type: TYPE_STRING param: "missing" }
      )pb",
      &templ));
  GraphRegistry registry;
  // Registration accepts the template as it is, and expansion waits until CreateByName. No context
  // is passed there, so no options supply the param and the rule fails.
  registry.Register("Templated", templ);
  EXPECT_THAT(
      registry.CreateByName("", "Templated"),
      StatusIs(absl::StatusCode::kNotFound, HasSubstr("param: missing")));
}

TEST(SubgraphTest, SubgraphWithoutGetConfigIsUnimplemented) {
  Subgraph subgraph;
  // The cast selects the overload that takes a context. The base class answers with a status even
  // when that pointer is null.
  EXPECT_THAT(subgraph.GetConfig(static_cast<SubgraphContext*>(nullptr)),
              StatusIs(absl::StatusCode::kUnimplemented, "Not implemented."));
}

TEST(SubgraphTest, GetOptionsPrefersTheOptionsFieldElseTheLastAny) {
  struct Case {
    const char* node;
    int num_threads;
  };
  // The expected value is 0 when no options are found. In the second case two Anys have the wanted
  // type, with 2 and 3 threads, and one of another type lies between them; the last match gives 3.
  const Case kCases[] = {
      {R"pb(calculator: "S")pb", 0},
      {R"pb(node_options {
              [type.googleapis.com/quorvanta.ThreadPoolExecutorOptions] {
                num_threads: 2
              }
            }
            node_options {
              [type.googleapis.com/quorvanta.TemplateSubgraphOptions] {}
            }
            node_options {
              [type.googleapis.com/quorvanta.ThreadPoolExecutorOptions] {
                num_threads: 3
              }
            })pb",
       3},
      // An options field, even without the wanted extension, hides the Anys.
      {R"pb(options {}
            node_options {
              [type.googleapis.com/quorvanta.ThreadPoolExecutorOptions] {
                num_threads: 2
              }
            })pb",
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(Subgraph::GetOptions<ThreadPoolExecutorOptions>(Node(c.node))
                  .num_threads(),
              c.num_threads);
  }
  const CalculatorGraphConfig::Node with_extension = Node(R"pb(
    options {
      [quorvanta.TemplateSubgraphOptions.ext] { dict { arg { key: "k" } } }
    }
    node_options {
      [type.googleapis.com/quorvanta.TemplateSubgraphOptions] {
        dict { arg { key: "from_any" } }
      }
    }
  )pb");
  // Both sources hold the wanted type but with different keys, so reading k proves that the
  // extension was taken and not the Any.
  EXPECT_EQ(Subgraph::GetOptions<TemplateSubgraphOptions>(with_extension)
                .dict()
                .arg(0)
                .key(),
            "k");
}

TEST(SubgraphContextTest, OptionsAreReadFromTheNodeOnce) {
  GraphRegistry registry;
  // Registered on this object through a factory, because the class has no process-wide
  // registration.
  registry.Register(
      "Opts", []() { return std::make_unique<ContextOptionsSubgraph>(); });
  CalculatorGraphConfig::Node node = Node(R"pb(
    node_options {
      [type.googleapis.com/quorvanta.TemplateSubgraphOptions] {
        dict { arg { key: "FromOptions" } }
      }
    }
  )pb");
  SubgraphContext context(&node, nullptr);
  ASSERT_OK_AND_ASSIGN(CalculatorGraphConfig config,
                       registry.CreateByName("", "Opts", &context));
  EXPECT_EQ(config.node(0).calculator(), "FromOptions");
}

}  // namespace
}  // namespace quorvanta
