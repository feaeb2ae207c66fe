// Counts the heap allocations of a test program: the program that links
// allocation_counting.cc replaces the global operator new with one that
// increments a counter before it allocates. Under a sanitizer, which owns
// operator new, nothing is replaced and CountsAllocations() is false.
// The counter is read and written with relaxed atomics from every thread.

#ifndef QUORVANTA_TESTING_ALLOCATION_COUNTING_H_
#define QUORVANTA_TESTING_ALLOCATION_COUNTING_H_

#include <cstdint>

namespace quorvanta {
namespace testing {

// Whether the global operator new of this program counts.
bool CountsAllocations();

// The number of calls to the global operator new so far, on every thread.
int64_t NumHeapAllocations();

}  // namespace testing
}  // namespace quorvanta

#endif  // QUORVANTA_TESTING_ALLOCATION_COUNTING_H_
