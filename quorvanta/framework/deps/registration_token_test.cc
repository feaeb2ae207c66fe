/*
 * Checks when the undo function held by a token runs, and that it does not run twice. The tokens
 * get functions that append a name to a local log, so the log shows which of them ran and in what
 * order. Those functions keep a pointer to the log, so the log is declared before the tokens and
 * outlives them.
 */
#include "quorvanta/framework/deps/registration_token.h"

#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quorvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A token that appends `name` to `log` when it unregisters.
RegistrationToken LoggingToken(std::vector<std::string>* log,
                               std::string name) {
  return RegistrationToken([log, name]() { log->push_back(name); });
}

TEST(RegistrationTokenTest, UnregistersOnlyOnce) {
  std::vector<std::string> log;
  RegistrationToken token = LoggingToken(&log, "a");
  token.Unregister();
  token.Unregister();
  EXPECT_THAT(log, ElementsAre("a"));
}

TEST(RegistrationTokenTest, MovingTransfersTheUndoFunction) {
  std::vector<std::string> log;
  RegistrationToken source = LoggingToken(&log, "a");
  RegistrationToken constructed(std::move(source));
  // The move left `source` empty, so this call does nothing.
  source.Unregister();
  EXPECT_THAT(log, IsEmpty());

  RegistrationToken assigned;
  assigned = std::move(constructed);
  constructed.Unregister();
  EXPECT_THAT(log, IsEmpty());

  RegistrationToken& self = assigned;
  // Self-assignment has to keep the function. Without the identity test in operator=, the token
  // would be emptied and "a" never logged.
  assigned = std::move(self);
  assigned.Unregister();
  EXPECT_THAT(log, ElementsAre("a"));
}

TEST(RegistrationTokenTest, CombineUnregistersInVectorOrderOnce) {
  std::vector<std::string> log;
  std::vector<RegistrationToken> tokens;
  tokens.push_back(LoggingToken(&log, "a"));
  tokens.push_back(LoggingToken(&log, "b"));
  // An empty token in the middle does nothing and does not keep "c" from running.
  tokens.push_back(RegistrationToken());
  tokens.push_back(LoggingToken(&log, "c"));
  RegistrationToken combined = RegistrationToken::Combine(std::move(tokens));
  EXPECT_THAT(log, IsEmpty());
  combined.Unregister();
  combined.Unregister();
  EXPECT_THAT(log, ElementsAre("a", "b", "c"));
}

TEST(UnregisterTest, UnregistersWhenDestroyedReplacedOrReset) {
  std::vector<std::string> log;
  {
    Unregister scoped(LoggingToken(&log, "a"));
    Unregister other(LoggingToken(&log, "b"));
    // Assignment lets go of "a" first and then holds "b".
    scoped = std::move(other);
    EXPECT_THAT(log, ElementsAre("a"));
    scoped.Reset(LoggingToken(&log, "c"));
    EXPECT_THAT(log, ElementsAre("a", "b"));
    // The move leaves `scoped` with an empty token, so of the two destructors only that of `moved`
    // logs "c".
    Unregister moved(std::move(scoped));
    EXPECT_THAT(log, ElementsAre("a", "b"));
  }
  // "c" is unregistered once, by the object it was moved to.
  EXPECT_THAT(log, ElementsAre("a", "b", "c"));
}

}  // namespace
}  // namespace quorvanta
