// HTTP header lists shared by the HTTP client and server wrappers.
//
// Headers keep the order they were added or received in, repeated fields are
// kept as separate entries, and names are compared without regard to ASCII
// letter case, as HTTP requires.
//
// Thread safety: plain data; concurrent reads are safe, writes need the
// owner's synchronisation.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

struct HttpHeaderField {
  std::string name;
  std::string value;
  bool operator==(const HttpHeaderField&) const = default;
};

class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpHeaderField> fields) : fields_(fields) {}
  explicit HttpHeaders(std::vector<HttpHeaderField> fields) : fields_(std::move(fields)) {}

  // Appends a field, keeping any earlier field of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field with value, at the place
  // of the first one (or at the end when there was none).
  void Set(std::string name, std::string value);
  // Removes every field of that name; returns how many were removed.
  size_t Remove(std::string_view name);

  bool Has(std::string_view name) const;
  // The value of the first field of that name.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value, or an empty text when there is none.
  std::string Value(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<HttpHeaderField>& Fields() const { return fields_; }
  std::vector<HttpHeaderField>::const_iterator begin() const { return fields_.begin(); }
  std::vector<HttpHeaderField>::const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  bool operator==(const HttpHeaders&) const = default;

 private:
  std::vector<HttpHeaderField> fields_;
};

// A header name is a non-empty HTTP token (letters, digits and
// !#$%&'*+-.^_`|~).
bool ValidHeaderName(std::string_view name);
// A header value must not hold CR, LF or NUL: any of them would let a value
// start a header or a request of its own.
bool ValidHeaderValue(std::string_view value);
// A field value without the blanks (spaces and tabs) HTTP allows around it.
std::string_view TrimHeaderBlanks(std::string_view value);

}  // namespace base
