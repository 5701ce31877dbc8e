/*
 * Keeps header fields in one vector and scans it from the front, so order and duplicates survive.
 * Get and Values return views into the stored strings, which a later change to the list can leave
 * dangling. The list methods take text unchecked; the validity tests are separate calls.
 */
#include "base/http_header.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace base {

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HttpHeaderField& f) { return EqualFoldASCII(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::move(name), std::move(value)});
    return;
  }
  // Searching from after first keeps first valid through the erase. name is moved only afterwards,
  // because the lambda still compares against it. With A:1, B:2, a:3, setting a to 9 leaves a:9,
  // B:2.
  auto rest = std::remove_if(std::next(first), fields_.end(),
                             [&](const HttpHeaderField& f) { return EqualFoldASCII(f.name, name); });
  fields_.erase(rest, fields_.end());
  first->name = std::move(name);
  first->value = std::move(value);
}

size_t HttpHeaders::Remove(std::string_view name) {
  return std::erase_if(fields_, [&](const HttpHeaderField& f) { return EqualFoldASCII(f.name, name); });
}

bool HttpHeaders::Has(std::string_view name) const { return Get(name).has_value(); }

std::optional<std::string_view> HttpHeaders::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::string HttpHeaders::Value(std::string_view name) const {
  auto v = Get(name);
  // An absent field and an empty value look the same here; Has tells them apart.
  return v ? std::string(*v) : std::string();
}

std::vector<std::string_view> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the searched set; a view built from the bare literal
  // would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view TrimHeaderBlanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Still a view into the caller's text; input of only blanks ends up empty.
  return value;
}

}  // namespace base
