/*
 * Exercises the function registry: name search through namespaces, the extra short name of
 * top-namespace members, removal through tokens, error reports and concurrent use. Most tests fill
 * a local NumberRegistry with factories that return distinct numbers, so the number from Invoke
 * tells which registration was found. The tests near the end use process-wide registries, partly
 * filled by static registration before main runs, so a test that adds an entry there has to take
 * it out again. Register ends the process on a bad or duplicate name where TryRegister returns a
 * status, which is why death tests stand beside the ordinary ones.
 */
#include "quorvanta/framework/deps/registration.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "quorvanta/framework/deps/framework_registries.h"
#include "quorvanta/testing/status_matchers.h"

namespace quorvanta {
namespace {

using ::testing::HasSubstr;

// A registry whose factories return the number they were registered with.
using NumberRegistry = FunctionRegistry<int>;

// The value is captured by copy, so the factory stays usable after this function has returned.
std::function<int()> Returns(int value) {
  return [value]() { return value; };
}

TEST(FunctionRegistryTest, NamespaceSearchTriesTheLongestPrefixFirst) {
  NumberRegistry registry;
  // Two classes named C make the search order visible: from a.b.d both are reachable, and only the
  // longer prefix gives 1. D has no namespace, so from a.b it is reached as the last candidate,
  // after a::b::D and a::D.
  registry.Register("::a::b::C", Returns(1));
  registry.Register("::a::C", Returns(2));
  registry.Register("D", Returns(3));
  struct Case {
    const char* ns;
    const char* name;
    // What GetQualifiedName must return: the match without a leading ::, or the bare name when the
    // search fails, as "C" from namespace x.y.
    const char* qualified;
    int value;  // 0: not found
  };
  const Case kCases[] = {
      {"a.b.d", "C", "a::b::C", 1},  // a::b::d::C, then a::b::C
      {"a.b", "C", "a::b::C", 1},
      {"a.x", "C", "a::C", 2},
      {"a", "b.C", "a::b::C", 1},     // dots of the name become ::
      {"x", ".a.b.C", "a::b::C", 1},  // absolute
      {"a.b", ".C", "C", 0},          // absolute, no search
      {"", "C", "C", 0},              // no namespace, no search
      {"", "a.b.C", "a::b::C", 1},
      {"x.y", "C", "C", 0},
      {"a.b", "D", "D", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(
        absl::StrCat("namespace \"", c.ns, "\", name \"", c.name, "\""));
    EXPECT_EQ(registry.GetQualifiedName(c.ns, c.name), c.qualified);
    // Zero can mark a missing name because the factories above return 1 to 3.
    EXPECT_EQ(registry.IsRegistered(c.ns, c.name), c.value != 0);
    absl::StatusOr<int> result = registry.Invoke(c.ns, c.name);
    if (c.value == 0) {
      // The message carries the qualified name, not the namespace that was searched.
      EXPECT_THAT(result, StatusIs(absl::StatusCode::kNotFound,
                                   absl::StrCat("No registered object with "
                                                "name: ",
                                                c.qualified)));
    } else {
      EXPECT_THAT(result, IsOkAndHolds(c.value));
    }
  }
}

TEST(FunctionRegistryTest, ADeepPackageFromAConfigurationStaysCheap) {
  // Building every candidate of a 100,000-level package would take about
  // 10^10 steps; only candidates no longer than a registered name are built.
  NumberRegistry registry;
  registry.Register("::a::C", Returns(2));
  std::string package = "a";
  // The loop makes a package of 100,001 levels. Only its one-level prefix leads to a registered
  // name, so the match comes near the very end of the search.
  for (int i = 0; i < 100000; ++i) package += ".a";
  EXPECT_EQ(registry.GetQualifiedName(package, "C"), "a::C");
  // Nothing is called D, so no hit can cut this search short; it has to stay cheap when it runs
  // through to the bare name.
  EXPECT_EQ(registry.GetQualifiedName(package + ".b", "D"), "D");
}

TEST(FunctionRegistryTest, TopNamespaceMembersAlsoGetTheirShortName) {
  NumberRegistry registry;
  RegistrationToken top = registry.Register("::quorvanta::X", Returns(1));
  RegistrationToken other = registry.Register("::other::Bar", Returns(2));
  RegistrationToken plain = registry.Register("Baz", Returns(3));
  // Only direct members of ::quorvanta get a short name: Y lies one level deeper and Bar in
  // another namespace, so neither can be found without its namespace.
  RegistrationToken nested =
      registry.Register("::quorvanta::inner::Y", Returns(4));
  struct Case {
    const char* name;
    bool registered;
  };
  // The last row shows that this lookup takes the name without the leading ::, although Register
  // needs it for a qualified name.
  const Case kCases[] = {
      {"quorvanta::X", true},
      {"X", true},
      {"other::Bar", true},
      {"Bar", false},
      {"Baz", true},
      {"quorvanta::inner::Y", true},
      {"Y", false},
      {"inner::Y", false},
      {"::quorvanta::X", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry.IsRegistered(c.name), c.registered);
  }
  EXPECT_THAT(registry.Invoke("X"), IsOkAndHolds(1));

  // One token covers both names made by the one registration, and leaves the entries of the others
  // alone.
  top.Unregister();
  EXPECT_FALSE(registry.IsRegistered("quorvanta::X"));
  EXPECT_FALSE(registry.IsRegistered("X"));
  EXPECT_TRUE(registry.IsRegistered("other::Bar"));
  // The name may be registered again once it is gone.
  registry.Register("::quorvanta::X", Returns(5));
  EXPECT_THAT(registry.Invoke("X"), IsOkAndHolds(5));
}

TEST(FunctionRegistryTest, ShortNameTakenEarlierStaysWithItsOwner) {
  NumberRegistry registry;
  registry.Register("X", Returns(1));
  // X is already taken, so this registration succeeds but adds just quorvanta::X. Its token must
  // then not touch X, which still yields 1 after the token has run.
  RegistrationToken top = registry.Register("::quorvanta::X", Returns(2));
  EXPECT_THAT(registry.Invoke("X"), IsOkAndHolds(1));
  EXPECT_THAT(registry.Invoke("quorvanta::X"), IsOkAndHolds(2));
  top.Unregister();
  EXPECT_FALSE(registry.IsRegistered("quorvanta::X"));
  EXPECT_THAT(registry.Invoke("X"), IsOkAndHolds(1));

  // A short name removed on its own and registered anew belongs to the new
  // registration, not to the one that first made it.
  RegistrationToken again = registry.Register("::quorvanta::Z", Returns(3));
  registry.Unregister("Z");
  registry.Register("Z", Returns(4));
  // This token dates from the time when Z was its own short name. Its undo has to check who owns
  // the entry; removing by name alone would drop the newer Z, and the lookup below would fail
  // instead of giving 4.
  again.Unregister();
  EXPECT_THAT(registry.Invoke("Z"), IsOkAndHolds(4));
}

TEST(FunctionRegistryTest, ScopedRegistrationEndsWithTheScope) {
  NumberRegistry registry;
  {
    // The object needs a name: an unnamed temporary would be destroyed at the end of this
    // statement and take the registration with it.
    Unregister scoped(registry.Register("::quorvanta::Temp", Returns(1)));
    EXPECT_TRUE(registry.IsRegistered("Temp"));
  }
  EXPECT_FALSE(registry.IsRegistered("Temp"));
  EXPECT_FALSE(registry.IsRegistered("quorvanta::Temp"));
}

// The std::unique_ptr parameter is move-only, so this compiles only if Invoke forwards its
// arguments to the factory instead of copying them.
TEST(FunctionRegistryTest, PassesArgumentsAndKeepsStatusOrResults) {
  using Registry = FunctionRegistry<absl::StatusOr<std::string>,
                                    std::unique_ptr<int>, const std::string&>;
  // A factory that already returns a StatusOr keeps that type rather than getting a second layer
  // around it. A plain int is wrapped, since Invoke needs a way to report a name that is not
  // found.
  static_assert(
      std::is_same_v<Registry::ReturnType, absl::StatusOr<std::string>>);
  static_assert(
      std::is_same_v<NumberRegistry::ReturnType, absl::StatusOr<int>>);
  Registry registry;
  registry.Register("Join",
                    [](std::unique_ptr<int> number,
                       const std::string& text) -> absl::StatusOr<std::string> {
                      // Gives the test an error that comes from the factory itself, to be told
                      // apart from the registry's own kNotFound.
                      if (number == nullptr)
                        return absl::InvalidArgumentError("no number");
                      return absl::StrCat(text, *number);
                    });
  const std::string text = "n=";
  EXPECT_THAT(registry.Invoke("Join", std::make_unique<int>(7), text),
              IsOkAndHolds(std::string("n=7")));
  // A factory's own error comes back as it is, not wrapped.
  EXPECT_THAT(registry.Invoke("Join", nullptr, text),
              StatusIs(absl::StatusCode::kInvalidArgument, "no number"));
}

TEST(FunctionRegistryTest, FactoryRunsOutsideTheLock) {
  NumberRegistry registry;
  // Registering takes the lock exclusively; doing it from inside a factory
  // would never return if Invoke held the lock while calling.
  registry.Register("Outer", [&registry]() {
    // Outer can run only once per registry: a second call would register Inner again, and a
    // duplicate name ends the process.
    registry.Register("Inner", Returns(2));
    // Returns 1 only if the new entry is visible at once, while the outer call is still running.
    return registry.IsRegistered("Inner") ? 1 : 0;
  });
  EXPECT_THAT(registry.Invoke("Outer"), IsOkAndHolds(1));
  EXPECT_THAT(registry.Invoke("Inner"), IsOkAndHolds(2));
}

// Readers look names up while a writer registers and unregisters another
// name. The stable name must always be found; the changing one is either
// found with its value or not found, never anything else.
class FunctionRegistryConcurrencyTest : public testing::TestWithParam<int> {};

TEST_P(FunctionRegistryConcurrencyTest, LookupsStayCorrectWhileNamesChange) {
  NumberRegistry registry;
  registry.Register("::quorvanta::Stable", Returns(1));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < GetParam(); ++i) {
    readers.emplace_back([&]() {
      // Checking done at the end gives each reader at least one full round, even if the writer
      // finishes before the thread gets going.
      do {
        // The search tries quorvanta::x::Stable first and then finds quorvanta::Stable, so each
        // round includes a miss as well as a hit.
        absl::StatusOr<int> stable = registry.Invoke("quorvanta.x", "Stable");
        // Readers only count failures in an atomic; the main thread asserts on the total once they
        // have ended.
        if (!stable.ok() || *stable != 1) ++failures;
        absl::StatusOr<int> changing = registry.Invoke("Changing");
        if (changing.ok()
                ? *changing != 2
                : changing.status().code() != absl::StatusCode::kNotFound) {
          ++failures;
        }
        const std::string qualified =
            registry.GetQualifiedName("quorvanta", "Changing");
        // Both answers are right, depending on whether the name was registered at the moment of
        // the search: the qualified form on a match, the bare name otherwise.
        if (qualified != "quorvanta::Changing" && qualified != "Changing") {
          ++failures;
        }
      } while (!done.load());
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Each turn adds quorvanta::Changing and its short name, and the token removes both. The
    // removal must come before the next turn, because registering a name that is still present
    // ends the process.
    RegistrationToken token =
        registry.Register("::quorvanta::Changing", Returns(2));
    token.Unregister();
  }
  done = true;
  // The threads use the registry and the counters by reference, so they must be joined before the
  // total is read and before these locals go away.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(registry.IsRegistered("Changing"));
}

// The parameter is the number of reader threads; the test's own thread is the single writer in
// each run.
INSTANTIATE_TEST_SUITE_P(ReaderCounts, FunctionRegistryConcurrencyTest,
                         testing::Values(1, 2, 7, 16));

TEST(FunctionRegistryTest, TryRegisterReportsBadNamesAndChangesNothing) {
  NumberRegistry registry;
  // Taking only the status drops the token, and a dropped token leaves the registration in place
  // for the checks below.
  ASSERT_OK(registry.TryRegister("::quorvanta::X", Returns(1)).status());
  ASSERT_OK(registry.TryRegister("Plain", Returns(2)).status());
  struct Case {
    const char* name;
    absl::StatusCode code;
    const char* message;
  };
  const Case kCases[] = {
      {"a::B", absl::StatusCode::kInvalidArgument,
       "A registered class name must be either fully qualified with a "
       "leading :: or unqualified, got: a::B."},
      {"Plain", absl::StatusCode::kAlreadyExists,
       "Function with name Plain already registered."},
      {"::quorvanta::X", absl::StatusCode::kAlreadyExists,
       "Function with name ::quorvanta::X already registered."},
      // The short name of ::quorvanta::X.
      {"X", absl::StatusCode::kAlreadyExists,
       "Function with name X already registered."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(registry.TryRegister(c.name, Returns(3)).status(),
                StatusIs(c.code, c.message));
  }
  EXPECT_FALSE(registry.IsRegistered("a::B"));
  // The rejected calls offered factories returning 3, so seeing 1 and 2 here proves that no
  // existing entry was replaced.
  EXPECT_THAT(registry.Invoke("X"), IsOkAndHolds(1));
  EXPECT_THAT(registry.Invoke("Plain"), IsOkAndHolds(2));

  // An accepted name is undone by its token, short name included.
  absl::StatusOr<RegistrationToken> token =
      registry.TryRegister("::quorvanta::Fresh", Returns(4));
  ASSERT_OK(token.status());
  EXPECT_THAT(registry.Invoke("Fresh"), IsOkAndHolds(4));
  token->Unregister();
  EXPECT_FALSE(registry.IsRegistered("Fresh"));
  EXPECT_FALSE(registry.IsRegistered("quorvanta::Fresh"));
}

TEST(FunctionRegistryDeathTest, DuplicateNameEndsTheProcess) {
  NumberRegistry registry;
  registry.Register("PassThroughCalculator", Returns(1));
  // The statement runs in a child process, so the registry in this process is unchanged and can
  // serve the second check. The expected text is a regular expression, hence the escaped period.
  EXPECT_DEATH(
      registry.Register("PassThroughCalculator", Returns(2)),
      "Function with name PassThroughCalculator already registered\\.");
  registry.Register("::quorvanta::Y", Returns(1));
  EXPECT_DEATH(registry.Register("::quorvanta::Y", Returns(2)),
               "Function with name ::quorvanta::Y already registered\\.");
}

TEST(FunctionRegistryDeathTest, PartlyQualifiedNameEndsTheProcess) {
  NumberRegistry registry;
  // The pattern includes the text of the failed condition, so renaming the variable in that check
  // breaks this test even if the behaviour stays the same.
  EXPECT_DEATH(registry.Register("a::B", Returns(1)),
               "Check failed: 1 == names.size\\(\\).*A registered class name "
               "must be either fully qualified with a leading :: or "
               "unqualified, got: a::B\\.");
}

// Static registration into a process-wide registry: nothing in the tests
// below calls these lines, they run when the program is loaded.
class Shape {
 public:
  // Must be virtual: a Square is destroyed through a std::unique_ptr to Shape.
  virtual ~Shape() = default;
  virtual int Area() const = 0;
};
class Square : public Shape {
 public:
  explicit Square(int side) : side_(side) {}
  int Area() const override { return side_ * side_; }

 private:
  int side_;
};
using ShapeRegistry = GlobalFactoryRegistry<std::unique_ptr<Shape>, int>;

// The int given to CreateByName reaches the constructor as the side, so 3 yields an area of 9. The
// name lies directly in ::quorvanta, so plain "Square" finds it too.
QUORVANTA_REGISTER_CLASS(ShapeRegistry, "::quorvanta::Square", Square);
// Registers a function instead of a class. The name lies outside the top namespace and gets no
// short name, so it is found only through geometry.
QUORVANTA_STATIC_REGISTRATION(ShapeRegistry, "::geometry::Line",
                              [](int length) -> std::unique_ptr<Shape> {
                                // The side is 0 for each length, which gives a line an area of 0.
                                return std::make_unique<Square>(length * 0);
                              });

TEST(GlobalFactoryRegistryTest, StaticRegistrationsAreThereAtStart) {
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<Shape> square,
                       ShapeRegistry::CreateByName("Square", 3));
  EXPECT_EQ(square->Area(), 9);
  EXPECT_TRUE(ShapeRegistry::IsRegistered("quorvanta::Square"));
  // geometry::plane::Line does not exist, so the search falls back to geometry::Line.
  ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<Shape> line,
      ShapeRegistry::CreateByNameInNamespace("geometry.plane", "Line", 5));
  EXPECT_EQ(line->Area(), 0);
  EXPECT_TRUE(ShapeRegistry::IsRegistered("geometry", "Line"));
  EXPECT_FALSE(ShapeRegistry::IsRegistered("Line"));
  EXPECT_THAT(ShapeRegistry::CreateByName("Circle", 1),
              StatusIs(absl::StatusCode::kNotFound,
                       "No registered object with name: Circle"));
  // One registry per instantiation, the same on every call.
  EXPECT_EQ(ShapeRegistry::functions(), ShapeRegistry::functions());
  // The two registries have different types, so their pointers can be compared only as void
  // pointers.
  EXPECT_NE(static_cast<void*>(ShapeRegistry::functions()),
            static_cast<void*>(SubgraphRegistry::functions()));
}

TEST(GlobalFactoryRegistryTest, FrameworkRegistriesHaveTheirSignatures) {
  static_assert(
      std::is_same_v<ExecutorRegistry::ReturnType, absl::StatusOr<Executor*>>);
  static_assert(
      std::is_same_v<
          CalculatorBaseRegistry::ReturnType,
          absl::StatusOr<std::unique_ptr<internal::CalculatorBaseFactory>>>);
  static_assert(std::is_same_v<
                InputStreamHandlerRegistry::Function,
                std::function<std::unique_ptr<InputStreamHandler>(
                    std::shared_ptr<tool::TagMap>, CalculatorContextManager*,
                    const QuorvantaOptions&, bool)>>);
  // The executor registry hands out what the factory returns, errors too.
  Unregister scoped(ExecutorRegistry::Register(
      "::quorvanta::FailingExecutor",
      [](const QuorvantaOptions&) -> absl::StatusOr<Executor*> {
        return absl::ResourceExhaustedError("no threads");
      }));
  // The empty namespace works because the executor also has its short name. The registry outlives
  // this test, so the scoped token removes the entry; otherwise a repeated run in the same process
  // would end on a duplicate name.
  EXPECT_THAT(ExecutorRegistry::CreateByNameInNamespace("", "FailingExecutor",
                                                        QuorvantaOptions()),
              StatusIs(absl::StatusCode::kResourceExhausted, "no threads"));
}

}  // namespace
}  // namespace quorvanta
