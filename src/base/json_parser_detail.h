// What the three parts of the JSON reader share, and only they include:
// json_scanner.cpp, the scanner (white space, literals, numbers, strings,
// keys and whole values skipped); json_value_parser.cpp, which builds Values
// (Parse); json_text_reader.cpp, which reads records straight from the text
// (TextReader). Both readers scan with the one Lexer, so that both fail
// alike, at the same place, on every text.
//
// A fault is kept in the TextState the Lexer works on (syntaxFailed, error,
// errorAt); syntaxError makes it the error Parse reports.
//
// Thread safety: a Lexer belongs to the thread reading its text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/word_scan.h"

namespace base::json::detail {

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: the closing quote, an escape, a
// control character (refused) and, for the quick path only, any byte of a
// multi-byte character (its UTF-8 must be checked).
inline constexpr std::array<bool, 256> kRunEnd = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();
inline constexpr std::array<bool, 256> kQuickRunEnd = [] {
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

// What a number reads as: an integer that fits as uint64 (written without a
// minus) or int64, anything else a double, as nlohmann reads it.
struct Number {
  enum class Kind : uint8_t { kUnsigned, kSigned, kDouble };
  Kind kind = Kind::kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};

// The Value of the number (json_value_parser.cpp).
Value toValue(const Number& n);

// The JSON type of the value that starts with c; kInvalid where none can.
inline TextReader::Kind kindOf(char c) {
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
// the place Parse reports. What runs for every value is defined here; the
// rest is in json_scanner.cpp.
class Lexer {
 public:
  explicit Lexer(TextState& s) : s_(s) {}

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

  bool unexpected(const char* expected);

  // A container opened at depth (1 for the outermost).
  bool checkDepth(int depth);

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

  bool parseNumber(Number& out);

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
  bool parseStringSlowly(std::string& out, const char* start);

  // The string at s_.p checked as parseString checks it, without decoding.
  bool skipString();

  // The value at s_.p (after white space), checked as Parse checks it.
  bool skipValue(int depth);

  // After the outermost value: only white space may follow it.
  bool checkEnd();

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
  size_t countItems() const;

 protected:
  TextState& s_;

 private:
  bool failControl(const char* q);

  // The first byte from q on that ends a run skipString passes over.
  const char* skipRunEnd(const char* q) const;

  // Past the closing quote of the string whose text starts at q, as far as
  // quotes and backslashes tell (the end of the text if it has none).
  const char* stringEnd(const char* q) const;

  // The code unit of the four hex digits at q, or -1.
  int hexUnit(const char* q) const;

  // Appends the escape at q (its backslash) to out, when there is one;
  // returns what follows it, or nullptr after reporting a fault.
  const char* readEscape(const char* q, std::string* out);
  const char* readUnicodeEscape(const char* q, std::string* out);

  bool skipArray(int depth);
  bool skipObject(int depth);
};

// The text's fault as Parse reports it: "invalid JSON: <what> at line L,
// column C".
Error syntaxError(const TextState& s);

// Sets s to the start of text, past a byte order mark.
void startText(TextState& s, std::string_view text);

// Checks the whole text as Parse does, building nothing.
bool checkText(std::string_view text, bool firstOnly, TextState& s);

// The value parser's part for the text reader (json_value_parser.cpp).

// Reads the value at s.p (after white space), inside depth open containers,
// into out; false after a fault, which s then holds.
bool parseValueAt(TextState& s, Value& out, int depth);

// Reads the list at s.p ('[') as the outermost value, handing each item to
// each with context, and checks that only white space follows it; false after
// a fault, which s then holds.
bool parseItemsAt(TextState& s, ElementFunction each, void* context);

}  // namespace base::json::detail
