// Enums whose values are words of the records' JSON ("cruise", "warning"):
// each such enum names its words in one table, and everything that turns a
// value into its text or a text into its value reads that table.
//
// Beside the enum, in its namespace (see TAVIK_JSON_ENUM in base/json.h, which
// also gives the enum its JSON form):
//
//   enum class Severity : uint8_t { kUnset, kInfo, kWarning };
//   inline constexpr base::EnumName<Severity> kSeverityNames[] = {
//       {Severity::kUnset, ""}, {Severity::kInfo, "info"}, {Severity::kWarning, "warning"}};
//   TAVIK_JSON_ENUM(Severity, kSeverityNames);
//
// A table lists every value once, in the order of the enum, starting at 0, so
// that a value finds its text by position (the macro checks it at compile
// time). Texts are compared exactly: "Warning" is not "warning".
//
// Thread safety: constant tables and pure functions; EnumOrText is a plain value.
#pragma once

#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

// One row of an enum's table: a value and its text.
template <typename E>
struct EnumName {
  E value;
  std::string_view text;
};

// An enum with a table, found through EnumNames(E) beside it.
template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { EnumNames(e) } -> std::convertible_to<std::span<const EnumName<E>>>;
};

// True when table lists the values 0, 1, 2... in order, each once.
template <typename E, size_t N>
constexpr bool EnumTableInOrder(const EnumName<E> (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(table[i].value) != i) return false;
  }
  return N > 0;
}

// The text of value; "" for a value outside the table (which no value made
// from the enum's names is).
template <NamedEnum E>
constexpr std::string_view EnumText(E value) {
  const std::span<const EnumName<E>> table = EnumNames(value);
  const auto at = static_cast<size_t>(value);
  return at < table.size() ? table[at].text : std::string_view();
}

// The value whose text is exactly text, or nullopt.
template <NamedEnum E>
constexpr std::optional<E> EnumFromText(std::string_view text) {
  for (const EnumName<E>& row : EnumNames(E{})) {
    if (row.text == text) return row.value;
  }
  return std::nullopt;
}

// A value of E as a record holds it that is read from outside the program
// (a file, the network): one of E's values, or a text that names none of
// them, kept exactly as it came, so that the record is written back, sent
// and shown as it was read. Made from a value it is that value.
template <NamedEnum E>
class EnumOrText {
 public:
  constexpr EnumOrText() = default;
  constexpr EnumOrText(E value) : value_(value) {}  // NOLINT: a value is always one

  // The value text names, else text itself.
  static EnumOrText FromText(std::string_view text) {
    EnumOrText out;
    if (const std::optional<E> value = EnumFromText<E>(text)) {
      out.value_ = *value;
    } else {
      out.known_ = false;
      out.unknown_ = std::string(text);
    }
    return out;
  }

  // The value; nullopt when the text named none.
  constexpr std::optional<E> Get() const {
    if (!known_) return std::nullopt;
    return value_;
  }
  // The text, as the table gives it for a value.
  std::string_view Text() const { return known_ ? EnumText(value_) : std::string_view(unknown_); }

  friend bool operator==(const EnumOrText&, const EnumOrText&) = default;
  friend constexpr bool operator==(const EnumOrText& a, E b) { return a.known_ && a.value_ == b; }

 private:
  E value_{};
  bool known_ = true;
  std::string unknown_;  // the text, when it named no value
};

template <typename T>
inline constexpr bool kIsEnumOrText = false;
template <typename E>
inline constexpr bool kIsEnumOrText<EnumOrText<E>> = true;

namespace detail {
// Writes text to os (for the test printers TAVIK_JSON_ENUM defines).
void PrintEnumText(std::string_view text, std::ostream* os);
}  // namespace detail

// Test output shows the text, not the number.
template <NamedEnum E>
void PrintTo(const EnumOrText<E>& value, std::ostream* os) {
  detail::PrintEnumText(value.Text(), os);
}

}  // namespace base
