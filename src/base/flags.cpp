/*
 * Defines and parses command line flags in the manner of Go's flag package, down to its error
 * texts and help layout. Each definition stores the default in the target and records a Flag with
 * an untyped pointer plus a Kind, and the Kind alone decides which type parse casts that pointer
 * back to. Parsing goes left to right and writes each value at once, so values set before a faulty
 * argument stay set. Failures go through fail, which prints the message and the usage and returns
 * a FlagError with the same message; a help request prints the usage and returns kFlagHelp.
 */
#include "base/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace base {

const Error kFlagHelp = Error::Sentinel("flag: help requested");

// Is also looks through wrapping, so a wrapped help request still exits with 0; any other error
// gives 2.
int FlagExitCode(const Error& err) { return Is(err, kFlagHelp) ? 0 : 2; }

namespace {

// Go's strconv error kinds as the flag package reports them.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Go's underscoreOK: "_" only between digits or after a base prefix.
bool underscoreOK(std::string_view s) {
  // Holds the class of the last character: '^' for the start, '0' for a digit or base prefix, '_'
  // for an underscore and '!' for anything else. "0x_1f" passes because the prefix counts as a
  // digit; "1__2", "_1" and "1_" do not.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseInt(text, 0, 64); the error is one of the two kinds above.
std::expected<int64_t, std::string_view> parseInt(std::string_view text) {
  if (text.empty()) return std::unexpected(kParseError);
  const std::string_view whole = text;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(kParseError);
  }
  unsigned base = 10;
  if (text[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" therefore falls through to
    // octal, where 'x' is no valid digit and gives a parse error. "010" is 8, and a lone "0"
    // leaves no digits and stays 0.
    if (text.size() >= 3 && lower(text[1]) == 'b') {
      base = 2;
      text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'o') {
      base = 8;
      text.remove_prefix(2);
    } else if (text.size() >= 3 && lower(text[1]) == 'x') {
      base = 16;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : text) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters up to 'z' get values from 10 to 35; the comparison with the base below rejects
      // those that do not belong.
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::unexpected(kParseError);
    }
    if (digit >= base) return std::unexpected(kParseError);
    // The scan goes on after an overflow, so a bad character further on is still reported as a
    // parse error and not as a range error.
    if (overflow) continue;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 with n =
    // 1844674407370955161, digit 5 still fits and digit 6 does not.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / base) {
      overflow = true;
      continue;
    }
    n = n * base + digit;
  }
  // The check gets the text with its sign and prefix, because an underscore right after a prefix
  // is allowed.
  if (underscores && !underscoreOK(whole)) return std::unexpected(kParseError);
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (overflow || (!negative && n >= kLimit) || (negative && n > kLimit)) return std::unexpected(kRangeError);
  // The magnitude 2^63 is valid only with a minus sign. It has no positive int64_t counterpart to
  // negate, so the minimum is returned directly.
  if (negative) return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// strconv.ParseBool.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)), output_(&std::cerr) {}

void FlagSet::define(Kind kind, void* target, std::string name, std::string defaultText, std::string usage) {
  // A duplicate name is a programming error and ends the process, so parse can rely on names being
  // unique.
  if (find(name) != nullptr) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(defaultText), kind, target, false, {}});
}

void FlagSet::StringVar(std::string* target, std::string name, std::string defaultValue, std::string usage) {
  *target = defaultValue;
  // The target has already received its copy of the default; moving the string first would leave
  // the target with a moved-from value.
  define(Kind::kString, target, std::move(name), std::move(defaultValue), std::move(usage));
}

void FlagSet::IntVar(int64_t* target, std::string name, int64_t defaultValue, std::string usage) {
  *target = defaultValue;
  define(Kind::kInt, target, std::move(name), std::to_string(defaultValue), std::move(usage));
}

void FlagSet::BoolVar(bool* target, std::string name, bool defaultValue, std::string usage) {
  *target = defaultValue;
  define(Kind::kBool, target, std::move(name), defaultValue ? "true" : "false", std::move(usage));
}

// Unlike the other kinds this leaves the target as it is: parsing appends to whatever the list
// already holds, once per occurrence of the flag.
void FlagSet::StringListVar(std::vector<std::string>* target, std::string name, std::string usage) {
  define(Kind::kStringList, target, std::move(name), "", std::move(usage));
}

std::string* FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  // The pointer refers to storage inside this FlagSet and is valid no longer than the set.
  // ownedStrings_ must therefore keep its elements in place when it grows.
  std::string* target = &ownedStrings_.emplace_back();
  StringVar(target, std::move(name), std::move(defaultValue), std::move(usage));
  return target;
}

int64_t* FlagSet::Int(std::string name, int64_t defaultValue, std::string usage) {
  int64_t* target = &ownedInts_.emplace_back();
  IntVar(target, std::move(name), defaultValue, std::move(usage));
  return target;
}

bool* FlagSet::Bool(std::string name, bool defaultValue, std::string usage) {
  bool* target = &ownedBools_.emplace_back();
  BoolVar(target, std::move(name), defaultValue, std::move(usage));
  return target;
}

// The stream is not owned and must stay alive for as long as Parse may print to it.
void FlagSet::SetOutput(std::ostream* output) { output_ = output; }

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  return const_cast<FlagSet*>(this)->find(name);
}

// Tells a flag given with its default value apart from one that was not given.
bool FlagSet::IsSet(std::string_view name) const {
  const Flag* f = find(name);
  return f != nullptr && f->set;
}

std::vector<FlagSet::ValuePlace> FlagSet::ValuePlaces(std::string_view name) const {
  const Flag* f = find(name);
  return f == nullptr ? std::vector<ValuePlace>{} : f->places;
}

Error FlagSet::fail(FlagError::Problem problem, std::string_view flag, std::string message) {
  *output_ << message << '\n' << Usage();
  output_->flush();
  return Error::FromDetail(std::make_shared<FlagError>(problem, std::string(flag), std::move(message)));
}

Status FlagSet::Parse(std::span<const std::string> arguments) { return parse(arguments, 0); }

Status FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  // Starting at 1 makes the recorded places match argv, whose first entry, the program name, is
  // skipped above.
  return parse(arguments, 1);
}

Status FlagSet::parse(std::span<const std::string> arguments, size_t indexBase) {
  // Only the remaining arguments are reset. Set marks, places and list values add up over repeated
  // calls, and after a failure the rest stays empty.
  rest_.clear();
  size_t i = 0;
  while (i < arguments.size()) {
    const std::string& arg = arguments[i];
    // A lone "-" and the first argument without a dash end the flags and stay among the remaining
    // arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(fail(FlagError::Problem::kBadSyntax, arg, "bad flag syntax: " + arg));
    }
    const size_t argIndex = i++;
    std::optional<std::string_view> value;
    size_t valueOffset = 0;
    // Splits at the first '=' only: "--out=a=b" gives the name "out", the value "a=b" and the
    // offset 2 + 3 + 1 = 6.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      valueOffset = dashes + eq + 1;
      name = name.substr(0, eq);
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Checked after the lookup, so a program can define its own "help" or "h".
      if (name == "help" || name == "h") {
        *output_ << Usage();
        output_->flush();
        return Fail(kFlagHelp);
      }
      return Fail(fail(FlagError::Problem::kUndefined, name, fmt::format("flag provided but not defined: -{}", name)));
    }
    size_t valueArgument = argIndex;
    // A boolean does not take the next argument: in "-v false" the flag becomes true and "false"
    // ends the flags. Only "-v=false" turns it off.
    if (flag->kind == Kind::kBool) {
      bool v = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed) {
          return Fail(fail(FlagError::Problem::kBadValue, name,
                           fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name, kParseError)));
        }
        v = *parsed;
      }
      *static_cast<bool*>(flag->target) = v;
    } else {
      // The next argument is taken even if it starts with a dash, so "-n -5" sets -5. "-n=" counts
      // as a value that is present but empty.
      if (!value && i < arguments.size()) {
        valueArgument = i;
        valueOffset = 0;
        value = arguments[i++];
      }
      if (!value) {
        return Fail(fail(FlagError::Problem::kNoValue, name, fmt::format("flag needs an argument: -{}", name)));
      }
      if (flag->kind == Kind::kString) {
        *static_cast<std::string*>(flag->target) = std::string(*value);
      } else if (flag->kind == Kind::kStringList) {
        static_cast<std::vector<std::string>*>(flag->target)->emplace_back(*value);
      } else {
        auto parsed = parseInt(*value);
        if (!parsed) {
          return Fail(fail(FlagError::Problem::kBadValue, name,
                           fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, parsed.error())));
        }
        *static_cast<int64_t*>(flag->target) = *parsed;
      }
    }
    flag->set = true;
    // A bare boolean has no value text and so records no place, although it is marked as set.
    if (value) flag->places.push_back(ValuePlace{valueArgument + indexBase, valueOffset});
  }
  rest_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return Ok();
}

std::string FlagSet::Usage() const {
  std::string out = program_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", program_);
  return out + Defaults();
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A back-quoted word in the usage names the value; else the type does.
    std::string usage = f->usage;
    std::string valueName;
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        valueName = usage.substr(open + 1, close - open - 1);
        // The quotes go but the word stays: "write to `file` now" gives the name "file" and the
        // text "write to file now".
        usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
      }
    }
    // An empty pair of back quotes changes the usage text, which suppresses the type name as well.
    if (valueName.empty() && usage == f->usage) {
      valueName = f->kind == Kind::kInt ? "int" : f->kind == Kind::kBool ? "" : "string";
    }
    if (!valueName.empty()) line += " " + valueName;
    // Go keeps a one-letter boolean's usage on its line; four blanks before
    // the tab align for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // A default equal to the type's zero value is left out of the help; string lists have an empty
    // default and so never show one.
    const bool zero = f->kind == Kind::kInt    ? f->defaultText == "0"
                      : f->kind == Kind::kBool ? f->defaultText == "false"
                                               : f->defaultText.empty();
    if (!zero) {
      line += f->kind == Kind::kString ? fmt::format(" (default {})", Quote(f->defaultText))
                                       : fmt::format(" (default {})", f->defaultText);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace base
