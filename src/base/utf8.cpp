// UTF-8 validation, repair and safe truncation.
//
// Repair follows the Unicode "maximal subpart" practice (also the one of the
// WHATWG decoder and of the JSON writer's own replacement): each maximal
// prefix of a sequence that cannot be completed becomes one U+FFFD, and so
// does each stray byte. Go's strings.ToValidUTF8 instead folds a whole run of
// bad bytes into one replacement; we keep one per broken character so that a
// Latin-1 title such as "Caf\xE9 \xC0 la carte" keeps its shape.
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Step {
  size_t length;  // bytes taken: the sequence, or its maximal invalid subpart
  bool valid;
};

// Reads the sequence that starts at p[0] (n > 0 bytes available).
Step decodeStep(const unsigned char* p, size_t n) {
  const unsigned c = p[0];
  if (c < 0x80) return {1, true};
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;       // no overlong forms
    else if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;       // no overlong forms
    else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};  // continuation byte, C0, C1 or F5..FF
  }
  for (size_t k = 1; k <= need; ++k) {
    if (k >= n) return {k, false};
    const unsigned b = p[k];
    if (b < lo || b > hi) return {k, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {need + 1, true};
}

// Offset of the first invalid sequence, or text.size() when there is none.
size_t firstInvalid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Most text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Step s = decodeStep(p + i, n - i);
    if (!s.valid) return i;
    i += s.length;
  }
  return n;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

bool ValidUTF8(std::string_view text) { return firstInvalid(text) == text.size(); }

std::string ToValidUTF8(std::string_view text) {
  size_t bad = firstInvalid(text);
  if (bad == text.size()) return std::string(text);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::string out;
  out.reserve(n + n / 4 + kReplacement.size());
  out.append(text.substr(0, bad));
  size_t i = bad;
  while (i < n) {
    const Step s = decodeStep(p + i, n - i);
    if (s.valid) {
      out.append(text.substr(i, s.length));
    } else {
      out.append(kReplacement);
    }
    i += s.length;
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // p[maxBytes] is the first byte dropped. When it continues a sequence that
  // began at most three bytes earlier, drop that sequence's start as well.
  size_t start = maxBytes;
  while (start > 0 && maxBytes - start < 3 && isContinuation(p[start])) --start;
  if (start < maxBytes && !isContinuation(p[start]) &&
      sequenceLength(p[start]) > maxBytes - start) {
    return text.substr(0, start);
  }
  return text.substr(0, maxBytes);
}

std::string CapText(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::string out(TruncateUTF8(text, maxBytes));
  out += "\u2026";
  return out;
}

}  // namespace base
