// The command line of the fake-airline program.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "fake-airline/fake_airline.h"

namespace fakeairline {

struct CommandLine {
  Options options;
  bool help = false;
  // End when standard input reaches its end (for scripts that start the
  // service as a child and simply close its input when they are done).
  bool exitOnStdinEOF = false;
};

// Reads the arguments after the program name as base::FlagSet reads flags
// ("--name value", "--name=value", one dash or two; a switch may be given
// "=true" or "=false"). Fails with a sentence that names the option for an
// unknown option, a missing value or a value out of range.
base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The help text.
std::string Usage();

}  // namespace fakeairline
