#include "common/sync/request_id.h"

#include <array>

namespace common::sync {
namespace {

constexpr std::uint32_t kCounterLimit = 65000;

// The C library's generator (the additive feedback generator of degree 31
// that srand() selects) is linear over 32-bit words in the 31 words that
// srand() writes: its first draw after srand() is a fixed weighted sum of
// them, whatever the seed. The weights are worked out once, so a draw costs
// 31 steps instead of the 310 discarded draws srand() makes, and touches no
// shared state of the library (whose lock every srand() and rand() took).
constexpr int kDegree = 31;
constexpr int kSeparation = 3;
constexpr int kDiscarded = 10 * kDegree;

std::array<std::uint32_t, kDegree> FirstDrawWeights() {
  // Word i of the generator's sequence as weights of the seeded words: the
  // seeded words themselves, then r[i] = r[i - 31] + r[i - 3], where the
  // first three after them repeat the first three seeded ones.
  constexpr int kWords = kDiscarded + kDegree + kSeparation + 1;
  std::array<std::array<std::uint32_t, kDegree>, kWords> words{};
  for (int i = 0; i < kDegree; ++i) words[i][i] = 1;
  for (int i = kDegree; i < kDegree + kSeparation; ++i) words[i] = words[i - kDegree];
  for (int i = kDegree + kSeparation; i < kWords; ++i) {
    for (int j = 0; j < kDegree; ++j) words[i][j] = words[i - kDegree][j] + words[i - kSeparation][j];
  }
  return words[kWords - 1];
}

}  // namespace

std::int32_t FirstDrawAfterSeed(unsigned seed) {
  static const std::array<std::uint32_t, kDegree> weights = FirstDrawWeights();
  if (seed == 0) seed = 1;
  // The seeded words: 16807 * previous mod (2^31 - 1), in the library's
  // own steps (Schrage's method on a 32-bit word).
  std::int32_t word = static_cast<std::int32_t>(seed);
  std::uint32_t sum = weights[0] * static_cast<std::uint32_t>(word);
  constexpr std::uint64_t kModulus = 2147483647;  // 2^31 - 1
  if (word > 0 && static_cast<std::uint64_t>(word) < kModulus) {
    // For a word in (0, 2^31 - 1), Schrage's steps give exactly
    // 16807 * word mod (2^31 - 1), so word i is 16807^i * seed mod
    // (2^31 - 1): each is one product of two 31-bit numbers, the seed and a
    // power worked out once, folded twice by adding its high bits onto its
    // low ones (2^31 is 1 modulo 2^31 - 1). The first fold leaves less than
    // 2^32 - 1, the second less than 2^31; it never leaves the modulus
    // itself, as neither factor is a multiple of it. No division, no branch,
    // and no word waits for the one before it, so the compiler does several
    // at once. Ids are such seeds.
    static const std::array<std::uint32_t, kDegree> powers = [] {
      std::array<std::uint32_t, kDegree> p{};
      std::uint64_t power = 1;
      for (int i = 0; i < kDegree; ++i, power = power * 16807 % kModulus) p[i] = static_cast<std::uint32_t>(power);
      return p;
    }();
    const auto first = static_cast<std::uint32_t>(word);
    for (int i = 1; i < kDegree; ++i) {
      const std::uint64_t product = static_cast<std::uint64_t>(powers[i]) * first;
      const std::uint64_t folded = (product & kModulus) + (product >> 31);
      const auto next = static_cast<std::uint32_t>((folded & kModulus) + (folded >> 31));
      sum += weights[i] * next;
    }
    return static_cast<std::int32_t>(sum >> 1);
  }
  for (int i = 1; i < kDegree; ++i) {
    const long hi = word / 127773;
    const long lo = word % 127773;
    long next = 16807 * lo - 2836 * hi;
    if (next < 0) next += 2147483647;
    word = static_cast<std::int32_t>(next);
    sum += weights[i] * static_cast<std::uint32_t>(word);
  }
  return static_cast<std::int32_t>(sum >> 1);
}

std::int32_t RequestIdGenerator::Next() {
  std::uint64_t state = m_state.load();
  std::int32_t id = 0;
  std::uint64_t next = 0;
  do {
    std::uint32_t counter = static_cast<std::uint32_t>(state >> 32);
    const auto lastId = static_cast<std::int32_t>(static_cast<std::uint32_t>(state));
    if (++counter > kCounterLimit) counter = 1;
    // The draw may be INT_MAX (the C library's RAND_MAX), so the + 1 is done
    // in 64 bits.
    const std::int64_t random = (static_cast<std::int64_t>(FirstDrawAfterSeed(static_cast<unsigned>(lastId))) + 1) % 99;
    id = static_cast<std::int32_t>(counter * 100 + random);
    next = (static_cast<std::uint64_t>(counter) << 32) | static_cast<std::uint32_t>(id);
    // Another draw came first: this one follows it.
  } while (!m_state.compare_exchange_weak(state, next));
  return id;
}

void RequestIdGenerator::Reset() { m_state.store(kFirstState); }

std::int32_t RequestId() {
  static RequestIdGenerator generator;
  return generator.Next();
}

}  // namespace common::sync
