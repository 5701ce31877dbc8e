// Version strings: their form and their order.
//
// A version is valid when, trimmed and with one leading lower-case "v"
// dropped, it is three dot-separated runs of ASCII digits (leading zeros
// allowed), optionally "-" and a pre-release part, optionally "+" and a build
// part, the last two made of ASCII letters, digits, dots and hyphens:
// ^\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$
//
// Thread safety: pure functions; any thread.
#pragma once

#include <string_view>

namespace update {

// True when text, exactly as given, matches the version pattern. Linear in the
// length of text, so a hostile manifest cannot make it recurse or stall.
bool MatchesVersionPattern(std::string_view text);

// The text trimmed of surrounding white space, with one leading lower-case
// "v" dropped: the part of a version string that the pattern judges.
std::string_view StripVersionPrefix(std::string_view text);

// MatchesVersionPattern(StripVersionPrefix(text)).
bool ValidVersion(std::string_view text);

// -1, 0 or 1 as a is older than, equal to or newer than b. Accepts any text,
// valid or not: the three numbers of the core decide first (missing or
// non-numeric parts count as 0, numbers of any length compare by value), then
// a release is newer than any of its pre-releases, then the pre-release
// identifiers pairwise (numeric ones by value and older than alphanumeric
// ones, alphanumeric ones by byte order, a shorter list older when all its
// identifiers matched). The build part takes no part in the order. The order
// is a total preorder: antisymmetric and transitive for every input.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace update
