/*
 * Text helpers in the style of Go's standard library: quoting and splitting UTF-8, trimming and
 * ASCII case folding, hex and Base64, and parsing and writing URLs. One strict decoder serves both
 * quoting and splitting, and one table of rules per URL part, shouldEscape, drives escaping,
 * unescaping and validation, so a change to it moves all three. ParseURL cuts off the fragment,
 * then parseInto peels off scheme, query and authority and decodes what is left as the path. The
 * decoded parts are stored beside a raw spelling where the default escaping would not give the
 * input back, and URL::String uses that spelling again. The code keeps no state between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
// Percent escapes are written in upper case. Parsing compares them with the input byte for byte,
// so "/%c3%a9" differs from the default "/%C3%A9" and its own spelling is kept in RawPath.
constexpr char kUpperHex[] = "0123456789ABCDEF";

// One decoded UTF-8 sequence. Invalid input (a stray continuation byte, an
// overlong form, a surrogate, a value past U+10FFFF, a cut sequence) decodes
// as one invalid byte, as Go's utf8.DecodeRuneInString does.
struct Rune {
  char32_t value = 0;
  // The default width of 1 lets a caller step over a bad byte and go on decoding at the next one,
  // so loops over broken text still end.
  size_t width = 1;
  bool valid = false;
};

// Decodes the sequence that starts at byte i, which must lie inside s. The first byte fixes the
// length, and the range allowed for the second byte rules out overlong forms, surrogates and
// values that are too large. For example E2 82 AC gives 2 << 12 | 2 << 6 | 0x2C = U+20AC with
// width 3.
Rune decodeRune(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  const size_t left = s.size() - i;
  if (b0 < 0x80) return {b0, 1, true};
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  // 0x80 to 0xBF are continuation bytes without a lead, and 0xC0 and 0xC1 could only begin
  // overlong forms of ASCII.
  if (b0 < 0xC2) return {};
  if (b0 < 0xE0) {
    if (left < 2 || !cont(i + 1)) return {};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(i + 1) & 0x3F)), 2, true};
  }
  if (b0 < 0xF0) {
    // After E0 a second byte below A0 would encode a value under U+0800, which fits in two bytes.
    // After ED one above 9F would reach the surrogates from U+D800 on.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left < 3 || !cont(i + 1, lo, hi) || !cont(i + 2)) return {};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F)), 3,
            true};
  }
  if (b0 < 0xF5) {
    // After F0 a second byte below 90 would encode a value under U+10000, which fits in three
    // bytes. After F4 one above 8F would pass U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || !cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return {};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) |
                                  ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F)),
            4, true};
  }
  return {};
}

bool inRange(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

// Unicode's format characters (category Cf).
bool isFormat(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [lo, hi] : kFormat) {
    if (inRange(r, lo, hi)) return true;
  }
  return false;
}

// See Quote in text.h for what this approximation leaves out.
bool isPrint(char32_t r) {
  if (r < 0x20 || inRange(r, 0x7F, 0x9F)) return false;  // C0, DEL, C1
  if (r < 0x7F) return true;
  switch (r) {
    // The spaces and separators outside ASCII count as not printable, so Quote shows them as
    // escapes; the plain blank was already accepted above.
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return false;
    default:
      break;
  }
  if (inRange(r, 0x2000, 0x200A)) return false;  // spaces
  if (inRange(r, 0xD800, 0xDFFF)) return false;  // surrogates
  if (inRange(r, 0xE000, 0xF8FF) || r >= 0xF0000) return false;  // private use (planes 15, 16 too)
  // The mask ignores the lowest bit and the plane, so it catches the last two code points of each
  // plane, such as U+FFFE and U+1FFFF.
  if (inRange(r, 0xFDD0, 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (isFormat(r)) return false;
  return r <= 0x10FFFF;
}

// Writes exactly the given number of digits, highest first, with leading zeros: 0xA0 with 4 digits
// gives "00a0". Higher bits that do not fit are dropped, so the caller picks a width that holds
// the value.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// Go's unicode.IsSpace written as the UTF-8 forms, so a match at either end
// of a text is exactly a decoded space there.
constexpr std::string_view kSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0",                                                      // U+0085, U+00A0
    "\xE1\x9A\x80",                                                              // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",                                                              // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",                              // U+2028, U+2029, U+202F
    "\xE2\x81\x9F",                                                              // U+205F
    "\xE3\x80\x80",                                                              // U+3000
};

// Works on single bytes without the locale. Bytes from 0x80 up pass unchanged, so UTF-8 sequences
// survive the case conversions.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// ---- URL escaping, as Go's net/url ----

enum class Encoding { kPath, kPathSegment, kHost, kUserPassword, kQueryComponent, kFragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Tells whether a byte must be percent-encoded in the given part of a URL. Bytes from 0x80 up
// match no case and fall through to the final true. unescape also uses the kHost rules to decide
// which ASCII characters a host may hold.
bool shouldEscape(unsigned char c, Encoding mode) {
  if (isAlnum(c)) return false;
  // A host keeps these characters as they are, among them the brackets and colons of an IPv6
  // literal and the colon before a port. "/", "?" and "@" are not in the list and end up escaped,
  // since they would end the host or the user information.
  if (mode == Encoding::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Encoding::kPath:
          // "/" stays because a whole path may hold several segments; a "?" would start the query.
          return c == '?';
        case Encoding::kPathSegment:
          // Within a single segment "/" is data and has to be escaped, or it would split the
          // segment in two.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          // These would end the user name, the password or the whole authority when the URL is
          // read again.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        case Encoding::kHost:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A blank becomes "+" in a query only, and a literal "+" there becomes "%2B", so the two stay
    // apart: "a b+c" gives "a+b%2Bc". In a path a blank becomes "%20".
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding for query components ("+" as blank), paths, fragments
// and user information. Hosts take no escapes at all here, so only their
// characters are checked.
Result<std::string> unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (mode == Encoding::kHost) {
      // Bytes from 0x80 up pass, so a host name in UTF-8 is kept as written.
      if (c == '%' || (c < 0x80 && shouldEscape(c, mode))) {
        return Failf("invalid character {} in host name", Quote(s.substr(i, 1)));
      }
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '%') {
      // Both hex digits must be present: "%4" at the end of the text fails, and the error quotes
      // whatever remains of the escape, since substr stops at the end.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return Failf("invalid URL escape {}", Quote(s.substr(i, 3)));
      }
      // "%41" gives 4 << 4 | 1 = 0x41, "A". The result is a raw byte: a decoded NUL, "/" or broken
      // UTF-8 is not refused here.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 3;
      continue;
    }
    // Only a "+" standing in the input turns into a blank; one that came from "%2B" was appended
    // above and stays a plus.
    out += (c == '+' && mode == Encoding::kQueryComponent) ? ' ' : static_cast<char>(c);
    ++i;
  }
  return out;
}

// Checks whether a raw spelling may be written out as it is. It is looser than shouldEscape, so
// "(" in a path passes although escape would encode it. A "%" passes without a look at its digits;
// the callers run unescape afterwards for that.
bool validEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Accepts nothing at all, a lone ":" or ":" with digits. The range is left to checkPort, so
// URL::Hostname and URL::Port can use this to tell a port from the tail of an IPv6 literal.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Go only checks for digits; a port past 65535 names nothing we could reach.
Status checkPort(std::string_view colonPort) {
  bool ok = validOptionalPort(colonPort);
  if (ok && colonPort.size() > 1) {
    std::string_view digits = colonPort.substr(1);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    // With leading zeros gone, more than five digits must exceed 65535. The length test comes
    // first so that the sum stays at 99999 or less and cannot overflow; ":00080" passes as 80 and
    // ":65536" fails.
    ok = digits.size() <= 5;
    if (ok) {
      uint32_t v = 0;
      for (char c : digits) v = v * 10 + static_cast<uint32_t>(c - '0');
      ok = v <= 65535;
    }
  }
  if (!ok) return Failf("invalid port {} after host", Quote(colonPort));
  return Ok();
}

// Checks host and port together and returns them as one string, brackets included. For
// "[::1]:8080" the port check sees ":8080" and the character check sees "::1".
Result<std::string> parseHost(std::string_view host) {
  if (StartsWith(host, "[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    TAVIK_RETURN_IF_ERROR(checkPort(host.substr(close + 1)));
    std::string_view literal = host.substr(1, close - 1);
    bool colon = false;
    for (char c : literal) {
      if (c == ':') {
        colon = true;
      } else if (unhex(c) < 0 && c != '.') {
        return Failf("invalid IPv6 host {}", Quote(host.substr(0, close + 1)));
      }
    }
    if (!colon) return Failf("invalid IPv6 host {}", Quote(host.substr(0, close + 1)));
    return std::string(host);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    TAVIK_RETURN_IF_ERROR(checkPort(host.substr(colon)));
    // A second colon without brackets leaves unclear where the port starts: "::1:80" could be read
    // either way.
    if (host.substr(0, colon).find(':') != std::string_view::npos) {
      return Failf("invalid host {}: IPv6 addresses need brackets", Quote(host));
    }
  }
  return unescape(host, Encoding::kHost);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

struct Authority {
  std::optional<URLUserinfo> user;
  std::string host;
};

Result<Authority> parseAuthority(std::string_view authority) {
  Authority a;
  // The last "@" divides user information and host, so "u@x@h" has the user "u@x" and the host
  // "h".
  size_t at = authority.rfind('@');
  TAVIK_ASSIGN_OR_RETURN(a.host, parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return a;
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Fail("net/url: invalid userinfo");
  URLUserinfo user;
  // The split happens before decoding, so an escaped colon stays in the name: "a%3Ab:c" gives the
  // user "a:b" and the password "c". "a:" sets an empty password, while "a" sets none.
  size_t colon = info.find(':');
  TAVIK_ASSIGN_OR_RETURN(user.Username, unescape(info.substr(0, colon), Encoding::kUserPassword));
  if (colon != std::string_view::npos) {
    TAVIK_ASSIGN_OR_RETURN(user.Password, unescape(info.substr(colon + 1), Encoding::kUserPassword));
  }
  a.user = std::move(user);
  return a;
}

// The scheme, when text starts with one, and the rest after its ":".
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter. With a digit or sign in front the text counts as having
      // no scheme, which is no error yet.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{text.substr(0, i), text.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, text};
}

// Fills url from text whose fragment is already cut off. The order matters: the query goes before
// the authority and path are looked at, so slashes and colons behind "?" do not count. On failure
// url may be partly filled, and ParseURL then drops it.
Status parseInto(URL& url, std::string_view text) {
  if (text == "*") {
    url.Path = "*";
    return Ok();
  }
  TAVIK_ASSIGN_OR_RETURN(auto parts, splitScheme(text));
  url.Scheme = ToLowerASCII(parts.first);
  std::string_view rest = parts.second;
  // "/a?" has an empty query, which RawQuery alone could not tell from no query; ForceQuery makes
  // String write the "?" again. In "/a?b?" the first "?" is not the last character, so the query
  // is "b?".
  if (EndsWith(rest, "?") && rest.find('?') == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!StartsWith(rest, "/")) {
    // With a scheme but no slash, as in "mailto:x", the rest is stored undecoded and there is no
    // host or path.
    if (!url.Scheme.empty()) {
      url.Opaque = std::string(rest);
      return Ok();
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.Scheme.empty() || !StartsWith(rest, "///")) && StartsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    TAVIK_ASSIGN_OR_RETURN(auto a, parseAuthority(authority));
    url.User = std::move(a.user);
    url.Host = std::move(a.host);
  } else if (!url.Scheme.empty() && StartsWith(rest, "/")) {
    url.OmitHost = true;
  }
  TAVIK_ASSIGN_OR_RETURN(url.Path, unescape(rest, Encoding::kPath));
  // Keeps the input's spelling when the default escaping differs. "/a%2Fb" decodes to "/a/b",
  // which would be escaped as "/a/b" and lose the difference between data and separator.
  if (escape(url.Path, Encoding::kPath) != rest) url.RawPath = std::string(rest);
  return Ok();
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    Rune r = decodeRune(text, i);
    if (!r.valid) {
      // A byte that does not decode is shown by its own value and the loop moves on by one, so the
      // bytes after it are still read as text.
      auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      appendHex(out, b, 2);
      ++i;
      continue;
    }
    char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrint(c)) {
      out.append(text.substr(i, r.width));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    i += r.width;
  }
  out += '"';
  return out;
}

// Strips one space per pass, first in front and then behind, until a pass finds none. The result
// is a view into text and lives no longer than its bytes do.
std::string_view TrimSpace(std::string_view text) {
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (std::string_view space : kSpaces) {
      if (StartsWith(text, space)) {
        text.remove_prefix(space.size());
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (std::string_view space : kSpaces) {
      if (EndsWith(text, space)) {
        text.remove_suffix(space.size());
        again = true;
        break;
      }
    }
  }
  return text;
}

std::string ToUpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upperASCII(c);
  return out;
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool EndsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  if (separator.empty()) {
    // One part per UTF-8 sequence (an invalid byte is a part of its own).
    for (size_t i = 0; i < text.size();) {
      size_t width = decodeRune(text, i).width;
      parts.emplace_back(text.substr(i, width));
      i += width;
    }
    return parts;
  }
  // Each separator found ends a part, so n of them give n + 1 parts: "a,,b" gives "a", "" and "b".
  // Empty text gives one empty part here but none with an empty separator.
  for (;;) {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.emplace_back(text);
  return parts;
}

std::string QueryEscape(std::string_view text) { return escape(text, Encoding::kQueryComponent); }

std::string PathEscape(std::string_view text) { return escape(text, Encoding::kPathSegment); }

Result<std::string> QueryUnescape(std::string_view text) { return unescape(text, Encoding::kQueryComponent); }

Result<std::string> PathUnescape(std::string_view text) { return unescape(text, Encoding::kPathSegment); }

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 0xF];
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // The one or two bytes left over are padded with zero bits, and "=" fills the group to four
  // characters: "Ma" gives "TWE=", "M" gives "TQ==".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view host = Host;
  size_t colon = host.rfind(':');
  // The last colon counts as a port only if digits or nothing follow it. In "[::1]" it is followed
  // by "1]", so the host stays whole and just loses its brackets below.
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) host = host.substr(0, colon);
  if (StartsWith(host, "[") && EndsWith(host, "]")) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host = Host;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    return std::string(host.substr(colon + 1));
  }
  // An absent port and a bare ":" both give an empty string.
  return "";
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && validEncoded(RawPath, Encoding::kPath)) {
    auto p = unescape(RawPath, Encoding::kPath);
    // The raw spelling is used only while it still decodes to Path, so a caller that changes Path
    // alone gets the new path escaped afresh.
    if (p && *p == Path) return RawPath;
  }
  // The default rules would turn this into "%2A".
  if (Path == "*") return "*";
  return escape(Path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, Encoding::kFragment)) {
    auto f = unescape(RawFragment, Encoding::kFragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return escape(Fragment, Encoding::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) out += "//";
        if (User) {
          out += escape(User->Username, Encoding::kUserPassword);
          if (User->Password) {
            out += ':';
            out += escape(*User->Password, Encoding::kUserPassword);
          }
          out += '@';
        }
        out += escape(Host, Encoding::kHost);
      }
    }
    std::string path = EscapedPath();
    // A relative path straight after the host would read as part of the host name.
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    if (out.empty()) {
      // A first segment with ":" would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      return Fail(Error::New(fmt::format("parse {}: net/url: invalid control character in URL", Quote(text))));
    }
  }
  std::string_view beforeFragment = text;
  std::string_view fragment;
  // The fragment is cut at the first "#" before anything else is split, so "?" or "/" inside it
  // stays there. An empty fragment leaves no trace, and String writes no "#" for it.
  size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    beforeFragment = text.substr(0, hash);
    fragment = text.substr(hash + 1);
  }
  URL url;
  if (auto st = parseInto(url, beforeFragment); !st) {
    return Fail(Error::New(fmt::format("parse {}: {}", Quote(beforeFragment), st.error().Text())));
  }
  if (!fragment.empty()) {
    auto f = unescape(fragment, Encoding::kFragment);
    if (!f) return Fail(Error::New(fmt::format("parse {}: {}", Quote(text), f.error().Text())));
    url.Fragment = std::move(*f);
    if (escape(url.Fragment, Encoding::kFragment) != fragment) url.RawFragment = std::string(fragment);
  }
  return url;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  Result<URL> first = ParseURL(a);
  Result<URL> second = ParseURL(b);
  // Text that does not parse or has no host matches nothing, not even itself.
  if (!first || !second || first->Host.empty() || second->Host.empty()) return false;
  return EqualFoldASCII(first->Scheme, second->Scheme) && EqualFoldASCII(first->Host, second->Host);
}

bool HostWithin(std::string_view host, std::string_view domain) {
  if (host.empty() || domain.empty()) return false;
  if (EqualFoldASCII(host, domain)) return true;
  // An address literal has no names below it: "5.1.2.3.4" is not inside
  // 1.2.3.4, and IPv6 literals hold ":".
  bool literal = domain.find(':') != std::string_view::npos ||
                 std::all_of(domain.begin(), domain.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  if (literal || host.find(':') != std::string_view::npos) return false;
  // The byte before the suffix must be a dot with something in front of it: "a.example.com" lies
  // within "example.com", while "badexample.com" and ".example.com" do not.
  return host.size() > domain.size() + 1 && host[host.size() - domain.size() - 1] == '.' &&
         EqualFoldASCII(host.substr(host.size() - domain.size()), domain);
}

}  // namespace base
