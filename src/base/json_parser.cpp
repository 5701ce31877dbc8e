// JSON text to Value: a recursive-descent reader over the text itself.
//
// It builds the same values nlohmann's parser builds (integers as signed or
// unsigned by their sign, other numbers as doubles, a repeated key keeping its
// first place and its last value) but reads whole runs at a time: a string
// without escapes is one copy, a number one std::from_chars. It also mends what
// nlohmann would refuse: invalid UTF-8 inside strings and unpaired surrogate
// escapes become U+FFFD, so one badly encoded title does not lose a sample.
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

class Parser {
 public:
  Parser(std::string_view text, Scratch& scratch)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), scratch_(scratch) {}

  Result<Value> Run(bool firstOnly) {
    if (std::string_view(p_, static_cast<size_t>(end_ - p_)).starts_with(kBOM)) p_ += kBOM.size();
    Value v;
    bool ok = parseValue(v, 0);
    if (ok && !firstOnly) {
      skipBlanks();
      if (p_ != end_) ok = fail(p_, "unexpected " + describe(*p_) + " after the JSON value");
    }
    scratch_.Reset();
    if (!ok) return Fail("invalid JSON: " + errorText());
    return v;
  }

 private:
  void skipBlanks() {
    while (p_ != end_ && isBlank(*p_)) ++p_;
  }

  bool fail(const char* at, std::string message) {
    error_ = std::move(message);
    errorAt_ = at;
    return false;
  }
  // For faults whose text stands without a place.
  bool failHere(std::string message) {
    error_ = std::move(message);
    errorAt_ = nullptr;
    return false;
  }

  std::string errorText() const {
    if (errorAt_ == nullptr) return error_;
    size_t line = 1;
    const char* lineStart = begin_;
    for (const char* q = begin_; q != errorAt_; ++q) {
      if (*q == '\n') {
        ++line;
        lineStart = q + 1;
      }
    }
    return fmt::format("{} at line {}, column {}", error_, line, errorAt_ - lineStart + 1);
  }

  bool unexpected(const char* expected) {
    if (p_ == end_) return fail(p_, fmt::format("unexpected end of input; expected {}", expected));
    return fail(p_, fmt::format("unexpected {}; expected {}", describe(*p_), expected));
  }

  bool parseValue(Value& out, int depth) {
    skipBlanks();
    if (p_ == end_) return unexpected("a value");
    switch (*p_) {
      case '{':
        return parseObject(out, depth + 1);
      case '[':
        return parseArray(out, depth + 1);
      case '"':
        out = Value(Value::value_t::string);
        return parseString(out.get_ref<std::string&>());
      case 't':
        return parseLiteral("true", out, Value(true));
      case 'f':
        return parseLiteral("false", out, Value(false));
      case 'n':
        return parseLiteral("null", out, Value(nullptr));
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return parseNumber(out);
      default:
        return unexpected("a value");
    }
  }

  template <size_t N>
  bool parseLiteral(const char (&word)[N], Value& out, Value value) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end_ - p_) < n) return fail(p_, "invalid literal");
    for (size_t k = 1; k < n; ++k) {  // the first letter brought us here
      if (p_[k] != word[k]) return fail(p_, "invalid literal");
    }
    p_ += n;
    out = std::move(value);
    return true;
  }

  bool parseNumber(Value& out) {
    const char* start = p_;
    const char* q = p_;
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
    if (q == end_ || !isDigit(*q)) return fail(q, "invalid number: expected a digit");
    if (*q == '0') {
      ++q;  // no leading zeros: what follows is not part of the number
    } else {
      for (; q != end_ && isDigit(*q); ++q) takeDigit(*q);
    }
    if (q != end_ && *q == '.') {
      integral = false;
      ++q;
      if (q == end_ || !isDigit(*q)) return fail(q, "invalid number: expected a digit after '.'");
      for (; q != end_ && isDigit(*q); ++q) {
        if (takeDigit(*q)) --scale;
      }
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      integral = false;
      ++q;
      const bool negativeExponent = q != end_ && *q == '-';
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || !isDigit(*q)) return fail(q, "invalid number: expected a digit in the exponent");
      int64_t exponent = 0;
      for (; q != end_ && isDigit(*q); ++q) {
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');  // far past any double
      }
      scale += negativeExponent ? -exponent : exponent;
    }
    p_ = q;

    // Integers that fit stay integers, signed when written with a minus;
    // the others are read as doubles, as nlohmann reads them.
    if (integral) {
      constexpr uint64_t kInt64MinMagnitude = uint64_t{1} << 63;
      if (exact && !negative) {
        out = Value(mantissa);
        return true;
      }
      if (exact && mantissa <= kInt64MinMagnitude) {
        out = Value(static_cast<int64_t>(0 - mantissa));  // wraps to INT64_MIN for 2^63
        return true;
      }
      if (negative) {
        int64_t v;
        if (auto r = std::from_chars(start, q, v); r.ec == std::errc() && r.ptr == q) {
          out = Value(v);
          return true;
        }
      } else {
        uint64_t v;
        if (auto r = std::from_chars(start, q, v); r.ec == std::errc() && r.ptr == q) {
          out = Value(v);
          return true;
        }
      }
    }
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
      out = Value(negative ? -d : d);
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
    out = Value(d);
    return true;
  }

  // Reads the string at p_ (its opening quote) into out.
  bool parseString(std::string& out) {
    const char* start = p_ + 1;
    const char* q = quickRunEnd(start);
    if (q != end_ && *q == '"') {
      out.assign(start, q);
      p_ = q + 1;
      return true;
    }
    return parseStringSlowly(out, start);
  }

  // Reads the key at p_ (its opening quote) into the member.
  bool parseKey(Member& member) {
    const char* start = p_ + 1;
    const char* q = quickRunEnd(start);
    if (q != end_ && *q == '"') {
      member.keyOffset = static_cast<size_t>(start - begin_);
      member.keySize = static_cast<size_t>(q - start);
      member.decodedKey = false;
      p_ = q + 1;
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
    return {(m.decodedKey ? scratch_.keys.data() : begin_) + m.keyOffset, m.keySize};
  }

  // The first byte from start on that ends a plain ASCII run of a string.
  const char* quickRunEnd(const char* start) const {
    const char* q = start;
    for (;;) {
      if (end_ - q < 8) {
        while (q != end_ && !kQuickRunEnd[static_cast<unsigned char>(*q)]) ++q;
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
      while (q != end_ && !kRunEnd[static_cast<unsigned char>(*q)]) {
        nonASCII |= static_cast<unsigned char>(*q) >= 0x80;
        ++q;
      }
      const std::string_view text(run, static_cast<size_t>(q - run));
      if (nonASCII && !ValidUTF8(text)) {
        out += ToValidUTF8(text);
      } else {
        out.append(text);
      }
      if (q == end_) return fail(start - 1, "unterminated string");
      if (*q == '"') {
        p_ = q + 1;
        return true;
      }
      if (*q != '\\') {
        return fail(q, fmt::format("control character U+{:04X} in a string must be escaped",
                                   static_cast<unsigned char>(*q)));
      }
      run = readEscape(q, out);
      if (run == nullptr) return false;
    }
  }

  // The code unit of the four hex digits at q, or -1.
  int hexUnit(const char* q) const {
    if (end_ - q < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hexValue(q[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Appends the escape at q (its backslash) to out; returns what follows it,
  // or nullptr after reporting a fault.
  const char* readEscape(const char* q, std::string& out) {
    if (end_ - q < 2) {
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
    out.push_back(c);
    return q + 2;
  }

  const char* readUnicodeEscape(const char* q, std::string& out) {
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
      const int low = end_ - q >= 6 && q[0] == '\\' && q[1] == 'u' ? hexUnit(q + 2) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        q += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendCodePoint(out, cp);
    return q;
  }

  bool parseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return failHere(fmt::format("nested deeper than {} levels", kMaxDepth));
    ++p_;
    skipBlanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = Value(Value::value_t::array);
      return true;
    }
    std::vector<Value>& items = scratch_.items;
    const size_t first = items.size();
    for (;;) {
      Value item;
      if (!parseValue(item, depth)) return false;
      items.push_back(std::move(item));
      skipBlanks();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        break;
      }
      return unexpected("',' or ']'");
    }
    out = Value(Value::value_t::array);
    auto& array = out.get_ref<Value::array_t&>();
    array.assign(std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(first)),
                 std::make_move_iterator(items.end()));
    items.resize(first);
    return true;
  }

  bool parseObject(Value& out, int depth) {
    if (depth > kMaxDepth) return failHere(fmt::format("nested deeper than {} levels", kMaxDepth));
    ++p_;
    skipBlanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Value(Value::value_t::object);
      return true;
    }
    std::vector<Member>& members = scratch_.members;
    const size_t first = members.size();
    const size_t firstKey = scratch_.keys.size();
    for (;;) {
      skipBlanks();
      if (p_ == end_ || *p_ != '"') return unexpected("a string key");
      Member member;
      if (!parseKey(member)) return false;
      skipBlanks();
      if (p_ == end_ || *p_ != ':') return unexpected("':' after the key");
      ++p_;
      if (!parseValue(member.value, depth)) return false;
      members.push_back(std::move(member));
      skipBlanks();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        break;
      }
      return unexpected("',' or '}'");
    }
    const size_t n = members.size() - first;
    Member* begin = members.data() + first;
    // Nested containers are done by now, so one list of keys serves all.
    std::vector<std::string_view>& keyList = scratch_.keyViews;
    keyList.resize(n);
    std::string_view* keys = keyList.data();
    for (size_t i = 0; i < n; ++i) keys[i] = keyOf(begin[i]);

    out = Value(Value::value_t::object);
    auto& object = out.get_ref<Value::object_t&>();
    object.reserve(n);
    if (!hasRepeatedKey(keys, keys + n)) {
      for (size_t i = 0; i < n; ++i) {
        object.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys[i]),
                            std::forward_as_tuple(std::move(begin[i].value)));
      }
    } else {
      // As nlohmann does: a repeated key keeps its first place, and the last
      // value written for it.
      std::unordered_map<std::string_view, size_t> place;
      place.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        if (auto it = place.find(keys[i]); it != place.end()) {
          (object.begin() + static_cast<ptrdiff_t>(it->second))->second = std::move(begin[i].value);
          continue;
        }
        place.emplace(keys[i], object.size());
        object.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys[i]),
                            std::forward_as_tuple(std::move(begin[i].value)));
      }
    }
    members.resize(first);
    scratch_.keys.resize(firstKey);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Scratch& scratch_;
  std::string error_;
  const char* errorAt_ = nullptr;
};

Result<Value> parse(std::string_view text, bool firstOnly) {
  thread_local Scratch scratch;
  try {
    return Parser(text, scratch).Run(firstOnly);
  } catch (const std::exception& e) {
    // Only running out of memory on a huge text gets here: it is reported
    // like any other failure to read, never thrown past the module.
    scratch.Reset();
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) { return parse(text, false); }

Result<Value> ParseFirst(std::string_view text) { return parse(text, true); }

}  // namespace base::json
