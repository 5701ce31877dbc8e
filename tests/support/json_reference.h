// What base::json's own reader and writer are checked against: nlohmann's
// parser and serializer, with the house rules applied around them.
//
// The reader must agree with the reference on every input but for two
// deliberate differences, which CompareParse knows about: nesting deeper than
// base::json::kMaxDepth is refused, and a NUL byte is never the end of the
// text (nlohmann stops reading there, so it accepts "[1]\0junk").
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace support {

// nlohmann's parser over text after the two mendings our reader makes while
// reading: invalid UTF-8 replaced by U+FFFD (one per maximal invalid
// subpart) and unpaired surrogate escapes by \ufffd. With firstOnly it stops
// after the first value. A refused text gives a discarded value.
base::json::Value ReferenceParse(std::string_view text, bool firstOnly);

// nlohmann's text (compact for indent < 0), with invalid UTF-8 replaced and
// "<", ">", "&", U+2028, U+2029 escaped. Equal to ours for values without
// floating-point numbers, whose shortest form is written differently.
std::string ReferenceDump(const base::json::Value& value, int indent = -1);

// The same value down to the kinds of numbers (signed, unsigned, double),
// the order of keys and the bits of every double. With sameIntegerKinds
// false, numbers of the same value count as equal whatever their kinds: a
// signed and an unsigned integer (text cannot tell a non-negative int64 from
// a uint64), and a whole double and an integer (a whole double is written
// without a fraction, and "-0" reads back as the integer 0).
bool SameValue(const base::json::Value& a, const base::json::Value& b, bool sameIntegerKinds = true);

bool HasFloat(const base::json::Value& value);

// Levels of nesting: 0 for a scalar, 1 for [] or {"a":1}.
int Depth(const base::json::Value& value);

// Reads text with base::json::Parse (or ParseFirst) and with the reference;
// returns "" when they agree as the file comment says, else what differs.
std::string CompareParse(std::string_view text, bool firstOnly);

// Checks that value is written as the reference writes it (when it has no
// doubles) and that the text, compact and indented, reads back as the same
// value; returns "" or what went wrong.
std::string CompareDump(const base::json::Value& value);

}  // namespace support
