// The IPC transport: the Discord desktop client's local socket, tried at
// discord-ipc-0 to discord-ipc-9. A connection counts only once Discord has
// answered the handshake with the READY event; after that one task reads and
// discards whatever Discord sends (answering its pings). A write that fails,
// also one that stopped part-way through a frame, ends the connection: the
// peer would read the next frame from the middle of the broken one.
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/threads.h"
#include "discordrpc/ipc_frame.h"
#include "discordrpc/transport.h"

namespace discordrpc::detail {
namespace {

using Clock = std::chrono::steady_clock;

base::Result<ipc::Frame> readFrame(Connection& conn, std::optional<Connection::Deadline> deadline) {
  return ipc::ReadFrame([&](char* out, size_t n) { return conn.readFull(out, n, deadline); });
}

class PipeTransport final : public Transport {
 public:
  PipeTransport(std::unique_ptr<Connection> conn, std::string applicationID, const ClientOptions& options)
      : options_(options), file_(std::move(conn)) {
    last_.ApplicationID = std::move(applicationID);
    last_.SDKLoaded = false;
    last_.SDKStatus = "Discord IPC mode";
    reader_ = file_.get();
    tasks_.Start([this](std::stop_token) { readLoop(); });
  }

  ~PipeTransport() override { (void)close(); }

  base::Status setActivity(const Activity& activity) override {
    base::json::Value args = base::json::Value::object();
    args["pid"] = currentProcessID();
    args["activity"] = activity;
    return command(args, true);
  }

  base::Status clearActivity() override {
    base::json::Value args = base::json::Value::object();
    args["pid"] = currentProcessID();
    return command(args, false);
  }

  base::Status close() override {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      conn = std::move(file_);
      last_.Published = false;
    }
    if (conn) conn->shutdown();
    // The reader wakes on the shut-down connection, and so does a writer
    // waiting for room; only once both are done may it go.
    tasks_.StopAndJoin();
    std::lock_guard write(writeMu_);
    conn.reset();
    return base::Ok();
  }

  ::discordrpc::Diagnostics diagnostics() override {
    std::lock_guard lock(mu_);
    return last_;
  }

  bool broken() override { return readerEnded_.load() || writeFailed_.load(); }

 private:
  base::Status command(const base::json::Value& args, bool publishes) {
    base::json::Value frame = base::json::Value::object();
    frame["cmd"] = "SET_ACTIVITY";
    frame["args"] = args;
    frame["nonce"] = std::to_string(nonce_.fetch_add(1) + 1);
    auto st = writePacket(ipc::kFrame, base::json::Dump(frame));
    std::lock_guard lock(mu_);
    if (!st) {
      last_.LastError = st.error().Text();
      return st;
    }
    last_.Published = publishes;
    if (publishes) last_.LastUpdate = options_.clock->Now();
    last_.LastError.clear();
    return base::Ok();
  }

  base::Status writePacket(uint32_t opcode, std::string_view payload) {
    std::lock_guard lock(writeMu_);
    Connection* conn;
    {
      std::lock_guard state(mu_);
      conn = file_.get();
    }
    if (conn == nullptr || broken()) return base::Fail("discord RPC pipe is closed");
    auto st = conn->writeAll(ipc::EncodeFrame(opcode, payload), Clock::now() + options_.timings.writeTimeout);
    if (!st) {
      writeFailed_.store(true);
      conn->shutdown();
    }
    return st;
  }

  void readLoop() {
    // The connection outlives this task: close() joins the task before it
    // drops the connection.
    Connection* conn = reader_;
    while (true) {
      auto frame = readFrame(*conn, std::nullopt);
      if (!frame || frame->opcode == ipc::kClose) break;
      if (frame->opcode == ipc::kPing) {
        // Discord closes connections that leave its pings unanswered.
        if (!writePacket(ipc::kPong, frame->payload)) break;
      }
    }
    readerEnded_.store(true);
  }

  const ClientOptions options_;
  std::mutex writeMu_;  // serialises writes to the connection
  std::mutex mu_;       // guards file_ and last_
  std::unique_ptr<Connection> file_;
  ::discordrpc::Diagnostics last_;
  Connection* reader_ = nullptr;  // the reading task's connection, set before it starts
  std::atomic<bool> readerEnded_{false};
  std::atomic<bool> writeFailed_{false};
  std::atomic<uint64_t> nonce_{0};
  base::TaskGroup tasks_;  // the reading task
};

}  // namespace

base::Result<std::unique_ptr<Transport>> makeLegacyTransport(const std::string& applicationID,
                                                             const ClientOptions& options) {
  std::optional<base::Error> lastFailure;
  for (const std::string& endpoint : legacyEndpoints(options.platform)) {
    // One limit for connecting and the handshake's answer: a listener whose
    // queue is full must not hold the caller up for longer.
    const auto deadline = Clock::now() + options.timings.handshakeTimeout;
    auto conn = openLegacyEndpoint(endpoint, deadline);
    if (!conn) {
      lastFailure = conn.error();
      continue;
    }
    auto handshake = [&]() -> base::Status {
      TAVIK_RETURN_IF_ERROR((*conn)->writeAll(ipc::EncodeFrame(ipc::kHandshake, ipc::HandshakePayload(applicationID)),
                                              Clock::now() + options.timings.writeTimeout));
      TAVIK_ASSIGN_OR_RETURN(ipc::Frame reply, readFrame(**conn, deadline));
      return ipc::CheckHandshakeReply(reply);
    }();
    if (!handshake) {
      lastFailure = base::Error::Wrap(endpoint, handshake.error());
      continue;
    }
    return std::unique_ptr<Transport>(std::make_unique<PipeTransport>(std::move(*conn), applicationID, options));
  }
  if (lastFailure) return base::Fail(*lastFailure);
  return base::Fail(kUnavailable);
}

}  // namespace discordrpc::detail
