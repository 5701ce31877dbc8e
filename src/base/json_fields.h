// Records as field lists: a record names each of its fields once, in key
// order, and that one list drives both its JSON writer and its strict reader,
// so a key can never be written under one spelling and read under another.
//
// In the .cpp file that holds a record's JSON form:
//
//   namespace flight {
//   namespace {
//   TAVIK_JSON_FIELDS(Runway) {
//     v("ident", r.Ident);
//     v("length_ft", r.LengthFeet);
//     v.OmitEmpty("planned_runway", r.PlannedRunway);
//   }
//   }  // namespace
//   TAVIK_JSON_RECORD(Runway)
//   }  // namespace flight
//
// and beside the record in its header, `TAVIK_JSON_DECLARE(Runway);` (from
// base/json.h), which declares
//
//   void to_json(base::json::Value& j, const Runway& value);
//   void AppendJSON(base::json::TextOut& out, const Runway& value);
//   base::Status FromJSON(const base::json::Value& j, Runway& value);
//   base::Status ReadJSON(base::json::TextReader& in, Runway& value);
//
// TAVIK_JSON_FIELDS(Type) opens the field list: a function template that sees
// the record as `r` (const while writing) and the visitor as `v`.
// TAVIK_JSON_RECORD(Type) defines the writers and readers from it (or only
// one side: TAVIK_JSON_WRITER, TAVIK_JSON_READER); use it in the record's own
// namespace, where the field list is visible. Records that need more (a
// reader that leaves the record unchanged on failure, a record that is not an
// object) call describe(record, visitor) with a Writer or Reader themselves.
// Fields whose values are words ("idle", "warning") are enums with a table
// (TAVIK_JSON_ENUM, base/enum_text.h), written and read as the table's text.
// A plain enum field refuses a text its table lacks; a base::EnumOrText field,
// for records read from files or peers, keeps such a text as it came.
//
// The entries of a field list:
// - v(key, field): always written. Numbers, bools and texts as themselves; a
//   base::Time as its RFC 3339 text; an enum with a table, or an EnumOrText,
//   as its text; a std::optional as null when absent; a
//   std::vector as an array ([] when empty, never null); a nested record
//   through its own to_json; a Value as it is.
// - v.OmitEmpty(key, field): left out while the field holds its zero value
//   (empty text or list, absent optional, 0, false, the zero time), else
//   written as v() writes it.
// - v.Required(key, field): written as v() writes it; reading fails when the
//   key is missing ("missing"), when it is null, or when the record itself is
//   null, so that a malformed body never reads as the zero value.
// Keys must be unique within a record: the writer appends without searching.
//
// Reading follows base/json.h: unknown keys are ignored; a missing key or null
// leaves the field as it was (the zero value, as Decode starts from T{}); a
// value of the wrong JSON type fails the read, naming the path of the field.
// Lists are read within the limits of base/json.h.
//
// This header needs the complete nlohmann header; include it from .cpp files
// only. Thread safety: Writer and Reader belong to one thread at a time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace base::json {

// Members are appended to an object's list directly, which leaves out the
// parent links only nlohmann's diagnostics mode keeps.
static_assert(JSON_DIAGNOSTICS == 0);

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// Writes one field's value into slot, as a field list's v() writes it.
template <typename T>
void Put(Value& slot, const T& value);
template <typename T>
void Put(Value& slot, const std::optional<T>& value);
template <typename T>
void Put(Value& slot, const std::vector<T>& values);

template <typename T>
void Put(Value& slot, const T& value) {
  slot = value;
}

template <typename T>
void Put(Value& slot, const std::optional<T>& value) {
  if (value) {
    Put(slot, *value);
  } else {
    slot = nullptr;
  }
}

template <typename T>
void Put(Value& slot, const std::vector<T>& values) {
  // Always an array, never null: readers treat [] as "none".
  slot = Value::array();
  auto& items = slot.get_ref<Value::array_t&>();
  items.reserve(values.size());
  for (const T& v : values) Put(items.emplace_back(), v);
}

// True while value holds its zero value (what OmitEmpty leaves out).
template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else if constexpr (requires { value.IsZero(); }) {
    return value.IsZero();
  } else {
    return value == T{};
  }
}

// Counts a field list's entries, so the writer makes room for them once.
class FieldCounter {
 public:
  template <typename T>
  void operator()(std::string_view, const T&) {
    ++count_;
  }
  template <typename T>
  void OmitEmpty(std::string_view, const T&) {
    ++count_;
  }
  template <typename T>
  void Required(std::string_view, const T&) {
    ++count_;
  }
  size_t Count() const { return count_; }

 private:
  size_t count_ = 0;
};

// The visitor that writes a field list into a JSON object. It makes out an
// empty object (with room for `fields` members) and appends each field in
// the order the list names them.
class Writer {
 public:
  explicit Writer(Value& out, size_t fields = 0) {
    out = Value::object();
    members_ = &out.get_ref<Value::object_t&>();
    if (fields > 0) members_->reserve(fields);
  }

  template <typename T>
  void operator()(std::string_view key, const T& value) {
    if constexpr (detail::IsOptional<T>::value || detail::IsVector<T>::value) {
      Put(members_->emplace_back(std::string(key), nullptr).second, value);
    } else {
      // Built in place: the field most records are made of.
      members_->emplace_back(std::string(key), value);
    }
  }
  template <typename T>
  void OmitEmpty(std::string_view key, const T& value) {
    if (!IsEmpty(value)) (*this)(key, value);
  }
  template <typename T>
  void Required(std::string_view key, const T& value) {
    (*this)(key, value);
  }

 private:
  Value::object_t* members_;
};

// Writes one field's value as text, as Put and Dump together write it.
template <typename T>
void Append(TextOut& out, const T& value);

template <typename T>
void Append(TextOut& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.Bool(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.Int(value);
  } else if constexpr (std::is_integral_v<T>) {
    out.Uint(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    out.Double(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    out.String(value);
  } else if constexpr (std::is_same_v<T, Time>) {
    out.String(value.FormatRFC3339());
  } else if constexpr (NamedEnum<T>) {
    out.String(EnumText(value));
  } else if constexpr (kIsEnumOrText<T>) {
    out.String(value.Text());
  } else if constexpr (std::is_same_v<T, Value>) {
    out.AppendValue(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      Append(out, *value);
    } else {
      out.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    out.Raw('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.Raw(',');
      first = false;
      Append(out, static_cast<const typename T::value_type&>(item));
    }
    out.Raw(']');
  } else if constexpr (requires { AppendJSON(out, value); }) {
    AppendJSON(out, value);
  } else {
    // Anything else through its to_json, as the Value writer does.
    out.AppendValue(Value(value));
  }
}

// The visitor that writes a field list as JSON text: the same object the
// Writer makes, without the Value in between.
class TextWriter {
 public:
  explicit TextWriter(TextOut& out) : out_(out) { out_.Raw('{'); }
  // Closes the object.
  void Finish() { out_.Raw('}'); }

  template <typename T>
  void operator()(std::string_view key, const T& value) {
    if (!first_) out_.Raw(',');
    first_ = false;
    out_.String(key);
    out_.Raw(':');
    Append(out_, value);
  }
  template <typename T>
  void OmitEmpty(std::string_view key, const T& value) {
    if (!IsEmpty(value)) (*this)(key, value);
  }
  template <typename T>
  void Required(std::string_view key, const T& value) {
    (*this)(key, value);
  }

 private:
  TextOut& out_;
  bool first_ = true;
};

namespace detail {
template <typename T>
Status readFieldAt(TextReader& in, void* field) {
  return ReadValue(in, *static_cast<T*>(field));
}

// The visitor that makes a record's field table (for TextReader) from its
// field list, run once over a record of the type.
class FieldTableBuilder {
 public:
  FieldTableBuilder(const void* record, size_t size, ValueReadFunction readFromValue)
      : record_(static_cast<const char*>(record)), size_(size), readFromValue_(readFromValue) {}

  template <typename T>
  void operator()(std::string_view key, T& field) {
    add(key, field, false);
  }
  template <typename T>
  void OmitEmpty(std::string_view key, T& field) {
    add(key, field, false);
  }
  template <typename T>
  void Required(std::string_view key, T& field) {
    add(key, field, true);
  }

  FieldTable take() {
    if (outside_) table_.readFromValue = readFromValue_;
    return std::move(table_);
  }

 private:
  template <typename T>
  void add(std::string_view key, T& field, bool required) {
    const char* at = reinterpret_cast<const char*>(std::addressof(field));
    // Compared as integers: a value outside the record is not part of it.
    const auto address = reinterpret_cast<uintptr_t>(at);
    const auto start = reinterpret_cast<uintptr_t>(record_);
    if (address < start || address - start + sizeof(T) > size_) outside_ = true;
    if (required) table_.required.push_back(table_.fields.size());
    table_.fields.push_back(FieldEntry{std::string(key), static_cast<size_t>(address - start), &readFieldAt<T>,
                                       required, required ? typeName<T>() : std::string_view()});
  }

  const char* record_;
  size_t size_;
  ValueReadFunction readFromValue_;
  bool outside_ = false;
  FieldTable table_;
};

// The field table of T, made once from describeFields(record, builder).
template <typename T, typename F>
const FieldTable& fieldTableOf(F describeFields) {
  static const FieldTable table = [&] {
    T record{};
    FieldTableBuilder builder(&record, sizeof(T), &readValueInto<T>);
    describeFields(record, builder);
    return builder.take();
  }();
  return table;
}
}  // namespace detail

// The visitor that reads a field list from a JSON object (or null, which
// reads as a record without keys) through an ObjectReader.
class Reader {
 public:
  explicit Reader(const Value& in) : reader_(in) {}

  template <typename T>
  void operator()(std::string_view key, T& value) {
    reader_.Read(key, value);
  }
  template <typename T>
  void OmitEmpty(std::string_view key, T& value) {
    reader_.Read(key, value);
  }
  template <typename T>
  void Required(std::string_view key, T& value) {
    reader_.ReadRequired(key, value);
  }

  // The first failure, as ObjectReader::Finish gives it.
  Status Finish() const { return reader_.Finish(); }

 private:
  ObjectReader reader_;
};

}  // namespace base::json

// Opens the field list of Type: `r` is the record, `v` the visitor.
#define TAVIK_JSON_FIELDS(Type)                                 \
  template <typename R, typename V>                             \
    requires std::same_as<std::remove_const_t<R>, Type>         \
  void describe(R& r, V& v)

// Defines to_json and AppendJSON from the field list of Type. A file-local
// record may use only one of them (Encode takes AppendJSON).
#define TAVIK_JSON_WRITER(Type)                                                  \
  [[maybe_unused]] void to_json(::base::json::Value& j, const Type& value) {     \
    ::base::json::FieldCounter counter;                                          \
    describe(value, counter);                                                    \
    ::base::json::Writer writer(j, counter.Count());                             \
    describe(value, writer);                                                     \
  }                                                                              \
  [[maybe_unused]] void AppendJSON(::base::json::TextOut& out, const Type& value) { \
    ::base::json::TextWriter writer(out);                                        \
    describe(value, writer);                                                     \
    writer.Finish();                                                             \
  }

// The field table of Type (for TextReader::ReadRecord), from its field list.
#define TAVIK_JSON_FIELD_TABLE(Type)                  \
  ::base::json::detail::fieldTableOf<Type>(           \
      [](Type& r, ::base::json::detail::FieldTableBuilder& b) { describe(r, b); })

// Defines FromJSON and ReadJSON from the field list of Type; both read into
// value in place.
#define TAVIK_JSON_READER(Type)                                                      \
  [[maybe_unused]] ::base::Status FromJSON(const ::base::json::Value& j, Type& value) { \
    ::base::json::Reader reader(j);                                                  \
    describe(value, reader);                                                         \
    return reader.Finish();                                                          \
  }                                                                                  \
  [[maybe_unused]] ::base::Status ReadJSON(::base::json::TextReader& in, Type& value) { \
    return in.ReadRecord(&value, TAVIK_JSON_FIELD_TABLE(Type));                      \
  }

// Defines both to_json and FromJSON of Type from its field list.
#define TAVIK_JSON_RECORD(Type) \
  TAVIK_JSON_WRITER(Type)       \
  TAVIK_JSON_READER(Type)
