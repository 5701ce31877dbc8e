#include "base/json.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace base::json {
namespace {

// Empties v's containers, innermost first, down to a few levels: what a
// record's Value holds. nlohmann's destructor first moves every member of a
// container onto a heap stack, one by one (which keeps deep values from
// using up the call stack), and for a record that takes longer than writing
// or reading it. Anything deeper is left to that destructor.
void release(Value& v, int levels = 4) {
  if (v.is_object()) {
    auto& members = v.get_ref<Value::object_t&>();
    if (levels > 0) {
      for (auto& member : members) release(member.second, levels - 1);
    }
    members.clear();
  } else if (v.is_array()) {
    auto& items = v.get_ref<Value::array_t&>();
    if (levels > 0) {
      for (Value& item : items) release(item, levels - 1);
    }
    items.clear();
  }
}

}  // namespace

Error detail::NestedReadError(std::string path, const Error& cause) {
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

namespace {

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

// The list budget of the read in progress on this thread (see
// ListBudgetScope): a read runs on one thread, its nested lists with it.
struct ListBudget {
  bool active = false;
  size_t left = 0;
};
thread_local ListBudget listBudget;

}  // namespace

std::string ReadError::Text() const {
  if (path_.empty()) return "json: " + cause_.Text();
  return "json: cannot read \"" + path_ + "\": " + cause_.Text();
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
    error_ = detail::NestedReadError("", detail::TypeError(object, "object"));
  }
}

const Value* ObjectReader::Find(std::string_view key) const {
  if (!object_->is_object()) return nullptr;
  // Records read their keys in the order they write them, so the member
  // after the last one found is tried first. Keys are unique in every object
  // the parser or nlohmann's own operations make, so this finds what a
  // search from the start finds.
  const auto& members = object_->get_ref<const Value::object_t&>();
  if (next_ < members.size()) {
    const auto& hinted = *(members.begin() + static_cast<ptrdiff_t>(next_));
    if (hinted.first == key) {
      ++next_;
      return &hinted.second;
    }
  }
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first == key) {
      next_ = static_cast<size_t>(it - members.begin()) + 1;
      return &it->second;
    }
  }
  return nullptr;
}

Status ObjectReader::Finish() const {
  if (error_) return base::Fail(*error_);
  return Ok();
}

void ObjectReader::Fail(std::string_view key, const Error& cause) {
  failed_ = true;
  error_ = detail::NestedReadError(std::string(key), cause);
}

void ObjectReader::FailMissing(std::string_view key) {
  failed_ = true;
  // A required field cannot come from null: the record itself is missing.
  if (object_->is_null()) {
    error_ = detail::NestedReadError("", detail::TypeError(*object_, "object"));
  } else {
    error_ = detail::NestedReadError(std::string(key), Error::New("missing"));
  }
}

namespace detail {

bool IsNull(const Value& v) { return v.is_null(); }
bool IsArray(const Value& v) { return v.is_array(); }
size_t ArraySize(const Value& v) { return v.size(); }
const Value& ArrayAt(const Value& v, size_t i) { return v[i]; }

Error TypeError(const Value& v, std::string_view want) {
  return Error::New(fmt::format("want {}, got {}", want, v.type_name()));
}

Error UnknownEnumText(std::string_view text) { return Error::New("unknown value " + Quote(text)); }

void PutText(Value& v, std::string_view text) { v = std::string(text); }

const std::string* StringOf(const Value& v) { return v.is_string() ? &v.get_ref<const std::string&>() : nullptr; }

Error IndexError(size_t index, const Error& cause) {
  return detail::NestedReadError(fmt::format("[{}]", index), cause);
}

ListBudgetScope::ListBudgetScope(size_t bytes) : owner_(!listBudget.active) {
  if (owner_) listBudget = ListBudget{true, bytes};
}

ListBudgetScope::~ListBudgetScope() {
  if (owner_) listBudget = ListBudget{};
}

Status ChargeList(size_t count, size_t elementBytes) {
  // ReadErrors, so that the text reads "json: ..." also for a bare list.
  if (count > kMaxListElements) {
    return base::Fail(detail::NestedReadError(
        "", Error::New(fmt::format("list of {} elements is longer than the limit of {}", count, kMaxListElements))));
  }
  const size_t bytes = count * elementBytes;  // cannot overflow: both are small
  if (bytes > listBudget.left) {
    return base::Fail(detail::NestedReadError(
        "", Error::New(fmt::format("list of {} elements is too large for the text it was read from", count))));
  }
  listBudget.left -= bytes;
  return Ok();
}

size_t ListBudgetForText(size_t textBytes) {
  constexpr size_t kFloor = size_t{1} << 20;
  return kFloor + 8 * std::min(textBytes, size_t{1} << 40);
}

size_t ListBudgetLeft() { return listBudget.left; }
void SetListBudgetLeft(size_t bytes) { listBudget.left = bytes; }

Status ParseAndReadValue(std::string_view text, bool firstOnly, ValueReadFunction read, void* out) {
  ASSIGN_OR_RETURN(Value v, firstOnly ? ParseFirst(text) : Parse(text));
  ListBudgetScope budget(ListBudgetForText(text.size()));
  Status st = read(v, out);
  release(v);
  return st;
}

std::string WriteAndDump(WriteFunction write, const void* record) {
  Value v;
  write(v, record);
  std::string text = Dump(v);
  release(v);
  return text;
}

}  // namespace detail
}  // namespace base::json

namespace base {
void to_json(json::Value& v, const Time& t) { v = t.FormatRFC3339(); }
}  // namespace base
