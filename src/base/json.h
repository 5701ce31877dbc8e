// JSON reading and writing with the house rules.
//
// Writing: records turn themselves into a Value through nlohmann's ADL hook
// (`void to_json(base::json::Value&, const Record&)` beside the record), and
// Dump() writes the text: "<", ">", "&", U+2028 and U+2029 escaped as
// \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 replaced by U+FFFD,
// never thrown; a double as Go's encoding/json writes a float64 (the
// shortest digits that read back as the same double, plain decimals for
// 1e-6 <= |x| < 1e21, else exponent form such as "1e-7" and "1e+21", a
// whole number without ".0"); a non-finite number written as null.
//
// Reading is strict: a record reads itself with an ObjectReader
// (`base::Status FromJSON(const base::json::Value&, Record&)` beside the
// record). Unknown keys are ignored; a missing key or null leaves the field's
// zero value; a value of the wrong JSON type fails the read (a string for a
// bool, 1.5 or "1" for an integer, a number out of the integer's range).
// Decode reads field-list records (base/json_fields.h) straight from the
// text with a TextReader, without the Value: the same records and the same
// errors as parsing the text and reading the Value, at a fraction of the
// memory (a Value takes about twenty times its text).
//
// Thread safety: free functions; Values are plain data.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/enum_text.h"
#include "base/error.h"
#include "base/time.h"

namespace base::json {

using Value = nlohmann::ordered_json;
class TextReader;

// Compact text (no blanks), escaped as the file comment says.
std::string Dump(const Value& value);
// Indented text (indent blanks per level, LF line ends, no final line end).
std::string DumpIndented(const Value& value, int indent = 2);

// Parses exactly one JSON value; JSON's white space (blank, tab, LF, CR) may
// surround it, anything else after it fails, a NUL byte too. A leading UTF-8
// byte order mark is skipped. Errors read "invalid JSON: <what> at line L,
// column C". Invalid UTF-8 inside strings is replaced by U+FFFD (one per
// broken character), and so is an unpaired surrogate escape, so one badly
// encoded text does not lose the whole document; nesting deeper than
// kMaxDepth is refused. Numbers read as nlohmann reads them: an integer that
// fits as int64 (written with a minus) or uint64, anything else as a double;
// one too large for a double fails. A repeated key keeps its first place and
// its last value.
inline constexpr int kMaxDepth = 1000;
Result<Value> Parse(std::string_view text);
// Parses the first JSON value of text and ignores whatever follows it.
Result<Value> ParseFirst(std::string_view text);

// Strict readers of single values. Null leaves out unchanged.
Status FromJSON(const Value& v, bool& out);
Status FromJSON(const Value& v, double& out);   // any JSON number
Status FromJSON(const Value& v, int64_t& out);  // integers only, in range
Status FromJSON(const Value& v, int32_t& out);
Status FromJSON(const Value& v, uint64_t& out);
Status FromJSON(const Value& v, std::string& out);
Status FromJSON(const Value& v, Time& out);     // RFC 3339 text
Status FromJSON(const Value& v, Value& out);    // any value, copied

// An enum with a table (base/enum_text.h) reads its text: a text the table
// lacks fails the read ("unknown value \"<text>\""). An EnumOrText keeps such
// a text instead. Both want a JSON string; null leaves out unchanged.
template <NamedEnum E>
Status FromJSON(const Value& v, E& out);
template <NamedEnum E>
Status FromJSON(const Value& v, EnumOrText<E>& out);

// Lists: null leaves an empty list; each element is read with FromJSON.
// A list holds at most kMaxListElements elements, and the lists of one read
// (one Decode, or one outermost list read from a Value) may make at most
// 8 bytes of elements per byte of the text plus 1 MiB (kMaxListBytes when
// read from a Value), counted as elements times their size: a text of empty
// objects cannot turn into gigabytes of records. Past either, the read fails
// ("list of N elements is longer than the limit of M", "list of N elements
// is too large for the text it was read from").
inline constexpr size_t kMaxListElements = size_t{1} << 20;
inline constexpr size_t kMaxListBytes = size_t{128} << 20;
template <typename T>
Status FromJSON(const Value& v, std::vector<T>& out);
// Optional records: null or missing leaves nullopt.
template <typename T>
Status FromJSON(const Value& v, std::optional<T>& out);

namespace detail {
bool IsNull(const Value& v);
Error TypeError(const Value& v, std::string_view want);
// "unknown value \"<text>\"", the failure of an enum's reader.
Error UnknownEnumText(std::string_view text);
// v = text (for the enums' writers, which see only the forward declaration).
void PutText(Value& v, std::string_view text);
const std::string* StringOf(const Value& v);  // nullptr unless v is a string

template <NamedEnum E>
Status SetEnumFromText(std::string_view text, E& out) {
  const std::optional<E> value = EnumFromText<E>(text);
  if (!value) return Fail(UnknownEnumText(text));
  out = *value;
  return Ok();
}
template <NamedEnum E>
Status SetEnumFromText(std::string_view text, EnumOrText<E>& out) {
  out = EnumOrText<E>::FromText(text);
  return Ok();
}

// The JSON type a reader of T wants, as its errors name it.
template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Time> || NamedEnum<T> ||
                       kIsEnumOrText<T>) {
    return "string";
  } else if constexpr (requires(T t) { t.has_value(); *t; }) {
    return TypeName<std::remove_cvref_t<decltype(*std::declval<T&>())>>();
  } else if constexpr (requires(T t) { t.push_back(*t.begin()); }) {
    return "array";
  } else {
    return "object";
  }
}
}  // namespace detail

template <NamedEnum E>
Status FromJSON(const Value& v, E& out) {
  if (detail::IsNull(v)) return Ok();
  const std::string* text = detail::StringOf(v);
  if (text == nullptr) return Fail(detail::TypeError(v, "string"));
  return detail::SetEnumFromText(*text, out);
}

template <NamedEnum E>
Status FromJSON(const Value& v, EnumOrText<E>& out) {
  if (detail::IsNull(v)) return Ok();
  const std::string* text = detail::StringOf(v);
  if (text == nullptr) return Fail(detail::TypeError(v, "string"));
  return detail::SetEnumFromText(*text, out);
}

// What a failed read carries: where the value was (keys and [indexes] from
// the outermost record in, as "snapshot.latitude" or "events[3].kind"; empty
// for the value itself) and why it was refused. Its text reads
// "json: cannot read \"<path>\": <cause>", or "json: <cause>" without a path.
class ReadError final : public ErrorDetail {
 public:
  ReadError(std::string path, Error cause) : path_(std::move(path)), cause_(std::move(cause)) {}
  const std::string& Path() const { return path_; }
  const Error& Cause() const { return cause_; }
  std::string Text() const override;

 private:
  std::string path_;
  Error cause_;
};

// Reads the fields of one JSON object. Reading stops at the first failure;
// Finish() returns it as "json: cannot read \"key\": <detail>" (a ReadError;
// a failure inside a nested record or list names the whole path).
// Construct it over null to read nothing (every field stays zero); over any
// other non-object value, Finish() fails with "json: want object, got <type>".
// A reader belongs to one thread at a time: Find() remembers where the last
// key was, to look right after it first.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& object);

  template <typename T>
  ObjectReader& Read(std::string_view key, T& out) {
    if (failed_) return *this;
    if (const Value* v = Find(key)) {
      if (auto st = FromJSON(*v, out); !st) Fail(key, st.error());
    }
    return *this;
  }

  // As Read, but a missing key fails with "missing" and null fails as a
  // value of the wrong type; over null, the object itself is refused.
  template <typename T>
  ObjectReader& ReadRequired(std::string_view key, T& out) {
    if (failed_) return *this;
    const Value* v = Find(key);
    if (v == nullptr) {
      FailMissing(key);
    } else if (detail::IsNull(*v)) {
      Fail(key, detail::TypeError(*v, detail::TypeName<T>()));
    } else {
      Read(key, out);
    }
    return *this;
  }

  // The field's value, or nullptr when the key is missing or the object is null.
  const Value* Find(std::string_view key) const;
  bool HasKey(std::string_view key) const { return Find(key) != nullptr; }

  Status Finish() const;

 private:
  void Fail(std::string_view key, const Error& cause);
  void FailMissing(std::string_view key);
  const Value* object_;
  mutable size_t next_ = 0;  // where Find looks first
  bool failed_ = false;
  std::optional<Error> error_;
};

// JSON text written piece by piece, in exactly the form Dump writes (the
// same escapes, number forms and mending of invalid UTF-8), for records that
// write themselves without building a Value first (base/json_fields.h).
// Commas and colons are the caller's: Raw(',').
class TextOut {
 public:
  TextOut() = default;
  // Room for expected bytes from the start; the text may still outgrow it.
  explicit TextOut(size_t expected) : room_(expected, '\0') {}

  void Raw(char c) {
    *Reserve(1) = c;
    ++used_;
  }
  void Raw(std::string_view s) {
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    used_ += s.size();
  }
  void Null() { Raw(std::string_view("null")); }
  void Bool(bool b) { Raw(b ? std::string_view("true") : std::string_view("false")); }
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Double(double d);
  void String(std::string_view s);
  // A Value as Dump writes it.
  void AppendValue(const Value& v);

  // The text so far; the writer is empty afterwards. A text much shorter
  // than its room is copied out at its size, so that it does not keep the
  // room with it.
  std::string Take() {
    std::string text;
    if (room_.size() - used_ > used_ / 2 + 4096) {
      text.assign(room_.data(), used_);
    } else {
      room_.resize(used_);
      text = std::move(room_);
    }
    room_ = std::string();
    used_ = 0;
    return text;
  }

 private:
  // Room for at least n more bytes at the write position. The room is the
  // string itself, grown by doubling and cut to size by Take().
  char* Reserve(size_t n) {
    if (room_.size() - used_ < n) grow(n);
    return room_.data() + used_;
  }
  void grow(size_t n);
  // Runs piece over Dump's writer at the write position (json_writer.cpp).
  template <typename F>
  void write(F&& piece);

  std::string room_;
  size_t used_ = 0;
};

// Writes one record as compact text, as Dump(Value(record)) does: straight
// into the text when the record has AppendJSON(TextOut&, const T&) beside it
// (field-list records do), else with its own to_json(Value&, const T&),
// dropping the Value in between in a fraction of the time its destructor
// takes.
template <typename T>
std::string Encode(const T& record);
// Reads one record of type T from text, exactly as parsing it and reading
// the Value would (the same record, the same errors), but straight from the
// text where T and its fields read from text (field-list records, lists,
// optionals and single values do; any other record is read from a Value of
// its own part of the text only).
template <typename T>
Result<T> Decode(std::string_view text);
// Reads one record of type T from the first JSON value of text.
template <typename T>
Result<T> DecodeFirst(std::string_view text);
// Reads as Decode read before it read from the text: the whole text into a
// Value first. The reference the text reader is checked against.
template <typename T>
Result<T> DecodeThroughValueForTesting(std::string_view text, bool firstOnly = false);

// Reads text as one JSON array, as strictly as Parse, and hands each element
// to each(const Value&) as soon as it is read, so that a long list never
// stands whole in memory as Values. Fails as Parse fails (nothing handed
// over counts then), or with "want array, got <type>" for another value.
template <typename F>
Status ParseEachElement(std::string_view text, F&& each);

namespace detail {
bool IsArray(const Value& v);
size_t ArraySize(const Value& v);
const Value& ArrayAt(const Value& v, size_t i);
Error IndexError(size_t index, const Error& cause);

// The list budget of the read in progress on this thread. The outermost
// scope sets it; scopes opened inside it leave it as it is.
class ListBudgetScope {
 public:
  explicit ListBudgetScope(size_t bytes);
  ~ListBudgetScope();
  ListBudgetScope(const ListBudgetScope&) = delete;
  ListBudgetScope& operator=(const ListBudgetScope&) = delete;

 private:
  bool owner_;
};
// Takes a list of count elements of elementBytes each from the budget, or
// fails when the list is too long or the budget too small.
Status ChargeList(size_t count, size_t elementBytes);

// The list budget of a read from text of that size: 8 bytes of elements
// per byte holds a list of numbers or short texts, not one of empty records.
size_t ListBudgetForText(size_t textBytes);
// What is left of the budget of the read in progress, and putting it back
// to what it was (for a second pass over the same text).
size_t ListBudgetLeft();
void SetListBudgetLeft(size_t bytes);

// A ReadError at path (re-rooting one from a nested record or list, so the
// text names the whole path once).
Error NestedReadError(std::string path, const Error& cause);

// Decode's step, out of line so that this header needs only the forward
// declaration of Value: reads text (strictly, or its first value) with
// read(reader, out). out must start as a T{}: a text that fails to read on
// the first, quick pass is read again on an exact one, from T{}.
using ReadFunction = Status (*)(TextReader&, void*);
Status ParseAndRead(std::string_view text, bool firstOnly, ReadFunction read, void* out);
template <typename T>
Status ReadInto(TextReader& in, void* out);

// The same through a Value parsed from the whole text.
using ValueReadFunction = Status (*)(const Value&, void*);
Status ParseAndReadValue(std::string_view text, bool firstOnly, ValueReadFunction read, void* out);
template <typename T>
Status ReadValueInto(const Value& v, void* out) {
  return FromJSON(v, *static_cast<T*>(out));
}

using ElementFunction = void (*)(const Value&, void*);
Status ParseElements(std::string_view text, ElementFunction each, void* context);

// Encode's writing step, out of line for the same reason.
using WriteFunction = void (*)(Value&, const void*);
std::string WriteAndDump(WriteFunction write, const void* record);
template <typename T>
void WriteFrom(Value& v, const void* record) {
  to_json(v, *static_cast<const T*>(record));
}
struct FieldTable;

// Where a TextReader is in its text, shared with the scanner and the parser
// that work on it (json_parser_detail.h).
struct TextState {
  const char* begin = nullptr;
  const char* p = nullptr;
  const char* end = nullptr;
  int depth = 0;              // containers open around p, as Parse counts them
  bool secondPass = false;    // the exact pass (see TextReader)
  bool syntaxFailed = false;  // the text is not JSON: error and errorAt say why
  std::string error;
  const char* errorAt = nullptr;  // nullptr for faults without a place
  std::string key;                // the last member key, when it needed decoding
  std::vector<const char*> slots;  // exact pass: the field values of the open records
};
}  // namespace detail

// Reads JSON values from text, one after the other, with the rules of the
// FromJSON readers above; field-list records read themselves through it
// (ReadJSON, defined by TAVIK_JSON_READER). Only Decode and its kin make
// one.
//
// A text is read in up to two passes. The first reads members in the order
// of the text, at the cost of parsing once. Records read that way equal those
// read from the Value as long as nothing fails and no record's key comes
// twice; otherwise the first pass gives up and a second, exact pass reads the
// text again as the Value reader does: it checks the whole text first (a
// fault in the text wins over every other error), then reads each record's
// fields in the order of its field list, each from the last member of its
// key, stopping at the first failure, so that failures, and the lists the
// budget counts before them, come in the Value reader's order.
//
// Thread safety: belongs to the thread reading.
class TextReader {
 public:
  // The JSON type of the next value; kInvalid where no value can start.
  enum class Kind : uint8_t { kInvalid, kNull, kBoolean, kNumber, kString, kArray, kObject };

  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Skips white space and tells what comes next.
  Kind Peek();
  // Reads the null at the reader.
  Status ReadNull();
  // "want <want>, got <type of got>", as FromJSON fails on a value of
  // another type (where no value starts at all, the text's own fault).
  Status WrongType(Kind got, std::string_view want);

  // Single values, with FromJSON's rules (null leaves out as it was).
  Status Read(bool& out);
  Status Read(double& out);
  Status Read(int64_t& out);
  Status Read(int32_t& out);
  Status Read(uint64_t& out);
  Status Read(std::string& out);
  Status Read(Time& out);
  Status Read(Value& out);

  // Opens the list at the reader: count is how many items it holds, more
  // whether an item follows. After each item, NextItem says whether another
  // one follows; the list is closed when none does.
  Status EnterList(size_t& count, bool& more);
  Status NextItem(bool& more);

  // Reads one record through its field table into record.
  Status ReadRecord(void* record, const detail::FieldTable& fields);
  // Parses the value at the reader into a Value and reads out from it with
  // read: for records that read only from a Value.
  Status ReadThroughValue(detail::ValueReadFunction read, void* out);

  // True on the exact pass, which starts again from a fresh record.
  bool SecondPass() const { return state_.secondPass; }

 private:
  friend Status detail::ParseAndRead(std::string_view, bool, detail::ReadFunction, void*);
  friend Status detail::ParseElements(std::string_view, detail::ElementFunction, void*);
  explicit TextReader(std::string_view text, bool secondPass);

  detail::TextState state_;
};

namespace detail {
// One field of a field list, as TextReader::ReadRecord reads it.
struct FieldEntry {
  std::string key;
  size_t offset;  // of the field within the record
  Status (*read)(TextReader&, void*);
  bool required;
  std::string_view requiredType;  // for a required field: the JSON type its errors name
};

// The fields of one record type, in the order of its field list.
struct FieldTable {
  std::vector<FieldEntry> fields;
  std::vector<size_t> required;  // indexes of the required fields
  // Set when a field list names a value outside its record (no field list
  // does): the record is then read from a Value with this.
  ValueReadFunction readFromValue = nullptr;
};
}  // namespace detail

// Reads one value of type T at the reader, with FromJSON's rules.
template <typename T>
Status ReadValue(TextReader& in, T& out);
template <typename T>
Status ReadValue(TextReader& in, std::vector<T>& out);
template <typename T>
Status ReadValue(TextReader& in, std::optional<T>& out);

template <typename T>
Status ReadValue(TextReader& in, T& out) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, int64_t> ||
                std::is_same_v<T, int32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, Time> || std::is_same_v<T, Value>) {
    return in.Read(out);
  } else if constexpr (NamedEnum<T> || kIsEnumOrText<T>) {
    if (in.Peek() == TextReader::Kind::kNull) return in.ReadNull();
    std::string text;
    RETURN_IF_ERROR(in.Read(text));
    return detail::SetEnumFromText(text, out);
  } else if constexpr (requires { ReadJSON(in, out); }) {
    return ReadJSON(in, out);
  } else {
    return in.ReadThroughValue(&detail::ReadValueInto<T>, &out);
  }
}

template <typename T>
Status ReadValue(TextReader& in, std::vector<T>& out) {
  const TextReader::Kind kind = in.Peek();
  if (kind == TextReader::Kind::kNull) {
    RETURN_IF_ERROR(in.ReadNull());
    out.clear();
    return Ok();
  }
  if (kind != TextReader::Kind::kArray) return in.WrongType(kind, "array");
  size_t count = 0;
  bool more = false;
  RETURN_IF_ERROR(in.EnterList(count, more));
  detail::ListBudgetScope budget(kMaxListBytes);
  RETURN_IF_ERROR(detail::ChargeList(count, sizeof(T)));
  std::vector<T> items;
  items.reserve(count);  // bounded by the charge above
  for (size_t i = 0; more; ++i) {
    if (auto st = ReadValue(in, items.emplace_back()); !st) return Fail(detail::IndexError(i, st.error()));
    RETURN_IF_ERROR(in.NextItem(more));
  }
  out = std::move(items);
  return Ok();
}

template <typename T>
Status ReadValue(TextReader& in, std::optional<T>& out) {
  if (in.Peek() == TextReader::Kind::kNull) {
    RETURN_IF_ERROR(in.ReadNull());
    out.reset();
    return Ok();
  }
  T item{};
  RETURN_IF_ERROR(ReadValue(in, item));
  out = std::move(item);
  return Ok();
}

template <typename T>
Status detail::ReadInto(TextReader& in, void* out) {
  T& target = *static_cast<T*>(out);
  if (in.SecondPass()) target = T{};
  return ReadValue(in, target);
}

template <typename T>
Status FromJSON(const Value& v, std::vector<T>& out) {
  if (detail::IsNull(v)) {
    out.clear();
    return Ok();
  }
  if (!detail::IsArray(v)) return Fail(detail::TypeError(v, "array"));
  const size_t count = detail::ArraySize(v);
  detail::ListBudgetScope budget(kMaxListBytes);
  RETURN_IF_ERROR(detail::ChargeList(count, sizeof(T)));
  std::vector<T> items;
  items.reserve(count);  // bounded by the charge above
  for (size_t i = 0; i < count; ++i) {
    if (auto st = FromJSON(detail::ArrayAt(v, i), items.emplace_back()); !st) {
      return Fail(detail::IndexError(i, st.error()));
    }
  }
  out = std::move(items);
  return Ok();
}

template <typename T>
Status FromJSON(const Value& v, std::optional<T>& out) {
  if (detail::IsNull(v)) {
    out.reset();
    return Ok();
  }
  T item{};
  RETURN_IF_ERROR(FromJSON(v, item));
  out = std::move(item);
  return Ok();
}

template <typename T>
std::string Encode(const T& record) {
  if constexpr (requires(TextOut& out) { AppendJSON(out, record); }) {
    // The texts of one type are mostly about as long as the last one: room
    // for that much (and a little more) at once, instead of doubling up to
    // it, which copies a large text several times over.
    static std::atomic<size_t> expected{0};
    TextOut out(expected.load(std::memory_order_relaxed));
    AppendJSON(out, record);
    std::string text = out.Take();
    expected.store(text.size() + text.size() / 16, std::memory_order_relaxed);
    return text;
  } else {
    return detail::WriteAndDump(&detail::WriteFrom<T>, &record);
  }
}

template <typename T>
Result<T> Decode(std::string_view text) {
  T out{};
  RETURN_IF_ERROR(detail::ParseAndRead(text, false, &detail::ReadInto<T>, &out));
  return out;
}

template <typename T>
Result<T> DecodeFirst(std::string_view text) {
  T out{};
  RETURN_IF_ERROR(detail::ParseAndRead(text, true, &detail::ReadInto<T>, &out));
  return out;
}

template <typename T>
Result<T> DecodeThroughValueForTesting(std::string_view text, bool firstOnly) {
  T out{};
  RETURN_IF_ERROR(detail::ParseAndReadValue(text, firstOnly, &detail::ReadValueInto<T>, &out));
  return out;
}

template <typename F>
Status ParseEachElement(std::string_view text, F&& each) {
  using Each = std::remove_reference_t<F>;
  return detail::ParseElements(
      text, [](const Value& v, void* context) { (*static_cast<Each*>(context))(v); }, &each);
}

}  // namespace base::json

// Declares the JSON form of a record, `TAVIK_JSON_DECLARE(Type);` beside it in
// its namespace; base/json_fields.h defines them from the record's field list
// (TAVIK_JSON_RECORD). ReadJSON reads the record straight from text; a record
// with a reader of its own that declares it defines it too, if only through
// TextReader::ReadThroughValue. A record that is only written declares its
// writers with TAVIK_JSON_DECLARE_WRITER (defined by TAVIK_JSON_WRITER).
#define TAVIK_JSON_DECLARE_WRITER(Type)                                \
  void to_json(::base::json::Value& j, const Type& value);             \
  void AppendJSON(::base::json::TextOut& out, const Type& value)
#define TAVIK_JSON_DECLARE(Type)                                     \
  TAVIK_JSON_DECLARE_WRITER(Type);                                   \
  ::base::Status FromJSON(const ::base::json::Value& j, Type& value); \
  ::base::Status ReadJSON(::base::json::TextReader& in, Type& value)

// Gives an enum its table (base/enum_text.h) and its JSON form, the table's
// text: `TAVIK_JSON_ENUM(Phase, kPhaseNames);` beside the enum, in its
// namespace. Assigning the value to a Value writes its text (never its
// number); reading one with get<>() does not compile, FromJSON reads it.
#define TAVIK_JSON_ENUM(Type, table)                                                            \
  static_assert(::base::EnumTableInOrder(table), #table " lists the values of " #Type " in order"); \
  constexpr ::std::span<const ::base::EnumName<Type>> EnumNames(Type) { return table; }           \
  inline void to_json(::base::json::Value& j, Type value) {                                       \
    ::base::json::detail::PutText(j, ::base::EnumText(value));                                     \
  }                                                                                               \
  void from_json(const ::base::json::Value& j, Type& value) = delete;                             \
  inline void PrintTo(Type value, ::std::ostream* os) {                                           \
    ::base::detail::PrintEnumText(::base::EnumText(value), os);                                    \
  }

namespace base {
// Writes a time as its RFC 3339 text; nlohmann finds it by ADL, so records can
// assign a Time straight into a Value.
void to_json(json::Value& v, const Time& t);
// Writes the text an EnumOrText holds.
template <NamedEnum E>
void to_json(json::Value& v, const EnumOrText<E>& value) {
  json::detail::PutText(v, value.Text());
}
}  // namespace base
