#include "base/json.h"

#include <array>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace base::json {
namespace {

// Bytes that start something the writer must escape: "<", ">", "&", and the
// lead byte of U+2028 and U+2029 (E2 80 A8, E2 80 A9).
constexpr std::array<bool, 256> kEscapeStart = [] {
  std::array<bool, 256> t{};
  t['<'] = t['>'] = t['&'] = true;
  t[0xE2] = true;
  return t;
}();

bool isLineSeparator(const std::string& s, size_t i) {
  return i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

// These characters can only appear inside strings of nlohmann's output (its
// structure, numbers and literals are plain ASCII without them), so one pass
// over the finished text escapes exactly the string contents.
std::string escapeForHTML(std::string s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && !(kEscapeStart[p[i]] && (p[i] != 0xE2 || isLineSeparator(s, i)))) ++i;
  if (i == n) return s;

  std::string out;
  out.reserve(n + 32);
  size_t runStart = 0;
  for (; i < n; ++i) {
    if (!kEscapeStart[p[i]]) continue;
    std::string_view replacement;
    size_t width = 1;
    switch (p[i]) {
      case '<': replacement = "\\u003c"; break;
      case '>': replacement = "\\u003e"; break;
      case '&': replacement = "\\u0026"; break;
      default:
        if (!isLineSeparator(s, i)) continue;
        replacement = p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        width = 3;
        break;
    }
    out.append(s, runStart, i - runStart);
    out.append(replacement);
    i += width - 1;
    runStart = i + 1;
  }
  out.append(s, runStart, n - runStart);
  return out;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// What a quick pass over the text found before nlohmann sees it.
struct Scan {
  size_t end = 0;            // length of the text that the parser gets
  bool nonASCII = false;     // so UTF-8 needs checking
  bool surrogates = false;   // a \uD800..\uDFFF escape, which may be unpaired
  bool tooDeep = false;      // nested deeper than kMaxDepth
};

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

int hexValue(unsigned char c) {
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
    const int h = hexValue(static_cast<unsigned char>(s[k]));
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Replaces every unpaired surrogate escape inside strings by \ufffd (same
// length), as other JSON readers do; nlohmann would refuse the whole text.
// Browsers write them for a string cut between the halves of an emoji.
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

// End of a number or literal that starts at i, by the JSON grammar. Anything
// malformed is cut so that the parser still sees, and reports, the fault.
size_t scalarEnd(std::string_view text, size_t i) {
  for (std::string_view literal : {"true", "false", "null"}) {
    if (text.substr(i).starts_with(literal)) return i + literal.size();
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (p[i] != '-' && !isDigit(p[i])) return n;
  size_t j = i;
  if (p[j] == '-') ++j;
  if (j < n && p[j] == '0') {
    ++j;
  } else {
    while (j < n && isDigit(p[j])) ++j;
  }
  if (j < n && p[j] == '.') {
    ++j;
    while (j < n && isDigit(p[j])) ++j;
  }
  if (j < n && (p[j] == 'e' || p[j] == 'E')) {
    ++j;
    if (j < n && (p[j] == '+' || p[j] == '-')) ++j;
    while (j < n && isDigit(p[j])) ++j;
  }
  return j;
}

// One pass that tracks strings and nesting. With firstOnly it stops where the
// first value ends; otherwise it looks at the whole text.
Scan scanText(std::string_view text, bool firstOnly) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  Scan r;
  r.end = n;
  size_t i = 0;
  if (firstOnly) {
    if (text.starts_with(kBOM)) i = kBOM.size();  // nlohmann skips it too
    while (i < n && isBlank(p[i])) ++i;
    if (i == n) return r;
    if (p[i] != '{' && p[i] != '[' && p[i] != '"') {
      r.end = scalarEnd(text, i);
      return r;
    }
  }
  int depth = 0;
  bool inString = false;
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
        if (i < n && p[i] >= 0x80) r.nonASCII = true;
        if (i + 2 < n && p[i] == 'u' && (p[i + 1] == 'd' || p[i + 1] == 'D') &&
            hexValue(p[i + 2]) >= 8) {
          r.surrogates = true;
        }
      } else if (c == '"') {
        inString = false;
        if (firstOnly && depth == 0) {
          r.end = i + 1;
          return r;
        }
      } else if (c >= 0x80) {
        r.nonASCII = true;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        if (++depth > kMaxDepth) {
          r.tooDeep = true;
          return r;
        }
        break;
      case '}':
      case ']':
        if (--depth == 0 && firstOnly) {
          r.end = i + 1;
          return r;
        }
        break;
      default:
        if (c >= 0x80) r.nonASCII = true;
        break;
    }
  }
  return r;
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string exceptionDetail(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    if (size_t close = s.find("] "); close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

Result<Value> parseScanned(std::string_view text, const Scan& scan) {
  if (scan.tooDeep) return Failf("invalid JSON: nested deeper than {} levels", kMaxDepth);
  // Valid input is parsed in place; only broken text is copied and mended.
  std::string repaired;
  if (scan.nonASCII && !ValidUTF8(text)) {
    repaired = ToValidUTF8(text);
    text = repaired;
  }
  if (scan.surrogates) {
    if (repaired.empty()) repaired.assign(text);
    replaceLoneSurrogates(repaired);
    text = repaired;
  }
  try {
    return Value::parse(text.data(), text.data() + text.size());
  } catch (const Value::exception& e) {
    return Fail("invalid JSON: " + exceptionDetail(e.what()));
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

Error nestedReadError(std::string path, const Error& cause) {
  // A ReadError from a nested record or list is re-rooted here, so the final
  // text names the whole path once instead of repeating "json: cannot read".
  if (cause.Cause() == nullptr) {
    if (const auto* inner = cause.As<ReadError>()) {
      if (!inner->Path().empty()) {
        if (inner->Path().front() != '[') path.push_back('.');
        path += inner->Path();
      }
      return Error::FromDetail(std::make_shared<ReadError>(std::move(path), inner->Cause()));
    }
  }
  return Error::FromDetail(std::make_shared<ReadError>(std::move(path), cause));
}

template <typename Int>
Status readInteger(const Value& v, Int& out, std::string_view typeName) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return Fail(detail::TypeError(v, "integer"));
  if (v.is_number_float()) return Failf("want integer, got number {}", v.dump());
  bool inRange;
  Int value{};
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    inRange = std::in_range<Int>(u);
    if (inRange) value = static_cast<Int>(u);
  } else {
    const auto s = v.get<int64_t>();
    inRange = std::in_range<Int>(s);
    if (inRange) value = static_cast<Int>(s);
  }
  if (!inRange) return Failf("number {} out of range for {}", v.dump(), typeName);
  out = value;
  return Ok();
}

}  // namespace

std::string ReadError::Text() const {
  if (path_.empty()) return "json: " + cause_.Text();
  return "json: cannot read \"" + path_ + "\": " + cause_.Text();
}

std::string Dump(const Value& value) {
  return escapeForHTML(value.dump(-1, ' ', false, Value::error_handler_t::replace));
}

std::string DumpIndented(const Value& value, int indent) {
  return escapeForHTML(value.dump(indent < 0 ? 0 : indent, ' ', false,
                                  Value::error_handler_t::replace));
}

Result<Value> Parse(std::string_view text) { return parseScanned(text, scanText(text, false)); }

Result<Value> ParseFirst(std::string_view text) {
  const Scan scan = scanText(text, true);
  return parseScanned(text.substr(0, scan.end), scan);
}

Status FromJSON(const Value& v, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Fail(detail::TypeError(v, "boolean"));
  out = v.get<bool>();
  return Ok();
}

Status FromJSON(const Value& v, double& out) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return Fail(detail::TypeError(v, "number"));
  out = v.get<double>();
  return Ok();
}

Status FromJSON(const Value& v, int64_t& out) { return readInteger(v, out, "int64"); }
Status FromJSON(const Value& v, int32_t& out) { return readInteger(v, out, "int32"); }
Status FromJSON(const Value& v, uint64_t& out) { return readInteger(v, out, "uint64"); }

Status FromJSON(const Value& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(detail::TypeError(v, "string"));
  out = v.get_ref<const std::string&>();
  return Ok();
}

Status FromJSON(const Value& v, Time& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(detail::TypeError(v, "string"));
  ASSIGN_OR_RETURN(out, Time::ParseRFC3339(v.get_ref<const std::string&>()));
  return Ok();
}

Status FromJSON(const Value& v, Value& out) {
  if (v.is_null()) return Ok();
  out = v;
  return Ok();
}

ObjectReader::ObjectReader(const Value& object) : object_(&object) {
  if (!object.is_null() && !object.is_object()) {
    failed_ = true;
    error_ = nestedReadError("", detail::TypeError(object, "object"));
  }
}

const Value* ObjectReader::Find(std::string_view key) const {
  if (!object_->is_object()) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end()) return nullptr;
  return &*it;
}

Status ObjectReader::Finish() const {
  if (error_) return base::Fail(*error_);
  return Ok();
}

void ObjectReader::Fail(std::string_view key, const Error& cause) {
  failed_ = true;
  error_ = nestedReadError(std::string(key), cause);
}

namespace detail {

bool IsNull(const Value& v) { return v.is_null(); }
bool IsArray(const Value& v) { return v.is_array(); }
size_t ArraySize(const Value& v) { return v.size(); }
const Value& ArrayAt(const Value& v, size_t i) { return v[i]; }

Error TypeError(const Value& v, std::string_view want) {
  return Error::New(fmt::format("want {}, got {}", want, v.type_name()));
}

Error IndexError(size_t index, const Error& cause) {
  return nestedReadError(fmt::format("[{}]", index), cause);
}

Status ParseAndRead(std::string_view text, bool firstOnly, ReadFunction read, void* out) {
  ASSIGN_OR_RETURN(Value v, firstOnly ? ParseFirst(text) : Parse(text));
  return read(v, out);
}

}  // namespace detail
}  // namespace base::json

namespace base {
void to_json(json::Value& v, const Time& t) { v = t.FormatRFC3339(); }
}  // namespace base
