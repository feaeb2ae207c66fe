// Runs a fixed number of stream hops after a warm-up, so that a profiler
// counting inside StreamHop::RunHops sees exactly that many.
//   stream_hop_count NUM_MIRRORS NUM_HOPS

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "quorvanta/testing/stream_hop.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NUM_MIRRORS NUM_HOPS\n", argv[0]);
    return 2;
  }
  const int num_mirrors = std::atoi(argv[1]);
  const int64_t num_hops = std::atoll(argv[2]);
  quorvanta::testing::StreamHop hop(num_mirrors);
  for (int i = 0; i < 1000; ++i) hop.Hop();
  hop.RunHops(num_hops);
  return 0;
}
