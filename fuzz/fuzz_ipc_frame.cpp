// fuzz-libs: tavik_discordrpc
// Reads arbitrary bytes as a stream of Discord IPC frames, the way the
// presence client reads the desktop client's socket, and checks each frame
// as a handshake reply. No frame may claim more than the payload limit, a
// read frame must encode back to the bytes it came from, and nothing but a
// FRAME holding the READY event may pass the handshake.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "discordrpc/ipc_frame.h"

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace discordrpc::ipc;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t offset = 0;
  ReadExact read = [&](char* out, size_t n) -> base::Status {
    if (input.size() - offset < n) {
      offset = input.size();
      return base::Fail("short read");
    }
    std::memcpy(out, input.data() + offset, n);
    offset += n;
    return base::Ok();
  };
  while (offset < input.size()) {
    const size_t start = offset;
    auto frame = ReadFrame(read);
    if (!frame) break;
    if (frame->payload.size() > kMaxPayload) fail("payload above the limit");
    if (EncodeFrame(frame->opcode, frame->payload) != input.substr(start, offset - start)) {
      fail("frame does not encode back to its bytes");
    }
    if (CheckHandshakeReply(*frame)) {
      if (frame->opcode != kFrame) fail("a reply other than FRAME passed the handshake");
      // The reader repairs broken UTF-8 (one bad text must not lose the
      // frame), so the check reads the repaired text too.
      auto v = nlohmann::json::parse(base::ToValidUTF8(frame->payload), nullptr, false);
      if (v.is_discarded() || !v.is_object() || !v.contains("evt") || v["evt"] != "READY") {
        fail("a reply without the READY event passed the handshake");
      }
    }
  }
  return 0;
}
