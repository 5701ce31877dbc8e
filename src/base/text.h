// Text helpers whose behaviour the formats of the programs depend on.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Go's %q: double quotes around the text; backslash, double quote and control
// characters escaped (\a \b \f \n \r \t \v, else \xNN / \uNNNN / \UNNNNNNNN);
// printable Unicode kept; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view text);

// Removes leading and trailing Unicode white space (Go's strings.TrimSpace:
// ASCII \t \n \v \f \r and blank, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view text);

std::string ToUpperASCII(std::string_view text);
std::string ToLowerASCII(std::string_view text);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);
std::vector<std::string> Split(std::string_view text, std::string_view separator);

// True when text is valid UTF-8.
bool ValidUTF8(std::string_view text);
// Text with every invalid UTF-8 sequence replaced by U+FFFD, one per maximal
// invalid subpart (as the JSON writer does), not one per run of bad bytes.
std::string ToValidUTF8(std::string_view text);
// The longest prefix of text that holds at most maxBytes bytes and does not
// cut a UTF-8 sequence.
std::string_view TruncateUTF8(std::string_view text, size_t maxBytes);

// Go's url.QueryEscape (blanks become "+") and url.PathEscape.
std::string QueryEscape(std::string_view text);
std::string PathEscape(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string HexLower(std::string_view bytes);

}  // namespace base
