// The framing of the Discord desktop client's local IPC: a header of two
// unsigned 32-bit little-endian numbers (opcode, payload length in bytes),
// then the payload, UTF-8 JSON.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace discordrpc::ipc {

enum Opcode : uint32_t {
  kHandshake = 0,
  kFrame = 1,
  kClose = 2,
  kPing = 3,
  kPong = 4,
};

inline constexpr size_t kHeaderSize = 8;
// Larger payloads are refused when read, before any of it is read.
inline constexpr uint32_t kMaxPayload = 4194304;

struct Frame {
  uint32_t opcode = 0;
  std::string payload;
};

// Header and payload as one block of bytes.
std::string EncodeFrame(uint32_t opcode, std::string_view payload);

// Fills exactly n bytes at out, or fails (a short read is a failure).
using ReadExact = std::function<base::Status(char* out, size_t n)>;

// Reads one frame: the 8-byte header, then the payload. A length above
// kMaxPayload fails with "discord RPC packet too large: <length>" without
// reading the payload.
base::Result<Frame> ReadFrame(const ReadExact& read);

// The handshake payload: {"client_id": id, "v": 1}.
std::string HandshakePayload(std::string_view applicationID);

// Accepts only a FRAME whose JSON payload is the READY event. A CLOSE frame
// (Discord's answer to an unknown application id) fails with "discord RPC
// handshake refused: <message> (code <code>)"; any other reply fails too.
base::Status CheckHandshakeReply(const Frame& reply);

}  // namespace discordrpc::ipc
