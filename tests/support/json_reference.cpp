#include "support/json_reference.h"

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace support {
namespace {

using base::json::Value;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Every surrogate escape inside a string that is not the high half of a
// pair followed by its low half becomes \ufffd (same length).
void replaceLoneSurrogates(std::string& s) {
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      const int unit = escapedUnit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escapedUnit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        s.replace(i, 6, "\\ufffd");
        i += 5;
      } else {
        ++i;  // the escaped character cannot end the string
      }
    }
  }
}

std::string escapeForHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string show(const Value& v) {
  return v.is_discarded() ? "(refused)" : v.dump(-1, ' ', true, Value::error_handler_t::replace);
}

}  // namespace

Value ReferenceParse(std::string_view text, bool firstOnly) {
  std::string mended = base::ToValidUTF8(text);
  replaceLoneSurrogates(mended);
  if (!firstOnly) return Value::parse(mended, nullptr, /*allow_exceptions=*/false);
  Value result;
  nlohmann::detail::json_sax_dom_parser<Value> sax(result, /*allow_exceptions=*/false);
  if (!Value::sax_parse(mended, &sax, Value::input_format_t::json, /*strict=*/false)) {
    return Value(Value::value_t::discarded);
  }
  return result;
}

std::string ReferenceDump(const Value& value, int indent) {
  return escapeForHTML(value.dump(indent, ' ', false, Value::error_handler_t::replace));
}

bool SameValue(const Value& a, const Value& b, bool sameIntegerKinds) {
  using T = Value::value_t;
  if (!sameIntegerKinds && a.is_number() && b.is_number() && a.is_number_float() != b.is_number_float()) {
    const Value& f = a.is_number_float() ? a : b;
    const Value& i = a.is_number_float() ? b : a;
    const double whole = i.is_number_unsigned() ? static_cast<double>(i.get<uint64_t>())
                                                : static_cast<double>(i.get<int64_t>());
    return f.get<double>() == whole;
  }
  if (!sameIntegerKinds && a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a.get<int64_t>() == b.get<int64_t>();
    const Value& s = a.is_number_unsigned() ? b : a;
    const Value& u = a.is_number_unsigned() ? a : b;
    return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      const auto& x = a.get_ref<const Value::object_t&>();
      const auto& y = b.get_ref<const Value::object_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        const auto& [xk, xv] = *(x.begin() + static_cast<ptrdiff_t>(i));
        const auto& [yk, yv] = *(y.begin() + static_cast<ptrdiff_t>(i));
        if (xk != yk || !SameValue(xv, yv, sameIntegerKinds)) return false;
      }
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!SameValue(a[i], b[i], sameIntegerKinds)) return false;
      }
      return true;
    }
    case T::number_float:
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    default:
      return a == b || (a.is_discarded() && b.is_discarded());
  }
}

bool HasFloat(const Value& value) {
  if (value.is_number_float()) return true;
  if (value.is_object() || value.is_array()) {
    for (const Value& child : value) {
      if (HasFloat(child)) return true;
    }
  }
  return false;
}

int Depth(const Value& value) {
  // Without recursion: the reference reads nesting of any depth.
  int deepest = 0;
  std::vector<std::pair<const Value*, int>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, level] = todo.back();
    todo.pop_back();
    if (!v->is_object() && !v->is_array()) continue;
    deepest = std::max(deepest, level + 1);
    for (const Value& child : *v) todo.emplace_back(&child, level + 1);
  }
  return deepest;
}

std::string CompareParse(std::string_view text, bool firstOnly) {
  const Value reference = ReferenceParse(text, firstOnly);
  auto ours = firstOnly ? base::json::ParseFirst(text) : base::json::Parse(text);
  if (!ours && !ours.error().Text().starts_with("invalid JSON: ")) {
    return "error without the \"invalid JSON: \" prefix: " + ours.error().Text();
  }
  if (reference.is_discarded()) {
    if (ours) return "accepted what nlohmann refuses, as " + show(*ours);
    return "";
  }
  if (Depth(reference) > base::json::kMaxDepth) {
    if (ours) return "accepted nesting deeper than the limit";
    if (ours.error().Text() != "invalid JSON: nested deeper than 1000 levels") {
      return "refused deep nesting with: " + ours.error().Text();
    }
    return "";
  }
  if (!firstOnly && text.find('\0') != std::string_view::npos) {
    if (ours) return "accepted a text with a NUL byte, as " + show(*ours);
    return "";
  }
  if (!ours) return "refused what nlohmann reads as " + show(reference) + ": " + ours.error().Text();
  if (!SameValue(*ours, reference)) return "read " + show(*ours) + ", nlohmann read " + show(reference);
  return "";
}

std::string CompareDump(const Value& value) {
  const std::string text = base::json::Dump(value);
  if (!base::ValidUTF8(text)) return "invalid UTF-8 in " + text;
  if (!HasFloat(value)) {
    if (const std::string want = ReferenceDump(value); text != want) {
      return "wrote " + text + ", nlohmann wrote " + want;
    }
    for (int indent : {0, 2, 4}) {
      const std::string indented = base::json::DumpIndented(value, indent);
      if (const std::string want = ReferenceDump(value, indent); indented != want) {
        return "indented " + indented + ", nlohmann indented " + want;
      }
    }
  }
  for (const std::string& written : {text, base::json::DumpIndented(value)}) {
    auto back = base::json::Parse(written);
    if (!back) return "own text " + written + " does not read back: " + back.error().Text();
    if (!SameValue(*back, value, /*sameIntegerKinds=*/false)) {
      return "own text " + written + " reads back as " + show(*back);
    }
  }
  return "";
}

}  // namespace support
