// The JSON scanner: what the parser (json_value_parser.cpp) and the text
// reader (json_text_reader.cpp) both read text with. Its interface, and what
// of it runs for every value, is in json_parser_detail.h.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_parser_detail.h"
#include "base/text.h"
#include "base/word_scan.h"

namespace base::json::detail {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// How much of an overlong number an error quotes.
constexpr size_t kMaxQuotedNumber = 32;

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

// The bytes of a word that end a string for a reader that only skips it:
// '"', '\\' and control characters (invalid UTF-8 is mended, never refused).
constexpr uint64_t skipRunEnds(uint64_t x) {
  using namespace base::wordscan;
  return BytesBelow(x, 0x20) | BytesEqual(x, '"') | BytesEqual(x, '\\');
}

// "<what> at line L, column C", or the fault's text alone where it has no
// place.
std::string errorText(const TextState& s) {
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

}  // namespace

bool Lexer::unexpected(const char* expected) {
  if (s_.p == s_.end) return fail(s_.p, fmt::format("unexpected end of input; expected {}", expected));
  return fail(s_.p, fmt::format("unexpected {}; expected {}", describe(*s_.p), expected));
}

bool Lexer::checkDepth(int depth) {
  if (depth > kMaxDepth) return failHere(fmt::format("nested deeper than {} levels", kMaxDepth));
  return true;
}

bool Lexer::parseNumber(Number& out) {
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

bool Lexer::parseStringSlowly(std::string& out, const char* start) {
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

bool Lexer::skipString() {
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

bool Lexer::skipValue(int depth) {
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

bool Lexer::checkEnd() {
  skipBlanks();
  if (s_.p != s_.end) return fail(s_.p, "unexpected " + describe(*s_.p) + " after the JSON value");
  return true;
}

size_t Lexer::countItems() const {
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

bool Lexer::failControl(const char* q) {
  return fail(q, fmt::format("control character U+{:04X} in a string must be escaped",
                             static_cast<unsigned char>(*q)));
}

const char* Lexer::skipRunEnd(const char* q) const {
  for (;;) {
    if (s_.end - q < 8) {
      while (q != s_.end && !kRunEnd[static_cast<unsigned char>(*q)]) ++q;
      return q;
    }
    if (const uint64_t marks = skipRunEnds(wordscan::LoadWord(q))) return q + wordscan::FirstMarked(marks);
    q += 8;
  }
}

const char* Lexer::stringEnd(const char* q) const {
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

int Lexer::hexUnit(const char* q) const {
  if (s_.end - q < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hexValue(q[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

const char* Lexer::readEscape(const char* q, std::string* out) {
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

const char* Lexer::readUnicodeEscape(const char* q, std::string* out) {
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

bool Lexer::skipArray(int depth) {
  return array(depth, [&] { return skipValue(depth); });
}

bool Lexer::skipObject(int depth) {
  return object(depth, [&] { return skipString(); }, [&] { return skipValue(depth); });
}

Error syntaxError(const TextState& s) { return Error::New("invalid JSON: " + errorText(s)); }

void startText(TextState& s, std::string_view text) {
  s.begin = text.data();
  s.p = text.data();
  s.end = text.data() + text.size();
  if (text.starts_with(kBOM)) s.p += kBOM.size();
}

bool checkText(std::string_view text, bool firstOnly, TextState& s) {
  startText(s, text);
  Lexer lex(s);
  return lex.skipValue(0) && (firstOnly || lex.checkEnd());
}

}  // namespace base::json::detail
