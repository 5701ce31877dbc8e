// The connections behind Client: the Discord Social SDK transport and the IPC
// socket transport, with the platform pieces each of them stands on.
//
// Thread safety: a Transport is safe to use from any thread. The Client
// serialises its sends; close() may come from another thread at any time and
// wakes a send that waits.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "discordrpc/client.h"

namespace discordrpc::detail {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Status clearActivity() = 0;
  // Ends the connection and what belongs to it; later calls fail.
  virtual base::Status close() = 0;
  virtual ::discordrpc::Diagnostics diagnostics() = 0;
  virtual base::Status setActivity(const Activity& activity) = 0;
  // True once the connection is gone for good (the peer went away), so that
  // only a new transport can publish again.
  virtual bool broken() { return false; }
};

// The SDK transport, else the IPC transport; when both fail,
// "Discord Social SDK: <why>; legacy IPC: <why>".
base::Result<std::unique_ptr<Transport>> makeTransport(const std::string& applicationID, const ClientOptions& options);
base::Result<std::unique_ptr<Transport>> makePartnerTransport(const std::string& applicationID,
                                                              const ClientOptions& options);
base::Result<std::unique_ptr<Transport>> makeLegacyTransport(const std::string& applicationID,
                                                             const ClientOptions& options);

// --- Finding the SDK library (portable) ---

struct SDKSearch {
  std::optional<std::string> environmentPath{};  // NVACARS_DISCORD_SDK_PATH
  std::filesystem::path executableFolder{};    // empty when unknown
  std::filesystem::path programsFolder{};      // empty when none
  // Whether the file system folds letter case, so that two spellings that
  // differ only in case name one file.
  bool caseInsensitiveNames = false;
};

SDKSearch searchFromOptions(const ClientOptions& options);

// The cleaned, absolute candidate paths in search order, without repeats.
// The current working folder is not searched: a library planted there would
// run inside the program.
std::vector<std::filesystem::path> partnerSDKCandidates(const SDKSearch& search);

// The first candidate that exists and is not a folder, else
// "<library> was not found; checked: <paths joined by "; ">".
base::Result<std::filesystem::path> findPartnerSDK(const SDKSearch& search);

// --- Platform pieces (the *_linux.cpp files) ---

// Checks that the library file is built for this process's architecture.
base::Status validatePartnerSDKArchitecture(const std::filesystem::path& path);

// A loaded shared library; destroying it unloads it.
class Library {
 public:
  virtual ~Library() = default;
  // The exported symbol, or the platform's reason why it is missing.
  virtual base::Result<void*> symbol(const char* name) = 0;
};
base::Result<std::unique_ptr<Library>> openLibrary(const std::filesystem::path& path);

// One IPC connection to the Discord desktop client.
class Connection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~Connection() = default;
  // Writes all bytes before the deadline; a peer that has gone gives an
  // error, never a signal.
  virtual base::Status writeAll(std::string_view data, Deadline deadline) = 0;
  // Reads exactly n bytes, before the deadline when one is given.
  virtual base::Status readFull(char* out, size_t n, std::optional<Deadline> deadline) = 0;
  // Wakes a blocked reader; later reads and writes fail.
  virtual void shutdown() = 0;
};

// The IPC endpoints in the order they are tried (discord-ipc-0 to -9).
std::vector<std::string> legacyEndpoints(const Platform& platform);
// Connects to the endpoint before the deadline. Only a socket of this user
// counts: a symbolic link, another file or another user's socket is refused
// with "connect <endpoint>: not a socket owned by this user".
base::Result<std::unique_ptr<Connection>> openLegacyEndpoint(const std::string& endpoint,
                                                             Connection::Deadline deadline);

// This process's id, as the IPC commands name it.
int64_t currentProcessID();

}  // namespace discordrpc::detail
