#pragma once
// The front end built into the program, and the layout of the tables that
// tools/embed_front_end writes for it at build time.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "shell/embedded_files.h"

namespace tarnwick::shell {

struct EmbeddedEntry {
  std::string_view path;  // "/" + the file's path below the build output folder
  ByteView brotli;        // the file as one Brotli stream
};

struct EmbeddedHashSource {
  CspDirectiveKind kind;
  std::string_view source;  // "'sha256-…'"
};

struct EmbeddedPageHashes {
  std::string_view page;
  std::span<const EmbeddedHashSource> sources;  // its inline scripts and styles
};

inline constexpr std::uint32_t kNoEmbeddedEntry = 0xffffffff;

// The lookup is a hash-and-displace perfect hash over the paths:
//   bucket = embedded_key_hash(0, key) % buckets.size()
//   slot   = embedded_key_hash(buckets[bucket], key) % slots.size()
// slots[slot] is the only entry that can match (or kNoEmbeddedEntry); the key
// is then compared in full.
struct EmbeddedTables {
  std::span<const EmbeddedEntry> entries;  // ascending byte order of path
  std::span<const std::uint32_t> buckets;  // displacement seed of each bucket
  std::span<const std::uint32_t> slots;
  std::span<const EmbeddedHashSource> script_hashes;  // ascending byte order of source
  std::span<const EmbeddedPageHashes> pages;
};

// FNV-1a over the seed's bytes and the key, then a SplitMix64 finaliser so
// the low bits used by the modulo are well mixed. The generator and the
// lookup must agree on it bit for bit.
constexpr std::uint64_t embedded_key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 8; ++i) {
    h ^= (seed >> (8 * i)) & 0xff;
    h *= 0x100000001b3ULL;
  }
  for (char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// The embedded files object over generated tables; the tables must outlive it
// (they are constants of the program).
std::shared_ptr<const EmbeddedFiles> make_embedded_files(const EmbeddedTables& tables);

// The front end of the build (the folder TARNWICK_DIST_DIR), defined by the
// library that tarnwick_embedded_files() generates.
std::shared_ptr<const EmbeddedFiles> embedded_front_end();

}  // namespace tarnwick::shell
