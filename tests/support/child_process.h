// A program started by a test as its own process, with the environment the
// test gives it and its standard output and error in files, killed when the
// object goes.
//
// Thread safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

class ChildProcess {
 public:
  // Starts program with args (argv[0] is the program) and exactly env
  // ("NAME=value"); stdout and stderr go to the two files.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, std::filesystem::path stdoutFile,
               std::filesystem::path stderrFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the program could not be started.
  bool Started() const { return started_; }
  std::string Stdout() const;
  std::string Stderr() const;
  void Signal(int sig) const;
  // The process id while it runs (and until it was reaped), else -1.
  int Pid() const { return pid_; }
  // True once the process has ended (and was reaped).
  bool Exited();
  // The exit code, -1 after a signal, nullopt when still running after
  // limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int code_ = -1;
  bool started_ = false;
};

}  // namespace support
