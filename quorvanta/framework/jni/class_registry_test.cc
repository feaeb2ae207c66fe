/*
 * Checks the renaming table through its public getters, always on the one shared instance. Each
 * test installs the map it needs and compares the translated names. The fixture's TearDown()
 * installs an empty map afterwards, so the tests do not depend on their order. The last test reads
 * from several threads, but only after installation has finished.
 */
#include "quorvanta/framework/jni/class_registry.h"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace quorvanta {
namespace android {
namespace {
// The registry is a process-wide singleton: every test leaves it empty.
class ClassRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { registry_.InstallRenamingMap({}); }
  ClassRegistry& registry_ = ClassRegistry::GetInstance();
};

TEST_F(ClassRegistryTest, NamesWithoutEntriesStayUnchanged) {
  EXPECT_EQ(registry_.GetClassName("a/B"), "a/B");
  EXPECT_EQ(registry_.GetMethodName("a/B", "run"), "run");
  EXPECT_EQ(registry_.GetFieldName("a/B", "count"), "count");
}

// "size" has both a method and a field entry, so mixing up "#" and "##" would return the wrong one
// of m1 and f1. "init" and "value" have one entry each, so the other kind of lookup must fall back
// to the name itself.
TEST_F(ClassRegistryTest, MethodAndFieldKeysAreKeptApart) {
  registry_.InstallRenamingMap({
      {"a/B", "x/Y"},
      {"a/B#size", "m1"},
      {"a/B##size", "f1"},
      {"a/B#init", "m2"},
      {"a/B##value", "f2"},
      {"x/Y#size", "renamed-class-key"},
  });
  struct Case {
    std::string what;
    std::string actual;
    std::string expected;
  };
  const Case kCases[] = {
      {"class", registry_.GetClassName("a/B"), "x/Y"},
      {"method", registry_.GetMethodName("a/B", "size"), "m1"},
      {"field", registry_.GetFieldName("a/B", "size"), "f1"},
      {"method key only", registry_.GetFieldName("a/B", "init"), "init"},
      {"field key only", registry_.GetMethodName("a/B", "value"), "value"},
      {"other class", registry_.GetMethodName("c/D", "size"), "size"},
      {"renamed class", registry_.GetMethodName("x/Y", "size"),
       "renamed-class-key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST_F(ClassRegistryTest, InstallingReplacesEveryEarlierEntry) {
  registry_.InstallRenamingMap({{"a/B", "x/Y"}, {"c/D", "z/W"}});
  // The second map has no "a/B", so that class goes back to its own name instead of keeping "x/Y"
  // from the first.
  registry_.InstallRenamingMap({{"c/D", "q/R"}});
  EXPECT_EQ(registry_.GetClassName("a/B"), "a/B");
  EXPECT_EQ(registry_.GetClassName("c/D"), "q/R");
}

TEST_F(ClassRegistryTest, EveryThreadSeesTheSameInstalledMap) {
  registry_.InstallRenamingMap({{"a/B##f", "g"}});
  std::vector<std::thread> threads;
  std::vector<int> matches(8, 0);
  // Each thread counts in its own element, so the counters need no lock. The vector has its full
  // size beforehand, which keeps the captured references valid.
  for (int& match : matches) {
    threads.emplace_back([&match] {
      ClassRegistry& registry = ClassRegistry::GetInstance();
      for (int i = 0; i < 100; ++i) {
        match += registry.GetFieldName("a/B", "f") == "g";
      }
    });
  }
  // Joining first makes the counts final before they are read; 100 means that not one lookup
  // missed.
  for (std::thread& thread : threads) thread.join();
  for (int match : matches) EXPECT_EQ(match, 100);
}
}  // namespace
}  // namespace android
}  // namespace quorvanta
