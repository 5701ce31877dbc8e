// Text helpers whose behaviour the formats of the programs depend on.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Go's %q: double quotes around the text; backslash, double quote and control
// characters escaped (\a \b \f \n \r \t \v, else \xNN / \uNNNN / \UNNNNNNNN);
// printable Unicode kept; invalid UTF-8 bytes as \xNN (hex digits lower-case).
//
// "Printable" follows Go's letters, marks, numbers, punctuation, symbols and
// the ASCII blank without a full Unicode table: everything counts as
// printable except the C0 and C1 controls and DEL, the white space other than
// the ASCII blank (U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), the format characters (U+00AD, U+200B..U+200F, U+FEFF and
// the rest of Unicode's Cf list), surrogates, private-use code points and
// noncharacters. Unassigned code points are kept as they are, where Go would
// escape them.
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
// The text when it holds at most maxBytes bytes; else its TruncateUTF8 prefix
// followed by "…", so a reader sees that it was cut.
std::string CapText(std::string_view text, size_t maxBytes);

// Go's url.QueryEscape: A-Z a-z 0-9 - _ . ~ kept, blank as "+", every other
// byte as %XX (upper-case hex).
std::string QueryEscape(std::string_view text);
// Go's url.PathEscape, for one path segment: also keeps $ & + : = @, escapes
// "/" ";" "," "?" and blanks (as %20).
std::string PathEscape(std::string_view text);
// Go's url.QueryUnescape: "+" as a blank, %XX (either case of hex) as its
// byte. A "%" without two hex digits after it fails with
// `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view text);
// Go's url.PathUnescape: as QueryUnescape, but "+" stays "+".
Result<std::string> PathUnescape(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string HexLower(std::string_view bytes);
// Standard base64 (RFC 4648 alphabet, "=" padding) of the bytes.
std::string Base64(std::string_view bytes);

// Go's path.Clean: the shortest slash-separated path with the same meaning.
// Doubled "/" collapse, "." elements go, each ".." removes the element before
// it (leading ".." of a relative path stay; "/.." is "/"), a trailing "/"
// goes (except for "/" itself) and an empty result is ".". Purely lexical;
// "\" is an ordinary character.
std::string CleanPath(std::string_view path);

// The user information of a URL (before the "@"), unescaped.
struct URLUserinfo {
  std::string Username;
  std::optional<std::string> Password;  // set when a ":" followed the name

  friend bool operator==(const URLUserinfo&, const URLUserinfo&) = default;
};

// A parsed URL with the parts of Go's url.URL:
//   Scheme:Opaque?RawQuery#Fragment                      (no "/" after the scheme)
//   Scheme://User@Host/Path?RawQuery#Fragment
// Host keeps the port ("example.com:8080", "[::1]:443"); Hostname() and
// Port() split it.
struct URL {
  std::string Scheme;  // lower-cased
  std::string Opaque;  // encoded
  std::optional<URLUserinfo> User;
  std::string Host;      // "host" or "host:port"
  std::string Path;      // unescaped
  std::string RawPath;   // the encoded path when it differs from the default encoding of Path
  bool OmitHost = false; // "scheme:/path": no "//" when written back
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string RawQuery;     // encoded, without "?"
  std::string Fragment;     // unescaped, without "#"
  std::string RawFragment;  // the encoded fragment when it differs from the default encoding

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, or "" when Host names none.
  std::string Port() const;
  // The path as written in a URL (RawPath when it is a valid form of Path).
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The URL written back in its normal form, as Go's URL.String().
  std::string String() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute URL or a relative reference the way Go's url.Parse does,
// a little stricter: control characters anywhere, characters such as blanks
// in the host, a port that is not a number from 0 to 65535, a ":" in a host
// that is not a bracketed IPv6 literal, percent escapes in the host (also
// IPv6 zones) and bad percent escapes are errors, written as
// `parse "<text>": <reason>`.
Result<URL> ParseURL(std::string_view text);

// The same-origin rule of every redirect and address check: both addresses
// parse with a host, their schemes are equal and their hosts are equal, both
// ignoring letter case. The port is part of the host as written, so a default
// port spelled out ("https://a.example:443") is another origin than none.
bool SameOrigin(std::string_view a, std::string_view b);

// host is domain itself or a name below it ("www.api.example" below
// "api.example"), letter case ignored; an IP address literal is only itself.
// Both are host names without port or brackets.
bool HostWithin(std::string_view host, std::string_view domain);

}  // namespace base
