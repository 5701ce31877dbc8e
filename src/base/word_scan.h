// Looking at text eight bytes at a time, for the JSON reader and writer.
//
// Each test marks, in the high bit of each byte of the result, the bytes of
// a little-endian word that match. Marks can be wrong only above the first
// real match (a borrow runs upwards), so whether a word has a match and where
// the first one is are both exact.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace base::wordscan {

static_assert(std::endian::native == std::endian::little, "word tests assume little-endian words");

inline constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

inline uint64_t LoadWord(const void* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

constexpr uint64_t ZeroBytes(uint64_t x) { return (x - kByteOnes) & ~x & kByteHighs; }
constexpr uint64_t BytesEqual(uint64_t x, unsigned char c) { return ZeroBytes(x ^ (kByteOnes * c)); }
// Bytes below n, for n <= 0x80.
constexpr uint64_t BytesBelow(uint64_t x, unsigned char n) { return (x - kByteOnes * n) & ~x & kByteHighs; }
constexpr uint64_t BytesAbove7F(uint64_t x) { return x & kByteHighs; }

// Index of the first marked byte; marks must not be 0.
constexpr unsigned FirstMarked(uint64_t marks) { return static_cast<unsigned>(std::countr_zero(marks)) / 8; }

}  // namespace base::wordscan
