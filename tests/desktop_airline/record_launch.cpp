// A stand-in for the updater: writes what it was started with into
// "launch-record" beside itself and ends. The record holds, one per line,
// its process id, whether it leads a session of its own ("own" or
// "shared"), its open descriptors (comma-separated), then every argument
// followed by a NUL byte.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = ::atoi(entry->d_name);
      if (fd == own) continue;
      fds += (fds.empty() ? "" : ",") + std::to_string(fd);
    }
    ::closedir(dir);
  }
  std::string record = std::to_string(::getpid()) + "\n";
  record += ::getsid(0) == ::getpid() ? "own\n" : "shared\n";
  record += fds + "\n";
  for (int i = 0; i < argc; ++i) {
    record += argv[i];
    record.push_back('\0');
  }

  std::string self = argv[0];
  const std::string folder = self.substr(0, self.find_last_of('/') + 1);
  const std::string tmp = folder + "launch-record.tmp";
  const int out = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (out < 0) return 1;
  if (::write(out, record.data(), record.size()) != static_cast<ssize_t>(record.size())) return 1;
  ::close(out);
  // Renamed into place, so the test never reads half a record.
  return ::rename(tmp.c_str(), (folder + "launch-record").c_str()) == 0 ? 0 : 1;
}
