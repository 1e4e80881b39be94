#include "tools/embed_front_end/perfect_hash.h"

#include <algorithm>

#include "shell/embedded_front_end.h"

using tarnwick::shell::embedded_key_hash;
using tarnwick::shell::kNoEmbeddedEntry;

// Hash and displace: keys go to buckets by one hash; buckets are placed
// largest first, each with the first seed that sends all of its keys to free
// slots. With as many slots as keys the table is minimal; if some bucket
// finds no seed the slot count grows and the search starts again.
PerfectHash build_perfect_hash(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  const std::size_t bucket_count = std::max<std::size_t>(1, (n + 1) / 2);
  for (std::size_t slot_count = std::max<std::size_t>(1, n);; slot_count += std::max<std::size_t>(1, n / 8)) {
    std::vector<std::vector<std::uint32_t>> members(bucket_count);
    for (std::uint32_t i = 0; i < n; ++i) {
      members[embedded_key_hash(0, keys[i]) % bucket_count].push_back(i);
    }
    std::vector<std::uint32_t> order(bucket_count);
    for (std::uint32_t b = 0; b < bucket_count; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return members[a].size() > members[b].size(); });

    PerfectHash result{std::vector<std::uint32_t>(bucket_count, 0),
                       std::vector<std::uint32_t>(slot_count, kNoEmbeddedEntry)};
    bool placed_all = true;
    for (std::uint32_t b : order) {
      if (members[b].empty()) break;
      bool placed = false;
      for (std::uint32_t seed = 1; seed < (1u << 20) && !placed; ++seed) {
        std::vector<std::size_t> taken;
        bool fits = true;
        for (std::uint32_t i : members[b]) {
          std::size_t slot = embedded_key_hash(seed, keys[i]) % slot_count;
          if (result.slots[slot] != kNoEmbeddedEntry || std::find(taken.begin(), taken.end(), slot) != taken.end()) {
            fits = false;
            break;
          }
          taken.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t k = 0; k < taken.size(); ++k) result.slots[taken[k]] = members[b][k];
        result.buckets[b] = seed;
        placed = true;
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return result;
  }
}
