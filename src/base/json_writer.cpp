// Value to JSON text, in one pass: strings are escaped for embedding in HTML
// and mended to valid UTF-8 as they are written, numbers go through
// std::to_chars in the forms Go's encoding/json writes.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/word_scan.h"

namespace base::json {
namespace {

// What the writer does with each byte inside a string.
enum ByteClass : uint8_t { kPlain, kEscaped, kMultiByte };

// The escape of each ASCII byte that gets one: the short forms JSON has, the
// others as \u00XX (lower-case hex, as nlohmann writes them), and "<", ">",
// "&" so that the text is safe inside HTML.
struct EscapeTable {
  std::array<ByteClass, 256> kind{};
  std::array<std::array<char, 6>, 128> text{};
  std::array<uint8_t, 128> length{};
};

constexpr EscapeTable kEscapes = [] {
  EscapeTable t{};
  constexpr char hex[] = "0123456789abcdef";
  auto set = [&t](unsigned char c, std::string_view s) {
    t.kind[c] = kEscaped;
    for (size_t i = 0; i < s.size(); ++i) t.text[c][i] = s[i];
    t.length[c] = static_cast<uint8_t>(s.size());
  };
  for (unsigned c = 0; c < 0x20; ++c) {
    const char s[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
    set(static_cast<unsigned char>(c), std::string_view(s, 6));
  }
  set('\b', "\\b");
  set('\f', "\\f");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('"', "\\\"");
  set('\\', "\\\\");
  set('<', "\\u003c");
  set('>', "\\u003e");
  set('&', "\\u0026");
  for (unsigned c = 0x80; c < 0x100; ++c) t.kind[c] = kMultiByte;
  return t;
}();

// Room for the text, grown by doubling; the writer checks for room once per
// piece instead of once per byte.
class Buffer {
 public:
  // Writes into room from position used on; Used() says where it ended.
  explicit Buffer(std::string& room, size_t used = 0) : room_(room) {
    if (room_.size() < used + 512) room_.resize(std::max(used + 512, room_.size() * 2));
    p_ = room_.data() + used;
    end_ = room_.data() + room_.size();
  }

  // Room for at least n more bytes at the returned position; Advance() says
  // how many were used.
  char* reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(char* to) { p_ = to; }

  void append(std::string_view s) {
    std::memcpy(reserve(s.size()), s.data(), s.size());
    p_ += s.size();
  }
  void push(char c) {
    *reserve(1) = c;
    ++p_;
  }

  size_t used() const { return static_cast<size_t>(p_ - room_.data()); }
  void truncate(size_t used) { p_ = room_.data() + used; }

  std::string_view text() const { return {room_.data(), static_cast<size_t>(p_ - room_.data())}; }

 private:
  void grow(size_t n) {
    const size_t used = static_cast<size_t>(p_ - room_.data());
    room_.resize(std::max(room_.size() * 2, used + n));
    p_ = room_.data() + used;
    end_ = room_.data() + room_.size();
  }

  std::string& room_;
  char* p_;
  char* end_;
};

// The bytes of a word the writer must look at: below 0x20, '"', '\\', '<',
// '>', '&', or part of a multi-byte character.
constexpr uint64_t attentionBytes(uint64_t x) {
  using namespace base::wordscan;
  return BytesAbove7F(x) | BytesBelow(x, 0x20) | BytesEqual(x, '"') | BytesEqual(x, '\\') |
         BytesEqual(x, '<') | BytesEqual(x, '>') | BytesEqual(x, '&');
}

template <bool kIndented>
class Writer {
 public:
  Writer(Buffer& out, int indent) : out_(out), indent_(indent) {}

  void write(const Value& v, int level) {
    switch (v.type()) {
      case Value::value_t::object:
        writeObject(*v.get_ptr<const Value::object_t*>(), level);
        return;
      case Value::value_t::array:
        writeArray(*v.get_ptr<const Value::array_t*>(), level);
        return;
      case Value::value_t::string:
        writeString(*v.get_ptr<const std::string*>());
        return;
      case Value::value_t::boolean:
        out_.append(*v.get_ptr<const bool*>() ? "true" : "false");
        return;
      case Value::value_t::number_integer:
        writeInteger(*v.get_ptr<const Value::number_integer_t*>());
        return;
      case Value::value_t::number_unsigned:
        writeInteger(*v.get_ptr<const Value::number_unsigned_t*>());
        return;
      case Value::value_t::number_float:
        writeDouble(*v.get_ptr<const Value::number_float_t*>());
        return;
      case Value::value_t::binary:
        writeBinary(*v.get_ptr<const Value::binary_t*>(), level);
        return;
      case Value::value_t::null:
      case Value::value_t::discarded:  // only a parse callback makes one
        out_.append("null");
        return;
    }
  }

 private:
  // TextOut writes its pieces through writeString, writeDouble and writeInteger.
  friend class base::json::TextOut;

  void newLine(int level) {
    const size_t blanks = static_cast<size_t>(level) * static_cast<size_t>(indent_);
    char* p = out_.reserve(blanks + 1);
    *p++ = '\n';
    std::memset(p, ' ', blanks);
    out_.advance(p + blanks);
  }

  void writeObject(const Value::object_t& object, int level) {
    if (object.empty()) {
      out_.append("{}");
      return;
    }
    out_.push('{');
    bool first = true;
    for (const auto& [key, value] : object) {
      if (!first) out_.push(',');
      first = false;
      if constexpr (kIndented) newLine(level + 1);
      writeString(key);
      out_.append(kIndented ? ": " : ":");
      write(value, level + 1);
    }
    if constexpr (kIndented) newLine(level);
    out_.push('}');
  }

  void writeArray(const Value::array_t& array, int level) {
    if (array.empty()) {
      out_.append("[]");
      return;
    }
    out_.push('[');
    bool first = true;
    for (const Value& item : array) {
      if (!first) out_.push(',');
      first = false;
      if constexpr (kIndented) newLine(level + 1);
      write(item, level + 1);
    }
    if constexpr (kIndented) newLine(level);
    out_.push(']');
  }

  // Written as nlohmann writes it; the tracker's own records hold none.
  void writeBinary(const Value::binary_t& binary, int level) {
    const std::string_view comma = kIndented ? ", " : ",";
    out_.push('{');
    if constexpr (kIndented) newLine(level + 1);
    out_.append(kIndented ? "\"bytes\": [" : "\"bytes\":[");
    for (size_t i = 0; i < binary.size(); ++i) {
      if (i > 0) out_.append(comma);
      writeInteger(static_cast<unsigned>(binary[i]));
    }
    out_.append("],");
    if constexpr (kIndented) newLine(level + 1);
    out_.append(kIndented ? "\"subtype\": " : "\"subtype\":");
    if (binary.has_subtype()) {
      writeInteger(static_cast<uint64_t>(binary.subtype()));
    } else {
      out_.append("null");
    }
    if constexpr (kIndented) newLine(level);
    out_.push('}');
  }

  template <typename Int>
  void writeInteger(Int v) {
    char* p = out_.reserve(24);
    out_.advance(std::to_chars(p, p + 24, v).ptr);
  }

  // A double as Go's encoding/json writes a float64 (the form the airline's
  // service expects): the shortest digits that read back as the same double,
  // in plain decimals for 1e-6 <= |d| < 1e21 and in exponent form with a
  // sign beyond that ("1e-7", "1e-10", "1e+21"); a
  // whole number without ".0" ("35000", "-0"). JSON has no infinities or
  // NaN, so those are written as null.
  void writeDouble(double d) {
    if (!std::isfinite(d)) {
      out_.append("null");
      return;
    }
    // "-0.0000012345678901234567" and "-2.2250738585072014e-308" fit.
    constexpr size_t kRoom = 40;
    char* p = out_.reserve(kRoom);
    const double magnitude = std::fabs(d);
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    if (plain && magnitude >= kAllIntegersBelow) {
      out_.advance(writeLargeWhole(p, kRoom, d));
      return;
    }
    const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
    char* end = std::to_chars(p, p + kRoom, d, format).ptr;
    // to_chars writes at least two exponent digits; a negative one-digit
    // exponent drops its leading zero ("1e-7", not "1e-07") while positive
    // ones keep two ("1e+21").
    if (!plain && end - p >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
    out_.advance(end);
  }

  // Above 2^53 neighbouring doubles lie more than 1 apart, and to_chars in
  // fixed form picks the exact integer (999999999999999868928) where Go
  // writes the shortest digits that read back the same, padded with zeros
  // (999999999999999900000).
  static constexpr double kAllIntegersBelow = 9007199254740992.0;  // 2^53

  static char* writeLargeWhole(char* p, size_t room, double d) {
    std::array<char, 32> sci{};
    char* end = std::to_chars(sci.data(), sci.data() + sci.size(), d, std::chars_format::scientific).ptr;
    const std::string_view text(sci.data(), static_cast<size_t>(end - sci.data()));
    const size_t e = text.find('e');
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    std::string digits;
    for (char c : text.substr(0, e)) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // From 2^53 on every double is a whole number, so its shortest digits
    // never reach past the decimal point; guard anyway.
    if (static_cast<int>(digits.size()) > exponent + 1) {
      return std::to_chars(p, p + room, d, std::chars_format::fixed).ptr;
    }
    if (d < 0) *p++ = '-';
    p = std::copy(digits.begin(), digits.end(), p);
    return std::fill_n(p, exponent + 1 - static_cast<int>(digits.size()), '0');
  }

  void writeString(std::string_view s) {
    const size_t start = out_.used();
    if (!writeQuoted(s)) {
      out_.truncate(start);  // start over on the mended text
      writeQuoted(ToValidUTF8(s));
    }
  }

  // Appends s quoted and escaped. Returns false, having appended part of it,
  // when s is not valid UTF-8.
  bool writeQuoted(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    // An escape is at most six bytes long, for one byte or for three; a long
    // string is taken a piece at a time so that the room asked for stays
    // small.
    constexpr size_t kPiece = 4096;
    size_t stop = std::min(n, kPiece);
    char* o = out_.reserve(6 * stop + 16);
    *o++ = '"';
    bool checked = false;  // whether the UTF-8 from the first multi-byte character on is valid
    size_t i = 0;
    for (;;) {
      // Eight bytes at a time: all are copied, and those from the first
      // marked one on are written again one by one.
      while (i + 8 <= stop) {
        const uint64_t word = wordscan::LoadWord(p + i);
        std::memcpy(o, &word, 8);
        const uint64_t marks = attentionBytes(word);
        if (!marks) {
          o += 8;
          i += 8;
          continue;
        }
        const size_t plain = wordscan::FirstMarked(marks);
        o += plain;
        i += plain;
        if (!writeByte(s, i, o, checked)) return false;
      }
      // The last few bytes: the word that ends with them, when the string is
      // that long, else one by one.
      if (i < stop && stop >= 8) {
        const unsigned shift = static_cast<unsigned>(8 - (stop - i)) * 8;
        const uint64_t word = wordscan::LoadWord(p + stop - 8);
        if ((attentionBytes(word) >> shift) == 0) {
          const uint64_t rest = word >> shift;
          std::memcpy(o, &rest, 8);
          o += stop - i;
          i = stop;
        }
      }
      while (i < stop) {
        if (!writeByte(s, i, o, checked)) return false;
      }
      if (i >= n) break;
      out_.advance(o);
      stop = std::min(n, i + kPiece);
      o = out_.reserve(6 * (stop - i) + 16);
    }
    *o++ = '"';
    out_.advance(o);
    return true;
  }

  // Writes the byte at s[i] (a multi-byte character's lead byte may take the
  // whole character) and moves past it.
  static bool writeByte(std::string_view s, size_t& i, char*& o, bool& checked) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char c = p[i];
    switch (kEscapes.kind[c]) {
      case kPlain:
        *o++ = static_cast<char>(c);
        ++i;
        return true;
      case kEscaped:
        std::memcpy(o, kEscapes.text[c].data(), 6);
        o += kEscapes.length[c];
        ++i;
        return true;
      case kMultiByte:
        break;
    }
    if (!checked) {
      if (!ValidUTF8(s.substr(i))) return false;
      checked = true;
    }
    // U+2028 and U+2029 end a line in JavaScript; valid UTF-8 means both
    // following bytes are there.
    if (c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      std::memcpy(o, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      o += 6;
      i += 3;
    } else {
      *o++ = static_cast<char>(c);
      ++i;
    }
    return true;
  }

  Buffer& out_;
  const int indent_;
};

}  // namespace

std::string Dump(const Value& value) {
  // Written into room kept per thread and then copied out at its exact size:
  // one allocation for the result instead of a string grown step by step.
  thread_local std::string room;
  Buffer out(room);
  Writer<false>(out, 0).write(value, 0);
  std::string text(out.text());
  constexpr size_t kKeep = 32 * 1024;  // a large text's room is not kept
  if (room.size() > kKeep) {
    room.clear();
    room.shrink_to_fit();
  }
  return text;
}

std::string DumpIndented(const Value& value, int indent) {
  std::string room;
  Buffer out(room);
  Writer<true>(out, indent < 0 ? 0 : indent).write(value, 0);
  return std::string(out.text());
}

// TextOut writes through the same writer as Dump, so both give the same
// text for the same value.
template <typename F>
void TextOut::write(F&& piece) {
  Buffer out(room_, used_);
  Writer<false> writer(out, 0);
  piece(writer);
  used_ = out.used();
}

void TextOut::Int(int64_t n) {
  write([n](auto& w) { w.writeInteger(n); });
}
void TextOut::Uint(uint64_t n) {
  write([n](auto& w) { w.writeInteger(n); });
}
void TextOut::Double(double d) {
  write([d](auto& w) { w.writeDouble(d); });
}
void TextOut::String(std::string_view s) {
  write([s](auto& w) { w.writeString(s); });
}
void TextOut::AppendValue(const Value& v) {
  write([&v](auto& w) { w.write(v, 0); });
}

void TextOut::grow(size_t n) { room_.resize(std::max(room_.size() * 2, used_ + n + 256)); }

}  // namespace base::json
