// Value to JSON text, in one pass: strings are escaped for embedding in HTML
// and mended to valid UTF-8 as they are written, numbers go through
// std::to_chars.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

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

template <bool kIndented>
class Writer {
 public:
  Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

  void Write(const Value& v, int level) {
    switch (v.type()) {
      case Value::value_t::object:
        writeObject(v.get_ref<const Value::object_t&>(), level);
        return;
      case Value::value_t::array:
        writeArray(v.get_ref<const Value::array_t&>(), level);
        return;
      case Value::value_t::string:
        writeString(v.get_ref<const std::string&>());
        return;
      case Value::value_t::boolean:
        out_.append(v.get<bool>() ? "true" : "false");
        return;
      case Value::value_t::number_integer:
        writeInteger(v.get<int64_t>());
        return;
      case Value::value_t::number_unsigned:
        writeInteger(v.get<uint64_t>());
        return;
      case Value::value_t::number_float:
        writeDouble(v.get<double>());
        return;
      case Value::value_t::binary:
        writeBinary(v.get_binary(), level);
        return;
      case Value::value_t::null:
      case Value::value_t::discarded:  // only a parse callback makes one
        out_.append("null");
        return;
    }
  }

 private:
  void newLine(int level) {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(level) * static_cast<size_t>(indent_), ' ');
  }

  void writeObject(const Value::object_t& object, int level) {
    if (object.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, value] : object) {
      if (!first) out_.push_back(',');
      first = false;
      if constexpr (kIndented) newLine(level + 1);
      writeString(key);
      out_.push_back(':');
      if constexpr (kIndented) out_.push_back(' ');
      Write(value, level + 1);
    }
    if constexpr (kIndented) newLine(level);
    out_.push_back('}');
  }

  void writeArray(const Value::array_t& array, int level) {
    if (array.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const Value& item : array) {
      if (!first) out_.push_back(',');
      first = false;
      if constexpr (kIndented) newLine(level + 1);
      Write(item, level + 1);
    }
    if constexpr (kIndented) newLine(level);
    out_.push_back(']');
  }

  // Written as nlohmann writes it; the tracker's own records hold none.
  void writeBinary(const Value::binary_t& binary, int level) {
    const std::string_view comma = kIndented ? ", " : ",";
    out_.push_back('{');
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
    out_.push_back('}');
  }

  template <typename Int>
  void writeInteger(Int v) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    out_.append(buffer, r.ptr);
  }

  // The shortest text that reads back as the same double; ".0" keeps an
  // integral one reading back as a floating-point number. JSON has no
  // infinities or NaN, so those are written as null.
  void writeDouble(double d) {
    if (!std::isfinite(d)) {
      out_.append("null");
      return;
    }
    char buffer[40];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
    const std::string_view text(buffer, static_cast<size_t>(r.ptr - buffer));
    out_.append(text);
    if (text.find_first_of(".e") == std::string_view::npos) out_.append(".0");
  }

  void writeString(std::string_view s) {
    out_.push_back('"');
    const size_t mark = out_.size();
    if (!escapeValidUTF8(s)) {
      out_.resize(mark);
      escapeValidUTF8(ToValidUTF8(s));
    }
    out_.push_back('"');
  }

  // Appends s escaped. Returns false, having appended only part of it, when
  // s is not valid UTF-8.
  bool escapeValidUTF8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t run = 0;  // start of the bytes not yet appended
    bool checked = false;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = p[i];
      switch (kEscapes.kind[c]) {
        case kPlain:
          continue;
        case kEscaped:
          out_.append(s.data() + run, i - run);
          out_.append(kEscapes.text[c].data(), kEscapes.length[c]);
          run = i + 1;
          continue;
        case kMultiByte:
          if (!checked) {
            if (!ValidUTF8(s.substr(i))) return false;
            checked = true;
          }
          // U+2028 and U+2029 end a line in JavaScript; valid UTF-8 means
          // both following bytes are there.
          if (c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
            out_.append(s.data() + run, i - run);
            out_.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
            i += 2;
            run = i + 1;
          }
          continue;
      }
    }
    out_.append(s.data() + run, n - run);
    return true;
  }

  std::string& out_;
  const int indent_;
};

}  // namespace

std::string Dump(const Value& value) {
  // Written into room kept per thread and then copied out at its exact size:
  // one allocation for the result instead of a string grown step by step.
  thread_local std::string room;
  room.clear();
  Writer<false>(room, 0).Write(value, 0);
  constexpr size_t kKeep = 64 * 1024;
  if (room.capacity() > kKeep) return std::exchange(room, std::string());
  return room;
}

std::string DumpIndented(const Value& value, int indent) {
  std::string out;
  Writer<true>(out, indent < 0 ? 0 : indent).Write(value, 0);
  return out;
}

}  // namespace base::json
