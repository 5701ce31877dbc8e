// JSON text to Values and to records: a recursive-descent reader over the
// text itself.
//
// Parse builds the same values nlohmann's parser builds (integers as signed or
// unsigned by their sign, other numbers as doubles, a repeated key keeping its
// first place and its last value) but reads whole runs at a time: a string
// without escapes is one copy, a number one std::from_chars. It also mends what
// nlohmann would refuse: invalid UTF-8 inside strings and unpaired surrogate
// escapes become U+FFFD, so one badly encoded title does not lose a sample.
//
// TextReader reads records from the same text with the same scanning code,
// so that both fail alike, at the same place, on every text.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/word_scan.h"

namespace base::json {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// How much of an overlong number an error quotes.
constexpr size_t kMaxQuotedNumber = 32;

// Bytes that end a plain run inside a string: the closing quote, an escape, a
// control character (refused) and, for the quick path only, any byte of a
// multi-byte character (its UTF-8 must be checked).
constexpr std::array<bool, 256> kRunEnd = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();
constexpr std::array<bool, 256> kQuickRunEnd = [] {
  std::array<bool, 256> t = kRunEnd;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

// The bytes of a word that end the quick path of a string: '"', '\\',
// below 0x20 or above 0x7F.
constexpr uint64_t quickRunEnds(uint64_t x) {
  using namespace base::wordscan;
  return BytesAbove7F(x) | BytesBelow(x, 0x20) | BytesEqual(x, '"') | BytesEqual(x, '\\');
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (cp >> 18)),
                          static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

// The character at p for an error text.
std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u > 0x20 && u < 0x7F) return fmt::format("character '{}'", c);
  return fmt::format("byte 0x{:02X}", u);
}

// For a number that std::from_chars found out of a double's range (which
// it reports only when the nearest double would be zero or infinite): true
// when it is too large, false when it is too small. The two are told apart
// by where its first significant digit stands.
bool tooLargeForDouble(const char* start, const char* end) {
  const char* q = start;
  if (q != end && *q == '-') ++q;
  const char* digits = q;
  while (q != end && isDigit(*q)) ++q;
  int64_t place = 0;  // power of ten of the first significant digit
  bool found = false;
  for (const char* d = digits; d != q; ++d) {
    if (*d != '0') {
      place = q - d - 1;
      found = true;
      break;
    }
  }
  if (q != end && *q == '.') {
    ++q;
    const char* fraction = q;
    while (q != end && isDigit(*q)) {
      if (!found && *q != '0') {
        place = -(q - fraction) - 1;
        found = true;
      }
      ++q;
    }
  }
  int64_t exponent = 0;
  if (q != end && (*q == 'e' || *q == 'E')) {
    ++q;
    const bool negative = q != end && *q == '-';
    if (q != end && (*q == '+' || *q == '-')) ++q;
    constexpr int64_t kCap = int64_t{1} << 40;  // far past any double, far from overflowing
    for (; q != end && isDigit(*q); ++q) exponent = std::min(kCap, exponent * 10 + (*q - '0'));
    if (negative) exponent = -exponent;
  }
  return found && place + exponent >= 0;
}

// A cheap fingerprint of a key: its length and some of its bytes, mixed.
uint64_t keyPrint(std::string_view key) {
  const size_t n = key.size();
  uint64_t head, tail;
  if (n >= 8) {
    head = wordscan::LoadWord(key.data());
    tail = wordscan::LoadWord(key.data() + n - 8);
  } else if (n > 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    head = p[0] | (uint64_t{p[n / 2]} << 8);
    tail = p[n - 1];
  } else {
    head = tail = 0;
  }
  return (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ (n * 0x165667B19E3779F9ULL);
}

// True when two of the keys are equal. A record's object has a few dozen
// keys: a 256-bit filter of their fingerprints rules out nearly every pair,
// and only a key whose bit is taken is compared with the keys before it.
bool hasRepeatedKey(const std::string_view* first, const std::string_view* last) {
  const size_t n = static_cast<size_t>(last - first);
  if (n < 2) return false;
  if (n <= 64) {
    uint64_t filter[4] = {};
    for (const std::string_view* k = first; k != last; ++k) {
      const unsigned bit = static_cast<unsigned>(keyPrint(*k) >> 56);
      uint64_t& word = filter[bit >> 6];
      const uint64_t mask = uint64_t{1} << (bit & 63);
      if (word & mask) {
        for (const std::string_view* e = first; e != k; ++e) {
          if (*e == *k) return true;
        }
      }
      word |= mask;
    }
    return false;
  }
  std::unordered_set<std::string_view> seen(first, last);
  return seen.size() != n;
}

// What a number reads as: an integer that fits as uint64 (written without a
// minus) or int64, anything else a double, as nlohmann reads it.
struct Number {
  enum class Kind : uint8_t { kUnsigned, kSigned, kDouble };
  Kind kind = Kind::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};

Value toValue(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      return Value(n.u);
    case Number::Kind::kSigned:
      return Value(n.i);
    case Number::Kind::kDouble:
      break;
  }
  return Value(n.d);
}

// The bytes of a word that end a string for a reader that only skips it:
// '"', '\\' and control characters (invalid UTF-8 is mended, never refused).
constexpr uint64_t skipRunEnds(uint64_t x) {
  using namespace base::wordscan;
  return BytesBelow(x, 0x20) | BytesEqual(x, '"') | BytesEqual(x, '\\');
}

// The JSON type of the value that starts with c; kInvalid where none can.
TextReader::Kind kindOf(char c) {
  using Kind = TextReader::Kind;
  switch (c) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBoolean;
    case 'n':
      return Kind::kNull;
    default:
      return c == '-' || isDigit(c) ? Kind::kNumber : Kind::kInvalid;
  }
}

// Scanning shared by the parser and the text reader: white space, literals,
// numbers, strings, keys and whole values skipped, each with the fault and
// the place Parse reports, so that both readers fail alike on every text.
class Lexer {
 public:
  explicit Lexer(detail::TextState& s) : s_(s) {}

  void skipBlanks() {
    while (s_.p != s_.end && isBlank(*s_.p)) ++s_.p;
  }
  bool at(char c) const { return s_.p != s_.end && *s_.p == c; }

  bool fail(const char* at, std::string message) {
    s_.syntaxFailed = true;
    s_.error = std::move(message);
    s_.errorAt = at;
    return false;
  }
  // For faults whose text stands without a place.
  bool failHere(std::string message) { return fail(nullptr, std::move(message)); }

  bool unexpected(const char* expected) {
    if (s_.p == s_.end) return fail(s_.p, fmt::format("unexpected end of input; expected {}", expected));
    return fail(s_.p, fmt::format("unexpected {}; expected {}", describe(*s_.p), expected));
  }

  // A container opened at depth (1 for the outermost).
  bool checkDepth(int depth) {
    if (depth > kMaxDepth) return failHere(fmt::format("nested deeper than {} levels", kMaxDepth));
    return true;
  }

  // The literal at s_.p, whose first letter brought us here.
  template <size_t N>
  bool parseLiteral(const char (&word)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(s_.end - s_.p) < n) return fail(s_.p, "invalid literal");
    for (size_t k = 1; k < n; ++k) {
      if (s_.p[k] != word[k]) return fail(s_.p, "invalid literal");
    }
    s_.p += n;
    return true;
  }

  bool parseNumber(Number& out) {
    const char* start = s_.p;
    const char* q = s_.p;
    const char* end = s_.end;
    bool negative = false;
    bool integral = true;
    // The first 19 digits, which cannot overflow, and the power of ten that
    // scales them; exact while no digit is dropped.
    uint64_t mantissa = 0;
    int digits = 0;
    bool exact = true;
    int64_t scale = 0;
    auto takeDigit = [&](char c) {
      if (digits < 19) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
        return true;
      }
      exact = false;
      return false;
    };
    if (*q == '-') {
      negative = true;
      ++q;
    }
    if (q == end || !isDigit(*q)) return fail(q, "invalid number: expected a digit");
    if (*q == '0') {
      ++q;  // no leading zeros: what follows is not part of the number
    } else {
      for (; q != end && isDigit(*q); ++q) takeDigit(*q);
    }
    if (q != end && *q == '.') {
      integral = false;
      ++q;
      if (q == end || !isDigit(*q)) return fail(q, "invalid number: expected a digit after '.'");
      for (; q != end && isDigit(*q); ++q) {
        if (takeDigit(*q)) --scale;
      }
    }
    if (q != end && (*q == 'e' || *q == 'E')) {
      integral = false;
      ++q;
      const bool negativeExponent = q != end && *q == '-';
      if (q != end && (*q == '+' || *q == '-')) ++q;
      if (q == end || !isDigit(*q)) return fail(q, "invalid number: expected a digit in the exponent");
      int64_t exponent = 0;
      for (; q != end && isDigit(*q); ++q) {
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');  // far past any double
      }
      scale += negativeExponent ? -exponent : exponent;
    }
    s_.p = q;

    // Integers that fit stay integers, signed when written with a minus;
    // the others are read as doubles, as nlohmann reads them.
    if (integral) {
      constexpr uint64_t kInt64MinMagnitude = uint64_t{1} << 63;
      if (exact && !negative) {
        out.kind = Number::Kind::kUnsigned;
        out.u = mantissa;
        return true;
      }
      if (exact && mantissa <= kInt64MinMagnitude) {
        out.kind = Number::Kind::kSigned;
        out.i = static_cast<int64_t>(0 - mantissa);  // wraps to INT64_MIN for 2^63
        return true;
      }
      if (negative) {
        int64_t v;
        if (auto r = std::from_chars(start, q, v); r.ec == std::errc() && r.ptr == q) {
          out.kind = Number::Kind::kSigned;
          out.i = v;
          return true;
        }
      } else {
        uint64_t v;
        if (auto r = std::from_chars(start, q, v); r.ec == std::errc() && r.ptr == q) {
          out.kind = Number::Kind::kUnsigned;
          out.u = v;
          return true;
        }
      }
    }
    out.kind = Number::Kind::kDouble;
    // A mantissa below 2^53 and a power of ten up to 10^22 are both exact
    // doubles, so one multiplication or division rounds correctly: the
    // result is the nearest double, what from_chars (or strtod) gives.
    constexpr uint64_t kExactMantissa = uint64_t{1} << 53;
    if (exact && mantissa <= kExactMantissa && scale >= -22 && scale <= 22) {
      static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      double d = static_cast<double>(mantissa);
      d = scale < 0 ? d / kPowersOfTen[-scale] : d * kPowersOfTen[scale];
      out.d = negative ? -d : d;
      return true;
    }
    double d = 0;
    const auto r = std::from_chars(start, q, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small reads as zero, as nlohmann reads it; too large fails below.
      const bool large = tooLargeForDouble(start, q);
      d = large ? HUGE_VAL : 0.0;
      if (negative) d = -d;
    } else if (r.ec != std::errc() || r.ptr != q) {
      return fail(start, "invalid number");
    }
    if (!std::isfinite(d)) {
      // Errors reach status lines and logs: a number of a megabyte is quoted
      // by its first digits.
      const std::string_view number(start, static_cast<size_t>(q - start));
      const std::string_view quoted = TruncateUTF8(number, kMaxQuotedNumber);
      return failHere(fmt::format("number overflow parsing '{}{}'", quoted,
                                  quoted.size() < number.size() ? "..." : ""));
    }
    out.d = d;
    return true;
  }

  // Reads the string at s_.p (its opening quote) into out, which is empty.
  bool parseString(std::string& out) {
    const char* start = s_.p + 1;
    const char* q = quickRunEnd(start);
    if (q != s_.end && *q == '"') {
      out.assign(start, q);
      s_.p = q + 1;
      return true;
    }
    return parseStringSlowly(out, start);
  }

  // Reads the key at s_.p (its opening quote): a stretch of the text when it
  // needs no decoding, else decoded into s_.key, until the next key.
  bool readKey(std::string_view& key) {
    const char* start = s_.p + 1;
    const char* q = quickRunEnd(start);
    if (q != s_.end && *q == '"') {
      key = std::string_view(start, static_cast<size_t>(q - start));
      s_.p = q + 1;
      return true;
    }
    s_.key.clear();
    if (!parseStringSlowly(s_.key, start)) return false;
    key = s_.key;
    return true;
  }

  // The first byte from start on that ends a plain ASCII run of a string.
  const char* quickRunEnd(const char* start) const {
    const char* q = start;
    for (;;) {
      if (s_.end - q < 8) {
        while (q != s_.end && !kQuickRunEnd[static_cast<unsigned char>(*q)]) ++q;
        break;
      }
      if (const uint64_t marks = quickRunEnds(wordscan::LoadWord(q))) {
        q += wordscan::FirstMarked(marks);
        break;
      }
      q += 8;
    }
    return q;
  }

  // Strings with escapes or non-ASCII text, appended to out: runs between
  // escapes are copied, each checked for UTF-8 and mended when it needs to be.
  bool parseStringSlowly(std::string& out, const char* start) {
    const char* run = start;
    for (;;) {
      const char* q = run;
      bool nonASCII = false;
      while (q != s_.end && !kRunEnd[static_cast<unsigned char>(*q)]) {
        nonASCII |= static_cast<unsigned char>(*q) >= 0x80;
        ++q;
      }
      const std::string_view text(run, static_cast<size_t>(q - run));
      if (nonASCII && !ValidUTF8(text)) {
        out += ToValidUTF8(text);
      } else {
        out.append(text);
      }
      if (q == s_.end) return fail(start - 1, "unterminated string");
      if (*q == '"') {
        s_.p = q + 1;
        return true;
      }
      if (*q != '\\') return failControl(q);
      run = readEscape(q, &out);
      if (run == nullptr) return false;
    }
  }

  // The string at s_.p checked as parseString checks it, without decoding.
  bool skipString() {
    const char* start = s_.p + 1;
    const char* q = start;
    for (;;) {
      q = skipRunEnd(q);
      if (q == s_.end) return fail(start - 1, "unterminated string");
      if (*q == '"') {
        s_.p = q + 1;
        return true;
      }
      if (*q != '\\') return failControl(q);
      q = readEscape(q, nullptr);
      if (q == nullptr) return false;
    }
  }

  // The value at s_.p (after white space), checked as Parse checks it.
  bool skipValue(int depth) {
    skipBlanks();
    if (s_.p == s_.end) return unexpected("a value");
    switch (kindOf(*s_.p)) {
      case TextReader::Kind::kObject:
        return skipObject(depth + 1);
      case TextReader::Kind::kArray:
        return skipArray(depth + 1);
      case TextReader::Kind::kString:
        return skipString();
      case TextReader::Kind::kBoolean:
        return *s_.p == 't' ? parseLiteral("true") : parseLiteral("false");
      case TextReader::Kind::kNull:
        return parseLiteral("null");
      case TextReader::Kind::kNumber: {
        Number ignored;
        return parseNumber(ignored);
      }
      case TextReader::Kind::kInvalid:
        break;
    }
    return unexpected("a value");
  }

  // After the outermost value: only white space may follow it.
  bool checkEnd() {
    skipBlanks();
    if (s_.p != s_.end) return fail(s_.p, "unexpected " + describe(*s_.p) + " after the JSON value");
    return true;
  }

  // The list at s_.p ('['), opened at depth: item() reads each item (after
  // white space) and says whether it could. The one loop over a list's
  // punctuation, for every reader, so that all fail alike.
  template <typename Item>
  bool array(int depth, Item&& item) {
    if (!checkDepth(depth)) return false;
    ++s_.p;
    skipBlanks();
    if (at(']')) {
      ++s_.p;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      skipBlanks();
      if (at(',')) {
        ++s_.p;
        continue;
      }
      if (at(']')) {
        ++s_.p;
        return true;
      }
      return unexpected("',' or ']'");
    }
  }

  // The object at s_.p ('{'), opened at depth: key() reads each key at its
  // opening quote, value() then the member's value (after white space).
  template <typename Key, typename Member>
  bool object(int depth, Key&& key, Member&& value) {
    if (!checkDepth(depth)) return false;
    ++s_.p;
    skipBlanks();
    if (at('}')) {
      ++s_.p;
      return true;
    }
    for (;;) {
      skipBlanks();
      if (!at('"')) return unexpected("a string key");
      if (!key()) return false;
      skipBlanks();
      if (!at(':')) return unexpected("':' after the key");
      ++s_.p;
      if (!value()) return false;
      skipBlanks();
      if (at(',')) {
        ++s_.p;
        continue;
      }
      if (at('}')) {
        ++s_.p;
        return true;
      }
      return unexpected("',' or '}'");
    }
  }

  // How many items the list at s_.p ('[') holds, found without reading them:
  // only strings and brackets are followed. On text that is not JSON the
  // count can be off; reading the items then finds the fault.
  size_t countItems() const {
    const char* q = s_.p + 1;
    const char* end = s_.end;
    size_t level = 0;
    size_t commas = 0;
    bool any = false;
    while (q != end) {
      switch (*q) {
        case '"':
          any = true;
          q = stringEnd(q + 1);
          continue;
        case '[':
        case '{':
          any = true;
          ++level;
          break;
        case ']':
        case '}':
          if (level == 0) return any ? commas + 1 : 0;
          --level;
          break;
        case ',':
          if (level == 0) ++commas;
          break;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          break;
        default:
          any = true;
      }
      ++q;
    }
    return any ? commas + 1 : 0;
  }

 protected:
  detail::TextState& s_;

 private:
  bool failControl(const char* q) {
    return fail(q, fmt::format("control character U+{:04X} in a string must be escaped",
                               static_cast<unsigned char>(*q)));
  }

  // The first byte from q on that ends a run skipString passes over.
  const char* skipRunEnd(const char* q) const {
    for (;;) {
      if (s_.end - q < 8) {
        while (q != s_.end && !kRunEnd[static_cast<unsigned char>(*q)]) ++q;
        return q;
      }
      if (const uint64_t marks = skipRunEnds(wordscan::LoadWord(q))) return q + wordscan::FirstMarked(marks);
      q += 8;
    }
  }

  // Past the closing quote of the string whose text starts at q, as far as
  // quotes and backslashes tell (the end of the text if it has none).
  const char* stringEnd(const char* q) const {
    using namespace base::wordscan;
    for (;;) {
      while (s_.end - q >= 8) {
        const uint64_t word = LoadWord(q);
        if (const uint64_t marks = BytesEqual(word, '"') | BytesEqual(word, '\\')) {
          q += FirstMarked(marks);
          break;
        }
        q += 8;
      }
      while (q != s_.end && *q != '"' && *q != '\\') ++q;
      if (q == s_.end) return q;
      if (*q == '"') return q + 1;
      if (s_.end - q < 2) return s_.end;
      q += 2;
    }
  }

  // The code unit of the four hex digits at q, or -1.
  int hexUnit(const char* q) const {
    if (s_.end - q < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hexValue(q[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Appends the escape at q (its backslash) to out, when there is one;
  // returns what follows it, or nullptr after reporting a fault.
  const char* readEscape(const char* q, std::string* out) {
    if (s_.end - q < 2) {
      fail(q, "unterminated string");
      return nullptr;
    }
    char c;
    switch (q[1]) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': return readUnicodeEscape(q, out);
      default:
        fail(q, "invalid escape '\\" + std::string(1, q[1]) + "' in a string");
        return nullptr;
    }
    if (out != nullptr) out->push_back(c);
    return q + 2;
  }

  const char* readUnicodeEscape(const char* q, std::string* out) {
    const int unit = hexUnit(q + 2);
    if (unit < 0) {
      fail(q, "invalid \\u escape in a string: want four hex digits");
      return nullptr;
    }
    q += 6;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate counts only with the low one right after it; a
      // browser writes a lone half for a string cut inside an emoji.
      const int low = s_.end - q >= 6 && q[0] == '\\' && q[1] == 'u' ? hexUnit(q + 2) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        q += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (out != nullptr) appendCodePoint(*out, cp);
    return q;
  }

  bool skipArray(int depth) {
    return array(depth, [&] { return skipValue(depth); });
  }

  bool skipObject(int depth) {
    return object(depth, [&] { return skipString(); }, [&] { return skipValue(depth); });
  }
};

// The text's fault as Parse reports it: "invalid JSON: <what> at line L,
// column C".
std::string errorText(const detail::TextState& s) {
  if (s.errorAt == nullptr) return s.error;
  size_t line = 1;
  const char* lineStart = s.begin;
  for (const char* q = s.begin; q != s.errorAt; ++q) {
    if (*q == '\n') {
      ++line;
      lineStart = q + 1;
    }
  }
  return fmt::format("{} at line {}, column {}", s.error, line, s.errorAt - lineStart + 1);
}

Error syntaxError(const detail::TextState& s) { return Error::New("invalid JSON: " + errorText(s)); }

void startText(detail::TextState& s, std::string_view text) {
  s.begin = text.data();
  s.p = text.data();
  s.end = text.data() + text.size();
  if (text.starts_with(kBOM)) s.p += kBOM.size();
}

// Checks the whole text as Parse does, building nothing.
bool checkText(std::string_view text, bool firstOnly, detail::TextState& s) {
  startText(s, text);
  Lexer lex(s);
  return lex.skipValue(0) && (firstOnly || lex.checkEnd());
}

// A member read but not yet placed in its object. Its key is a stretch of the
// text when it needed no decoding, else a stretch of Scratch::keys; either
// way it is copied once, into the object.
struct Member {
  size_t keyOffset;
  size_t keySize;
  bool decodedKey;
  Value value;
};

// Room for the members and items of the containers being read, reused from
// one parse to the next on the same thread: each container collects its
// children here and then moves them into one allocation of the exact size.
struct Scratch {
  std::vector<Value> items;
  std::vector<Member> members;
  std::string keys;  // keys with escapes or mended UTF-8, decoded
  std::vector<std::string_view> keyViews;  // the keys of the object being finished

  void Reset() {
    items.clear();
    members.clear();
    keys.clear();
    // A huge document's room is not kept for the small ones that follow.
    constexpr size_t kKeep = 1024;  // entries: under 100 KB in all, per thread
    if (items.capacity() > kKeep) std::vector<Value>().swap(items);
    if (members.capacity() > kKeep) std::vector<Member>().swap(members);
    if (keys.capacity() > 16 * kKeep) std::string().swap(keys);
    if (keyViews.capacity() > kKeep) std::vector<std::string_view>().swap(keyViews);
  }
};

Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Builds Values: the whole text for Parse, one value of it for a reader.
class Parser : public Lexer {
 public:
  Parser(detail::TextState& s, Scratch& scratch) : Lexer(s), scratch_(scratch) {}

  Result<Value> Run(std::string_view text, bool firstOnly) {
    startText(s_, text);
    Value v;
    const bool ok = parseValue(v, 0) && (firstOnly || checkEnd());
    scratch_.Reset();
    if (!ok) return Fail(syntaxError(s_));
    return v;
  }

  // The value at s_.p (after white space) inside depth open containers.
  bool parseValue(Value& out, int depth) {
    skipBlanks();
    if (s_.p == s_.end) return unexpected("a value");
    switch (kindOf(*s_.p)) {
      case TextReader::Kind::kObject:
        return parseObject(out, depth + 1);
      case TextReader::Kind::kArray:
        return parseArray(out, depth + 1);
      case TextReader::Kind::kString:
        out = Value(Value::value_t::string);
        return parseString(out.get_ref<std::string&>());
      case TextReader::Kind::kBoolean:
        return *s_.p == 't' ? literal("true", out, Value(true)) : literal("false", out, Value(false));
      case TextReader::Kind::kNull:
        return literal("null", out, Value(nullptr));
      case TextReader::Kind::kNumber: {
        Number n;
        if (!parseNumber(n)) return false;
        out = toValue(n);
        return true;
      }
      case TextReader::Kind::kInvalid:
        break;
    }
    return unexpected("a value");
  }

 private:
  template <size_t N>
  bool literal(const char (&word)[N], Value& out, Value value) {
    if (!parseLiteral(word)) return false;
    out = std::move(value);
    return true;
  }

  // Reads the key at s_.p (its opening quote) into the member.
  bool parseKey(Member& member) {
    const char* start = s_.p + 1;
    const char* q = quickRunEnd(start);
    if (q != s_.end && *q == '"') {
      member.keyOffset = static_cast<size_t>(start - s_.begin);
      member.keySize = static_cast<size_t>(q - start);
      member.decodedKey = false;
      s_.p = q + 1;
      return true;
    }
    std::string& keys = scratch_.keys;
    const size_t offset = keys.size();
    if (!parseStringSlowly(keys, start)) return false;
    member.keyOffset = offset;
    member.keySize = keys.size() - offset;
    member.decodedKey = true;
    return true;
  }

  std::string_view keyOf(const Member& m) const {
    return {(m.decodedKey ? scratch_.keys.data() : s_.begin) + m.keyOffset, m.keySize};
  }

  bool parseArray(Value& out, int depth) {
    std::vector<Value>& items = scratch_.items;
    const size_t first = items.size();
    const bool ok = array(depth, [&] {
      Value item;
      if (!parseValue(item, depth)) return false;
      items.push_back(std::move(item));
      return true;
    });
    if (!ok) return false;
    out = Value(Value::value_t::array);
    auto& list = out.get_ref<Value::array_t&>();
    list.assign(std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(first)),
                std::make_move_iterator(items.end()));
    items.resize(first);
    return true;
  }

  bool parseObject(Value& out, int depth) {
    std::vector<Member>& members = scratch_.members;
    const size_t first = members.size();
    const size_t firstKey = scratch_.keys.size();
    Member member;
    const bool ok = object(
        depth, [&] { return parseKey(member); },
        [&] {
          if (!parseValue(member.value, depth)) return false;
          members.push_back(std::move(member));
          return true;
        });
    if (!ok) return false;
    const size_t n = members.size() - first;
    Member* begin = members.data() + first;
    // Nested containers are done by now, so one list of keys serves all.
    std::vector<std::string_view>& keyList = scratch_.keyViews;
    keyList.resize(n);
    std::string_view* keys = keyList.data();
    for (size_t i = 0; i < n; ++i) keys[i] = keyOf(begin[i]);

    out = Value(Value::value_t::object);
    auto& fields = out.get_ref<Value::object_t&>();
    fields.reserve(n);
    if (!hasRepeatedKey(keys, keys + n)) {
      for (size_t i = 0; i < n; ++i) {
        fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys[i]),
                            std::forward_as_tuple(std::move(begin[i].value)));
      }
    } else {
      // As nlohmann does: a repeated key keeps its first place, and the last
      // value written for it.
      std::unordered_map<std::string_view, size_t> place;
      place.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        if (auto it = place.find(keys[i]); it != place.end()) {
          (fields.begin() + static_cast<ptrdiff_t>(it->second))->second = std::move(begin[i].value);
          continue;
        }
        place.emplace(keys[i], fields.size());
        fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys[i]),
                            std::forward_as_tuple(std::move(begin[i].value)));
      }
    }
    members.resize(first);
    scratch_.keys.resize(firstKey);
    return true;
  }

  Scratch& scratch_;
};

Result<Value> parse(std::string_view text, bool firstOnly) {
  Scratch& scratch = threadScratch();
  try {
    detail::TextState state;
    return Parser(state, scratch).Run(text, firstOnly);
  } catch (const std::exception& e) {
    // Only running out of memory on a huge text gets here: it is reported
    // like any other failure to read, never thrown past the module.
    scratch.Reset();
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

// The fields a record's object has named so far.
class FieldSet {
 public:
  explicit FieldSet(size_t n) {
    if (n > kInline * 64) more_.resize((n + 63) / 64);
  }
  bool Has(size_t i) const { return (words()[i / 64] >> (i % 64)) & 1; }
  void Add(size_t i) { words()[i / 64] |= uint64_t{1} << (i % 64); }

 private:
  static constexpr size_t kInline = 2;
  uint64_t* words() { return more_.empty() ? inline_ : more_.data(); }
  const uint64_t* words() const { return more_.empty() ? inline_ : more_.data(); }
  uint64_t inline_[kInline] = {};
  std::vector<uint64_t> more_;
};

constexpr size_t kNoField = static_cast<size_t>(-1);

// The field named key: the one after the last found first, as records are
// mostly written in the order of their field lists.
size_t findField(const detail::FieldTable& t, std::string_view key, size_t hint) {
  const size_t n = t.fields.size();
  if (hint < n && t.fields[hint].key == key) return hint;
  for (size_t i = 0; i < n; ++i) {
    if (t.fields[i].key == key) return i;
  }
  return kNoField;
}

std::string_view typeName(TextReader::Kind kind) {
  switch (kind) {
    case TextReader::Kind::kNull:
      return "null";
    case TextReader::Kind::kBoolean:
      return "boolean";
    case TextReader::Kind::kNumber:
      return "number";
    case TextReader::Kind::kString:
      return "string";
    case TextReader::Kind::kArray:
      return "array";
    case TextReader::Kind::kObject:
      return "object";
    case TextReader::Kind::kInvalid:
      break;
  }
  return "invalid";
}

Error typeError(TextReader::Kind got, std::string_view want) {
  return Error::New(fmt::format("want {}, got {}", want, typeName(got)));
}

// Any failure of a first pass; the text's own faults are told apart by the
// reader's state.
Status givenUp() { return Fail(Error::New("read again exactly")); }

}  // namespace

Result<Value> Parse(std::string_view text) { return parse(text, false); }

Result<Value> ParseFirst(std::string_view text) { return parse(text, true); }

// ---- TextReader ----

TextReader::TextReader(std::string_view text, bool secondPass) {
  startText(state_, text);
  state_.secondPass = secondPass;
}

TextReader::Kind TextReader::Peek() {
  Lexer(state_).skipBlanks();
  if (state_.p == state_.end) return Kind::kInvalid;
  return kindOf(*state_.p);
}

Status TextReader::ReadNull() {
  if (!Lexer(state_).parseLiteral("null")) return givenUp();
  return Ok();
}

Status TextReader::WrongType(Kind got, std::string_view want) {
  // Where no value starts, the text's own fault is the one to report.
  if (got == Kind::kInvalid) {
    Lexer(state_).skipValue(state_.depth);
    return givenUp();
  }
  return Fail(typeError(got, want));
}

Status TextReader::Read(bool& out) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) return ReadNull();
  if (kind != Kind::kBoolean) return WrongType(kind, "boolean");
  const bool value = *state_.p == 't';
  Lexer lex(state_);
  if (!(value ? lex.parseLiteral("true") : lex.parseLiteral("false"))) return givenUp();
  out = value;
  return Ok();
}

namespace {
Status readNumber(TextReader& in, detail::TextState& s, TextReader::Kind kind, std::string_view want,
                  Number& out) {
  if (kind != TextReader::Kind::kNumber) return in.WrongType(kind, want);
  if (!Lexer(s).parseNumber(out)) return givenUp();
  return Ok();
}

template <typename Int>
Status readIntegerText(TextReader& in, detail::TextState& s, Int& out, std::string_view intName) {
  const TextReader::Kind kind = in.Peek();
  if (kind == TextReader::Kind::kNull) return in.ReadNull();
  Number n;
  RETURN_IF_ERROR(readNumber(in, s, kind, "integer", n));
  if (n.kind == Number::Kind::kDouble) return Failf("want integer, got number {}", Value(n.d).dump());
  bool inRange;
  Int value{};
  if (n.kind == Number::Kind::kUnsigned) {
    inRange = std::in_range<Int>(n.u);
    if (inRange) value = static_cast<Int>(n.u);
  } else {
    inRange = std::in_range<Int>(n.i);
    if (inRange) value = static_cast<Int>(n.i);
  }
  if (!inRange) return Failf("number {} out of range for {}", toValue(n).dump(), intName);
  out = value;
  return Ok();
}
}  // namespace

Status TextReader::Read(double& out) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) return ReadNull();
  Number n;
  RETURN_IF_ERROR(readNumber(*this, state_, kind, "number", n));
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      out = static_cast<double>(n.u);
      break;
    case Number::Kind::kSigned:
      out = static_cast<double>(n.i);
      break;
    case Number::Kind::kDouble:
      out = n.d;
      break;
  }
  return Ok();
}

Status TextReader::Read(int64_t& out) { return readIntegerText(*this, state_, out, "int64"); }
Status TextReader::Read(int32_t& out) { return readIntegerText(*this, state_, out, "int32"); }
Status TextReader::Read(uint64_t& out) { return readIntegerText(*this, state_, out, "uint64"); }

Status TextReader::Read(std::string& out) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) return ReadNull();
  if (kind != Kind::kString) return WrongType(kind, "string");
  out.clear();
  if (!Lexer(state_).parseString(out)) return givenUp();
  return Ok();
}

Status TextReader::Read(Time& out) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) return ReadNull();
  if (kind != Kind::kString) return WrongType(kind, "string");
  std::string text;
  if (!Lexer(state_).parseString(text)) return givenUp();
  ASSIGN_OR_RETURN(out, Time::ParseRFC3339(text));
  return Ok();
}

Status TextReader::Read(Value& out) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) return ReadNull();
  Scratch& scratch = threadScratch();
  const bool ok = Parser(state_, scratch).parseValue(out, state_.depth);
  scratch.Reset();
  if (!ok) return givenUp();
  return Ok();
}

Status TextReader::ReadThroughValue(detail::ValueReadFunction read, void* out) {
  Value v;
  Scratch& scratch = threadScratch();
  const bool ok = Parser(state_, scratch).parseValue(v, state_.depth);
  scratch.Reset();
  if (!ok) return givenUp();
  return read(v, out);
}

Status TextReader::EnterList(size_t& count, bool& more) {
  Lexer lex(state_);
  if (!lex.checkDepth(state_.depth + 1)) return givenUp();
  count = lex.countItems();
  ++state_.depth;
  ++state_.p;
  lex.skipBlanks();
  more = true;
  if (lex.at(']')) {
    ++state_.p;
    --state_.depth;
    more = false;
  }
  return Ok();
}

Status TextReader::NextItem(bool& more) {
  Lexer lex(state_);
  lex.skipBlanks();
  if (lex.at(',')) {
    ++state_.p;
    more = true;
    return Ok();
  }
  if (lex.at(']')) {
    ++state_.p;
    --state_.depth;
    more = false;
    return Ok();
  }
  lex.unexpected("',' or ']'");
  return givenUp();
}

Status TextReader::ReadRecord(void* record, const detail::FieldTable& t) {
  if (t.readFromValue != nullptr) return ReadThroughValue(t.readFromValue, record);
  const Kind kind = Peek();
  if (kind == Kind::kNull) {
    RETURN_IF_ERROR(ReadNull());
    // A required field cannot come from null: the record itself is missing.
    if (!t.required.empty()) return Fail(detail::NestedReadError("", typeError(kind, "object")));
    return Ok();
  }
  if (kind != Kind::kObject) {
    if (kind == Kind::kInvalid) return WrongType(kind, "object");
    return Fail(detail::NestedReadError("", typeError(kind, "object")));
  }
  Lexer lex(state_);
  const int depth = state_.depth + 1;
  state_.depth = depth;  // for the members' values
  char* const fields = static_cast<char*>(record);
  const size_t n = t.fields.size();
  std::string_view key;
  size_t hint = 0;

  if (!state_.secondPass) {
    // In the order of the text, each member read as it comes.
    FieldSet seen(n);
    Status failed = Ok();
    const bool ok = lex.object(
        depth, [&] { return lex.readKey(key); },
        [&] {
          const size_t i = findField(t, key, hint);
          if (i == kNoField) return lex.skipValue(depth);
          const detail::FieldEntry& f = t.fields[i];
          // A repeated key means its last value, and a required field
          // cannot be null: the exact pass tells what they come to.
          if (seen.Has(i) || (f.required && Peek() == Kind::kNull)) {
            failed = givenUp();
            return false;
          }
          seen.Add(i);
          hint = i + 1;
          failed = f.read(*this, fields + f.offset);
          return failed.has_value();
        });
    if (!ok) return failed.has_value() ? givenUp() : failed;
    state_.depth = depth - 1;
    for (size_t i : t.required) {
      if (!seen.Has(i)) return givenUp();
    }
    return Ok();
  }

  // Exactly as ObjectReader reads a Value (the text is known to be JSON):
  // where each field's last member is, then the fields in the order of the
  // list, up to the first failure.
  const size_t base = state_.slots.size();
  state_.slots.resize(base + n, nullptr);
  struct Release {
    std::vector<const char*>& slots;
    size_t base;
    ~Release() { slots.resize(base); }
  } release{state_.slots, base};
  lex.object(
      depth, [&] { return lex.readKey(key); },
      [&] {
        if (const size_t i = findField(t, key, hint); i != kNoField) {
          state_.slots[base + i] = state_.p;
          hint = i + 1;
        }
        return lex.skipValue(depth);
      });
  const char* const after = state_.p;
  for (size_t i = 0; i < n; ++i) {
    const detail::FieldEntry& f = t.fields[i];
    const char* value = state_.slots[base + i];
    if (value == nullptr) {
      if (f.required) return Fail(detail::NestedReadError(f.key, Error::New("missing")));
      continue;
    }
    state_.p = value;
    state_.depth = depth;
    if (f.required && Peek() == Kind::kNull) {
      return Fail(detail::NestedReadError(f.key, typeError(Kind::kNull, f.requiredType)));
    }
    if (auto st = f.read(*this, fields + f.offset); !st) return Fail(detail::NestedReadError(f.key, st.error()));
  }
  state_.p = after;
  state_.depth = depth - 1;
  return Ok();
}

// ---- Reading records from text ----

namespace detail {

Status ParseAndRead(std::string_view text, bool firstOnly, ReadFunction read, void* out) {
  try {
    ListBudgetScope budget(ListBudgetForText(text.size()));
    const size_t budgetBefore = ListBudgetLeft();
    {
      TextReader quick(text, false);
      const Status st = read(quick, out);
      if (quick.state_.syntaxFailed) return Fail(syntaxError(quick.state_));
      if (st) {
        if (!firstOnly && !Lexer(quick.state_).checkEnd()) return Fail(syntaxError(quick.state_));
        return Ok();
      }
    }
    {
      TextState check;
      if (!checkText(text, firstOnly, check)) return Fail(syntaxError(check));
    }
    SetListBudgetLeft(budgetBefore);
    TextReader exact(text, true);
    return read(exact, out);
  } catch (const std::exception& e) {
    // Running out of memory on a huge text: reported like a failure to parse.
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

Status ParseElements(std::string_view text, ElementFunction each, void* context) {
  Scratch& scratch = threadScratch();
  try {
    TextReader in(text, false);
    TextState& s = in.state_;
    const TextReader::Kind kind = in.Peek();
    if (kind != TextReader::Kind::kArray) {
      TextState check;
      if (!checkText(text, false, check)) return Fail(syntaxError(check));
      return Fail(NestedReadError("", typeError(kind, "array")));
    }
    Parser parser(s, scratch);
    const bool ok = parser.array(1,
                                 [&] {
                                   Value item;
                                   if (!parser.parseValue(item, 1)) return false;
                                   each(item, context);
                                   return true;
                                 }) &&
                    parser.checkEnd();
    scratch.Reset();
    if (!ok) return Fail(syntaxError(s));
    return Ok();
  } catch (const std::exception& e) {
    scratch.Reset();
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace detail
}  // namespace base::json
