// Command-line flags read the way Go's flag package reads them, so that the
// programs' usage texts and error messages are the familiar ones.
//
//   -name=value, -name value, --name=value, --name value   text and integer flags
//   -name, -name=true, -name=false                          boolean flags
//
// A list flag may be given any number of times and keeps every value.
//
// Parsing stops at the first argument that is not a flag ("-" alone counts as
// one) or just after "--"; the rest is left in Args(). An unknown flag, a
// missing value or a bad value prints the message and the usage to the output
// (stderr unless changed) and fails with a FlagError; -h or -help, unless
// defined, prints only the usage and fails with kFlagHelp.
//
// Thread safety: a FlagSet is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// Parse's error for -h or -help when no such flag is defined.
extern const Error kFlagHelp;  // "flag: help requested"

// The exit code a program ends with after a failed Parse: 0 for a help
// request, 2 for every other failure.
int FlagExitCode(const Error& err);

// What a failed Parse found (every failure but a help request carries one),
// for a program that words its own messages. The text is the message Parse
// printed.
class FlagError final : public ErrorDetail {
 public:
  enum class Problem {
    kBadSyntax,  // as "---x" or "-=x"
    kUndefined,  // no flag of that name
    kNoValue,    // a text, integer or list flag came last, without its value
    kBadValue,   // the value is no integer or no boolean
  };
  FlagError(Problem problem, std::string flag, std::string message)
      : Kind(problem), Flag(std::move(flag)), Message(std::move(message)) {}
  std::string Text() const override { return Message; }

  Problem Kind;
  std::string Flag;  // the name as given, without dashes or value; for kBadSyntax the argument
  std::string Message;
};

class FlagSet {
 public:
  // program names the set in the usage ("Usage of <program>:"); an empty
  // name gives "Usage:".
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag that stores into *target, which starts with the default
  // and must outlive the set. Usage may name the value's kind in back quotes
  // ("path to the `file`"), which the listing then shows instead of the
  // type. Defining a name twice is a programming error (it aborts).
  void StringVar(std::string* target, std::string name, std::string defaultValue, std::string usage);
  void IntVar(int64_t* target, std::string name, int64_t defaultValue, std::string usage);
  void BoolVar(bool* target, std::string name, bool defaultValue, std::string usage);
  // A list flag: each time it is given, its value is appended to *target,
  // which keeps what it held before (the defaults).
  void StringListVar(std::vector<std::string>* target, std::string name, std::string usage);

  // The same with storage owned by the set; the pointer stays valid for the
  // set's life.
  std::string* String(std::string name, std::string defaultValue, std::string usage);
  int64_t* Int(std::string name, int64_t defaultValue, std::string usage);
  bool* Bool(std::string name, bool defaultValue, std::string usage);

  // Where messages and the usage go; std::cerr by default.
  void SetOutput(std::ostream* output);

  // Reads the flags from arguments (without the program name). Integers are
  // read as Go's strconv.ParseInt with base 0 (sign, 0x / 0o / 0b / leading 0
  // prefixes, "_" between digits); booleans as strconv.ParseBool. Fails with
  // the message printed (for example "flag provided but not defined: -x"),
  // or with kFlagHelp.
  Status Parse(std::span<const std::string> arguments);
  // The same for main's argc and argv (argv[0] is the program and skipped).
  Status Parse(int argc, const char* const* argv);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  // Where the values given for a flag stood, so that a program can wipe a
  // secret from its argv: the argument's index (into argv for the argc/argv
  // form, which counts the program as 0; else into arguments) and the
  // value's first byte within it (after the "=", or 0 for a value given as
  // the next argument). One entry per time the flag was given.
  struct ValuePlace {
    size_t argument = 0;
    size_t offset = 0;
    friend bool operator==(const ValuePlace&, const ValuePlace&) = default;
  };
  std::vector<ValuePlace> ValuePlaces(std::string_view name) const;

  // "Usage of <program>:\n" followed by Defaults().
  std::string Usage() const;
  // The listing of every flag, sorted by name, as Go's PrintDefaults: "  -name
  // type", then on a new line four blanks, a tab and the usage; a one-letter
  // boolean flag keeps its usage on its own line after a tab. A default other
  // than the zero value follows as " (default \"text\")" or " (default 5)".
  std::string Defaults() const;

 private:
  enum class Kind { kString, kInt, kBool, kStringList };
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    Kind kind;
    void* target;
    bool set = false;
    std::vector<ValuePlace> places;
  };

  void define(Kind kind, void* target, std::string name, std::string defaultText, std::string usage);
  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;
  // Prints the message and the usage; the error carries the message.
  Error fail(FlagError::Problem problem, std::string_view flag, std::string message);
  Status parse(std::span<const std::string> arguments, size_t indexBase);

  std::string program_;
  std::ostream* output_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::deque<std::string> ownedStrings_;
  std::deque<int64_t> ownedInts_;
  std::deque<bool> ownedBools_;
};

}  // namespace base
