#include "discordrpc/ipc_frame.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace discordrpc::ipc {
namespace {

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// A JSON member as text, or "" when it is missing or of another type.
std::string stringMember(const base::json::Value& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string EncodeFrame(uint32_t opcode, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  putU32(out, opcode);
  putU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

base::Result<Frame> ReadFrame(const ReadExact& read) {
  char header[kHeaderSize];
  TAVIK_RETURN_IF_ERROR(read(header, kHeaderSize));
  Frame frame;
  frame.opcode = getU32(header);
  const uint32_t length = getU32(header + 4);
  if (length > kMaxPayload) return base::Failf("discord RPC packet too large: {}", length);
  frame.payload.resize(length);
  if (length > 0) TAVIK_RETURN_IF_ERROR(read(frame.payload.data(), length));
  return frame;
}

std::string HandshakePayload(std::string_view applicationID) {
  base::json::Value v = base::json::Value::object();
  v["client_id"] = std::string(applicationID);
  v["v"] = 1;
  return base::json::Dump(v);
}

base::Status CheckHandshakeReply(const Frame& reply) {
  if (reply.opcode == kClose) {
    auto parsed = base::json::Parse(reply.payload);
    std::string message = parsed ? stringMember(*parsed, "message") : "";
    std::string code;
    if (parsed && parsed->is_object()) {
      auto it = parsed->find("code");
      if (it != parsed->end() && it->is_number_integer()) code = std::to_string(it->get<int64_t>());
    }
    if (message.empty()) message = "connection closed by Discord";
    if (!code.empty()) return base::Failf("discord RPC handshake refused: {} (code {})", message, code);
    return base::Failf("discord RPC handshake refused: {}", message);
  }
  if (reply.opcode != kFrame) {
    return base::Failf("discord RPC handshake: unexpected reply opcode {}", reply.opcode);
  }
  auto parsed = base::json::Parse(reply.payload);
  if (!parsed) return base::FailWrap("discord RPC handshake", parsed.error());
  const std::string evt = stringMember(*parsed, "evt");
  if (evt != "READY") {
    return base::Failf("discord RPC handshake: reply is not the READY event (evt {})",
                       base::Quote(evt));
  }
  return base::Ok();
}

}  // namespace discordrpc::ipc
