// Counts heap allocations made through the global allocation functions,
// which this program replaces. Each thread counts its own: the simulator's
// serving thread allocates freely while the plug-in's thread is measured.
#pragma once

#include <cstdint>

namespace bench {

// Allocations (every form of operator new) made so far on the calling thread.
std::uint64_t threadAllocations();

}  // namespace bench
