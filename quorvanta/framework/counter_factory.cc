/*
 * Both lookups go through CounterSet::Emplace without constructor arguments, so a new BasicCounter
 * lands in the set's shared deque storage.
 */
#include "quorvanta/framework/counter_factory.h"

#include <utility>

namespace quorvanta {
CounterFactory::~CounterFactory() = default;

Counter* BasicCounterFactory::GetCounter(const std::string& name) {
  return counter_set_.Emplace<BasicCounter>(name);
}

Counter* BasicCounterFactory::GetCounter(std::string&& name) {
  return counter_set_.Emplace<BasicCounter>(std::move(name));
}
}  // namespace quorvanta
