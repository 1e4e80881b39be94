#pragma once
// The perfect hash over the embedded paths (layout in shell/embedded_front_end.h).

#include <cstdint>
#include <string>
#include <vector>

struct PerfectHash {
  std::vector<std::uint32_t> buckets;  // displacement seed of each bucket
  std::vector<std::uint32_t> slots;    // index into the keys, or kNoEmbeddedEntry
};

// The keys must be distinct.
PerfectHash build_perfect_hash(const std::vector<std::string>& keys);
