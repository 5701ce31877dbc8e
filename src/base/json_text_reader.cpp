// The JSON text reader: TextReader, which reads records straight from the
// text through their field tables, and the passes of Decode over it
// (detail::ParseAndRead, detail::ParseElements). It scans with the parser's
// own Lexer (json_parser_detail.h), so that a text that fails fails alike, at
// the same place, whichever way it is read.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_parser_detail.h"

namespace base::json {

namespace {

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

TextReader::TextReader(std::string_view text, bool secondPass) {
  detail::startText(state_, text);
  state_.secondPass = secondPass;
}

TextReader::Kind TextReader::Peek() {
  detail::Lexer(state_).skipBlanks();
  if (state_.p == state_.end) return Kind::kInvalid;
  return detail::kindOf(*state_.p);
}

Status TextReader::ReadNull() {
  if (!detail::Lexer(state_).parseLiteral("null")) return givenUp();
  return Ok();
}

Status TextReader::WrongType(Kind got, std::string_view want) {
  // Where no value starts, the text's own fault is the one to report.
  if (got == Kind::kInvalid) {
    detail::Lexer(state_).skipValue(state_.depth);
    return givenUp();
  }
  return Fail(typeError(got, want));
}

Status TextReader::Read(bool& out) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) return ReadNull();
  if (kind != Kind::kBoolean) return WrongType(kind, "boolean");
  const bool value = *state_.p == 't';
  detail::Lexer lex(state_);
  if (!(value ? lex.parseLiteral("true") : lex.parseLiteral("false"))) return givenUp();
  out = value;
  return Ok();
}

namespace {
Status readNumber(TextReader& in, detail::TextState& s, TextReader::Kind kind, std::string_view want,
                  detail::Number& out) {
  if (kind != TextReader::Kind::kNumber) return in.WrongType(kind, want);
  if (!detail::Lexer(s).parseNumber(out)) return givenUp();
  return Ok();
}

template <typename Int>
Status readIntegerText(TextReader& in, detail::TextState& s, Int& out, std::string_view intName) {
  const TextReader::Kind kind = in.Peek();
  if (kind == TextReader::Kind::kNull) return in.ReadNull();
  detail::Number n;
  RETURN_IF_ERROR(readNumber(in, s, kind, "integer", n));
  if (n.kind == detail::Number::Kind::kDouble) return Failf("want integer, got number {}", Value(n.d).dump());
  bool inRange;
  Int value{};
  if (n.kind == detail::Number::Kind::kUnsigned) {
    inRange = std::in_range<Int>(n.u);
    if (inRange) value = static_cast<Int>(n.u);
  } else {
    inRange = std::in_range<Int>(n.i);
    if (inRange) value = static_cast<Int>(n.i);
  }
  if (!inRange) return Failf("number {} out of range for {}", detail::toValue(n).dump(), intName);
  out = value;
  return Ok();
}
}  // namespace

Status TextReader::Read(double& out) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) return ReadNull();
  detail::Number n;
  RETURN_IF_ERROR(readNumber(*this, state_, kind, "number", n));
  switch (n.kind) {
    case detail::Number::Kind::kUnsigned:
      out = static_cast<double>(n.u);
      break;
    case detail::Number::Kind::kSigned:
      out = static_cast<double>(n.i);
      break;
    case detail::Number::Kind::kDouble:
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
  if (!detail::Lexer(state_).parseString(out)) return givenUp();
  return Ok();
}

Status TextReader::Read(Time& out) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) return ReadNull();
  if (kind != Kind::kString) return WrongType(kind, "string");
  std::string text;
  if (!detail::Lexer(state_).parseString(text)) return givenUp();
  ASSIGN_OR_RETURN(out, Time::ParseRFC3339(text));
  return Ok();
}

Status TextReader::Read(Value& out) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) return ReadNull();
  if (!detail::parseValueAt(state_, out, state_.depth)) return givenUp();
  return Ok();
}

Status TextReader::ReadThroughValue(detail::ValueReadFunction read, void* out) {
  Value v;
  if (!detail::parseValueAt(state_, v, state_.depth)) return givenUp();
  return read(v, out);
}

Status TextReader::EnterList(size_t& count, bool& more) {
  detail::Lexer lex(state_);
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
  detail::Lexer lex(state_);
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
  detail::Lexer lex(state_);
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
  try {
    TextReader in(text, false);
    TextState& s = in.state_;
    const TextReader::Kind kind = in.Peek();
    if (kind != TextReader::Kind::kArray) {
      TextState check;
      if (!checkText(text, false, check)) return Fail(syntaxError(check));
      return Fail(NestedReadError("", typeError(kind, "array")));
    }
    if (!parseItemsAt(s, each, context)) return Fail(syntaxError(s));
    return Ok();
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace detail
}  // namespace base::json
