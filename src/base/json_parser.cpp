// JSON text to Value: a recursive-descent reader over the text itself.
//
// It builds the same values nlohmann's parser builds (integers as signed or
// unsigned by their sign, other numbers as doubles, a repeated key keeping its
// first place and its last value) but reads whole runs at a time: a string
// without escapes is one copy, a number one std::from_chars. It also mends what
// nlohmann would refuse: invalid UTF-8 inside strings and unpaired surrogate
// escapes become U+FFFD, so one badly encoded title does not lose a sample.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace base::json {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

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

// glibc's strtod in the C locale, whatever locale the program runs in.
double strtodC(const std::string& text) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text.c_str(), nullptr, c);
}

using Member = std::pair<std::string, Value>;

// Room for the members and items of the containers being read, reused from
// one parse to the next on the same thread: each container collects its
// children here and then moves them into one allocation of the exact size.
struct Scratch {
  std::vector<Value> items;
  std::vector<Member> members;

  void Reset() {
    items.clear();
    members.clear();
    // A huge document's room is not kept for the small ones that follow.
    constexpr size_t kKeep = 4096;
    if (items.capacity() > kKeep) std::vector<Value>().swap(items);
    if (members.capacity() > kKeep) std::vector<Member>().swap(members);
  }
};

// True when two of the keys are equal.
bool hasRepeatedKey(const Member* first, const Member* last) {
  const size_t n = static_cast<size_t>(last - first);
  if (n < 2) return false;
  if (n <= 32) {
    for (const Member* a = first + 1; a != last; ++a) {
      for (const Member* b = first; b != a; ++b) {
        if (a->first.size() == b->first.size() && a->first == b->first) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (const Member* m = first; m != last; ++m) {
    if (!seen.insert(m->first).second) return true;
  }
  return false;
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

  bool parseLiteral(std::string_view word, Value& out, Value value) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail(p_, "invalid literal");
    }
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  bool parseNumber(Value& out) {
    const char* start = p_;
    const char* q = p_;
    bool negative = false;
    bool integral = true;
    if (*q == '-') {
      negative = true;
      ++q;
    }
    if (q == end_ || !isDigit(*q)) return fail(q, "invalid number: expected a digit");
    if (*q == '0') {
      ++q;  // no leading zeros: what follows is not part of the number
    } else {
      while (q != end_ && isDigit(*q)) ++q;
    }
    if (q != end_ && *q == '.') {
      integral = false;
      ++q;
      if (q == end_ || !isDigit(*q)) return fail(q, "invalid number: expected a digit after '.'");
      while (q != end_ && isDigit(*q)) ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      integral = false;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || !isDigit(*q)) return fail(q, "invalid number: expected a digit in the exponent");
      while (q != end_ && isDigit(*q)) ++q;
    }
    p_ = q;

    // Integers that fit stay integers, signed when written with a minus;
    // the others are read as doubles, as nlohmann reads them.
    if (integral) {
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
    double d = 0;
    const auto r = std::from_chars(start, q, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves both overflow and underflow unset; strtod tells
      // them apart and gives the signed zero or denormal of an underflow.
      d = strtodC(std::string(start, q));
    } else if (r.ec != std::errc() || r.ptr != q) {
      return fail(start, "invalid number");
    }
    if (!std::isfinite(d)) {
      return failHere(fmt::format("number overflow parsing '{}'", std::string_view(start, q - start)));
    }
    out = Value(d);
    return true;
  }

  // Reads the string at p_ (its opening quote) into out.
  bool parseString(std::string& out) {
    const char* start = ++p_;
    const char* q = start;
    while (q != end_ && !kQuickRunEnd[static_cast<unsigned char>(*q)]) ++q;
    if (q != end_ && *q == '"') {
      out.assign(start, q);
      p_ = q + 1;
      return true;
    }
    return parseStringSlowly(out, start);
  }

  // Strings with escapes or non-ASCII text: runs between escapes are copied,
  // each checked for UTF-8 and mended when it needs to be.
  bool parseStringSlowly(std::string& out, const char* start) {
    out.clear();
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
    for (;;) {
      skipBlanks();
      if (p_ == end_ || *p_ != '"') return unexpected("a string key");
      std::string key;
      if (!parseString(key)) return false;
      skipBlanks();
      if (p_ == end_ || *p_ != ':') return unexpected("':' after the key");
      ++p_;
      Value value;
      if (!parseValue(value, depth)) return false;
      members.emplace_back(std::move(key), std::move(value));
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
    out = Value(Value::value_t::object);
    auto& object = out.get_ref<Value::object_t&>();
    const size_t n = members.size() - first;
    object.reserve(n);
    Member* begin = members.data() + first;
    Member* end = begin + n;
    if (!hasRepeatedKey(begin, end)) {
      for (Member* m = begin; m != end; ++m) object.emplace_back(std::move(m->first), std::move(m->second));
    } else {
      // As nlohmann does: a repeated key keeps its first place, and the last
      // value written for it.
      std::unordered_map<std::string_view, size_t> place;
      place.reserve(n);
      for (Member* m = begin; m != end; ++m) {
        if (auto it = place.find(m->first); it != place.end()) {
          (object.begin() + static_cast<ptrdiff_t>(it->second))->second = std::move(m->second);
          continue;
        }
        object.emplace_back(std::move(m->first), std::move(m->second));
        // The object's room was made once, so its keys stay where they are.
        place.emplace(object.back().first, object.size() - 1);
      }
    }
    members.resize(first);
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
  return Parser(text, scratch).Run(firstOnly);
}

}  // namespace

Result<Value> Parse(std::string_view text) { return parse(text, false); }

Result<Value> ParseFirst(std::string_view text) { return parse(text, true); }

}  // namespace base::json
