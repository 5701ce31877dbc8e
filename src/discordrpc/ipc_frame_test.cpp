#include "discordrpc/ipc_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace discordrpc::ipc {
namespace {

// Reads from a fixed buffer and counts what was taken.
struct BufferReader {
  std::string data;
  size_t offset = 0;

  ReadExact reader() {
    return [this](char* out, size_t n) -> base::Status {
      if (data.size() - offset < n) {
        offset = data.size();
        return base::Fail("short read");
      }
      std::memcpy(out, data.data() + offset, n);
      offset += n;
      return base::Ok();
    };
  }
};

std::string header(uint32_t opcode, uint32_t length) {
  std::string h(8, '\0');
  for (int i = 0; i < 4; ++i) {
    h[i] = static_cast<char>(opcode >> (8 * i));
    h[4 + i] = static_cast<char>(length >> (8 * i));
  }
  return h;
}

TEST(IPCFrame, EncodesLittleEndianHeaderThenPayload) {
  std::string frame = EncodeFrame(kFrame, "{}");
  EXPECT_EQ(frame, header(1, 2) + "{}");
  EXPECT_EQ(EncodeFrame(kHandshake, ""), std::string(8, '\0'));
}

TEST(IPCFrame, ReadsFramesBackToBack) {
  BufferReader in{EncodeFrame(kPing, "abc") + EncodeFrame(kFrame, "") + header(0x01020304, 1) + "x"};
  auto reader = in.reader();
  auto a = ReadFrame(reader);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->opcode, kPing);
  EXPECT_EQ(a->payload, "abc");
  auto b = ReadFrame(reader);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->opcode, kFrame);
  EXPECT_EQ(b->payload, "");
  auto c = ReadFrame(reader);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->opcode, 0x01020304u);
  EXPECT_EQ(c->payload, "x");
  EXPECT_FALSE(ReadFrame(reader).has_value());
}

TEST(IPCFrame, RefusesOversizedPayloadWithoutReadingIt) {
  BufferReader in{header(kFrame, 5 * 1024 * 1024) + std::string(64, 'x')};
  auto frame = ReadFrame(in.reader());
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().Text(), "discord RPC packet too large: 5242880");
  EXPECT_EQ(in.offset, kHeaderSize);

  // The limit itself is still allowed.
  BufferReader limit{header(kFrame, kMaxPayload) + std::string(kMaxPayload, 'y')};
  auto ok = ReadFrame(limit.reader());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->payload.size(), kMaxPayload);
}

TEST(IPCFrame, ShortHeaderOrPayloadFails) {
  for (std::string bytes : {std::string("\x01\x00\x00", 3), header(kFrame, 10) + "short"}) {
    BufferReader in{bytes};
    EXPECT_FALSE(ReadFrame(in.reader()).has_value());
  }
}

TEST(IPCFrame, HandshakePayloadKeepsKeyOrderAndTextID) {
  EXPECT_EQ(HandshakePayload("1389716235104829440"), R"({"client_id":"1389716235104829440","v":1})");
}

TEST(IPCFrame, HandshakeReplyMustBeTheReadyEvent) {
  struct Case {
    const char* name;
    Frame reply;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"ready", {kFrame, R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null})"}, nullptr},
      {"close with reason",
       {kClose, R"({"code":4000,"message":"Invalid Client ID"})"},
       "discord RPC handshake refused: Invalid Client ID (code 4000)"},
      {"close without body", {kClose, ""}, "discord RPC handshake refused: connection closed by Discord"},
      {"other event", {kFrame, R"({"cmd":"DISPATCH","evt":"ERROR"})"},
       "discord RPC handshake: reply is not the READY event (evt \"ERROR\")"},
      {"no event", {kFrame, R"({"cmd":"DISPATCH"})"},
       "discord RPC handshake: reply is not the READY event (evt \"\")"},
      {"not an object", {kFrame, R"(["READY"])"},
       "discord RPC handshake: reply is not the READY event (evt \"\")"},
      {"ping", {kPing, "{}"}, "discord RPC handshake: unexpected reply opcode 3"},
      {"handshake echoed", {kHandshake, R"({"evt":"READY"})"}, "discord RPC handshake: unexpected reply opcode 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckHandshakeReply(c.reply);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  auto garbage = CheckHandshakeReply({kFrame, "not json"});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().Text().starts_with("discord RPC handshake: invalid JSON")) << garbage.error().Text();
}

}  // namespace
}  // namespace discordrpc::ipc
